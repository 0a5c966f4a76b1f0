#include <gtest/gtest.h>

#include <vector>

#include "streaming/RoundTripWindow.h"
#include "streaming/SequenceTimingMap.h"

namespace {

using quorvel_streamer::RoundTripWindow;
using quorvel_streamer::SequenceTimingMap;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint Ms(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

TEST(RoundTripWindowTest, AverageNeedsAFullWindowAndSlides) {
  RoundTripWindow window(100);
  for (int i = 0; i < 99; ++i) window.Add(0.0123);
  EXPECT_EQ(window.AverageMs(), -1);
  window.Add(0.0123);
  EXPECT_EQ(window.AverageMs(), 12);  // 12.3 truncated
  // The 101st sample pushes the oldest out: 99 x 12.3 ms + 1 x 112.3 ms = 13.3 ms on average.
  window.Add(0.1123);
  EXPECT_EQ(window.Size(), 100u);
  EXPECT_EQ(window.AverageMs(), 13);
  window.Clear();
  EXPECT_EQ(window.AverageMs(), -1);
}

TEST(RoundTripWindowTest, CopySinceReturnsOnlyFreshSamplesStillHeld) {
  RoundTripWindow window(3);
  std::vector<double> out;
  EXPECT_EQ(window.CopySince(0, out), 0u);
  EXPECT_TRUE(out.empty());
  window.Add(1);
  window.Add(2);
  uint64_t seen = window.CopySince(0, out);
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(out, (std::vector<double>{1, 2}));
  // Four more: the window holds 4, 5, 6; sample 3 slid out before it was read.
  for (double v : {3.0, 4.0, 5.0, 6.0}) window.Add(v);
  seen = window.CopySince(seen, out);
  EXPECT_EQ(seen, 6u);
  EXPECT_EQ(out, (std::vector<double>{1, 2, 4, 5, 6}));
  EXPECT_EQ(window.CopySince(seen, out), 6u);  // nothing new
  EXPECT_EQ(out.size(), 5u);
  window.Clear();
  EXPECT_EQ(window.TotalAdded(), 0u);
}

TEST(SequenceTimingMapTest, TakeMatchesOnceAndPurgeStopsAtFirstYoungEntry) {
  SequenceTimingMap map;
  map.Record(0, Ms(0));
  map.Record(1, Ms(6000));  // younger than 5 s at t = 10.5 s
  map.Record(2, Ms(100));   // old, but behind a younger key
  EXPECT_EQ(map.PurgeOlderThanMaxAge(Ms(10'500)), 1);
  EXPECT_FALSE(map.Take(0).has_value());
  EXPECT_TRUE(map.Take(2).has_value());
  // Exactly 5 s old is not older than 5 s.
  EXPECT_EQ(map.PurgeOlderThanMaxAge(Ms(11'000)), 0);
  ASSERT_TRUE(map.Take(1).has_value());
  EXPECT_FALSE(map.Take(1).has_value());  // a second response with the same id finds nothing
}

}  // namespace
