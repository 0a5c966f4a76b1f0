/*
 * Keeps a clock that runs at a multiple of real time, computed from the real and scaled times of
 * the last speed change. At factor 10, 2 s of real time count as 20 s, and Real turns a 10 s wait
 * into 1 s.
 */
#include "audio/WaitSeam.h"

#include <thread>

namespace wait_seam {
namespace {

struct Base {
  std::mutex mutex;
  double factor = 1.0;
  Clock::time_point real = Clock::now();  // real time of the last speed change
  Clock::time_point seam = real;          // the seam's time then
};

Base& State() {
  static Base base;
  return base;
}

Clock::time_point NowLocked(const Base& b) {
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - b.real) * b.factor;
  return b.seam + std::chrono::duration_cast<Clock::duration>(elapsed);
}

}  // namespace

Clock::time_point Now() {
  Base& b = State();
  std::lock_guard<std::mutex> lock(b.mutex);
  return NowLocked(b);
}

Clock::duration Real(Clock::duration duration) {
  const double factor = SpeedUp();
  if (factor == 1.0) return duration;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(duration) / factor);
}

void Sleep(Clock::duration duration) { std::this_thread::sleep_for(Real(duration)); }

void SetSpeedUp(double factor) {
  // The negated comparison also turns NaN into 1.
  if (!(factor > 0)) factor = 1.0;
  Base& b = State();
  std::lock_guard<std::mutex> lock(b.mutex);
  // Must come first: it needs the old factor and base, or Now would jump at the change.
  b.seam = NowLocked(b);
  b.real = Clock::now();
  b.factor = factor;
}

double SpeedUp() {
  Base& b = State();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.factor;
}

}  // namespace wait_seam
