// Threads. A thread's handle is signalled when the thread ends; its exit code
// reads STILL_ACTIVE until then. A thread created with CREATE_SUSPENDED does
// not run its routine until ResumeThread brings its suspend count to 0.
// An exception escaping a thread routine is caught, reported on the debugger
// output, and ends the thread with exit code ERROR_UNHANDLED_EXCEPTION_CODE.
// Every thread runs with a signal stack of its own (SignalStack.h).
#pragma once

#include "platform/win32/WinTypes.h"

#include <cstdint>

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u
#define ERROR_UNHANDLED_EXCEPTION_CODE 574u

using THREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Returns the previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Ends a thread that has not begun its routine (created suspended and never
// resumed): it finishes with exitCode without running the routine. A thread
// that already runs cannot be ended from outside here: ERROR_NOT_SUPPORTED.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetThreadId(HANDLE thread);
DWORD GetCurrentThreadId();

// The C runtime's thread start: returns the thread handle, or 0 with errno set.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId);

namespace win32_standin {
// Makes the next ResumeThread call in the process (after `skip` successful
// ones) fail with `error` (0 clears). The thread stays suspended, as it
// would on Windows.
void FailNextResumeThread(DWORD error, int skip = 0);
}  // namespace win32_standin
