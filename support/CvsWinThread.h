// Threads and the clock-aligned sleep.
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinSync.h"

namespace corvash {

class CvsWinThread {
 public:
  // The thread routine; its result becomes the thread's exit code.
  using Routine = unsigned (*)(void* argument);

  CvsWinThread() = default;
  // Closes the handle; does not wait for the thread (use JoinAndDestroy).
  ~CvsWinThread() = default;
  CvsWinThread(const CvsWinThread&) = delete;
  CvsWinThread& operator=(const CvsWinThread&) = delete;

  // Starts routine(argument) on a new thread. CVSSTATUS_ALREADY_DONE when a
  // thread is held. When the new thread cannot be resumed it is ended before it
  // runs the routine and nothing is held afterwards.
  CVSSTATUS CreateThread(Routine routine, void* argument);
  // Waits without limit (in 1000 ms slices, each further slice traced) for the
  // thread to end, then closes its handle. Success at once when none is held.
  CVSSTATUS JoinAndDestroy();

  void SetStackSize(uint32_t bytes) { mStackSize = bytes; }
  uint32_t GetStackSize() const { return mStackSize; }
  HANDLE GetHandle() const { return mHandle.GetHandle(); }
  uint32_t GetThreadId() const { return mThreadId; }
  bool IsCreated() const { return mHandle.IsValid(); }

 private:
  CVSSTATUS ResumeThread();

  CvsWinHandle mHandle;
  uint32_t mThreadId = 0;
  uint32_t mStackSize = 0;
};

// The system clock increment in whole milliseconds, rounded up (15.625 ms
// gives 16).
CVSSTATUS GetCurrentClockResolution(uint32_t* milliseconds);
// ms rounded up to the next multiple of the clock increment; 0 stays 0, and an
// increment of 0 leaves ms unrounded. When the increment cannot be read the
// failure is returned and *rounded is ms.
CVSSTATUS RoundUpMillisecsToClockResolution(uint32_t ms, uint32_t* rounded);
// Sleeps ms rounded up to a whole multiple of the clock increment.
void CvsWinSleep(uint32_t ms);

}  // namespace corvash
