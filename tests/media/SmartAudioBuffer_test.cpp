/*
 * Checks how a playout buffer for 16 kHz float audio orders, times, drops and counts its samples,
 * with frames of 320 samples (20 ms) in nearly every case. The buffer gets FakeNow as its clock,
 * which reads one global time point, and tests move that with SetMs. A latency is therefore the
 * gap between the SetMs before a Push and the one before the Pull that plays the last sample of
 * it. The fixture puts the clock back to 0 before each test. The final test drives the
 * target-latency rule through a table of pushes and pulls.
 */
#include "media/SmartAudioBuffer.h"

#include "platform/logging/QuorvelLogging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = SmartAudioBuffer::Clock;

// A hand-moved clock for the buffer's time stamps.
Clock::time_point gNow = Clock::time_point(std::chrono::hours(1));
// Passed as a plain function, so it captures nothing and has to read the global; the buffer sees a
// new time as soon as SetMs has run.
Clock::time_point FakeNow() { return gNow; }
// Counts from one hour past the clock's epoch, so a stamp at 0 still differs from a
// default-constructed time point. Takes a double because the histogram test needs fractions such
// as 9.9 and 199.5 ms. Time may also be set backwards.
void SetMs(double ms) {
  gNow = Clock::time_point(std::chrono::hours(1)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Gives each sample its own value, so a lost, repeated or swapped sample shows up in a plain
// vector compare. Whole numbers stay exact in a float up to 2^24, well above the 128000 used here.
std::vector<float> Ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

class SmartAudioBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMs(0); }
  // Starts with the defaults; a test that needs other limits sets them before it builds its
  // buffer.
  SmartAudioBuffer::Config config;
};

// The output vector starts with 5 samples of 7.0, so the check also proves that Pull resizes it to
// the requested count and overwrites what it held. The underrun is counted per Pull, not per
// missing sample, and silence adds no latency value.
TEST_F(SmartAudioBufferTest, PullFromEmptyGivesSilenceAndOneUnderrun) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out(5, 7.0f);
  buf.Pull(out, 320);
  EXPECT_EQ(std::vector<float>(320, 0.0f), out);
  EXPECT_EQ(1u, buf.GetUnderruns());
  EXPECT_EQ(0u, buf.GetLatencyStats().count);
}

// One pushed frame is one latency record, finished when its last sample leaves. Of 320 samples the
// first Pull takes 200 and leaves 120, which is 120 / 16 = 7.5 ms. The second gets those 120 and
// 80 zeros, so it finishes the record at 30 ms and counts as an underrun too.
TEST_F(SmartAudioBufferTest, PartialPullsConsumeAFrameInOrder) {
  SmartAudioBuffer buf(config, &FakeNow);
  buf.Push(Ramp(320, 1));
  EXPECT_DOUBLE_EQ(20.0, buf.GetBufferedMs());
  std::vector<float> out;
  SetMs(10);
  buf.Pull(out, 200);
  EXPECT_EQ(Ramp(200, 1), out);
  EXPECT_EQ(0u, buf.GetLatencyStats().count);  // the record is only partly played
  EXPECT_DOUBLE_EQ(7.5, buf.GetBufferedMs());
  SetMs(30);
  buf.Pull(out, 200);
  std::vector<float> expected = Ramp(120, 201);
  expected.resize(200, 0.0f);
  EXPECT_EQ(expected, out);
  EXPECT_EQ(1u, buf.GetUnderruns());
  auto stats = buf.GetLatencyStats();
  ASSERT_EQ(1u, stats.count);
  EXPECT_DOUBLE_EQ(30.0, stats.minMs);
}

TEST_F(SmartAudioBufferTest, LatencyIsArrivalToLastSamplePlayed) {
  SmartAudioBuffer buf(config, &FakeNow);
  buf.Push(Ramp(320, 0));
  SetMs(20);
  std::vector<float> out;
  buf.Pull(out, 320);
  auto stats = buf.GetLatencyStats();
  ASSERT_EQ(1u, stats.count);
  EXPECT_DOUBLE_EQ(20.0, stats.meanMs);
  EXPECT_DOUBLE_EQ(0.0, stats.stddevMs);  // fewer than two values
}

// Built without a clock argument, so the buffer uses its default one. sleep_for blocks for at
// least the given time but may take longer, so only the lower bound can be asserted.
TEST_F(SmartAudioBufferTest, RealClockMeasuresRealTime) {
  SmartAudioBuffer buf(config);
  buf.Push(Ramp(320, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<float> out;
  buf.Pull(out, 320);
  EXPECT_GE(buf.GetLatencyStats().meanMs, 20.0);
}

// The mean and deviation look at the last 100 values, here 21 to 120, while the minimum of 1 comes
// from a value that has already left that window.
TEST_F(SmartAudioBufferTest, StatisticsCoverTheLatestHundredAndExtremesCoverAll) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  // Latencies 1, 2, ..., 120 ms.
  for (int i = 1; i <= 120; ++i) {
    SetMs(1000.0 * i);
    buf.Push(Ramp(320, 0));
    SetMs(1000.0 * i + i);
    buf.Pull(out, 320);
  }
  auto s = buf.GetLatencyStats();
  EXPECT_EQ(100u, s.count);
  EXPECT_NEAR(1.0, s.minMs, 1e-9);
  EXPECT_NEAR(120.0, s.maxMs, 1e-9);
  EXPECT_NEAR(70.5, s.meanMs, 1e-6);  // mean of 21..120
  // The deviation divides by n, not n - 1: for 100 consecutive whole numbers that is sqrt((100 *
  // 100 - 1) / 12), about 28.87.
  EXPECT_NEAR(std::sqrt((100.0 * 100.0 - 1) / 12.0), s.stddevMs, 1e-6);
}

TEST_F(SmartAudioBufferTest, HistogramGolden) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  // Values on both sides of the bucket edges: 9.9 stays in the first row and 10 opens the second;
  // 199.5 is in the last regular row, while 205 and 300 share the overflow row.
  const double latencies[] = {0, 9.9, 10, 15, 42, 199.5, 205, 300, 55, 55, 55};
  for (double l : latencies) {
    SetMs(0);
    buf.Push(Ramp(320, 0));
    SetMs(l);
    buf.Pull(out, 320);
  }
  std::string report;
  buf.GetHistogramReport(report);
  const std::string expected =
      "Packet Latency Histogram (bucket size: 10ms):\n"
      "   0-   9ms: ** (2)\n"
      "  10-  19ms: ** (2)\n"
      "  20-  29ms:  (0)\n"
      "  30-  39ms:  (0)\n"
      "  40-  49ms: * (1)\n"
      "  50-  59ms: *** (3)\n"
      "  60-  69ms:  (0)\n"
      "  70-  79ms:  (0)\n"
      "  80-  89ms:  (0)\n"
      "  90-  99ms:  (0)\n"
      " 100- 109ms:  (0)\n"
      " 110- 119ms:  (0)\n"
      " 120- 129ms:  (0)\n"
      " 130- 139ms:  (0)\n"
      " 140- 149ms:  (0)\n"
      " 150- 159ms:  (0)\n"
      " 160- 169ms:  (0)\n"
      " 170- 179ms:  (0)\n"
      " 180- 189ms:  (0)\n"
      " 190- 199ms: * (1)\n"
      ">199ms: ** (2)\n";
  EXPECT_EQ(expected, report);
}

// Sixty frames played at once all have latency 0. The bar stops at 50 stars but the number in
// brackets stays exact, and the overflow row is left out when it is empty.
TEST_F(SmartAudioBufferTest, HistogramCapsStarsAtFifty) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  for (int i = 0; i < 60; ++i) {
    buf.Push(Ramp(320, 0));
    buf.Pull(out, 320);
  }
  std::string report;
  buf.GetHistogramReport(report);
  EXPECT_NE(std::string::npos, report.find("   0-   9ms: " + std::string(50, '*') + " (60)\n"));
  EXPECT_EQ(std::string::npos, report.find(">199"));
}

TEST_F(SmartAudioBufferTest, ResetReturnsToTheStart) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  buf.Pull(out, 320);
  buf.Push(Ramp(320, 0));
  SetMs(20);
  buf.Push(Ramp(320, 0));
  buf.Pull(out, 320);
  // Guards the test itself: unless the second push has moved the target, the check for 100 after
  // Reset would prove nothing.
  ASSERT_NE(100.0f, buf.GetTargetLatencyMs());
  buf.Reset();
  EXPECT_EQ(0.0, buf.GetBufferedMs());
  EXPECT_EQ(0u, buf.GetUnderruns());
  EXPECT_EQ(0u, buf.GetPushes());
  EXPECT_EQ(0u, buf.GetLatencyStats().count);
  EXPECT_EQ(0.0, buf.GetLatencyStats().maxMs);
  EXPECT_EQ(100.0f, buf.GetTargetLatencyMs());
  std::string report;
  buf.GetHistogramReport(report);
  EXPECT_NE(std::string::npos, report.find("   0-   9ms:  (0)\n"));
}

// 400 frames of 320 samples are 128000 samples, or 8000 ms, below the raised maximum of 10000, so
// nothing is dropped. The single Pull finishes 400 records at once, yet the statistics still hold
// just the latest 100.
TEST_F(SmartAudioBufferTest, GrowsBeyondItsReservedSpaceWithoutLosingOrder) {
  config.maxTargetMs = 10000.0f;  // room for the whole backlog
  SmartAudioBuffer buf(config, &FakeNow);
  for (int i = 0; i < 400; ++i) buf.Push(Ramp(320, static_cast<float>(i * 320)));
  EXPECT_DOUBLE_EQ(8000.0, buf.GetBufferedMs());
  std::vector<float> out;
  buf.Pull(out, 128000);
  EXPECT_EQ(Ramp(128000, 0), out);
  EXPECT_EQ(100u, buf.GetLatencyStats().count);
}

// ---- The delay bound ----

// One frame in and one out every 20 ms never drops anything, even with a
// queue standing at the minimum target and a frame more before each pull.
TEST_F(SmartAudioBufferTest, SteadyStateDropsNothing) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  // Two frames stand in the queue from the start, so each tick goes from 60 ms before the Pull to
  // 40 ms after it, for 3000 ticks or one minute.
  for (int i = 0; i < 2; ++i) buf.Push(Ramp(320, 0));
  for (int i = 0; i < 3000; ++i) {
    SetMs(20.0 * i);
    buf.Push(Ramp(320, static_cast<float>(i)));
    buf.Pull(out, 320);
  }
  EXPECT_EQ(buf.GetDroppedFrames(), 0u);
  EXPECT_DOUBLE_EQ(buf.GetBufferedMs(), 40.0);
}

// Replies that come late and then all at once leave a burst below the
// maximum target: it stands as delay until the queue has held more than the
// minimum target and a frame for a second, then the oldest whole frames go
// down to the minimum target, and playout goes on in order.
TEST_F(SmartAudioBufferTest, ABurstAfterLateRepliesIsShedToTheMinimumTargetWithinASecond) {
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  auto frame = [](int i) { return std::vector<float>(320, static_cast<float>(i)); };
  int lastPlayed = -1;
  for (int tick = 0; tick < 200; ++tick) {
    SetMs(20.0 * tick);
    // Ticks 50 to 52 push nothing and play silence. Tick 53 brings four frames and plays one,
    // which leaves 60 ms after each Pull from then on.
    if (tick < 50 || tick > 53) buf.Push(frame(tick));
    if (tick == 53)
      for (int i = 50; i <= 53; ++i) buf.Push(frame(i));
    buf.Pull(out, 320);
    // A first sample of 0 means silence here. Frame 0 holds zeros as well and is skipped with it,
    // which does no harm to the order check.
    if (out[0] != 0.0f) {
      EXPECT_GT(out[0], static_cast<float>(lastPlayed)) << "tick " << tick;
      lastPlayed = static_cast<int>(out[0]);
    }
    // Tick 100 is 940 ms after the burst at tick 53, so the second has not run out yet.
    if (tick == 100) {
      EXPECT_DOUBLE_EQ(buf.GetBufferedMs(), 60.0) << "shed before a second had passed";
    }
  }
  // 40 ms before each pull: the frame of this tick and one more.
  EXPECT_DOUBLE_EQ(buf.GetBufferedMs(), 20.0);
  // Tick 199 pushes frame 199 and plays 198, as one frame stays queued.
  EXPECT_EQ(lastPlayed, 198);
  EXPECT_EQ(buf.GetDroppedFrames(), 2u);
}

// A backlog beyond the maximum target (a stall's burst) is cut to the target
// latency by dropping the oldest whole frames; the newest stay, in order.
TEST_F(SmartAudioBufferTest, BacklogAboveTheMaximumDropsTheOldestWholeFrames) {
  SmartAudioBuffer buf(config, &FakeNow);
  for (int i = 0; i < 150; ++i) buf.Push(std::vector<float>(320, static_cast<float>(i)));  // 3 s at once
  const double held = buf.GetBufferedMs();
  EXPECT_LE(held, config.maxTargetMs);
  EXPECT_GE(held, buf.GetTargetLatencyMs());
  // The number kept is worked out from the held time, so the test does not fix the exact cut. If
  // 100 ms were held, that would be 5 frames, 145 dropped, and the survivors would be 145 to 149.
  const size_t frames = static_cast<size_t>(held / 20.0);
  EXPECT_EQ(buf.GetDroppedFrames(), 150u - frames);
  std::vector<float> out;
  for (size_t f = 0; f < frames; ++f) {
    buf.Pull(out, 320);
    EXPECT_EQ(out, std::vector<float>(320, static_cast<float>(150 - frames + f)));
  }
  // Reset clears the count.
  buf.Reset();
  EXPECT_EQ(buf.GetDroppedFrames(), 0u);
}

// A frame that is partly played is never cut: dropping waits for the next
// frame edge.
TEST_F(SmartAudioBufferTest, APartlyPlayedFrameIsKeptWhole) {
  SmartAudioBuffer buf(config, &FakeNow);
  buf.Push(std::vector<float>(320, -1.0f));
  std::vector<float> out;
  buf.Pull(out, 100);
  // Adds 1000 ms on top of the 220 samples left of the first frame. The maximum is exceeded for as
  // long as that frame is unfinished; the Pull of 220 brings the frame edge, and by the end of the
  // next Push the cut is made.
  for (int i = 0; i < 50; ++i) buf.Push(std::vector<float>(320, static_cast<float>(i)));
  EXPECT_EQ(buf.GetDroppedFrames(), 0u);
  buf.Pull(out, 220);
  EXPECT_EQ(out, std::vector<float>(220, -1.0f));
  buf.Push(std::vector<float>(320, 50.0f));
  EXPECT_GT(buf.GetDroppedFrames(), 0u);
  EXPECT_LE(buf.GetBufferedMs(), config.maxTargetMs);
}

// Drops are logged at most once a minute, with the count since the last line
// and the count in all.
TEST_F(SmartAudioBufferTest, DropsAreLoggedAtMostOnceAMinute) {
  std::vector<std::pair<unsigned long long, unsigned long long>> lines;
  logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) {
    unsigned long long since = 0, all = 0;
    // Parses the message text itself, so rewording the log line or changing the limits named in it
    // makes this match fail and leaves lines empty.
    if (std::sscanf(text.c_str(), "Playout buffer above 160 ms or standing above 40 ms: dropped %llu old frames (%llu in all).", &since,
                    &all) == 2) {
      EXPECT_EQ(level, 2u);
      lines.emplace_back(since, all);
    }
  });
  SmartAudioBuffer buf(config, &FakeNow);
  std::vector<float> out;
  // Pushes 20 frames (400 ms) at one instant, enough to force drops, then plays the queue empty so
  // that the next burst starts from nothing.
  auto burst = [&](double atMs) {
    SetMs(atMs);
    for (int i = 0; i < 20; ++i) buf.Push(std::vector<float>(320, 0.0f));
    while (buf.GetBufferedMs() > 0) buf.Pull(out, 320);
  };
  burst(0);
  const uint64_t afterFirst = buf.GetDroppedFrames();
  burst(30000);
  burst(59000);
  EXPECT_EQ(lines.size(), 1u);
  burst(61000);
  // Removed before the first ASSERT, which may return early: the hook refers to lines on this
  // stack frame.
  logging_standin::SetCaptureHook(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(afterFirst, 0u);
  EXPECT_EQ(lines[0].first, lines[0].second);
  // The second line counts every drop after the first line, up to its own.
  EXPECT_EQ(lines[1].second - lines[0].second, lines[1].first);
  // The first line is written before its burst has finished dropping, so the rest of that burst is
  // carried into the second line, together with the drops of the bursts in between.
  EXPECT_GT(lines[1].first, afterFirst - lines[0].first);
}

// ---- The target-latency rule ----

struct Op {
  enum Kind { kPush, kPull } kind;
  double atMs;
  // Sixteen samples make one millisecond: 1280 is 80 ms, 1600 is 100 ms, 2080 is 130 ms.
  size_t samples;
  float targetAfter;  // checked after pushes
};

struct RuleCase {
  const char* name;
  // Lowering the target needs this many finished latency records. With 1, the first push and pull
  // fill the window; with 100, no case here does.
  uint64_t latencyWindow;
  float initialTarget;
  int mode;
  std::vector<Op> ops;
};

TEST_F(SmartAudioBufferTest, TargetRuleTable) {
  using K = Op::Kind;
  // Repeated moves in one direction grow. Raising goes 100, 115, 145 (steps of 15 and 30) and is
  // then held at 160; lowering goes 100, 95, 87.5, 77.5 (steps of 5, 7.5 and 10). A push that
  // needs no change starts the count again, so the next raise is 15 once more. Small deviations
  // move by 2.5. The same 130 ms that lowers the target in mode 0 leaves it alone in modes 1 and
  // 7.
  const RuleCase cases[] = {
      {"first push: no intervals yet, nothing moves", 100, 100, 0, {{K::kPush, 0, 320, 100}}},
      {"low buffer raises in growing steps up to the maximum", 100, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 320, 115},
        {K::kPull, 20, 320, 0}, {K::kPush, 40, 320, 145}, {K::kPull, 40, 320, 0}, {K::kPush, 60, 320, 160}}},
      {"an underrun raises; a calm push resets the count", 100, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 640, 0}, {K::kPush, 20, 1600, 115}, {K::kPush, 40, 320, 115},
        {K::kPull, 40, 4000, 0}, {K::kPush, 60, 320, 130}, {K::kPull, 60, 4000, 0}, {K::kPush, 80, 320, 160},
        {K::kPull, 80, 4000, 0}, {K::kPush, 100, 320, 160}}},
      {"high buffer with a full latency window lowers in growing steps", 1, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 4000, 95}, {K::kPush, 40, 320, 87.5f},
        {K::kPush, 60, 320, 77.5f}}},
      {"high buffer without a full latency window: no change", 100, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 4000, 100}}},
      {"slightly high lowers by half a step", 1, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 2080, 97.5f}}},
      {"slightly low raises by the small step", 1, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 1280, 102.5f}}},
      {"in the band: no change", 1, 100, 0,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 1600, 100}}},
      {"mode 1 doubles the jitter allowance", 1, 100, 1,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 2080, 100}}},
      {"an unknown mode counts as 2.0", 1, 100, 7,
       {{K::kPush, 0, 320, 100}, {K::kPull, 0, 320, 0}, {K::kPush, 20, 2080, 100}}},
      {"a target below the minimum is raised to it", 100, 20, 0, {{K::kPush, 0, 320, 40}}},
      {"a target above the maximum is lowered to it", 100, 200, 0, {{K::kPush, 0, 320, 160}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartAudioBuffer::Config cfg;
    cfg.latencyWindowSize = c.latencyWindow;
    cfg.initialTargetMs = c.initialTarget;
    // A new buffer for each row, so that step counts and latency records do not carry over.
    SmartAudioBuffer buf(cfg, &FakeNow);
    buf.SetMode(c.mode);
    std::vector<float> out;
    int step = 0;
    for (const auto& op : c.ops) {
      SetMs(op.atMs);
      if (op.kind == Op::kPush) {
        buf.Push(std::vector<float>(op.samples, 0.1f));
        EXPECT_FLOAT_EQ(op.targetAfter, buf.GetTargetLatencyMs()) << "op " << step;
      } else {
        buf.Pull(out, op.samples);
      }
      ++step;
    }
  }
}

}  // namespace
