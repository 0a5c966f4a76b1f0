// Timing statistics of one direction of a stream: intervals between packets,
// a smoothed jitter, their histograms, exponentially decayed copies of those
// histograms and the 0..100 network performance score derived from them.
//
// One thread records (the sender or the receiver of a stream); the score may be
// read from any thread at any time. The reports and Reset run while no thread
// records. The fields the score reads are guarded by `mutex_`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorvel_streamer {

class PacketTimingStats {
 public:
  static constexpr int kBuckets = 20;
  static constexpr int kWarmUpPackets = 150;

  PacketTimingStats();

  void RecordPacket(std::chrono::steady_clock::time_point time, bool is_send);
  void Reset();
  int NetworkPerformanceScore() const;
  void LogIntervalDistribution() const;
  void LogJitterDistribution() const;

  // Population standard deviation of the jitter from its sum of squares, count
  // and running mean; 0 for fewer than two values or a negative rounding residue.
  static double JitterStdDev(double sum_of_squares, int count, double mean);

  // The interval bucket of an interval in whole milliseconds; -1 for 1000 ms or more.
  static int IntervalBucket(int64_t interval_ms);

  // Read-only views for reports and tests.
  uint64_t submissions() const;
  double jitter() const { return jitter_; }
  const std::array<int, kBuckets>& interval_histogram() const { return interval_histogram_; }
  const std::array<int, kBuckets>& jitter_histogram() const { return jitter_histogram_; }
  int interval_outliers() const { return interval_outliers_; }
  int jitter_outliers() const { return jitter_outliers_; }
  int warm_up_count() const { return warm_up_count_; }
  uint64_t interval_count() const { return interval_count_; }

 private:
  void ApplyDecay(double jitter, int64_t interval_ms);
  void AddInterval(int64_t interval_ms);

  int64_t last_packet_time_ms_ = 0;
  int64_t last_interval_ms_ = 0;
  double jitter_ = 0;
  bool started_ = false;
  int warm_up_count_ = 0;
  uint64_t submissions_ = 0;
  // Running sums of the intervals for the report's summary (constant memory
  // however long the stream).
  uint64_t interval_count_ = 0;
  int64_t interval_min_ = 0;
  int64_t interval_max_ = 0;
  __int128 interval_sum_ = 0;
  __int128 interval_sum_sq_ = 0;
  double min_jitter_;
  double max_jitter_ = 0;
  double mean_jitter_ = 0;
  double sum_sq_jitter_ = 0;
  int jitter_count_ = 0;
  int jitter_outliers_ = 0;
  int interval_outliers_ = 0;
  std::array<int, kBuckets> jitter_histogram_{};
  std::array<int, kBuckets> interval_histogram_{};
  double decay_factor_ = 0.9;
  double decayed_total_ = 0;
  double decayed_jitter_outliers_ = 0;
  double decayed_interval_outliers_ = 0;
  std::array<double, kBuckets> decayed_jitter_histogram_{};
  std::array<double, kBuckets> decayed_interval_histogram_{};

  // Guards the fields the score reads (submissions and the decayed values).
  mutable std::mutex mutex_;
};

}  // namespace quorvel_streamer
