// Both roads of the product on a private sound server, with other programs
// at their ends: speech played into the test microphone reaches parecord on
// the virtual microphone through the capture pipeline (local denoising), and
// speech paplay plays into the virtual speakers reaches the test speakers
// through the render pipeline. Each runs against PulseAudio and, where it can
// be started here, PipeWire's PulseAudio server.
#include <signal.h>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <unistd.h>

#include "PulseRoadSupport.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/driver/VirtualDriver.h"
#include "core/AppConfig.h"
#include "tests/platform/SimTestUtil.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kSpeech =
    "Every word spoken into the microphone reaches the other program through the virtual microphone.";

uint32_t StreamState(PlxConsDeviceInterface& dev, uint32_t direction) {
  PlxStreamStatus status{};
  return dev.GetStreamState(direction, &status) == CVSSTATUS_SUCCESS ? status.streamState : 0;
}

bool WaitState(PlxConsDeviceInterface& dev, uint32_t direction, PlxStreamState state) {
  for (int i = 0; i < 1000; ++i) {
    if (StreamState(dev, direction) == static_cast<uint32_t>(state)) return true;
    usleep(20000);
  }
  return false;
}

// Each second of the speech matched on its own, within 300 ms of the lag at
// which the whole was found: where a recording that does not match went
// wrong (a stretch lost, one that came late).
std::string MatchesBySecond(const std::vector<float>& speech, const std::vector<float>& recorded, size_t lag) {
  constexpr size_t kSecond = 16000;
  constexpr size_t kReach = 4800;
  const size_t start = lag > kReach ? lag - kReach : 0;
  const std::vector<float> near(recorded.begin() + static_cast<std::ptrdiff_t>(start), recorded.end());
  std::string text;
  for (size_t from = 0; from + kSecond <= speech.size(); from += kSecond) {
    const EnvelopeMatch m = MatchEnvelope(speech, near, from, from + kSecond, lag - start + kReach);
    char piece[48];
    std::snprintf(piece, sizeof piece, " %.2f at %zu ms;", m.correlation, (m.lag + start) / 16);
    text += piece;
  }
  return text;
}

// The log without its debug lines (level 0), which a call writes every tick.
std::string WithoutDebugLines(const std::string& log) {
  std::istringstream in(log);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.rfind("0 ", 0) != 0) kept += line + "\n";
  return kept;
}

// Checks a recording against the speech played: found in it with a 20 ms
// envelope correlation of at least 0.8, and, after the call's first second,
// no more than 3% of the recording lost to silence inserted for audio that
// came late (runs of 10 ms or more of exact zeros; the denoised noise floor
// gives runs of a few ms at most). A road that drops audio again and again
// loses more; a stall of the whole machine costs one or two gaps of a few
// tens of ms.
void ExpectSpeechArrived(const std::vector<float>& speech, const std::vector<float>& recorded, const std::string& log) {
  ASSERT_GT(recorded.size(), speech.size()) << "the recording is shorter than the speech";
  const EnvelopeMatch match = MatchEnvelope(speech, recorded);
  ::testing::Test::RecordProperty("envelope_correlation", std::to_string(match.correlation));
  ::testing::Test::RecordProperty("lag_ms", static_cast<int>(match.lag / 16));
  EXPECT_GE(match.correlation, 0.8) << "at " << match.lag / 16 << " ms; second by second:"
                                    << MatchesBySecond(speech, recorded, match.lag) << " the log:\n"
                                    << WithoutDebugLines(log);
  const driver_standin::PathCounts counts = driver_standin::Counts(driver_standin::kCapture);
  // The call begins with the first sample written.
  const size_t begun = static_cast<size_t>(
      std::find_if(recorded.begin(), recorded.end(), [](float x) { return x != 0.0f; }) - recorded.begin());
  const size_t from = std::min(begun + 16000, recorded.size());
  const std::vector<size_t> gaps = ZeroRuns(recorded, from, recorded.size(), 160);
  std::string lengths;
  size_t lost = 0;
  for (size_t gap : gaps) {
    lengths += " " + std::to_string(gap / 16) + " ms";
    lost += gap;
  }
  ::testing::Test::RecordProperty("gaps", static_cast<int>(gaps.size()));
  EXPECT_LE(lost, (recorded.size() - from) * 3 / 100)
      << "gaps in what was recorded:" << lengths << "; the device's ring ran dry " << counts.underflows << " times";
}

class PulseRoad : public PulseRoadTest, public ::testing::WithParamInterface<PulseTestServer::Kind> {
 protected:
  PulseTestServer::Kind ServerKind() const override { return GetParam(); }
};

TEST_P(PulseRoad, SpeechIntoTheMicrophoneReachesAProgramRecordingTheVirtualMicrophone) {
  StartCapture();
  PlxConsDeviceInterface dev;
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(StreamState(dev, PLX_DIRECTION_CAPTURE), static_cast<uint32_t>(PlxStreamState::FilterCreated));

  // parecord finds the microphone by its source name.
  const std::string recorded = server.Dir() + "/virtual_mic.raw";
  const pid_t recorder = Record("quorvel_virtual_mic", recorded);
  ASSERT_GT(recorder, 0);
  EXPECT_TRUE(WaitState(dev, PLX_DIRECTION_CAPTURE, PlxStreamState::Streaming));
  ASSERT_TRUE(WaitLog("Virtual mic is being used (by another application).")) << LogText();
  EXPECT_TRUE(WaitLog("Audio Processing: LOCAL DENOISING")) << LogText();
  // The speech begins once the microphone is heard at the far end (the
  // server's test microphone can take a second or two to run for a new
  // recording), and a second later: the pipeline settles.
  EXPECT_TRUE(WaitMicrophoneHeard(recorded, 10s)) << LogText();
  usleep(1000000);
  const std::vector<float> speech = SpeechSamples(kSpeech);
  const pid_t player = Play("test_mic_feed", WriteS16("speech.raw", speech));
  ASSERT_GT(player, 0);
  EXPECT_EQ(0, WaitProgram(player, 60s));
  usleep(1000000);  // the pipeline's own delay
  const std::vector<float> got = FinishRecording(recorder, recorded);
  EXPECT_TRUE(WaitState(dev, PLX_DIRECTION_CAPTURE, PlxStreamState::FilterCreated));
  EXPECT_TRUE(WaitLog("Virtual mic is no longer used (by another application).")) << LogText();
  ExpectSpeechArrived(speech, got, LogText());

  // A recorder that pauses: the call ends while its stream is corked and
  // begins again when it resumes.
  ComRef<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.putVoid()));
  ComRef<IMMDevice> mic;
  ASSERT_EQ(S_OK, enumerator->GetDevice(L"quorvel_virtual_mic", mic.put()));
  ComRef<IAudioClient> other;
  ASSERT_EQ(S_OK, mic->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, other.putVoid()));
  WAVEFORMATEX wf{WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0};
  ASSERT_EQ(S_OK, other->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 1000000, 0, &wf,
                                    nullptr));
  log.Clear();
  ASSERT_EQ(S_OK, other->Start());
  EXPECT_TRUE(WaitState(dev, PLX_DIRECTION_CAPTURE, PlxStreamState::Streaming));
  EXPECT_TRUE(WaitLog("Virtual mic is being used (by another application).")) << LogText();
  ASSERT_EQ(S_OK, other->Stop());
  EXPECT_TRUE(WaitState(dev, PLX_DIRECTION_CAPTURE, PlxStreamState::Paused));
  EXPECT_TRUE(WaitLog("Virtual mic is no longer used (by another application).")) << LogText();
  other.reset();
  EXPECT_TRUE(WaitState(dev, PLX_DIRECTION_CAPTURE, PlxStreamState::FilterCreated));
  dev.Close();
}

// The render pipeline on a busy machine may play a moment of silence when it
// wakes late and then play on a little later (never losing what it was
// given): that silence is taken out before the speech is looked for. Its
// device buffers are as long as the render path test on the simulated
// system gives it, for the same reason.
TEST_P(PulseRoad, SpeechPlayedIntoTheVirtualSpeakersReachesTheTestSpeakers) {
  gConfig.bs = 40;
  gConfig.bc = 32;
  StartRender();
  const std::string recorded = server.Dir() + "/speakers.raw";
  const pid_t recorder = Record("test_speakers.monitor", recorded);
  ASSERT_GT(recorder, 0);
  usleep(500000);
  // Speech over a quiet noise floor, so that the player never sends exact zeros.
  std::vector<float> speech = SpeechSamples(
      "What the other side says is played on the speakers. The product cleans it on the way, word by word.");
  const std::vector<float> noise = NoiseSamples(static_cast<double>(speech.size()) / 16000, -50);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] += noise[i];
  const pid_t player = Play("quorvel_virtual_speakers", WriteS16("speech.raw", speech));
  ASSERT_GT(player, 0);
  ASSERT_TRUE(WaitLog("Virtual spk is being used.")) << LogText();
  EXPECT_EQ(0, WaitProgram(player, 60s));
  usleep(1000000);
  size_t silences = 0;
  std::vector<float> got = WithoutZeroRuns(FinishRecording(recorder, recorded), 16, &silences);
  RecordProperty("inserted_silences", static_cast<int>(silences));
  got.resize(got.size() + speech.size(), 0.0f);  // room for the lag search past the end
  const EnvelopeMatch match = MatchEnvelope(speech, got);
  RecordProperty("envelope_correlation", std::to_string(match.correlation));
  const driver_standin::PathCounts counts = driver_standin::Counts(driver_standin::kRender);
  EXPECT_GE(match.correlation, 0.8) << "at " << match.lag / 16 << " ms; " << silences << " silences inserted, "
                                    << counts.droppedSamples << " samples dropped by the device";
  EXPECT_TRUE(WaitLog("Virtual spk is no longer used.")) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseRoad,
                         ::testing::Values(PulseTestServer::Kind::PulseAudio, PulseTestServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PulseTestServer::Kind>& info) {
                           return info.param == PulseTestServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
