// Clocks: the system clock increment, the performance counter, tick counts
// and the system time.
#pragma once

#include "platform/win32/WinTypes.h"

// The clock increment in 100 ns units (default 156250: 15.625 ms); the
// adjustment equals it and adjustment is reported disabled.
BOOL GetSystemTimeAdjustment(PDWORD timeAdjustment, PDWORD timeIncrement, PBOOL timeAdjustmentDisabled);

// A monotonic counter at 10 MHz.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Milliseconds of a monotonic clock.
ULONGLONG GetTickCount64();
DWORD GetTickCount();

void GetSystemTimeAsFileTime(LPFILETIME systemTime);

namespace win32_standin {
// Sets the clock increment GetSystemTimeAdjustment reports (100 ns units).
void SetClockIncrement(DWORD hundredNanoseconds);
// Makes GetSystemTimeAdjustment fail with `error` (0 lets it succeed again).
void SetClockIncrementFailure(DWORD error);
// Restores the default increment and clears an injected failure.
void ResetClockIncrement();
constexpr DWORD kDefaultClockIncrement = 156250;
}  // namespace win32_standin
