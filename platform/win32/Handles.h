// Kernel-object handles. A handle refers to one reference-counted object; the
// object lives while any handle (or a thread waiting on it) refers to it.
// Handle values are never reused within a process, so a stale handle fails
// with ERROR_INVALID_HANDLE instead of reaching another object.
#pragma once

#include "platform/win32/WinTypes.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

BOOL CloseHandle(HANDLE handle);

// Pseudo handle of the calling process (the value INVALID_HANDLE_VALUE has).
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// Only within the current process (both process handles GetCurrentProcess()).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

namespace win32_standin {
// Number of handles open in the process (for leak checks in tests).
size_t OpenHandleCount();
}  // namespace win32_standin
