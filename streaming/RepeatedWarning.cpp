/*
 * Report and Flush decide under the lock whether to log, copy the count and previous stamp into
 * locals and reset them, then pass the copies to Say after unlocking.
 */
#include "streaming/RepeatedWarning.h"

#include <utility>

#include "support/LogPrintf.h"

namespace quorvel_streamer {

RepeatedWarning::RepeatedWarning(const char* text, std::chrono::milliseconds interval, Now now)
    : text_(text), interval_(interval), now_(std::move(now)) {}

void RepeatedWarning::Report(double value) {
  const Clock::time_point now = now_();
  uint64_t occurrences = 0;
  Clock::time_point previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `said_` is tested first because `last_said_` means nothing before the first line. With a
    // ten-second interval, reports at 0, 3 and 12 s give a line, a held one, and a line saying 2
    // times in 12.0 s.
    if (said_ && now - last_said_ < interval_) {
      ++held_;
      latest_held_ = value;
      return;
    }
    occurrences = held_ + 1;
    previous = last_said_;
    said_ = true;
    last_said_ = now;
    held_ = 0;
  }
  Say(value, occurrences, previous, now);
}

void RepeatedWarning::Flush() {
  const Clock::time_point now = now_();
  uint64_t occurrences = 0;
  double value = 0.0;
  Clock::time_point previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A nonzero count implies an earlier line, so `last_said_` is valid below.
    if (held_ == 0) return;
    occurrences = held_;
    value = latest_held_;
    previous = last_said_;
    last_said_ = now;
    held_ = 0;
  }
  Say(value, occurrences, previous, now);
}

void RepeatedWarning::Say(double value, uint64_t occurrences, Clock::time_point previous,
                          Clock::time_point now) const {
  if (occurrences <= 1) {
    LogPrintf(2, "%s: %.3f", text_, value);
    return;
  }
  const double seconds = std::chrono::duration<double>(now - previous).count();
  LogPrintf(2, "%s: %.3f (%llu times in the last %.1f s)", text_, value, static_cast<unsigned long long>(occurrences),
            seconds);
}

}  // namespace quorvel_streamer
