// A repeated warning said once per interval with a count, on a test clock.
#include "streaming/RepeatedWarning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

using quorvel_streamer::RepeatedWarning;
using streaming_test::LogCapture;
using Clock = RepeatedWarning::Clock;

// One step of a case: at `at_ms`, an occurrence with `value`, or a flush.
struct Step {
  // An offset from the start of the case, not from the step before, so the steps of a case are
  // listed in rising order.
  int at_ms;
  double value;  // < 0: Flush
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The whole expected output in order: an extra line fails the case just as a missing one does.
  std::vector<std::string> lines;
};

// The count includes the occurrence that is said. In the first case 7.0, 8.0 and 9.0 are held
// back, the last of them 1 ms short of the interval, and 12.25 at 10000 is said with 3 + 1 = 4. In
// the last case the flush at 5000 restarts the interval, so 8.0 at 6000 is held and 9.0 at 15000
// reports both over 10.0 s.
TEST(RepeatedWarningTest, SaysOncePerIntervalWithACount) {
  const std::vector<Case> cases = {
      {"a burst: the first at once, the rest with the next one after the interval",
       {{0, 6.0}, {20, 7.0}, {40, 8.0}, {9999, 9.0}, {10000, 12.25}, {10020, 6.5}},
       {"Slow: 6.000", "Slow: 12.250 (4 times in the last 10.0 s)"}},
      {"occurrences an interval apart are each said alone",
       {{0, 6.0}, {10000, 7.0}, {25000, 8.0}},
       {"Slow: 6.000", "Slow: 7.000", "Slow: 8.000"}},
      {"a flush says the latest held-back one with the count",
       {{0, 6.0}, {500, 7.0}, {900, 8.5}, {3000, -1}},
       {"Slow: 6.000", "Slow: 8.500 (2 times in the last 3.0 s)"}},
      {"a flush with one held back says it alone; with none, nothing",
       {{0, 6.0}, {0, -1}, {100, 7.0}, {200, -1}, {300, -1}},
       {"Slow: 6.000", "Slow: 7.000"}},
      {"after a flush the interval starts again",
       {{0, 6.0}, {100, 7.0}, {5000, -1}, {6000, 8.0}, {15000, 9.0}},
       {"Slow: 6.000", "Slow: 7.000", "Slow: 9.000 (2 times in the last 10.0 s)"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Clock::time_point now{std::chrono::hours(1)};
    const Clock::time_point start = now;
    // The warning reads `now` by reference, so it must be set before each step and must outlive
    // the warning.
    RepeatedWarning warning("Slow", std::chrono::seconds(10), [&] { return now; });
    for (const Step& step : c.steps) {
      now = start + std::chrono::milliseconds(step.at_ms);
      if (step.value < 0) {
        warning.Flush();
      } else {
        warning.Report(step.value);
      }
    }
    // Read while `warning` still exists, so a trailing held-back value, such as 6.5 at 10020, must
    // not show up here.
    std::vector<std::string> said;
    for (const auto& [level, text] : log.Lines()) {
      EXPECT_EQ(level, 2u) << c.name;
      said.push_back(text);
    }
    EXPECT_EQ(said, c.lines) << c.name;
  }
}

}  // namespace
