// The rule by which a queue on the audio road sheds a standing excess.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/StaleFill.h"

namespace {

using Clock = StaleFillShedder::Clock;
using std::chrono::milliseconds;

struct Step {
  int atMs;
  uint32_t fill;
  uint32_t drop;  // expected
};

struct ShedCase {
  const char* name;
  uint32_t nominal;
  uint32_t unit;
  std::vector<Step> steps;
};

// Nominal 640 samples (a 40 ms cushion) dropped in 160-sample blocks,
// observed every 20 ms; the bound is 640 + 160 = 800.
const ShedCase kCases[] = {
    {"AFillAtTheBoundNeverDrops", 640, 160, {{0, 800, 0}, {500, 800, 0}, {1000, 800, 0}, {3000, 800, 0}}},
    {"ASecondAboveTheBoundDropsTheLeastExcessInWholeUnits",
     640,
     160,
     {{0, 2000, 0}, {400, 1300, 0}, {999, 1700, 0}, {1000, 1800, 640}}},
    {"ADipToTheBoundStartsTheSecondAnew", 640, 160, {{0, 2000, 0}, {600, 800, 0}, {700, 2000, 0}, {1600, 2000, 0},
                                                     {1700, 2000, 1280}}},
    {"AfterADropTheNextSecondCountsAfresh", 640, 160, {{0, 1000, 0}, {1000, 1000, 320}, {1020, 1000, 0},
                                                       {2019, 1000, 0}, {2020, 1000, 320}}},
    {"JustAboveTheBoundDropsOneUnit", 640, 160, {{0, 801, 0}, {999, 801, 0}, {1000, 801, 160}}},
    {"AnExcessBelowOneUnitStays", 0, 320, {{0, 330, 0}, {1000, 330, 320}, {2000, 630, 0}, {3000, 630, 320}}},
};

class ShedRule : public ::testing::TestWithParam<ShedCase> {};

TEST_P(ShedRule, Steps) {
  const ShedCase& c = GetParam();
  StaleFillShedder shed(c.nominal, c.unit);
  const Clock::time_point t0 = Clock::now();
  uint64_t dropped = 0;
  for (const Step& s : c.steps) {
    EXPECT_EQ(shed.Observe(s.fill, t0 + milliseconds(s.atMs)), s.drop) << "at " << s.atMs << " ms";
    dropped += s.drop;
  }
  EXPECT_EQ(shed.Dropped(), dropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShedRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart (the queue emptied) forgets a standing excess; log lines come at
// the first drop and then at most once a minute, with what was dropped since.
TEST(StaleFillShedder, RestartForgetsAndLogLinesComeAtMostOnceAMinute) {
  StaleFillShedder shed(320, 160);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(shed.TakeLogDue(t0), 0u);
  EXPECT_EQ(shed.Observe(1000, t0), 0u);
  shed.Restart();
  EXPECT_EQ(shed.Observe(1000, t0 + milliseconds(1000)), 0u);
  EXPECT_EQ(shed.Observe(1000, t0 + milliseconds(2000)), 640u);
  EXPECT_EQ(shed.TakeLogDue(t0 + milliseconds(2000)), 640u);
  EXPECT_EQ(shed.TakeLogDue(t0 + milliseconds(2000)), 0u);
  EXPECT_EQ(shed.Observe(1000, t0 + milliseconds(3000)), 0u);
  EXPECT_EQ(shed.Observe(1000, t0 + milliseconds(4000)), 640u);
  EXPECT_EQ(shed.TakeLogDue(t0 + milliseconds(4000)), 0u);  // within the minute
  EXPECT_EQ(shed.TakeLogDue(t0 + milliseconds(62000)), 640u);
  EXPECT_EQ(shed.Dropped(), 1280u);
}

}  // namespace
