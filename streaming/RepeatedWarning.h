// A warning that may repeat many times a second (a slow write, a too-rapid
// send) said at most once per interval, with a count.
//
// Scheme: an occurrence when the previous line of this warning is at least
// one interval old (or there was none) is said at once. Later occurrences
// within the interval are held back and counted; the next occurrence after
// the interval is said with the number of occurrences since the previous
// line, itself included, and how long ago that line was:
//   "<text>: 7.251 (58 times in the last 10.4 s)"
// Flush says the latest held-back occurrence the same way, so that a count
// is not lost when the occurrences stop (the owner calls it when it ends).
//
// Thread-safe; Report and Flush allocate nothing and log with the lock
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvel_streamer {

class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kDefaultInterval{10};

  // `text` (a constant) starts every line, followed by ": " and the value
  // with three decimals.
  explicit RepeatedWarning(const char* text, std::chrono::milliseconds interval = kDefaultInterval,
                           Now now = Clock::now);

  RepeatedWarning(const RepeatedWarning&) = delete;
  RepeatedWarning& operator=(const RepeatedWarning&) = delete;

  void Report(double value);
  void Flush();

 private:
  // Logs the value with the count of occurrences since the line said at
  // `previous` (1: no count).
  void Say(double value, uint64_t occurrences, Clock::time_point previous, Clock::time_point now) const;

  const char* const text_;
  const std::chrono::milliseconds interval_;
  const Now now_;

  std::mutex mutex_;
  bool said_ = false;
  Clock::time_point last_said_;
  uint64_t held_ = 0;
  double latest_held_ = 0.0;
};

}  // namespace quorvel_streamer
