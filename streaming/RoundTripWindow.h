// A sliding window of the last round-trip samples (seconds) of a stream.
// Thread-safe: every operation takes the window's own mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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
    ++total_added_;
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
    total_added_ = 0;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

  // Samples added since the last Clear (including those slid out).
  uint64_t TotalAdded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_added_;
  }

  // Appends to `out` the samples added after the first `since` ones (since the
  // last Clear), as far as the window still holds them; returns the new total.
  uint64_t CopySince(uint64_t since, std::vector<double>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t fresh = total_added_ > since ? total_added_ - since : 0;
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(fresh, samples_.size()));
    out.insert(out.end(), samples_.end() - static_cast<std::ptrdiff_t>(count), samples_.end());
    return total_added_;
  }

 private:
  const int capacity_;
  double sum_ = 0;
  uint64_t total_added_ = 0;
  std::deque<double> samples_;
  mutable std::mutex mutex_;
};

}  // namespace quorvel_streamer
