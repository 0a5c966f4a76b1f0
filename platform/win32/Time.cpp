/*
 * Answers the Windows clock queries from the standard clocks: the steady clock feeds the
 * performance counter and tick counts, the system clock feeds the file time. The reported clock
 * increment is a settable value held in atomics, with an optional failure that can be armed and
 * cleared.
 */
#include "platform/win32/Time.h"

#include "platform/win32/LastError.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<DWORD> gIncrement{win32_standin::kDefaultClockIncrement};
std::atomic<DWORD> gIncrementFailure{0};

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ULL;
}  // namespace

BOOL GetSystemTimeAdjustment(PDWORD timeAdjustment, PDWORD timeIncrement, PBOOL timeAdjustmentDisabled) {
  // An armed failure wins over the pointer check, so it is reported even for null arguments.
  DWORD failure = gIncrementFailure.load();
  if (failure != 0) {
    SetLastError(failure);
    return FALSE;
  }
  if (!timeAdjustment || !timeIncrement || !timeAdjustmentDisabled) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // Read once, so both outputs agree even if the increment is changed meanwhile.
  DWORD increment = gIncrement.load();
  *timeAdjustment = increment;
  *timeIncrement = increment;
  *timeAdjustmentDisabled = TRUE;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // Counts 100 ns ticks, which must match the fixed frequency below: 1.5 s is 1,500,000,000 ns, or
  // 15,000,000 ticks.
  count->QuadPart = ns.count() / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = 10000000;
  return TRUE;
}

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Keeps the low 32 bits, so the value wraps to 0 about every 49.7 days; unsigned subtraction still
// gives correct shorter intervals.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME systemTime) {
  auto since1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t ticks = static_cast<uint64_t>(since1970.count() / 100) + kEpochDifference;
  systemTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  systemTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

namespace win32_standin {
void SetClockIncrement(DWORD hundredNanoseconds) { gIncrement.store(hundredNanoseconds); }
void SetClockIncrementFailure(DWORD error) { gIncrementFailure.store(error); }
void ResetClockIncrement() {
  gIncrement.store(kDefaultClockIncrement);
  gIncrementFailure.store(0);
}
}  // namespace win32_standin
