/*
 * Turns packet time stamps into interval and jitter statistics for one direction. After a reset
 * the first 150 packets are discarded, the next one sets the time base, and from then on each
 * packet yields one interval, which feeds the histograms and running sums and then, under the
 * mutex, the decayed copies. The score needs just the decayed copies and the submission count, so
 * it can run beside the recording thread. The two reports also read fields that no lock protects,
 * so they need recording to have stopped.
 */
#include "streaming/PacketTimingStats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "support/LogPrintf.h"

namespace quorvel_streamer {
namespace {

constexpr int64_t kOutlierLogGapNs = 10'000'000'000;
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

struct IntervalBucketInfo {
  int64_t upper_ms;  // exclusive
  const char* label;
  double weight;
};

// The bounds must ascend, because IntervalBucket takes the first one above the interval. A weight
// is the share of the score lost if all recent intervals fall in that bucket: 20-25 ms costs
// nothing, while 0-5 ms (packets in a burst) costs as much as 500-1000 ms.
const std::array<IntervalBucketInfo, PacketTimingStats::kBuckets>& BucketTable() {
  static const std::array<IntervalBucketInfo, PacketTimingStats::kBuckets> table = {{
      {5, "0-5 ms", 1.0},        {10, "5-10 ms", 0.8},      {15, "10-15 ms", 0.2},
      {20, "15-20 ms", 0.02},    {25, "20-25 ms", 0.0},     {30, "25-30 ms", 0.02},
      {35, "30-35 ms", 0.1},     {40, "35-40 ms", 0.12},    {45, "40-45 ms", 0.12},
      {50, "45-50 ms", 0.22},    {55, "50-55 ms", 0.22},    {60, "55-60 ms", 0.22},
      {65, "60-65 ms", 0.42},    {70, "65-70 ms", 0.52},    {100, "70-100 ms", 0.62},
      {200, "100-200 ms", 0.82}, {300, "200-300 ms", 0.92}, {400, "300-400 ms", 0.92},
      {500, "400-500 ms", 0.92}, {1000, "500-1000 ms", 1.0},
  }};
  return table;
}

// Process-wide time stamps that limit the outlier lines, shared by every
// instance and both directions. Nanoseconds of the steady clock; kUnset until
// the first outlier of the kind, which only sets the stamp.
std::atomic<int64_t> gIntervalOutlierStamp{kUnset};
std::atomic<int64_t> gJitterOutlierStamp{kUnset};

// Claims the right to log with a compare-exchange, so of several threads that see the same old
// stamp one gets true. A failed exchange reloads `previous` and the loop judges again. Suppressed
// outliers do not move the stamp: a first outlier at 0 s, then others at 4 s and 11 s, give false,
// false, true.
bool OutlierLineDue(std::atomic<int64_t>& stamp) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t previous = stamp.load();
  for (;;) {
    if (previous == kUnset) {
      if (stamp.compare_exchange_weak(previous, now)) return false;
      continue;
    }
    if (now - previous < kOutlierLogGapNs) return false;
    if (stamp.compare_exchange_weak(previous, now)) return true;
  }
}

// Buckets are 5 ms wide, so 12.5 gives 2 and 99.9 gives 19; 100 or more gives -1. The limit and
// the width together must yield exactly kBuckets indexes, since callers index the arrays
// unchecked.
int JitterBucket(double jitter) {
  if (jitter >= 0 && jitter < 100) return static_cast<int>(jitter / 5);
  return -1;
}

}  // namespace

// Starting from the largest double lets the first jitter value replace it in std::min.
PacketTimingStats::PacketTimingStats() : min_jitter_(std::numeric_limits<double>::max()) {}

// Mean of squares minus square of the mean: for values 2 and 4, 20 / 2 - 3 * 3 = 1, so the
// deviation is 1.
double PacketTimingStats::JitterStdDev(double sum_of_squares, int count, double mean) {
  if (count <= 1) return 0;
  // The difference of two rounded values can be a tiny negative number when
  // the values hardly differ; the spread is then 0, not "nan".
  return std::sqrt(std::max(0.0, sum_of_squares / count - mean * mean));
}

// Upper bounds are exclusive, so 19 gives 3 and 20 gives 4. A negative interval lands in bucket 0.
int PacketTimingStats::IntervalBucket(int64_t interval_ms) {
  const auto& table = BucketTable();
  for (int i = 0; i < kBuckets; ++i) {
    if (interval_ms < table[i].upper_ms) return i;
  }
  return -1;
}

// Takes the non-recursive mutex, so it must not be called with the mutex held;
// NetworkPerformanceScore reads the field directly for that reason.
uint64_t PacketTimingStats::submissions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return submissions_;
}

void PacketTimingStats::RecordPacket(std::chrono::steady_clock::time_point time, bool is_send) {
  if (warm_up_count_ < kWarmUpPackets) {
    ++warm_up_count_;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++submissions_;
  }
  // Stamps are cut to whole milliseconds before subtraction: 10.9 ms and 30.1 ms give an interval
  // of 20. The rounding does not build up, because each interval comes from absolute stamps.
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 1'000'000;
  // The first packet after warm-up has no predecessor, so it only sets the base. It is already
  // counted, which leaves submissions one above the number of intervals.
  if (!started_) {
    last_packet_time_ms_ = t;
    started_ = true;
    return;
  }
  const int64_t d = t - last_packet_time_ms_;
  last_packet_time_ms_ = t;

  const int bucket = IntervalBucket(d);
  if (bucket >= 0) {
    ++interval_histogram_[bucket];
  } else {
    ++interval_outliers_;
    if (OutlierLineDue(gIntervalOutlierStamp)) {
      LogPrintf(1, "%s",
                is_send ? "Outlier detected. Elapsed time since last packet was transmitted larger than 1000ms."
                        : "Outlier detected. Outlier detected. Elapsed time since last packet was received larger "
                          "than 1000ms.");
    }
  }

  // Moves the jitter 1/16 of the way towards the change between successive intervals. The previous
  // interval starts at 0, so a first interval of 20 ms gives 20 / 16 = 1.25, and a second of 20 ms
  // lowers it to about 1.17.
  jitter_ = jitter_ + (static_cast<double>(std::llabs(last_interval_ms_ - d)) - jitter_) * 0.0625;
  last_interval_ms_ = d;

  min_jitter_ = std::min(min_jitter_, jitter_);
  max_jitter_ = std::max(max_jitter_, jitter_);
  // Needs the count from before the increment: a mean of 2 over 3 values and a new 6 give (3 * 2 +
  // 6) / 4 = 3.
  mean_jitter_ = (jitter_count_ * mean_jitter_ + jitter_) / (jitter_count_ + 1);
  ++jitter_count_;
  sum_sq_jitter_ += jitter_ * jitter_;

  const int jbucket = JitterBucket(jitter_);
  if (jbucket >= 0) {
    ++jitter_histogram_[jbucket];
  } else {
    ++jitter_outliers_;
    if (OutlierLineDue(gJitterOutlierStamp)) {
      LogPrintf(1, "%s",
                is_send ? "Outlier detected (TX). TX Jitter is larger than 100ms."
                        : "Outlier detected (RX). RX Jitter is larger than 100ms.");
    }
  }

  ApplyDecay(jitter_, d);
  AddInterval(d);
}

void PacketTimingStats::AddInterval(int64_t interval_ms) {
  // The first interval seeds both extremes; compared with the initial 0, the minimum would stay at
  // 0.
  if (interval_count_ == 0) {
    interval_min_ = interval_max_ = interval_ms;
  } else {
    interval_min_ = std::min(interval_min_, interval_ms);
    interval_max_ = std::max(interval_max_, interval_ms);
  }
  ++interval_count_;
  interval_sum_ += interval_ms;
  // Widened before the multiplication, so the square itself cannot overflow 64 bits.
  interval_sum_sq_ += static_cast<__int128>(interval_ms) * interval_ms;
}

// Everything is scaled before the new packet is added with weight 1, so a packet k steps back
// weighs 0.9^k. The total runs 1, 1.9, 2.71 and approaches 10, which makes the score follow
// roughly the latest ten packets. Each histogram plus its outliers adds up to the total, apart
// from rounding.
void PacketTimingStats::ApplyDecay(double jitter, int64_t interval_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  decayed_total_ *= decay_factor_;
  decayed_jitter_outliers_ *= decay_factor_;
  decayed_interval_outliers_ *= decay_factor_;
  for (int i = 0; i < kBuckets; ++i) {
    decayed_jitter_histogram_[i] *= decay_factor_;
    decayed_interval_histogram_[i] *= decay_factor_;
  }
  decayed_total_ += 1;
  const int jbucket = JitterBucket(jitter);
  if (jbucket >= 0) {
    decayed_jitter_histogram_[jbucket] += 1;
  } else {
    decayed_jitter_outliers_ += 1;
  }
  const int bucket = IntervalBucket(interval_ms);
  if (bucket >= 0) {
    decayed_interval_histogram_[bucket] += 1;
  } else {
    decayed_interval_outliers_ += 1;
  }
}

// Also restarts the warm-up: 150 packets are dropped and another 150 submitted before the score is
// available again. The lock keeps a concurrent score from seeing half-cleared values.
void PacketTimingStats::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_packet_time_ms_ = 0;
  last_interval_ms_ = 0;
  jitter_ = 0;
  started_ = false;
  warm_up_count_ = 0;
  submissions_ = 0;
  interval_count_ = 0;
  interval_min_ = 0;
  interval_max_ = 0;
  interval_sum_ = 0;
  interval_sum_sq_ = 0;
  min_jitter_ = std::numeric_limits<double>::max();
  max_jitter_ = 0;
  mean_jitter_ = 0;
  sum_sq_jitter_ = 0;
  jitter_count_ = 0;
  jitter_outliers_ = 0;
  interval_outliers_ = 0;
  jitter_histogram_.fill(0);
  interval_histogram_.fill(0);
  decay_factor_ = 0.9;
  decayed_total_ = 0;
  decayed_jitter_outliers_ = 0;
  decayed_interval_outliers_ = 0;
  decayed_jitter_histogram_.fill(0);
  decayed_interval_histogram_.fill(0);
}

// Multiplies four factors: interval weights, share of low jitter, and 0.95 per decayed outlier of
// either kind. With a total of 10, jitter all below 10 ms, and one undecayed interval of 42 ms
// among 20-25 ms ones, the loss is 0.12 / 10, giving 98.8, returned as 98. Returns -1 while data
// is short.
int PacketTimingStats::NetworkPerformanceScore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (submissions_ < static_cast<uint64_t>(kWarmUpPackets)) return -1;
  const double total = decayed_total_;
  if (total < 1) return 100;
  const auto& table = BucketTable();
  double weighted = 0;
  for (int i = 0; i < kBuckets; ++i) weighted += table[i].weight * decayed_interval_histogram_[i];
  // The first two buckets hold jitter below 10 ms. Everything else, outliers included, lowers the
  // last factor of the score.
  const double good_jitter = decayed_jitter_histogram_[0] + decayed_jitter_histogram_[1];
  double score = 100.0 * std::pow(0.95, decayed_jitter_outliers_) * (1.0 - weighted / total) *
                 std::pow(0.95, decayed_interval_outliers_) * (1.0 - std::max(0.0, total - good_jitter) / total);
  score = std::clamp(score, 0.0, 100.0);
  return static_cast<int>(score);
}

void PacketTimingStats::LogIntervalDistribution() const {
  // At 20 ms per frame, 150 submissions are the 3 seconds of data named below, and the 150 warm-up
  // packets are the 3 seconds before collection starts.
  if (submissions() < static_cast<uint64_t>(kWarmUpPackets)) {
    LogPrintf(2, "Not enough data available (required: at least 3 seconds of data)");
    LogPrintf(2, "Data collection starts 3 seconds after a call has been established");
    return;
  }
  LogPrintf(1, "Distribution - elapsed time between packets:");
  const auto& table = BucketTable();
  for (int i = 0; i < kBuckets; ++i) {
    std::printf("%s: %d\n", table[i].label, interval_histogram_[i]);
    LogPrintf(1, "%s : %d", table[i].label, interval_histogram_[i]);
  }
  std::fflush(stdout);
  LogPrintf(1, "Outliers (>1000 ms) : %d", interval_outliers_);
  if (interval_count_ == 0) return;
  // Exact integer sums: n * sum(d^2) - (sum d)^2 is n^2 times the population variance.
  const __int128 n = static_cast<__int128>(interval_count_);
  const double count = static_cast<double>(interval_count_);
  const double mean = static_cast<double>(interval_sum_) / count;
  // For intervals 19 and 21 this is 2 * 802 - 40 * 40 = 4; divided by 2 * 2 the variance is 1.
  // Subtracting as integers avoids the cancellation that doubles would suffer.
  const double spread = static_cast<double>(n * interval_sum_sq_ - interval_sum_ * interval_sum_);
  const double stddev = std::sqrt(std::max(0.0, spread) / (count * count));
  LogPrintf(1, "Submissions         : %llu packets", static_cast<unsigned long long>(submissions()));
  LogPrintf(1, "Min elapsed time    : %lld ms", static_cast<long long>(interval_min_));
  LogPrintf(1, "Max elapsed time    : %lld ms", static_cast<long long>(interval_max_));
  LogPrintf(1, "Average elapsed time: %.2f ms", mean);
  LogPrintf(1, "Std Dev elapsed time: %.2f ms", stddev);
}

void PacketTimingStats::LogJitterDistribution() const {
  if (submissions() < static_cast<uint64_t>(kWarmUpPackets)) return;
  LogPrintf(1, "Jitter Distribution (0-100 ms, 5 ms intervals):");
  // The labels show whole milliseconds, but the buckets are continuous: 4.7 is counted under "0 -
  // 4".
  for (int i = 0; i < kBuckets; ++i) LogPrintf(1, "%d - %d ms: %d", 5 * i, 5 * i + 4, jitter_histogram_[i]);
  LogPrintf(1, "Outliers (>100 ms) : %d", jitter_outliers_);
  LogPrintf(1, "Min jitter         : %.2f ms", min_jitter_);
  LogPrintf(1, "Max jitter         : %.2f ms", max_jitter_);
  LogPrintf(1, "Mean jitter        : %.2f ms", mean_jitter_);
  LogPrintf(1, "Std Dev jitter     : %.2f ms", JitterStdDev(sum_sq_jitter_, jitter_count_, mean_jitter_));
}

}  // namespace quorvel_streamer
