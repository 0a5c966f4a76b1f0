// The PulseAudio backend's pace of reconnecting, on made-up times.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/pulse/PulseCore.h"

namespace {

using audio_pulse::detail::Backoff;
using namespace std::chrono_literals;

TEST(PulseBackoff, OnlyAConnectionThatStayedUpStartsThePaceOver) {
  struct Case {
    const char* name;
    // How long each connection stayed up before it was lost; negative: the
    // attempt failed without a connection.
    std::vector<std::chrono::milliseconds> upFor;
    std::vector<int> delaysMs;  // the delay before the next attempt, after each
  };
  const std::vector<Case> cases = {
      {"refused every time", {-1ms, -1ms, -1ms, -1ms, -1ms, -1ms, -1ms}, {100, 200, 400, 800, 1000, 1000, 1000}},
      {"lost at once every time (a failing listing)",
       {50ms, 50ms, 50ms, 50ms, 50ms, 50ms, 50ms},
       {100, 200, 400, 800, 1000, 1000, 1000}},
      {"up just short of a while", {9999ms, 9999ms, 9999ms}, {100, 200, 400}},
      {"up for a while, then failing again", {-1ms, -1ms, -1ms, 10s, -1ms, 50ms}, {100, 200, 400, 100, 200, 400}},
      {"each up for a while", {30s, 10s, 60s}, {100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff;
    Backoff::Clock::time_point now{};
    std::vector<int> delays;
    for (auto up : c.upFor) {
      if (up >= 0ms) {
        backoff.Connected(now);
        now += up;
      }
      const auto delay = backoff.Next(now);
      delays.push_back(static_cast<int>(delay.count()));
      now += delay;
    }
    EXPECT_EQ(delays, c.delaysMs);
  }
}

}  // namespace
