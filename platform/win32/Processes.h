// Other processes of the machine: opening one by its id and reading its
// executable's path.
#pragma once

#include "platform/win32/WinTypes.h"

#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u

#define PROCESS_NAME_NATIVE 0x00000001u

// A handle on a live process (closed with CloseHandle), or null: id 0 or no
// such process (ERROR_INVALID_PARAMETER), no access asked for or a process
// this user may not inspect (ERROR_ACCESS_DENIED). The executable's path is
// taken when the process is opened, so the handle answers queries after the
// process has ended, as a Windows handle keeps its process object.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// The full path of the process's executable (GetCurrentProcess() works too).
// On entry *size is the buffer's size in characters; on success it becomes
// the length without the terminator. A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and writes nothing.
BOOL QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR exeName, PDWORD size);
