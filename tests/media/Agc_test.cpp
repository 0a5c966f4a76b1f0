/*
 * Checks an automatic gain control that scales audio frames in place, comparing its gain with
 * values worked out separately in each test. A frame updates a sliding peak window and a voice
 * hold; while the hold is above 0.1 the gain moves 5% per frame toward target times inverse peak,
 * otherwise it relaxes toward 1. Changing the configuration only marks the state dirty, and the
 * reset happens at the next processed frame. The last test runs a simple reference model beside
 * the real class and demands identical samples.
 */
#include "media/Agc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr size_t kN = Agc::kFrameSamples;
const float kT7 = 0.44668359f;  // 10^(-7/20)

std::vector<float> Constant(float v) { return std::vector<float>(kN, v); }

// ---- Configure ----

struct ConfigureCase {
  const char* name;
  float before[3];  // a first Configure (NaN target: none)
  float args[3];
  bool valid;
  float target, rate, window;
  uint64_t samples;
  bool dirty;
};

// Values are taken one by one: a good target is stored even when the rate after it is refused, and
// the call then returns false with dirty set. Dirty describes the latest call alone, so repeating
// the same values, or failing before anything changes, clears a reset that was still pending.
TEST(Agc, ConfigureTable) {
  const float none = std::numeric_limits<float>::quiet_NaN();
  // The sample count is rate x window / 1000, for example 16000 x 2000 / 1000 = 32000 and 8000 x
  // 100 / 1000 = 800.
  const ConfigureCase cases[] = {
      {"defaults again", {none}, {-7, 16000, 2000}, true, -7, 16000, 2000, 32000, false},
      {"target out of range clears a pending reset", {-10, 16000, 2000}, {-70, 16000, 2000}, false, -10, 16000, 2000, 32000, false},
      {"out of range on defaults changes nothing", {none}, {-70, 16000, 2000}, false, -7, 16000, 2000, 32000, false},
      {"bad rate keeps the good target", {none}, {-10, 4000, 2000}, false, -10, 16000, 2000, 32000, true},
      {"bad window", {none}, {-7, 16000, 50}, false, -7, 16000, 2000, 32000, false},
      {"window too long", {none}, {-7, 16000, 10001}, false, -7, 16000, 2000, 32000, false},
      {"rate change recomputes the samples", {none}, {-7, 8000, 2000}, true, -7, 8000, 2000, 16000, true},
      {"shorter window", {none}, {-7, 16000, 1000}, true, -7, 16000, 1000, 16000, true},
      {"upper edges", {none}, {0, 48000, 10000}, true, 0, 48000, 10000, 480000, true},
      {"lower edges", {none}, {-60, 8000, 100}, true, -60, 8000, 100, 800, true},
      {"fractional samples truncate", {none}, {-7, 16000, 100.5f}, true, -7, 16000, 100.5f, 1608, true},
      {"NaN target", {none}, {none, 16000, 2000}, false, -7, 16000, 2000, 32000, false},
      {"NaN rate and window", {none}, {-7, none, none}, false, -7, 16000, 2000, 32000, false},
      {"same values after a change clear dirty", {-7, 16000, 1000}, {-7, 16000, 1000}, true, -7, 16000, 1000, 16000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agc agc;
    // NaN is the marker for no first call, since comparing with it by == would never be true.
    if (!std::isnan(c.before[0])) agc.Configure(c.before[0], c.before[1], c.before[2]);
    EXPECT_EQ(c.valid, agc.Configure(c.args[0], c.args[1], c.args[2]));
    EXPECT_EQ(c.target, agc.Target());
    EXPECT_EQ(c.rate, agc.Rate());
    EXPECT_EQ(c.window, agc.Window());
    EXPECT_EQ(c.samples, agc.WindowSamples());
    EXPECT_EQ(c.dirty, agc.Dirty());
    EXPECT_NEAR(std::pow(10.0, c.target / 20.0), agc.TargetLinear(), 1e-6);
  }
}

// ---- Gain trajectories ----

TEST(Agc, FullScaleToneWithVoiceMovesFivePercentTowardTheTarget) {
  Agc agc;
  float expected = 1.0f;
  for (int f = 1; f <= 100; ++f) {
    auto frame = Constant(1.0f);
    // One negative sample shows that the peak uses absolute values and that scaling keeps the
    // sign.
    frame[0] = -1.0f;
    agc.Process(frame.data(), true);
    // The first frame gives 0.95 x 1 + 0.05 x 0.4467 = 0.9723.
    expected = 0.95f * expected + 0.05f * kT7;
    ASSERT_NEAR(expected, agc.Gain(), 1e-5) << f;
    ASSERT_FLOAT_EQ(1.0f, agc.InversePeak());
    ASSERT_FLOAT_EQ(agc.Gain(), frame[5]);  // every sample scaled
    ASSERT_FLOAT_EQ(-agc.Gain(), frame[0]);
  }
  // The same recurrence in closed form: the distance to the target shrinks by 0.95 per frame,
  // leaving about 0.450 after 100 frames.
  EXPECT_NEAR(kT7 + (1 - kT7) * std::pow(0.95, 100), agc.Gain(), 1e-4);
}

TEST(Agc, SilenceWithVoiceRisesTowardTwentyTimesTheTarget) {
  Agc agc;
  for (int f = 1; f <= 200; ++f) {
    auto frame = Constant(0.0f);
    agc.Process(frame.data(), true);
    // A silent window has no usable peak, so the inverse is held at 20. The gain then heads for 20
    // x 0.4467 = 8.93.
    ASSERT_FLOAT_EQ(20.0f, agc.InversePeak());
    ASSERT_NEAR(20 * kT7 + (1 - 20 * kT7) * std::pow(0.95, f), agc.Gain(), 1e-3) << f;
  }
  EXPECT_NEAR(8.93, agc.Gain(), 0.01);
}

TEST(Agc, WithoutVoiceTheHoldDecaysAndTheGainRelaxes) {
  Agc agc;
  // Drive the gain up first (quiet voice).
  for (int f = 0; f < 60; ++f) {
    auto frame = Constant(0.0f);
    agc.Process(frame.data(), true);
  }
  float gain = agc.Gain();
  ASSERT_GT(gain, 8.0f);
  // The hold falls by the factor 0.6 per frame: 0.6, 0.36, 0.216, 0.1296, then 0.078. So four
  // frames still track the target and the fifth is the first to relax.
  double hold = 1.0;
  for (int f = 1; f <= 16; ++f) {
    auto frame = Constant(0.0f);
    agc.Process(frame.data(), false);
    hold *= 0.6;
    // 0.6^13 is about 0.0013 and 0.6^14 about 0.0008, so the cut to zero comes at frame 14.
    if (hold < 0.001) hold = 0;
    ASSERT_NEAR(hold, agc.VoiceHold(), 1e-6) << f;
    if (f <= 4) {
      // Hold above 0.1: still tracking the target.
      gain = std::min(0.95f * gain + 0.05f * kT7 * 20.0f, 20.0f);
    } else {
      // Each frame closes a tenth of the distance to 1. The twelve relaxing frames here end near
      // 3.2, still far from the point where the gain snaps to 1.
      gain = 0.9f * gain + 0.1f;
      if (std::fabs(gain - 1.0f) < 0.005f || gain < 1.0f) gain = 1.0f;
    }
    ASSERT_NEAR(gain, agc.Gain(), 1e-4) << f;
  }
  EXPECT_EQ(0.0f, agc.VoiceHold());  // zero from the 14th frame on
}

TEST(Agc, RelaxingBelowUnityJumpsToUnity) {
  Agc agc;
  for (int f = 0; f < 100; ++f) {
    auto frame = Constant(1.0f);
    agc.Process(frame.data(), true);
  }
  ASSERT_LT(agc.Gain(), 0.5f);
  // Four frames pass while the hold is still above 0.1. The fifth computes 0.9 x 0.45 + 0.1 =
  // 0.505, and a relaxing gain below 1 is raised to 1 at once.
  for (int f = 1; f <= 5; ++f) {
    auto frame = Constant(1.0f);
    agc.Process(frame.data(), false);
  }
  EXPECT_EQ(1.0f, agc.Gain());
}

TEST(Agc, QuietAfterLoudIsLiftedToTheQuarterFloor) {
  Agc agc;
  ASSERT_TRUE(agc.Configure(-20, 16000, 100));  // 1600 samples = 5 frames
  for (int f = 0; f < 200; ++f) {
    auto frame = Constant(1.0f);
    agc.Process(frame.data(), true);
  }
  ASSERT_NEAR(0.1f, agc.Gain(), 1e-3);
  // Five frames are exactly the window length. One fewer would leave a loud sample inside, keep
  // the peak at 1 and never reach the floor, which needs a peak below the target.
  for (int f = 1; f <= 5; ++f) {
    auto frame = Constant(0.05f);
    agc.Process(frame.data(), true);
  }
  // The loud samples have left the window: peak 0.05 < target 0.1 and the
  // gain (0.95 x 0.1 + 0.05 x 0.1 x 20 = 0.195) is below 0.25.
  EXPECT_FLOAT_EQ(0.25f, agc.Gain());
}

TEST(Agc, GainIsClampedToItsRange) {
  Agc agc;
  ASSERT_TRUE(agc.Configure(0, 16000, 2000));  // 20 x 1.0 = 20 is the limit
  for (int f = 0; f < 400; ++f) {
    auto frame = Constant(0.0f);
    agc.Process(frame.data(), true);
  }
  // After 400 frames the distance to 20 is 19 x 0.95^400, far below the 0.1 allowed here.
  EXPECT_LE(agc.Gain(), 20.0f);
  EXPECT_GT(agc.Gain(), 19.9f);
}

TEST(Agc, AChangedConfigurationResetsBeforeTheNextFrame) {
  Agc agc;
  for (int f = 0; f < 50; ++f) {
    auto frame = Constant(1.0f);
    agc.Process(frame.data(), true);
  }
  ASSERT_TRUE(agc.Configure(-10, 16000, 2000));
  EXPECT_TRUE(agc.Dirty());
  auto frame = Constant(0.0f);
  agc.Process(frame.data(), true);
  EXPECT_FALSE(agc.Dirty());
  // Reset: the window is zeros again (inverse peak 20) and the gain started from 1.
  EXPECT_FLOAT_EQ(20.0f, agc.InversePeak());
  // Without the reset the loud samples would still be in the window and the gain would continue
  // from about 0.49. Starting fresh gives 0.95 + 0.05 x 0.316 x 20 = 1.266.
  EXPECT_NEAR(0.95 + 0.05 * std::pow(10.0, -0.5) * 20, agc.Gain(), 1e-5);
}

TEST(Agc, NullFrameIsIgnored) {
  Agc agc;
  agc.Configure(-10, 16000, 2000);
  agc.Process(nullptr, true);
  // A null frame must not use up the pending reset, which still has to happen before the next real
  // frame.
  EXPECT_TRUE(agc.Dirty());
  EXPECT_EQ(1.0f, agc.Gain());
}

// The gain control as first described: a deque window rescanned every frame.
class ReferenceAgc {
 public:
  ReferenceAgc(float target, size_t window) : mTargetLinear(std::pow(10.0, target / 20.0)), mWindow(window, 0.0f) {}
  void Process(float* frame, bool voice) {
    // The window takes the samples before they are scaled, so the gain never feeds back into its
    // own peak.
    for (size_t i = 0; i < kN; ++i) {
      mWindow.pop_front();
      mWindow.push_back(frame[i]);
    }
    mHold = voice ? 1.0f : (mHold * 0.6f < 0.001f ? 0.0f : mHold * 0.6f);
    float peak = 0;
    for (float s : mWindow) peak = std::max(peak, std::fabs(s));
    // The threshold avoids dividing by zero, and the cap on the next line gives any peak below
    // 0.05 the same inverse of 20.
    float inv = peak > 0.000001f ? 1.0f / peak : 20.0f;
    inv = std::min(inv, 20.0f);
    if (mHold > 0.1f) {
      mGain = 0.95f * mGain + 0.05f * mTargetLinear * inv;
      // The floor applies only when the whole window is quieter than the target, so loud input can
      // still be pushed below 0.25.
      if (mTargetLinear > peak && mGain < 0.25f && mTargetLinear > 0.01f) mGain = 0.25f;
    } else {
      mGain = 0.9f * mGain + 0.1f;
      if (std::fabs(mGain - 1.0f) < 0.005f) mGain = 1.0f;
      if (mGain < 1.0f) mGain = 1.0f;
    }
    mGain = std::clamp(mGain, 0.05f, 20.0f);
    for (size_t i = 0; i < kN; ++i) frame[i] *= mGain;
  }

 private:
  float mTargetLinear;
  std::deque<float> mWindow;
  float mHold = 1.0f;
  float mGain = 1.0f;
};

TEST(Agc, IncrementalPeakMatchesRescanningTheWindow) {
  // At 16000 Hz these are 1600, 2080 and 32000 samples. The middle one is 6.5 frames, so its
  // oldest edge falls inside a frame.
  for (float windowMs : {100.0f, 130.0f, 2000.0f}) {
    SCOPED_TRACE(windowMs);
    Agc agc;
    ASSERT_TRUE(agc.Configure(-12, 16000, windowMs));
    agc.Reset();
    ReferenceAgc ref(-12, agc.WindowSamples());
    // The fixed seed makes a failing frame repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (int f = 0; f < 400; ++f) {
      // Bursts of changing loudness, with single spikes and silences.
      float level = (f / 7) % 3 == 0 ? 0.9f : ((f / 7) % 3 == 1 ? 0.05f : 0.0f);
      std::vector<float> a(kN);
      for (auto& s : a) s = level * uni(rng);
      if (f % 23 == 0) a[f % kN] = 0.99f;
      // Both sides scale their frame in place, so each needs its own copy of the input.
      std::vector<float> b = a;
      // Voice is off for 11 frames out of 44, long enough for the hold to drop below 0.1 and for
      // the relaxing branch to run.
      bool voice = (f / 11) % 4 != 0;
      agc.Process(a.data(), voice);
      ref.Process(b.data(), voice);
      // The comparison is exact, so the order of the float operations in both versions matters: a
      // rearranged but equivalent formula can fail here.
      ASSERT_EQ(a, b) << "frame " << f;
    }
  }
}

}  // namespace
