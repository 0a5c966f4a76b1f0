/*
 * Lets threads sleep for a bounded time that another thread can cut short. A counter beside the
 * condition variable records notifications that come before the waiter sleeps.
 */
#include "audio/capture/Notifier.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "audio/WaitSeam.h"

void Notifier::Notify() {
  mCounter.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCondition.notify_all();
  }
  std::this_thread::yield();
}

bool Notifier::WaitFor(int64_t ms) {
  const uint64_t seen = mCounter.load();
  std::unique_lock<std::mutex> lock(mMutex);
  // Catches a Notify that fell between reading the counter and taking the lock, whose wake-up
  // would be lost.
  if (mCounter.load() != seen) return true;
  if (ms <= 0) return false;
  using wait_seam::Clock;
  const Clock::time_point now = wait_seam::Now();
  const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  // Clamped, since adding a huge wait to now would overflow the time point.
  const Clock::time_point deadline = ms >= maxMs ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
  for (;;) {
    const Clock::time_point current = wait_seam::Now();
    if (current >= deadline) return false;
    // One wait covers at most an hour, so the library's clock arithmetic
    // cannot overflow on a very long wait.
    const auto left = std::min<Clock::duration>(wait_seam::Real(deadline - current), std::chrono::hours(1));
    // A timeout only loops; the check against the deadline decides the end.
    if (mCondition.wait_for(lock, left) == std::cv_status::no_timeout) return true;
  }
}
