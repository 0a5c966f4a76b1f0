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
  uint32_t slack;
  std::vector<Step> steps;
};

// Observed every 20 ms or so. Without slack (a 40 ms cushion set when the
// queue starts, dropped in 160-sample blocks) the bound is the nominal fill
// itself; with a frame of slack (a playout buffer of 320-sample frames) it is
// 640 + 320 = 960.
const ShedCase kCases[] = {
    {"AFillAtTheNominalFillNeverDrops", 640, 160, 0, {{0, 640, 0}, {500, 640, 0}, {1000, 640, 0}, {3000, 640, 0}}},
    {"ASecondAboveTheBoundDropsTheLeastExcessInWholeUnits",
     640,
     160,
     0,
     {{0, 2000, 0}, {400, 1300, 0}, {999, 1700, 0}, {1000, 1800, 640}}},
    {"ADipToTheBoundStartsTheSecondAnew", 640, 160, 0, {{0, 2000, 0}, {600, 640, 0}, {700, 2000, 0}, {1600, 2000, 0},
                                                        {1700, 2000, 1280}}},
    {"AfterADropTheNextSecondCountsAfresh", 640, 160, 0, {{0, 1000, 0}, {1000, 1000, 320}, {1020, 1000, 0},
                                                          {2019, 1000, 0}, {2020, 1000, 320}}},
    {"AnExcessBelowOneUnitStays", 640, 160, 0, {{0, 799, 0}, {1000, 799, 0}, {2000, 800, 0}, {3000, 800, 160}}},
    {"AFillWithinTheSlackNeverDrops", 640, 320, 320, {{0, 960, 0}, {1000, 960, 0}, {3000, 960, 0}}},
    {"JustAboveTheSlackDropsAWholeUnit", 640, 320, 320, {{0, 961, 0}, {999, 961, 0}, {1000, 961, 320}}},
};

class ShedRule : public ::testing::TestWithParam<ShedCase> {};

TEST_P(ShedRule, Steps) {
  const ShedCase& c = GetParam();
  StaleFillShedder shed(c.nominal, c.unit, c.slack);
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
  StaleFillShedder shed(320, 160, 160);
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

// A queue that found it needs more raises its nominal fill: what stood
// beyond the old one counts afresh, and only what stands beyond the new one
// goes.
TEST(StaleFillShedder, ARaisedNominalFillKeepsWhatItAllows) {
  StaleFillShedder shed(160, 160, 0);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(shed.Observe(480, t0), 0u);
  shed.SetNominal(320);
  EXPECT_EQ(shed.Nominal(), 320u);
  EXPECT_EQ(shed.Observe(480, t0 + milliseconds(1000)), 0u);
  EXPECT_EQ(shed.Observe(480, t0 + milliseconds(2000)), 160u);
}

// An owner that can drop only part of the excess now (the rest is out of
// its reach) drops whole units of that part, and the rest stands anew.
TEST(StaleFillShedder, ADropIsNoMoreThanTheOwnerCanDrop) {
  StaleFillShedder shed(160, 160, 0);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(shed.Observe(960, t0, 400), 0u);
  EXPECT_EQ(shed.Observe(960, t0 + milliseconds(1000), 400), 320u);
  EXPECT_EQ(shed.Dropped(), 320u);
  EXPECT_EQ(shed.Observe(640, t0 + milliseconds(1020), 400), 0u);
  EXPECT_EQ(shed.Observe(640, t0 + milliseconds(2020), 400), 320u);
}

}  // namespace
