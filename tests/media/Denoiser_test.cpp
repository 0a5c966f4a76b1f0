/*
 * Checks the denoiser block by block at 16 kHz, and then the WebRTC voice-activity detector. Tests
 * that need exact results pass a model source that returns null, which leaves only the path up to
 * 48 kHz and back, and compare with the resamplers called directly or with a second instance.
 * Tests of the real model measure energy before and after instead. Filter state lives in each
 * Denoiser between Process calls, so blocks must be fed in order and a comparison needs an
 * instance with the same past.
 */
#include "media/Denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "DspTestAudio.h"
#include "media/FrameConversions.h"
#include "media/WebRtcCommonAudio.h"

namespace {

constexpr size_t kBlock = Denoiser::kBlockSamples;

// Given to the Denoiser constructor to make Create() end without a model, so that only the
// resampling is left to test.
QvRnnoise* FailingModel() { return nullptr; }

// Runs whole 160-sample blocks through the denoiser (a trailing part block is dropped).
std::vector<int16_t> RunBlocks(Denoiser& d, const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size() / kBlock * kBlock);
  // Written as i + kBlock <= size because size - kBlock would wrap for an input shorter than a
  // block. 1000 samples give 6 blocks, 960 samples.
  for (size_t i = 0; i + kBlock <= in.size(); i += kBlock) d.Process(&in[i], &out[i]);
  return out;
}

// The two resamplers alone, called directly.
std::vector<int16_t> ResamplerRoundTrip(const std::vector<int16_t>& in) {
  webrtc_common_audio::InitSignalProcessingOnce();
  WebRtcSpl_State16khzTo48khz up;
  WebRtcSpl_State48khzTo16khz down;
  // Reset once, before the loop: the filter memory must carry over from block to block, as it does
  // inside a Denoiser, or the outputs could not match exactly.
  WebRtcSpl_ResetResample16khzTo48khz(&up);
  WebRtcSpl_ResetResample48khzTo16khz(&down);
  std::vector<int32_t> tmp(webrtc_common_audio::kResample48To16Scratch);
  int16_t mid[480];
  std::vector<int16_t> out(in.size() / kBlock * kBlock);
  for (size_t i = 0; i + kBlock <= in.size(); i += kBlock) {
    WebRtcSpl_Resample16khzTo48khz(&in[i], mid, &up, tmp.data());
    WebRtcSpl_Resample48khzTo16khz(mid, &out[i], &down, tmp.data());
  }
  return out;
}

// The fixed seed makes the noise repeatable. Amplitude 8000 gives rand() % 16001 - 8000, so both
// -8000 and 8000 can occur.
std::vector<int16_t> WhiteNoise(size_t n, int amplitude, unsigned seed) {
  std::srand(seed);
  std::vector<int16_t> s(n);
  for (auto& v : s) v = static_cast<int16_t>(std::rand() % (2 * amplitude + 1) - amplitude);
  return s;
}

TEST(Denoiser, LoadsTheBuiltInModel) {
  Denoiser d;
  d.Create();
  EXPECT_TRUE(d.HasModel());
  d.Destroy();
  EXPECT_FALSE(d.HasModel());
}

TEST(Denoiser, WithoutModelIsExactlyTheResamplerRoundTrip) {
  Denoiser d(&FailingModel);
  d.Create();
  ASSERT_FALSE(d.HasModel());
  auto in = dsp_test::Speech16k("The quick brown fox jumps over the lazy dog.");
  // Cut to whole blocks so that input and output have equal length; otherwise the final EXPECT_NE
  // could pass on length alone.
  in.resize(in.size() / kBlock * kBlock);
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); i += kBlock) {
    // With no model there is no speech estimate, and Process reports exactly 1.
    EXPECT_EQ(1.0f, d.Process(&in[i], &out[i]));
  }
  EXPECT_EQ(ResamplerRoundTrip(in), out);
  // Delayed and band-limited, not a copy.
  EXPECT_NE(in, out);
}

TEST(Denoiser, ResetClearsResamplerMemory) {
  auto noise = WhiteNoise(1600, 8000, 1);
  auto probe = dsp_test::Sine16k(1000, 0.5, 1600);
  Denoiser used(&FailingModel), fresh(&FailingModel);
  used.Create();
  fresh.Create();
  // Ten blocks of loud noise fill the filter memory. If Reset() left some of it behind, the first
  // probe samples would differ from those of the instance that never ran.
  RunBlocks(used, noise);
  used.Reset();
  EXPECT_EQ(RunBlocks(fresh, probe), RunBlocks(used, probe));
}

TEST(Denoiser, InPlaceEqualsSeparateBuffersAndInstancesAreIndependent) {
  auto in = dsp_test::PinkNoise16k(1.0, 0.3);
  Denoiser a, b;
  a.Create();
  b.Create();
  ASSERT_TRUE(a.HasModel() && b.HasModel());
  std::vector<int16_t> inPlace = in;
  inPlace.resize(in.size() / kBlock * kBlock);
  // Instance a has processed the whole input before b starts, so state shared between the two
  // would show up as a difference in b's output.
  for (size_t i = 0; i < inPlace.size(); i += kBlock) a.Process(&inPlace[i], &inPlace[i]);
  EXPECT_EQ(RunBlocks(b, in), inPlace);
}

TEST(Denoiser, PinkNoiseLosesAtLeast20dBAfterTheFirstSecond) {
  auto in = dsp_test::PinkNoise16k(5.0, 0.3);
  ASSERT_GE(in.size(), 5u * 16000u);
  Denoiser d;
  d.Create();
  ASSERT_TRUE(d.HasModel());
  auto out = RunBlocks(d, in);
  // Both measurements start at sample 16000, leaving the model one second to adapt, and end at
  // out.size(), since the input may have a part block more. A 20 dB loss means at most a hundredth
  // of the energy is left.
  double before = dsp_test::EnergyDb(in, 16000, out.size());
  double after = dsp_test::EnergyDb(out, 16000, out.size());
  RecordProperty("reduction_db", std::to_string(before - after));
  EXPECT_GE(before - after, 20.0) << "in " << before << " dB, out " << after << " dB";
}

TEST(Denoiser, SpeechKeepsItsEnergyWithin3dB) {
  auto in = dsp_test::Speech16k(
      "Good morning. This is a short test of the local noise suppressor, "
      "spoken clearly at a normal pace.");
  ASSERT_GE(in.size(), 3u * 16000u);
  Denoiser d;
  d.Create();
  ASSERT_TRUE(d.HasModel());
  auto out = RunBlocks(d, in);
  double before = dsp_test::EnergyDb(in, 0, out.size());
  double after = dsp_test::EnergyDb(out, 0, out.size());
  RecordProperty("change_db", std::to_string(after - before));
  // 3 dB either way is about half to double the energy, so this catches suppressed speech as well
  // as added gain.
  EXPECT_NEAR(after, before, 3.0);
}

TEST(Denoiser, SineHasNoStepsAtBlockEdges) {
  // A 440 Hz sine through the resampler round trip: the state carried across
  // blocks must make edges as smooth as the inside of a block.
  auto in = dsp_test::Sine16k(440, 0.5, 16000);
  Denoiser d(&FailingModel);
  d.Create();
  auto out = RunBlocks(d, in);
  int edge = 0, inside = 0;
  // Starts at sample 480, past the onset of the filters. An index divisible by 160 is the first
  // sample of a block, so its step spans the edge.
  for (size_t i = 3 * kBlock; i < out.size(); ++i) {
    int step = std::abs(out[i] - out[i - 1]);
    if (i % kBlock == 0) {
      edge = std::max(edge, step);
    } else {
      inside = std::max(inside, step);
    }
  }
  // Guards the next check, which silence would pass with 0 <= 0. At half scale the steepest step
  // of a 440 Hz sine is about 16383 * 2 * pi * 440 / 16000, or 2800.
  ASSERT_GT(inside, 1000);  // the sine came through
  EXPECT_LE(edge, 1.5 * inside);
}

TEST(Denoiser, FloatSamplesGoThroughTheSameBlocks) {
  auto pcm = dsp_test::PinkNoise16k(0.2, 0.3);
  pcm.resize(pcm.size() / kBlock * kBlock);
  std::vector<float> samples(pcm.size() + 100, 0.25f);  // a part block at the end stays
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32767.0f;
  Denoiser a, b;
  a.Create();
  b.Create();
  std::vector<int16_t> converted(pcm.size());
  // The reference starts from the converted floats, not from pcm, because truncation on the way
  // back can lose a step. It has to be taken before DenoiseFloatSamples overwrites the samples.
  frame_conv::FloatToInt16(samples.data(), converted.data(), converted.size());
  DenoiseFloatSamples(a, samples.data(), samples.size());
  auto expected = RunBlocks(b, converted);
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_FLOAT_EQ(expected[i] / 32767.0f, samples[i]) << i;
  for (size_t i = pcm.size(); i < samples.size(); ++i) ASSERT_EQ(0.25f, samples[i]);
}

// ---- Voice-activity detector (declarations of WebRtcCommonAudio.h) ----

struct VadDeleter {
  // Frees the detector also when a failed ASSERT leaves the test early.
  void operator()(VadInst* v) const { WebRtcVad_Free(v); }
};
using VadPtr = std::unique_ptr<VadInst, VadDeleter>;

TEST(VoiceActivityDetector, FalseOnSilenceTrueOnSpeech) {
  VadPtr vad(WebRtcVad_Create());
  ASSERT_NE(nullptr, vad);
  ASSERT_EQ(0, WebRtcVad_Init(vad.get()));
  // Mode 3 is the most aggressive: it reports speech least readily.
  ASSERT_EQ(0, WebRtcVad_set_mode(vad.get(), 3));

  std::vector<int16_t> silence(320, 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, WebRtcVad_Process(vad.get(), 16000, silence.data(), 320));

  auto speech = dsp_test::Speech16k("Hello there, can you hear me clearly now?");
  size_t loud = 0, voiced = 0;
  for (size_t i = 0; i + 320 <= speech.size(); i += 320) {
    std::vector<int16_t> frame(speech.begin() + i, speech.begin() + i + 320);
    int r = WebRtcVad_Process(vad.get(), 16000, frame.data(), 320);
    // Must come before the sum: an error of -1 added to the unsigned count would wrap.
    ASSERT_GE(r, 0);
    // Pauses between words are rightly unvoiced, so only frames above -35 dB count towards the 80
    // percent. With 21 loud frames at least 16 must be voiced.
    if (dsp_test::EnergyDb(frame, 0, 320) > -35.0) {
      ++loud;
      voiced += r;
    }
  }
  ASSERT_GT(loud, 20u);
  EXPECT_GE(voiced, loud * 8 / 10);
}

TEST(VoiceActivityDetector, UninitialisedInstanceAndBadLengthsAreErrors) {
  VadPtr vad(WebRtcVad_Create());
  ASSERT_NE(nullptr, vad);
  std::vector<int16_t> frame(320, 100);
  // These two calls have to precede Init, as the missing initialisation is what they test.
  // Afterwards only the argument is wrong: 319 samples is no valid frame length at 16 kHz, and
  // modes end at 3.
  EXPECT_EQ(-1, WebRtcVad_Process(vad.get(), 16000, frame.data(), 320));
  EXPECT_EQ(-1, WebRtcVad_set_mode(vad.get(), 3));
  ASSERT_EQ(0, WebRtcVad_Init(vad.get()));
  EXPECT_EQ(-1, WebRtcVad_Process(vad.get(), 16000, frame.data(), 319));
  EXPECT_EQ(-1, WebRtcVad_set_mode(vad.get(), 4));
}

}  // namespace
