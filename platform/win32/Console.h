// Console calls: the standard handles and their console modes. A standard
// handle refers to the process's file descriptor 0, 1 or 2; its console mode
// can be read and set only while that descriptor is a terminal, as on the
// platform where a redirected handle has no console mode.
#pragma once

#include "platform/win32/WinTypes.h"

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// Output mode flags.
#define ENABLE_PROCESSED_OUTPUT 0x0001u
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002u
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004u
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008u

// The handle of standard input, output or error, or INVALID_HANDLE_VALUE
// (ERROR_INVALID_PARAMETER for another selector, ERROR_INVALID_HANDLE when
// the descriptor is closed). Standard handles need no CloseHandle.
HANDLE GetStdHandle(DWORD stdHandle);
// FALSE with ERROR_INVALID_HANDLE unless the handle is a standard handle
// whose descriptor is a terminal; ERROR_INVALID_PARAMETER for a null mode.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);

namespace console_standin {
// Makes a standard handle refer to another descriptor (tests: a pipe or a
// pseudo-terminal); -1 restores the usual one. Resets the handle's mode.
void SetStdDescriptor(DWORD stdHandle, int fd);
}  // namespace console_standin
