/*
 * Tests the local processing of microphone frames: denoising, voice detection, gain, the hangover
 * count, the microphone check recording and the second denoiser. Results are mostly compared with
 * a separate denoiser fed the same samples, so both must have seen the same history. Switches come
 * from the global gConfig, which the fixture saves and restores around each test. Some are latched
 * by an object on first use, so a test sets them before that point and makes a new object to see a
 * change.
 */
#include "audio/LocalFrameProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "AllocationCounter.h"
#include "DspTestAudio.h"
#include "media/FrameConversions.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

constexpr size_t kN = LocalFrameProcessor::kFrameSamples;

// These two factories stand in for a model and a detector that cannot be created.
QvRnnoise* NoModel() { return nullptr; }
VadInst* NoVad() { return nullptr; }

std::shared_ptr<Controller> MakeController() { return std::make_shared<Controller>(nullptr, nullptr, false); }

// Speech and silence as 320-sample float frames.
std::vector<std::vector<float>> Frames(const std::vector<int16_t>& pcm) {
  std::vector<std::vector<float>> frames;
  // A tail shorter than one frame is dropped.
  for (size_t i = 0; i + kN <= pcm.size(); i += kN) {
    std::vector<float> f(kN);
    frame_conv::Int16ToFloat(&pcm[i], f.data(), kN);
    frames.push_back(f);
  }
  return frames;
}

float MaxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // The length of the first frame rules, so the second must be at least as long.
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// One 16-bit step: what the conversion there and back may lose.
constexpr float kOneStep = 1.0f / 32767.0f + 1e-7f;

class LocalFrameProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are assigned by position, so their order must match the fields of Saved.
    saved_ = {gConfig.nc_pre, gConfig.vad, gConfig.agc, gConfig.nc_post, gConfig.agctarget, gConfig.vf};
    // The static makes the speech once for the whole run; each test then works on its own copy.
    static const auto speech = Frames(dsp_test::Speech16k("Testing the local frame processing of the microphone."));
    speech_ = speech;
  }
  void TearDown() override {
    gConfig.nc_pre = saved_.ncPre;
    gConfig.vad = saved_.vad;
    gConfig.agc = saved_.agc;
    gConfig.nc_post = saved_.ncPost;
    gConfig.agctarget = saved_.agcTarget;
    gConfig.vf = saved_.vf;
  }
  struct Saved {
    bool ncPre, vad, agc, ncPost;
    float agcTarget;
    uint32_t vf;
  } saved_{};
  std::vector<std::vector<float>> speech_;
  std::shared_ptr<Controller> controller_ = MakeController();
};

TEST_F(LocalFrameProcessorTest, DenoisesLikeTheDenoiserAndDetectsVoice) {
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  Denoiser reference;
  reference.Create();
  size_t voiced = 0;
  // The frame is taken by value because processing overwrites it, and other loops read the stored
  // speech again.
  for (auto frame : speech_) {
    std::vector<int16_t> pcm(kN);
    frame_conv::FloatToInt16(frame.data(), pcm.data(), kN);
    // The denoiser takes 160 samples at a time, so a 320-sample frame goes through in two halves,
    // in order, because it carries state from one to the next.
    reference.Process(&pcm[0], &pcm[0]);
    reference.Process(&pcm[160], &pcm[160]);
    std::vector<float> expected(kN);
    frame_conv::Int16ToFloat(pcm.data(), expected.data(), kN);
    voiced += p.ProcessFrameLocally(frame.data());
    // Equality is exact, so the processor must make the same 16-bit round trip as the reference.
    ASSERT_EQ(expected, frame);
  }
  // Speech has pauses, so only a third of the frames must count as voice.
  EXPECT_GT(voiced, speech_.size() / 3);
  std::vector<float> silence(kN, 0.0f);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.ProcessFrameLocally(silence.data()));
}

TEST_F(LocalFrameProcessorTest, SwitchesAreLatchedPerObjectOnTheFirstFrame) {
  gConfig.nc_pre = false;
  gConfig.vad = false;
  LocalFrameProcessor first(controller_);
  first.ApplyOptions();
  std::vector<float> frame = speech_[10];
  const std::vector<float> original = frame;
  std::vector<float> silence(kN, 0.0f);
  EXPECT_TRUE(first.ProcessFrameLocally(frame.data()));  // vad off: every frame is voice
  EXPECT_LE(MaxAbsDiff(original, frame), kOneStep);      // nc_pre off: only converted
  // Turning the switches on later does not change this object...
  gConfig.nc_pre = true;
  gConfig.vad = true;
  // Silence still counts as voice, which shows that the detector stayed off for this object.
  EXPECT_TRUE(first.ProcessFrameLocally(silence.data()));
  frame = original;
  first.ProcessFrameLocally(frame.data());
  EXPECT_LE(MaxAbsDiff(original, frame), kOneStep);
  // ...but a new one reads them on its own first frame.
  LocalFrameProcessor second(controller_);
  second.ApplyOptions();
  EXPECT_FALSE(second.ProcessFrameLocally(silence.data()));
  frame = original;
  second.ProcessFrameLocally(frame.data());
  EXPECT_GT(MaxAbsDiff(original, frame), 100 * kOneStep);  // denoised (and delayed)
}

TEST_F(LocalFrameProcessorTest, GainSwitchIsReadOnEveryFrame) {
  gConfig.nc_pre = false;
  gConfig.agc = false;
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  std::vector<float> quiet(kN, 0.01f);
  p.ProcessFrameLocally(quiet.data());
  EXPECT_NEAR(0.01f, quiet[0], 1e-4);
  gConfig.agc = true;
  std::vector<float> again(kN, 0.01f);
  p.ProcessFrameLocally(again.data());
  // The bound is one percent above the input, more than the 16-bit conversion can add, so only a
  // raised gain can pass it.
  EXPECT_GT(again[0], 0.0101f);  // gain above 1 toward the target
  EXPECT_GT(p.GetAgc().Gain(), 1.0f);
}

TEST_F(LocalFrameProcessorTest, GainTargetFromOptions) {
  struct Case {
    float option;
    float target;
  } cases[] = {{-12.0f, -12.0f}, {-70.0f, -7.0f}, {0.0f, 0.0f}, {1.0f, -7.0f}};
  // Targets of -12 and 0 are taken as given, while -70 and 1 fall outside the accepted range and
  // give -7.
  for (const auto& c : cases) {
    gConfig.agctarget = c.option;
    std::vector<std::pair<uint32_t, std::string>> lines;
    logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) { lines.emplace_back(level, text); });
    LocalFrameProcessor p(controller_);
    p.ApplyOptions();
    logging_standin::SetCaptureHook(nullptr);
    EXPECT_EQ(c.target, p.GetAgc().Target()) << c.option;
    char expected[64];
    // The log line carries the option as it was set, so -70 is logged as -70.00 although the
    // target becomes -7.
    std::snprintf(expected, sizeof expected, "AGC target dBFS level set to: %.2f", c.option);
    bool found = false;
    for (auto& l : lines) found |= l.second.find(expected) != std::string::npos;
    EXPECT_TRUE(found) << expected;
  }
}

TEST_F(LocalFrameProcessorTest, WithoutDetectorOrModelFramesAreVoiceAndOnlyResampled) {
  // Both factories return null, so the object must work with neither model nor detector.
  LocalFrameProcessor p(controller_, &NoModel, &NoVad);
  std::vector<std::pair<uint32_t, std::string>> lines;
  logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) { lines.emplace_back(level, text); });
  p.ApplyOptions();
  logging_standin::SetCaptureHook(nullptr);
  bool logged = false;
  for (auto& l : lines) logged |= l.second.find("Failed to create VA detector instance.") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(p.HasVoiceDetector());
  std::vector<float> silence(kN, 0.0f);
  EXPECT_TRUE(p.ProcessFrameLocally(silence.data()));
  Denoiser resampler(&NoModel);
  resampler.Create();
  auto frame = speech_[20];
  auto expected = frame;
  std::vector<float> zeros(kN, 0.0f);
  // The resampler keeps samples between calls. The processor has already seen one silent frame, so
  // the reference must see it too before the outputs can be equal.
  DenoiseFloatSamples(resampler, zeros.data(), kN);  // same history as p
  DenoiseFloatSamples(resampler, expected.data(), kN);
  p.ProcessFrameLocally(frame.data());
  EXPECT_EQ(expected, frame);
}

TEST_F(LocalFrameProcessorTest, HangoverRule) {
  gConfig.vf = 3;
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  EXPECT_EQ(3, p.Hangover());
  // The count starts at 3, drops by one for each frame without voice, stops at 0 and jumps back to
  // 3 on the first voiced frame.
  const struct {
    bool voice;
    int after;
  } steps[] = {{false, 2}, {false, 1}, {false, 0}, {false, 0}, {true, 3}, {false, 2}, {true, 3}};
  for (const auto& s : steps) {
    p.UpdateHangover(s.voice);
    EXPECT_EQ(s.after, p.Hangover());
  }
}

TEST_F(LocalFrameProcessorTest, VadOffKeepsTheHangoverFull) {
  gConfig.vad = false;
  gConfig.vf = 75;
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  std::vector<float> silence(kN, 0.0f);
  // 100 silent frames outnumber the hangover of 75, so the count would reach 0 if they were not
  // taken as voice.
  for (int i = 0; i < 100; ++i) p.UpdateHangover(p.ProcessFrameLocally(silence.data()));
  EXPECT_EQ(75, p.Hangover());
}

TEST_F(LocalFrameProcessorTest, MicCheckRecordsRawAndProcessedFrames) {
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  controller_->micCheckRawRecorder.Start();
  controller_->micCheckProcessedRecorder.Start();
  // The recorders are started first; this flag then decides whether a frame reaches them.
  controller_->micCheckCapturing = true;
  for (int i = 0; i < 5; ++i) {
    auto frame = speech_[i];
    p.ProcessFrameLocally(frame.data());
  }
  controller_->micCheckCapturing = false;
  // The sixth frame comes after the flag is cleared, so both recorders stay at 5 * 320 = 1600
  // samples.
  auto frame = speech_[5];
  p.ProcessFrameLocally(frame.data());
  EXPECT_EQ(5 * kN, controller_->micCheckRawRecorder.SampleCount());
  EXPECT_EQ(5 * kN, controller_->micCheckProcessedRecorder.SampleCount());
}

TEST_F(LocalFrameProcessorTest, PostDenoiserSwitchIsLatchedOnFirstUse) {
  gConfig.nc_post = false;
  LocalFrameProcessor p(controller_);
  // The first query latches the switch, without ApplyOptions having been called.
  EXPECT_FALSE(p.PostDenoiserEnabled());
  gConfig.nc_post = true;
  EXPECT_FALSE(p.PostDenoiserEnabled());
  LocalFrameProcessor q(controller_);
  EXPECT_TRUE(q.PostDenoiserEnabled());
  auto frame = speech_[15];
  auto expected = frame;
  Denoiser d;
  d.Create();
  // Both denoisers start fresh, so their first frames must agree exactly.
  DenoiseFloatSamples(d, expected.data(), kN);
  q.PostDenoise(frame.data());
  EXPECT_EQ(expected, frame);
}

TEST_F(LocalFrameProcessorTest, SteadyStateFramesAllocateNothing) {
  gConfig.agc = true;
  LocalFrameProcessor p(controller_);
  p.ApplyOptions();
  // Twenty frames let buffers reach their working size; the copies made here are not counted.
  for (int i = 0; i < 20; ++i) {
    auto f = speech_[i % speech_.size()];
    p.ProcessFrameLocally(f.data());
  }
  // This buffer is made before the count is taken, and the loop copies into it, so an allocation
  // seen afterwards comes from the processor.
  std::vector<float> frame(kN);
  uint64_t before = alloc_count::ThreadAllocations();
  for (size_t i = 0; i < 200; ++i) {
    std::copy(speech_[i % speech_.size()].begin(), speech_[i % speech_.size()].end(), frame.begin());
    p.UpdateHangover(p.ProcessFrameLocally(frame.data()));
    p.PostDenoise(frame.data());
  }
  EXPECT_EQ(before, alloc_count::ThreadAllocations());
}

}  // namespace
