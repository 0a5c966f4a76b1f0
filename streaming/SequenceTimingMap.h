// Send times of the audio requests of a stream, keyed by their position on the
// stream, so that responses can be matched to the request they answer.
// Thread-safe: every operation takes the map's own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace quorvel_streamer {

class SequenceTimingMap {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::nanoseconds kMaxAge{5'000'000'000};

  // Stores (or overwrites) the time of request `key`.
  void Record(int64_t key, TimePoint time) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = time;
  }

  // Removes the entry of `key` and returns its time, if there is one.
  std::optional<TimePoint> Take(int64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const TimePoint time = it->second;
    entries_.erase(it);
    return time;
  }

  // Erases entries older than kMaxAge from the smallest key on, stopping at
  // the first entry that is not older. Returns how many were erased.
  int PurgeOlderThanMaxAge(TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    int erased = 0;
    while (!entries_.empty() && now - entries_.begin()->second > kMaxAge) {
      entries_.erase(entries_.begin());
      ++erased;
    }
    return erased;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  std::map<int64_t, TimePoint> entries_;
  mutable std::mutex mutex_;
};

}  // namespace quorvel_streamer
