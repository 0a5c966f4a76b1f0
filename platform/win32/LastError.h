// The calling thread's last-error value. Every stand-in call that fails sets
// it; calls that succeed leave it alone unless documented otherwise.
#pragma once

#include "platform/win32/WinTypes.h"

DWORD GetLastError();
void SetLastError(DWORD error);
