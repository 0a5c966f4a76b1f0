/*
 * Keeps the value in a thread-local variable that starts at 0.
 */
#include "platform/win32/LastError.h"

namespace {
thread_local DWORD tLastError = 0;
}

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }
