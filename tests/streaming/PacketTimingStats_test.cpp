/*
 * Drives the packet timing statistics with made-up time points, so hours of traffic can be
 * replayed without sleeping. Feed first sends the warm-up packets, which are not counted, and then
 * the packets under test. The first of those is only the base and each later one adds an interval,
 * so 200 packets give 199 intervals. Results are read through the accessors or from the report
 * lines, for which a LogCapture has to exist before the report is logged.
 */
#include "streaming/PacketTimingStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

using quorvel_streamer::PacketTimingStats;
using TimePoint = std::chrono::steady_clock::time_point;

// Counts from the clock's epoch and never reads the clock, so the intervals are exact.
TimePoint Ms(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// Feeds the warm-up packets and then packets at the given times.
void Feed(PacketTimingStats& stats, const std::vector<int64_t>& times_ms, bool is_send = false) {
  // Warm-up is a matter of count, not time, so all these packets may share time 0. The jump to the
  // first real packet is not measured, because that packet is the base.
  for (int i = 0; i < PacketTimingStats::kWarmUpPackets; ++i) stats.RecordPacket(Ms(0), is_send);
  for (int64_t t : times_ms) stats.RecordPacket(Ms(t), is_send);
}

// Gives count times and therefore count - 1 intervals: Steady(3, 20) is 1000, 1020, 1040.
std::vector<int64_t> Steady(int count, int64_t step_ms, int64_t start_ms = 1000) {
  std::vector<int64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(start_ms + i * step_ms);
  return times;
}

TEST(PacketTimingStatsTest, WarmUpBaseAndFirstInterval) {
  PacketTimingStats stats;
  for (int i = 0; i < 150; ++i) stats.RecordPacket(Ms(i * 20), false);
  EXPECT_EQ(stats.warm_up_count(), 150);
  EXPECT_EQ(stats.submissions(), 0u);
  // The last warm-up packet was at 2980 ms, but the gap of 2020 ms to this one must not be
  // recorded as an interval.
  stats.RecordPacket(Ms(5000), false);  // the base
  EXPECT_EQ(stats.submissions(), 1u);
  EXPECT_EQ(stats.interval_histogram()[4], 0);
  stats.RecordPacket(Ms(5020), false);  // first interval: 20 ms
  EXPECT_EQ(stats.interval_histogram()[4], 1);
  // Jitter moves a sixteenth of the way towards the change between successive intervals. The first
  // interval is compared with 0, which gives 20 / 16 = 1.25.
  EXPECT_DOUBLE_EQ(stats.jitter(), 20.0 / 16.0);
}

TEST(PacketTimingStatsTest, SteadyRhythmScoresHundredAfter150Packets) {
  PacketTimingStats stats;
  Feed(stats, Steady(149, 20));
  // -1 means there are too few packets for a score; 149 is one short.
  EXPECT_EQ(stats.NetworkPerformanceScore(), -1);
  stats.RecordPacket(Ms(1000 + 149 * 20), false);
  EXPECT_EQ(stats.submissions(), 150u);
  EXPECT_EQ(stats.interval_histogram()[4], 149);
  // From 1.25 after the first interval, each of the 148 equal ones that follow keeps 15/16 of the
  // value, leaving about 0.0001.
  EXPECT_LT(stats.jitter(), 0.01);
  EXPECT_EQ(stats.NetworkPerformanceScore(), 100);
}

TEST(PacketTimingStatsTest, IntervalBucketBoundaries) {
  struct Case {
    int64_t interval;
    int bucket;
  };
  // Buckets are 5 ms wide below 70, so 69 falls in 13. Bucket 14 takes 70 to 99, wider ones reach
  // up to 999, and from 1000 on the result is -1, which is no valid index.
  for (const Case c : {Case{0, 0}, Case{4, 0}, Case{5, 1}, Case{19, 3}, Case{20, 4}, Case{69, 13}, Case{70, 14},
                       Case{99, 14}, Case{100, 15}, Case{999, 19}, Case{1000, -1}, Case{5000, -1}}) {
    EXPECT_EQ(PacketTimingStats::IntervalBucket(c.interval), c.bucket) << c.interval;
  }
}

TEST(PacketTimingStatsTest, OutliersAreCountedAndTheirLinesLimited) {
  streaming_test::LogCapture log;
  PacketTimingStats stats;
  // Two interval outliers (1000 ms, 1500 ms) within 10 s, one 999 ms interval.
  Feed(stats, {0, 1000, 2500, 3499}, /*is_send=*/true);
  EXPECT_EQ(stats.interval_outliers(), 2);
  EXPECT_EQ(stats.interval_histogram()[19], 1);
  // The first outlier of the process only sets the time stamp; the second is
  // within 10 s of it.
  EXPECT_EQ(log.Count("Outlier detected. Elapsed time since last packet was transmitted larger than 1000ms."), 0);
  // Jitter: 1000/16 = 62.5, then 62.5 + (500 - 62.5)/16 = 89.84, then
  // 89.84 + (501 - 89.84)/16 = 115.5 -> one jitter outlier.
  EXPECT_EQ(stats.jitter_outliers(), 1);
}

TEST(PacketTimingStatsTest, OutliersLowerTheScore) {
  PacketTimingStats steady;
  Feed(steady, Steady(200, 20));
  PacketTimingStats bursty;
  std::vector<int64_t> times = Steady(190, 20);
  // Alternating 1200 and 3 ms gives five interval outliers and also keeps the jitter high, since
  // neighbouring intervals differ by 1197 ms.
  for (int i = 0; i < 10; ++i) times.push_back(times.back() + (i % 2 == 0 ? 1200 : 3));
  Feed(bursty, times);
  EXPECT_EQ(steady.NetworkPerformanceScore(), 100);
  const int score = bursty.NetworkPerformanceScore();
  // Also rules out the -1 for too little data.
  EXPECT_GE(score, 0);
  EXPECT_LT(score, 50);
}

TEST(PacketTimingStatsTest, ReportsNeedThreeSecondsOfData) {
  streaming_test::LogCapture log;
  PacketTimingStats stats;
  // Ten packets are far below the 150 that make up 3 seconds at 20 ms each.
  Feed(stats, Steady(10, 20));
  stats.LogIntervalDistribution();
  stats.LogJitterDistribution();
  EXPECT_TRUE(log.Has(2, "Not enough data available (required: at least 3 seconds of data)"));
  EXPECT_TRUE(log.Has(2, "Data collection starts 3 seconds after a call has been established"));
  EXPECT_TRUE(log.StartingWith("Jitter Distribution").empty());
}

TEST(PacketTimingStatsTest, ReportAfterResetCoversOnlyTheNewStream) {
  streaming_test::LogCapture log;
  PacketTimingStats stats;
  Feed(stats, Steady(200, 40));
  // Reset has to restart the warm-up as well. Otherwise the second Feed's 150 warm-up packets
  // would be counted and Submissions would read 350 instead of 200.
  stats.Reset();
  Feed(stats, Steady(200, 20));
  stats.LogIntervalDistribution();
  stats.LogJitterDistribution();
  EXPECT_TRUE(log.Has(1, "Distribution - elapsed time between packets:"));
  EXPECT_TRUE(log.Has(1, "20-25 ms : 199"));
  EXPECT_TRUE(log.Has(1, "35-40 ms : 0"));
  EXPECT_TRUE(log.Has(1, "Submissions         : 200 packets"));
  EXPECT_TRUE(log.Has(1, "Min elapsed time    : 20 ms"));
  // A maximum of 40 here would mean that intervals of the first stream had survived the reset.
  EXPECT_TRUE(log.Has(1, "Max elapsed time    : 20 ms"));
  EXPECT_TRUE(log.Has(1, "Average elapsed time: 20.00 ms"));
  EXPECT_TRUE(log.Has(1, "Std Dev elapsed time: 0.00 ms"));
  EXPECT_TRUE(log.Has(1, "Jitter Distribution (0-100 ms, 5 ms intervals):"));
  // There is one jitter value per interval, and none exceeds the 1.25 of the first.
  EXPECT_TRUE(log.Has(1, "0 - 4 ms: 199"));
  EXPECT_TRUE(log.Has(1, "Outliers (>100 ms) : 0"));
  EXPECT_EQ(log.StartingWith("Std Dev jitter     : ").size(), 1u);
}

TEST(PacketTimingStatsTest, IntervalSummaryOfMixedIntervals) {
  // 149 intervals of 20 ms, then 10, 30, 1200 (an outlier, still in the
  // summary) and 40: mean 27.84, population spread 95.10.
  streaming_test::LogCapture log;
  PacketTimingStats stats;
  std::vector<int64_t> times = Steady(150, 20);
  for (int64_t step : {10, 30, 1200, 40}) times.push_back(times.back() + step);
  Feed(stats, times);
  stats.LogIntervalDistribution();
  EXPECT_EQ(stats.interval_count(), 153u);
  EXPECT_TRUE(log.Has(1, "Min elapsed time    : 10 ms"));
  EXPECT_TRUE(log.Has(1, "Max elapsed time    : 1200 ms"));
  EXPECT_TRUE(log.Has(1, "Average elapsed time: 27.84 ms"));
  EXPECT_TRUE(log.Has(1, "Std Dev elapsed time: 95.10 ms"));
}

TEST(PacketTimingStatsTest, LongStreamSummaryStaysExact) {
  // Ten hours of packets alternating 19 and 21 ms: mean 20, spread 1, with
  // large absolute times. The summary comes from running sums.
  streaming_test::LogCapture log;
  PacketTimingStats stats;
  for (int i = 0; i < PacketTimingStats::kWarmUpPackets; ++i) stats.RecordPacket(Ms(0), false);
  // Far from zero on purpose: the sums have to be built from intervals, since squares of absolute
  // times this large would swamp a spread of 1 ms.
  int64_t t = int64_t{1} << 40;
  const int packets = 10 * 3600 * 50;
  // One pass more than packets, because the first packet is only the base. The 1,800,000 intervals
  // split evenly into 19 and 21 ms, so the mean is exactly 20.
  for (int i = 0; i <= packets; ++i) {
    stats.RecordPacket(Ms(t), false);
    t += (i % 2 == 0) ? 19 : 21;
  }
  stats.LogIntervalDistribution();
  EXPECT_EQ(stats.interval_count(), static_cast<uint64_t>(packets));
  EXPECT_TRUE(log.Has(1, "Min elapsed time    : 19 ms"));
  EXPECT_TRUE(log.Has(1, "Max elapsed time    : 21 ms"));
  EXPECT_TRUE(log.Has(1, "Average elapsed time: 20.00 ms"));
  EXPECT_TRUE(log.Has(1, "Std Dev elapsed time: 1.00 ms"));
}

TEST(PacketTimingStatsTest, JitterSpreadIsNeverNan) {
  // 0.02 / 2 - 0.1 * 0.1 is a small negative number in doubles.
  ASSERT_LT(0.02 / 2 - 0.1 * 0.1, 0.0);
  const double spread = PacketTimingStats::JitterStdDev(0.02, 2, 0.1);
  EXPECT_FALSE(std::isnan(spread));
  EXPECT_EQ(spread, 0.0);
  // The arguments are the sum of squares, the count and the mean: 1 + 4 = 5, and the root of 5 / 2
  // - 1.5 * 1.5 = 0.25 is 0.5.
  EXPECT_DOUBLE_EQ(PacketTimingStats::JitterStdDev(5.0, 2, 1.5), 0.5);  // values 1 and 2
  EXPECT_EQ(PacketTimingStats::JitterStdDev(4.0, 1, 2.0), 0.0);
}

}  // namespace
