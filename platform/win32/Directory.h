// The process's current directory.
#pragma once

#include "platform/win32/WinTypes.h"

// Makes `path` the working directory. FALSE with ERROR_PATH_NOT_FOUND for a
// missing path or one that is not a folder, ERROR_ACCESS_DENIED when it may
// not be entered, ERROR_INVALID_PARAMETER for null or invalid text.
BOOL SetCurrentDirectoryW(LPCWSTR path);
