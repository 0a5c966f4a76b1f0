// The clock and the long waits of the audio engine (back-off, passes, polls,
// throttles, retries). Production runs at real speed; tests speed the seam up
// so that a 10 s back-off or a 60 s throttle passes in a fraction of that,
// with every wait and every time stamp of the seam scaled alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wait_seam {

using Clock = std::chrono::steady_clock;

// The seam's time: real elapsed time times the speed-up, continuous across
// speed changes.
Clock::time_point Now();

// The real duration a long wait of `duration` lasts at the present speed.
Clock::duration Real(Clock::duration duration);

// Sleeps a long wait of `duration`.
void Sleep(Clock::duration duration);

// Waits on `cv` for a long wait of `duration` or until `stop` holds; returns
// stop's value (as std::condition_variable::wait_for does).
template <typename Predicate>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::duration duration,
             Predicate stop) {
  return cv.wait_for(lock, Real(duration), stop);
}

// Tests: every long wait lasts duration / factor and Now runs factor times as
// fast (1 restores real speed).
void SetSpeedUp(double factor);
double SpeedUp();

}  // namespace wait_seam
