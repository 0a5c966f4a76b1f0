// Loaded modules over the dynamic loader, and module file names.
#pragma once

#include "platform/win32/WinTypes.h"

using FARPROC = intptr_t (*)();

// The name is passed to the loader as given. Fails with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
// ERROR_PROC_NOT_FOUND for a missing symbol, ERROR_INVALID_HANDLE for a
// module this process did not load.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// Only the running program (null name) is known.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
HMODULE GetModuleHandleA(LPCSTR moduleName);
// The full path of the module (null: the running program, from
// /proc/self/exe). Returns the characters copied without the terminator; a
// path that does not fit is cut, terminated, and `size` is returned with
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
