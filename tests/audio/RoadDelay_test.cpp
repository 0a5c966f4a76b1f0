// The delay of the whole capture road on the simulated audio system across a
// stall of its clock: a late wake-up leaves no delay for the rest of the call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "DspTestAudio.h"
#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/driver/VirtualDriver.h"
#include "tests/platform/RecordingLines.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kRate = 16000;
// What the road may keep after a hiccup: less than a period in each of the
// two queues a stop fills, so less than a frame in all.
constexpr long kStandingBound = 320;

// Speech looped on the microphone, and where the recording of the virtual
// microphone lies against it.
class RoadDelayTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    if (HasFatalFailure()) return;
    const auto speech = dsp_test::Speech16k(
        "Every good boy deserves fudge, and the rain in Spain stays mainly in the plain. A journey of a thousand "
        "miles begins with a single step.");
    ASSERT_GT(speech.size(), 4 * kRate);
    signal_ = std::make_shared<std::vector<float>>(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) (*signal_)[i] = speech[i] / 32768.0f * 0.5f;
    audio_sim::SetCaptureSource(kMic, audio_sim::MakeCallbackSource([s = signal_](uint64_t first, float* out,
                                                                                  uint32_t frames, uint32_t channels,
                                                                                  uint32_t) {
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = (*s)[(first + f) % s->size()];
    }));
    sourcePeriod_ = audio_sim::CaptureSourcePeriod(kMic).value_or(0);
  }

  // The recording at its stream positions, and the microphone's signal at the same positions.
  void Lines(std::vector<float>* mic, std::vector<float>* out) const {
    *out = recording_lines::AtPositions(*recorder);
    const uint64_t start = audio_sim::CaptureStreamStartPeriod(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE),
                                                              audio_sim::kRecorderProcessId)
                               .value_or(sourcePeriod_);
    const uint64_t first = (start - sourcePeriod_) * (kRate / 100);
    mic->resize(out->size());
    for (size_t j = 0; j < out->size(); ++j) (*mic)[j] = (*signal_)[(first + j) % signal_->size()];
  }

  std::shared_ptr<std::vector<float>> signal_;
  uint64_t sourcePeriod_ = 0;
};

// The road's delay (the lag at which the recording matches the microphone)
// over 2 s of the recording from `at` on: the least of its 1 s windows, a
// quarter second apart, so that a hiccup of a loaded machine within the 2 s
// (which only ever adds delay for a moment) does not count as standing delay.
long LagAt(const std::vector<float>& mic, const std::vector<float>& out, size_t at) {
  constexpr size_t kMaxLag = kRate * 6 / 10;
  constexpr size_t kWindow = kRate;
  long least = -1;
  for (size_t start = at; start + kWindow <= at + 2 * kRate; start += kRate / 4) {
    const size_t from = start > kMaxLag ? start - kMaxLag : 0;
    if (from + kWindow + kMaxLag > out.size()) return -1;
    const long lag = static_cast<long>(dsp_test::BestLag(mic, out, from, from + kWindow, kMaxLag));
    if (least < 0 || lag < least) least = lag;
  }
  return least;
}

// The clock stops for a while in the middle of a call (the ticks go on):
// whatever the stall left in the voice-capture object's output or in the
// virtual microphone's ring is shed, and 2 s after the stall the road's delay
// is back within a frame of what it was before.
TEST_F(RoadDelayTest, AStalledClockLeavesNoStandingDelay) {
  struct Case {
    const char* what;
    int stallMs;
  };
  const Case cases[] = {
      {"a late clock that catches up on every period", 300},
      {"a stall the clock skips", 800},
  };
  controller->microphoneProcessingEnabled = false;  // pass-through: the road's queues alone
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  // One recording for the whole call (its positions place it against the microphone).
  recorder = std::make_unique<audio_sim::SimRecorder>();
  ASSERT_EQ(recorder->Open(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE), 1000), S_OK);
  ASSERT_EQ(recorder->Start(), S_OK);
  ASSERT_TRUE(recorder->WaitForFrames(5 * kRate, 20000));
  struct Marks {
    uint64_t beforeAt, afterAt, shedByObject, shedByRing;
  };
  std::vector<Marks> marks;
  for (const Case& c : cases) {
    Marks m{};
    m.beforeAt = recorder->FramesRecorded() - 2 * kRate - kRate / 2;
    const auto ringBefore = driver_standin::Counts(PLX_DIRECTION_CAPTURE).staleSamples;
    const auto objectBefore = dmo_standin::GetCounters().staleDrops;
    audio_sim::StallClock(c.stallMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs) + 2s);
    m.afterAt = recorder->FramesRecorded();
    ASSERT_TRUE(recorder->WaitForFrames(m.afterAt + 3 * kRate, 20000));
    m.shedByObject = dmo_standin::GetCounters().staleDrops - objectBefore;
    m.shedByRing = driver_standin::Counts(PLX_DIRECTION_CAPTURE).staleSamples - ringBefore;
    marks.push_back(m);
  }
  std::vector<float> mic, out;
  Lines(&mic, &out);
  for (size_t i = 0; i < marks.size(); ++i) {
    const Case& c = cases[i];
    const Marks& m = marks[i];
    SCOPED_TRACE(c.what);
    const long before = LagAt(mic, out, m.beforeAt);
    const long after = LagAt(mic, out, m.afterAt);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    RecordProperty(std::string("delay_ms_before_") + std::to_string(c.stallMs), std::to_string(before / 16.0));
    RecordProperty(std::string("delay_ms_after_") + std::to_string(c.stallMs), std::to_string(after / 16.0));
    std::printf("stall %d ms: delay %.1f ms before, %.1f ms after; shed: voice-capture object %llu, ring %llu "
                "samples\n",
                c.stallMs, before / 16.0, after / 16.0, static_cast<unsigned long long>(m.shedByObject),
                static_cast<unsigned long long>(m.shedByRing));
    // Back to its delay before, give or take what the rule lets stand: less
    // than a period in each of the two queues a stall fills (the object's
    // output, the ring). A stall the clock skips may leave it lower: the object's
    // output ran dry and starts again from less.
    EXPECT_LE(after - before, kStandingBound) << "before " << before / 16.0 << " ms, after " << after / 16.0 << " ms";
  }
  StopRecorder();
  EXPECT_TRUE(StopRun());
}

}  // namespace
