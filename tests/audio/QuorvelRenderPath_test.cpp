// The whole render path in real time: a simulated player plays speech into
// the virtual speakers; the render pipeline plays it on the chosen speaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "RenderTestSupport.h"
#include "core/AppConfig.h"
#include "platform/audio/SimApps.h"

namespace {

float DriverRoundTrip(float x) {
  const double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * 2147483647.0;
  return static_cast<float>(static_cast<double>(static_cast<int32_t>(std::lrint(v))) / 2147483647.0);
}

std::vector<float> WithoutZeros(const std::vector<float>& v) {
  std::vector<float> out;
  for (float x : v)
    if (x != 0.0f) out.push_back(x);
  return out;
}

double EnergyDb(const std::vector<float>& s, size_t from, size_t to) {
  double e = 1e-12;
  for (size_t i = from; i < to && i < s.size(); ++i) e += double(s[i]) * s[i];
  return 10.0 * std::log10(e / static_cast<double>(to - from));
}


class RenderPathTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    static const std::vector<int16_t> pcm =
        dsp_test::Speech16k("Every word that reaches the virtual speakers is played on the real one.");
    speech.resize(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) speech[i] = pcm[i] / 32768.0f;
    // Real time on a busy machine: 40 ms device buffers and 32 transfer
    // buffers give the threads room for late wake-ups, so that what is
    // checked is the path, not the scheduler.
    gConfig.bs = 40;
    gConfig.bc = 32;
    render = MakeRender();
    ASSERT_NO_THROW(render->StartRender());
    render->mRunning = true;
    ASSERT_TRUE(audio_sim::StartCollecting(kSpeaker));
  }
  void TearDown() override {
    player.Close();
    if (render) {
      render->mRunning = false;
      render->StopRender();
    }
    RenderTest::TearDown();
  }
  // Plays the speech (then silence) into the virtual speakers; returns once it is all written.
  void Play() {
    ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
    ASSERT_EQ(player.Start(audio_sim::MakeSamplesSource(speech, 16000, false)), S_OK);
    ASSERT_TRUE(player.WaitForFrames(speech.size() + 8000, 60000));
  }
  // Stops the player and waits until the pipeline noticed.
  void StopPlayer() {
    ASSERT_EQ(player.Stop(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return log.Has(1, "Virtual spk is no longer used."); }, 20000));
  }

  std::vector<float> speech;
  audio_sim::SimPlayer player;
};

TEST_F(RenderPathTest, SpeechArrivesCompleteWithoutDenoiser) {
  controller->speakerProcessingEnabled = false;
  Play();
  StopPlayer();
  audio_sim::RenderedAudio played = audio_sim::TakeRendered(kSpeaker);
  ASSERT_EQ(played.sampleRate, 16000u);
  ASSERT_EQ(played.channels, 1);
  std::vector<float> expected(speech.size());
  std::transform(speech.begin(), speech.end(), expected.begin(), DriverRoundTrip);
  const std::vector<float> got = WithoutZeros(played.samples);
  const std::vector<float> want = WithoutZeros(expected);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(log.Has(1, "Virtual spk is being used."));
  // Every entry back in the pool once the player stopped.
  EXPECT_TRUE(WaitUntil([&] { return render->PendingEntryCount() == 0; }, 5000));
}

// Other buffer times (option bs) make transfer buffers of other sizes: 5 ms
// buffers carry 80 samples each, and the device hands 20 ms buffers what one
// 10 ms period brings. Every entry goes back to the reader once its own
// samples have been played, so the speech still arrives (given back only for
// every 160 samples played, 5 ms buffers would leave the reader without any,
// and nearly half of the speech would be lost). The most transfer buffers (option bc
// 64) give the reader room on a loaded machine; a late wake-up there may
// still cost the odd period, which the 98 % allows.
TEST_F(RenderPathTest, SpeechArrivesWithOtherBufferTimes) {
  controller->speakerProcessingEnabled = false;
  std::vector<float> expected(speech.size());
  std::transform(speech.begin(), speech.end(), expected.begin(), DriverRoundTrip);
  const std::vector<float> want = WithoutZeros(expected);
  for (uint32_t bs : {5u, 20u}) {
    SCOPED_TRACE("bs " + std::to_string(bs));
    render->mRunning = false;
    render.reset();
    gConfig.bs = bs;
    gConfig.bc = 64;
    render = MakeRender();
    ASSERT_NO_THROW(render->StartRender());
    render->mRunning = true;
    log.Clear();
    ASSERT_TRUE(audio_sim::StartCollecting(kSpeaker));
    Play();
    StopPlayer();
    player.Close();
    const std::vector<float> got = WithoutZeros(audio_sim::TakeRendered(kSpeaker).samples);
    EXPECT_LE(got.size(), want.size());
    EXPECT_GE(got.size(), want.size() * 98 / 100);
    // What arrives is the speech in its order, with nothing added or repeated.
    size_t at = 0;
    bool inOrder = true;
    for (float x : got) {
      while (at < want.size() && want[at] != x) ++at;
      if (at == want.size()) {
        inOrder = false;
        break;
      }
      ++at;
    }
    EXPECT_TRUE(inOrder) << "a sample that is not one of the speech's, in its order";
    EXPECT_TRUE(WaitUntil([&] { return render->PendingEntryCount() == 0; }, 5000));
  }
}

TEST_F(RenderPathTest, DenoisedSpeechKeepsItsDelayAndEnergy) {
#if defined(__SANITIZE_THREAD__)
  // Denoising in real time does not keep up under thread instrumentation:
  // the device drops what the reader cannot take, which is not what this
  // test is about (the other path tests cover the threads).
  GTEST_SKIP() << "real-time denoising under thread instrumentation";
#endif
  controller->speakerProcessingEnabled = true;
  Play();
  StopPlayer();
  std::vector<float> out = audio_sim::TakeRendered(kSpeaker).samples;
  // Output sample 0 is where the speaker's first non-silent period began.
  auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, out.end());
  const size_t start = static_cast<size_t>(first - out.begin()) / 160 * 160;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  const size_t seconds = speech.size() / 16000;
  ASSERT_GE(seconds, 2u);
  // The denoiser adds a fixed delay: each second of speech is found in the
  // output at its best lag with its energy within 3 dB. A late wake-up on a
  // busy machine makes the speaker play silence before the queue refills,
  // which can only push the later seconds further back, never pull them
  // forward: the lags never fall.
  size_t previous = 0;
  for (size_t s = 0; s < seconds; ++s) {
    const size_t from = s * 16000, to = from + 16000;
    const size_t lag = dsp_test::BestLag(speech, out, from, to, 4800);
    RecordProperty("lag_second_" + std::to_string(s), static_cast<int>(lag));
    EXPECT_GE(lag, previous) << "second " << s;
    previous = lag;
    std::vector<float> aligned(out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), lag)), out.end());
    EXPECT_NEAR(EnergyDb(aligned, from, to), EnergyDb(speech, from, to), 3.0) << "second " << s;
  }
}

// The chosen speaker goes away mid-play: the restart is requested at once;
// a stop and a start on the other speaker play on.
TEST_F(RenderPathTest, SpeakerRemovedMidPlay) {
  controller->speakerProcessingEnabled = false;
  ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeToneSource(300.0, 0.25f)), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return log.Has(1, "Virtual spk is being used."); }, 20000));
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(audio_sim::RemoveEndpoint(kSpeaker));
  ASSERT_TRUE(WaitUntil([&] { return controller->renderResetRequested.load(); }, 20000));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
  RecordProperty("reset_request_ms", static_cast<int>(latency.count()));
  // Requested by the worker that met the error (a few ms here), not left to
  // the supervisor's next 500 ms pass; the bound leaves room for a loaded machine.
  EXPECT_LT(latency.count(), 500);
  EXPECT_TRUE(log.Has(1, "The speaker device has been invalidated, requesting render restart."));

  // The supervisor's part: stop, choose the other speaker, start.
  render->StopRender();
  // The capture keeps its echo reference until the render has a new speaker.
  EXPECT_FALSE(controller->captureResetRequested.load());
  SelectSpeaker(kSpeaker2, L"Headphones");
  ASSERT_TRUE(audio_sim::StartCollecting(kSpeaker2));
  ASSERT_NO_THROW(render->StartRender());
  EXPECT_TRUE(controller->captureResetRequested.exchange(false));
  // A capture that started by itself after the speaker went already took the new one.
  render->StopRender();
  render->Error(AUDCLNT_E_DEVICE_INVALIDATED);
  ++controller->captureStarts;
  ASSERT_NO_THROW(render->StartRender());
  EXPECT_FALSE(controller->captureResetRequested.load());
  player.Close();
  ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeToneSource(300.0, 0.25f)), S_OK);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto got = audio_sim::TakeRendered(kSpeaker2).samples;
        return std::any_of(got.begin(), got.end(), [](float v) { return std::fabs(v) > 0.1f; });
      },
      20000));
}

// The chosen speaker goes away while a program goes on playing: what the
// road took in while no speaker played belongs to the gap, and the next
// speaker starts with what the program plays now, not with what piled up.
TEST_F(RenderPathTest, ARestartStartsFromWhatIsPlayedNow) {
  controller->speakerProcessingEnabled = false;
  std::atomic<bool> loud{true};
  const std::shared_ptr<audio_sim::CaptureSource> tone = audio_sim::MakeToneSource(300.0, 0.25f);
  ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeCallbackSource(
                [&loud, tone](uint64_t first, float* out, uint32_t frames, uint32_t channels, uint32_t rate) {
                  if (loud.load()) tone->Read(first, out, frames, channels, rate);
                  else std::fill(out, out + static_cast<size_t>(frames) * channels, 0.0f);
                })),
            S_OK);
  ASSERT_TRUE(WaitUntil([&] { return log.Has(1, "Virtual spk is being used."); }, 20000));
  ASSERT_TRUE(audio_sim::RemoveEndpoint(kSpeaker));
  ASSERT_TRUE(WaitUntil([&] { return controller->renderResetRequested.exchange(false); }, 20000));
  // The supervisor acts at its next pass, up to half a second later; the
  // reader goes on taking the tone meanwhile. Then the program plays silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  loud = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  render->StopRender();
  SelectSpeaker(kSpeaker2, L"Headphones");
  ASSERT_TRUE(audio_sim::StartCollecting(kSpeaker2));
  ASSERT_NO_THROW(render->StartRender());
  std::vector<float> played;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<float> got = audio_sim::TakeRendered(kSpeaker2).samples;
        played.insert(played.end(), got.begin(), got.end());
        return played.size() >= 16000;
      },
      20000));
  const auto stale = std::count_if(played.begin(), played.end(), [](float v) { return std::fabs(v) > 0.01f; });
  EXPECT_EQ(stale, 0) << "ms of the tone from before the restart on the new speaker: " << stale / 16;
}

}  // namespace
