// Wakes the capture pipeline's connection and status threads out of their
// waits (the run loop notifies at exit).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Counter + 1 and wake every waiter.
  void Notify();

  // Sleeps up to `ms` (a long wait of the wait seam). True when a Notify came
  // after the call began, or on an early wake; false when the time passed or
  // `ms` is not positive.
  bool WaitFor(int64_t ms);

 private:
  std::atomic<uint64_t> mCounter{0};
  std::mutex mMutex;
  std::condition_variable mCondition;
};
