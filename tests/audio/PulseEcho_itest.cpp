// The voice-capture object on a private sound server, against a real echo:
// the test world gets an acoustic path from the test speakers to the test
// microphone (a loopback from the speakers' monitor into the microphone's
// feed, 6 dB quieter), far-end speech plays on the test speakers, and the
// object recording the microphone with the speakers as its reference removes
// what the microphone hears of them. A second object beside it takes a
// speaker that plays nothing as its reference: it gives the microphone with
// its echo, over the same moments, to measure the first against.
//
// PulseAudio only: with PipeWire's loopback and remapped source, the test
// microphone here now and then delivers about 4% fewer samples than real
// time for the whole run, so the echo drifts against its reference by some
// 40 ms a second, which no echo canceller follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "PulseRoadSupport.h"
#include "audio/dmo/VoiceDMO.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/MMDeviceApi.h"
#include "tests/audio/DmoTestSupport.h"
#include "tests/platform/PulseTestServer.h"
#include "tests/platform/SimTestUtil.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kRate = 16000;

// True once endpoint `id` is listed (a device just loaded comes through a notification).
bool WaitEndpoint(const std::wstring& id) {
  ComRef<IMMDeviceEnumerator> en;
  if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, en.putVoid()) != S_OK)
    return false;
  for (int i = 0; i < 500; ++i) {
    ComRef<IMMDevice> dev;
    if (en->GetDevice(id.c_str(), dev.put()) == S_OK) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The capture pipeline's voice-capture object for a microphone and speaker
// pair, and everything it gave.
class VoiceCapture {
 public:
  VoiceCapture(const std::wstring& microphone, const std::wstring& speaker) : dmo_(microphone, speaker) {}
  // Takes all the output held, as the capture pipeline does on each tick.
  void Pull() {
    for (;;) {
      BYTE* data = nullptr;
      DWORD length = 0;
      dmo_.ProcessOutput(data, length);
      if (data == nullptr || length == 0) return;
      const auto* s = reinterpret_cast<const int16_t*>(data);
      output.insert(output.end(), s, s + length / 2);
    }
  }
  std::vector<int16_t> output;

 private:
  VoiceDMO dmo_;
};

class PulseEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << "the private PulseAudio daemon did not start: " << error;
    dmo_standin::Reset();
    // A speaker that plays nothing, and the echo path.
    ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=quiet_speakers "
                                        "sink_properties=device.description=Quiet"));
    std::string module;
    ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-loopback source=test_speakers.monitor "
                                        "sink=test_mic_feed latency_msec=" + std::to_string(kPathLatencyMs),
                                        &module));
    module = module.substr(0, module.find('\n'));
    ASSERT_TRUE(QuietenEchoPath(module)) << "the echo path's volume could not be set";
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    ASSERT_TRUE(audio_pulse::WaitConnected(20s)) << "the backend did not connect to " << server.Socket();
  }
  void TearDown() override {
    audio_backend::UseBackend(audio_backend::Backend::Sim);
    dmo_standin::Reset();
  }

  // The loopback's stream into the microphone's feed at half amplitude
  // (-6 dB), once the module's stream is there.
  static bool QuietenEchoPath(const std::string& module) {
    for (int i = 0; i < 500; ++i) {
      std::string inputs;
      PulseTestServer::Pactl("list sink-inputs", &inputs);
      // "Sink Input #N" heads each stream; "Owner Module: M" follows it.
      std::string input;
      size_t at = 0;
      while (at < inputs.size()) {
        size_t end = inputs.find('\n', at);
        if (end == std::string::npos) end = inputs.size();
        const std::string line = inputs.substr(at, end - at);
        at = end + 1;
        const size_t head = line.find("Sink Input #"), owner = line.find("Owner Module: ");
        if (head != std::string::npos) input = line.substr(head + 12);
        if (owner != std::string::npos && line.substr(owner + 14) == module && !input.empty())
          return PulseTestServer::Pactl("set-sink-input-volume " + input + " 0.5") == 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static constexpr int kPathLatencyMs = 20;
  PulseTestServer server;
};

TEST_F(PulseEcho, TheVoiceCaptureObjectRemovesTheSpeakersEchoFromTheMicrophone) {
  ASSERT_TRUE(WaitEndpoint(L"quiet_speakers"));

  const std::vector<int16_t> far = dsp_test::Speech16k(
      "The far end speaks on the speakers, and the microphone hears every word of it again a moment later. "
      "The echo canceller learns the path and takes the far end's voice out of what the microphone sends.");
  ASSERT_GT(far.size(), 8 * kRate);
  const std::string farFile = server.Dir() + "/far.raw";
  {
    std::ofstream out(farFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(far.data()), static_cast<std::streamsize>(far.size() * 2));
  }

  VoiceCapture cancelled(L"test_microphone", L"test_speakers");
  VoiceCapture plain(L"test_microphone", L"quiet_speakers");

  // Pulled every 20 ms; the speech begins after a second and the pulls go on
  // a second past its end.
  pid_t player = -1;
  bool played = false;
  auto tick = std::chrono::steady_clock::now();
  const auto start = tick;
  const auto deadline = tick + std::chrono::seconds(far.size() / kRate + 30);
  std::chrono::steady_clock::time_point ended{};
  while (tick < deadline) {
    tick += 20ms;
    std::this_thread::sleep_until(tick);
    cancelled.Pull();
    plain.Pull();
    if (player < 0 && tick - start >= 1s) {
      player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                             "test_speakers", farFile});
      ASSERT_GT(player, 0);
    }
    int status = 0;
    if (player > 0 && !played && waitpid(player, &status, WNOHANG) == player) {
      played = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed";
      ended = tick;
    }
    if (played && tick - ended >= 1s) break;
  }
  if (!played && player > 0) {
    kill(player, SIGKILL);
    WaitProgram(player, 10s);
  }
  ASSERT_TRUE(played) << "the far end's speech did not finish playing";

  // Where the echo is in what the microphone gave.
  std::vector<float> plainF(plain.output.size()), farF(far.size());
  for (size_t i = 0; i < plainF.size(); ++i) plainF[i] = plain.output[i] / 32768.0f;
  for (size_t i = 0; i < farF.size(); ++i) farF[i] = far[i] / 32768.0f;
  const EnvelopeMatch echo = MatchEnvelope(farF, plainF);
  RecordProperty("echo_correlation", std::to_string(echo.correlation));
  ASSERT_GE(echo.correlation, 0.8) << "the microphone did not hear the speakers";

  // Compared over the speech after two seconds of convergence.
  const size_t from = echo.lag + 2 * kRate, to = echo.lag + far.size();
  ASSERT_GE(cancelled.output.size(), to);
  ASSERT_GE(plain.output.size(), to);
  const double echoDb = dsp_test::EnergyDb(plain.output, from, to);
  const double leftDb = dsp_test::EnergyDb(cancelled.output, from, to);
  RecordProperty("echo_db", std::to_string(echoDb));
  RecordProperty("echo_reduction_db", std::to_string(echoDb - leftDb));
  EXPECT_GT(echoDb, -35.0) << "the echo is too faint to measure against";
  EXPECT_GT(echoDb - leftDb, 10.0) << "the echo is " << echoDb << " dB, the cancelled output " << leftDb << " dB";
  // Both objects had their reference: a block now and then goes without it
  // when the reference comes a moment after the microphone (more often on a
  // busy machine), never most of them.
  const dmo_standin::Counters counters = dmo_standin::GetCounters();
  RecordProperty("reference_blocks_missing", static_cast<int>(counters.referenceBlocksMissing));
  EXPECT_LT(counters.referenceBlocksMissing * 10, counters.blocksProcessed)
      << counters.referenceBlocksMissing << " of " << counters.blocksProcessed << " blocks went without it";
}

}  // namespace
