// What the calls of the capture pipeline hear and count: an input file in
// place of the microphone, and the share of voice in a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "core/AppConfig.h"
#include "media/WavRecorder.h"
#include "platform/audio/AudioSim.h"

namespace {

using namespace std::chrono_literals;

class CaptureInputTest : public CaptureTest {
 protected:
  void TearDown() override {
    CaptureTest::TearDown();
    gConfig.vad = true;
  }

  // One call: a recording application on the virtual microphone until it
  // has `frames` frames; returns what it heard once the call has ended.
  std::vector<float> Call(uint64_t frames, int callsBefore) {
    StartRecorder();
    EXPECT_TRUE(recorder->WaitForFrames(frames, static_cast<uint32_t>(frames / 16 + 10000)));
    std::vector<float> heard = recorder->Samples();
    StopRecorder();
    EXPECT_TRUE(WaitUntil(
        [&] { return log.StartingWith("Call duration: ").size() == static_cast<size_t>(callsBefore + 1); }, 10000));
    return heard;
  }
};

// The smallest sample above 0.05, or 1 when there is none.
float SmallestAbove(const std::vector<float>& v, float floor) {
  float smallest = 1.0f;
  for (float x : v)
    if (x > floor) smallest = std::min(smallest, x);
  return smallest;
}

// The file replaces the (silent) microphone: a ramp from 0.1 to 0.5 over
// one second, heard sample for sample in pass-through. A call that ends
// inside the file leaves it unfinished, so the next call starts it over; a
// file played to its end stays finished and the microphone takes over.
TEST_F(CaptureInputTest, InputFilePlaysOnceAndStartsOverAfterAnUnfinishedCall) {
  streaming_test::ScopedWorkDir workDir(false);
  const std::string path = (std::filesystem::path(workDir.path()) / "input.wav").string();
  {
    std::vector<float> ramp(16000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.1f + 0.4f * static_cast<float>(i) / 16000.0f;
    WavRecorder file;
    file.Start();
    file.Append(ramp);
    file.recording = false;
    ASSERT_TRUE(file.Save(path, false));
  }
  gConfig.wav = path;
  audio_sim::SetCaptureSource(kMic, audio_sim::MakeToneSource(440.0, 0.0f));
  controller->microphoneProcessingEnabled = false;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));

  // 0.4 s of a 1 s file: the ramp from its start, not to its end.
  const std::vector<float> first = Call(6400, 0);
  EXPECT_LT(SmallestAbove(first, 0.05f), 0.12f);
  EXPECT_LT(*std::max_element(first.begin(), first.end()), 0.45f);

  // Started over (a continued file would begin above 0.26), played to its
  // end, then the silent microphone.
  const std::vector<float> second = Call(2 * 16000, 1);
  EXPECT_LT(SmallestAbove(second, 0.05f), 0.12f);
  EXPECT_GT(*std::max_element(second.begin(), second.end()), 0.49f);
  ASSERT_GT(second.size(), 4000u);
  for (size_t i = second.size() - 4000; i < second.size(); ++i) ASSERT_LT(std::abs(second[i]), 0.01f) << i;

  // Finished for good: nothing of the file any more.
  const std::vector<float> third = Call(8000, 2);
  EXPECT_EQ(SmallestAbove(third, 0.05f), 1.0f);
  EXPECT_TRUE(StopRun());
}

// Ten-second calls in local denoising: with the voice detector off every
// frame counts as voice; silence with no hangover counts none. The share is
// voice time over the call's wall time: every tick of the call carries one
// frame, so the full share is the ticks' 20 ms each over the duration (100
// when none was lost; a loaded machine may lose a few).
TEST_F(CaptureInputTest, VoiceActivityOfTenSecondCalls) {
  struct Row {
    const char* what;
    bool vad;
    uint32_t vf;
    float amplitude;
    bool allVoice;  // else none
  };
  const std::vector<Row> rows = {
      {"every frame voice", false, 75, 0.3f, true},
      {"no voice", true, 0, 0.0f, false},
  };
  const std::string prefix = "Agent voice activity: ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gConfig.vad = row.vad;
    gConfig.vf = row.vf;
    controller->setModelType(0);
    audio_sim::SetCaptureSource(kMic, audio_sim::MakeToneSource(440.0, row.amplitude));
    if (!dev.IsOpen()) {
      ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    }
    log.Clear();
    capture = std::make_unique<QuorvelCapture>(controller, dev);
    StartRun();
    ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
    Call(10 * 16000, 0);
    const auto durations = log.StartingWith("Call duration: ");
    ASSERT_EQ(durations.size(), 1u);
    const double seconds = std::stod(durations[0].substr(15));
    EXPECT_GE(seconds, 9.5);
    const auto activity = log.StartingWith(prefix);
    ASSERT_EQ(activity.size(), 1u);
    if (row.allVoice) {
      const uint64_t ticks = capture->Gaps().roads[1];  // local denoising
      const double full = std::min(100.0, static_cast<double>(ticks) * 0.02 * 100.0 / seconds);
      EXPECT_NEAR(std::stod(activity[0].substr(prefix.size())), full, 0.5) << activity[0] << ", " << ticks << " ticks";
      EXPECT_GT(ticks, 25u);  // half a second of frames at the least, however slow the machine
    } else {
      EXPECT_EQ(activity[0], prefix + "0.00");
    }
    EXPECT_TRUE(StopRun());
    capture.reset();
  }
}

}  // namespace
