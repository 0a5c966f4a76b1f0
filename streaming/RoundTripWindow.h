// A sliding window of the last round-trip samples (seconds) of a stream.
// Thread-safe: every operation takes the window's own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace quorvel_streamer {

class RoundTripWindow {
 public:
  explicit RoundTripWindow(int capacity = 100) : capacity_(capacity) {}

  // Appends one sample, dropping the oldest ones beyond the capacity.
  void Add(double sample_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int>(samples_.size()) >= capacity_ && !samples_.empty()) {
      sum_ -= samples_.front();
      samples_.pop_front();
    }
    samples_.push_back(sample_seconds);
    sum_ += sample_seconds;
  }

  // Average in whole milliseconds (truncated), or -1 while the window is not full.
  int64_t AverageMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(samples_.size()) < capacity_) return -1;
    return static_cast<int64_t>(sum_ / capacity_ * 1000.0);
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    sum_ = 0;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

 private:
  const int capacity_;
  double sum_ = 0;
  std::deque<double> samples_;
  mutable std::mutex mutex_;
};

}  // namespace quorvel_streamer
