// Faults on a private PulseAudio daemon while the capture pipeline runs a
// call for parecord on the virtual microphone: the chosen microphone goes
// away (the user is told, another is chosen, the call goes on with it), and
// the server dies and comes back.
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "PulseRoadSupport.h"

using namespace std::chrono_literals;

namespace {

// The index of the module whose arguments contain `text`, or "".
std::string ModuleWith(const std::string& text) {
  std::string out;
  if (PulseTestServer::Pactl("list short modules", &out) != 0) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos) return line.substr(0, line.find_first_of(" \t"));
  return "";
}

class PulseFaults : public PulseRoadTest {
 protected:
  // A second microphone, "USB Microphone", fed through its own sink, with
  // a noise floor of its own.
  void AddUsbMicrophone() {
    ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=usb_mic_feed"));
    ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-remap-source source_name=usb_microphone "
                                        "master=usb_mic_feed.monitor "
                                        "\"source_properties='device.description=\\\"USB Microphone\\\"'\""));
    usbNoisePlayer = Play("usb_mic_feed", WriteS16("usb_noise.raw", NoiseSamples(60, -45)));
    ASSERT_GT(usbNoisePlayer, 0);
  }
  void TearDown() override {
    if (usbNoisePlayer > 0) {
      kill(usbNoisePlayer, SIGTERM);
      WaitProgram(usbNoisePlayer, 10s);
    }
    PulseRoadTest::TearDown();
  }
  // A call: parecord on the virtual microphone, seen by the pipeline.
  void StartCall(const std::string& file) {
    recorder = Record("quorvel_virtual_mic", file);
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(WaitLog("Virtual mic is being used (by another application).")) << LogText();
  }
  // Speech played into a microphone's feed sink reaches the recorder, which ends.
  void ExpectSpeechReachesRecorder(const std::string& feed, const std::string& text, const std::string& file) {
    const std::vector<float> speech = SpeechSamples(text);
    const pid_t player = Play(feed, WriteS16("speech.raw", speech));
    EXPECT_GT(player, 0);
    EXPECT_EQ(0, WaitProgram(player, 60s));
    usleep(1000000);  // the pipeline's own delay
    const std::vector<float> got = FinishRecording(recorder, file);
    EXPECT_GE(MatchEnvelope(speech, got).correlation, 0.8) << LogText();
  }
  bool WaitSelectedMicrophone(const std::wstring& name) {
    for (int i = 0; i < 1000; ++i) {
      if (controller->getSelectedMicrophone().name == name) return true;
      usleep(20000);
    }
    return false;
  }

  pid_t recorder = -1;
  pid_t usbNoisePlayer = -1;
};

TEST_F(PulseFaults, TheChosenMicrophoneUnloadedMidCallGivesWayToTheDefault) {
  AddUsbMicrophone();
  StartCapture();
  const std::string recorded = server.Dir() + "/call.raw";
  StartCall(recorded);
  const std::string module = ModuleWith("source_name=test_microphone");
  ASSERT_NE("", module);
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + module));

  // The user is told, the default microphone is chosen and capture moves to it.
  EXPECT_TRUE(WaitLog("Device removed: Test Microphone")) << LogText();
  EXPECT_TRUE(WaitSelectedMicrophone(L"USB Microphone")) << LogText();
  EXPECT_TRUE(WaitLog("Using audio capture endpoint with Name: USB Microphone - ID: usb_microphone")) << LogText();
  EXPECT_TRUE(WaitLog("Capturing has been started.")) << LogText();
  {
    // Told once, by the removal handler: the pipeline's restart waits for
    // its choice rather than failing on the microphone that went.
    std::lock_guard<std::mutex> lock(app.mutex);
    std::string told;
    for (const auto& [text, waited] : app.warnings) told += text + "\n";
    EXPECT_EQ(told, "A device change has been detected. Resetting to the default microphone.\n");
  }
  // The call goes on: the other program hears the new microphone (past what
  // the old one left on the way, and once the new one runs), and a second later
  // the speech begins.
  EXPECT_TRUE(WaitMicrophoneHeard(recorded, 10s, RecordedSamples(recorded) + 8000)) << LogText();
  usleep(1000000);
  ExpectSpeechReachesRecorder("usb_mic_feed", "The call goes on with the other microphone.", recorded);
}

// The server dies mid-call and is started again at once. The pipeline's
// stream is invalidated and it restarts capture; what follows depends on
// whether the server is back by then. Either the microphone is found and the
// call carries on for a new recorder, or it is not, the supervisor excludes
// it, and with no other microphone the application ends with its message.
// Either way nothing hangs.
TEST_F(PulseFaults, AServerKilledMidCallAndStartedAgainNeverHangs) {
  StartCapture();
  const std::string first = server.Dir() + "/before.raw";
  StartCall(first);
  const int startsBefore = log.Count("Capturing has been started.");
  server.Kill();
  kill(recorder, SIGKILL);
  WaitProgram(recorder, 10s);
  WaitProgram(noisePlayer, 10s);  // it lost its server too
  noisePlayer = -1;
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  noisePlayer = Play("test_mic_feed", WriteS16("noise.raw", NoiseSamples(60, -45)));
  ASSERT_GT(noisePlayer, 0);

  auto ended = [this] {
    std::lock_guard<std::mutex> lock(app.mutex);
    return !app.fatalTexts.empty();
  };
  bool restarted = false;
  for (int i = 0; i < 2000 && !restarted && !ended(); ++i) {
    restarted = log.Count("Capturing has been started.") > startsBefore;
    if (!restarted) usleep(20000);
  }
  ASSERT_TRUE(restarted || ended()) << "neither capturing again nor ended:\n" << LogText();
  if (ended()) {
    RecordProperty("outcome", "ended");
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ("Failed to run the application because your system has no working microphones.",
              app.fatalTexts.front());
    return;
  }
  RecordProperty("outcome", "carried on");
  for (int i = 0; i < 1000 && ModuleWith("source_name=quorvel_virtual_mic ").empty(); ++i) usleep(20000);
  const std::string second = server.Dir() + "/after.raw";
  recorder = Record("quorvel_virtual_mic", second);
  ASSERT_GT(recorder, 0);
  EXPECT_TRUE(WaitMicrophoneHeard(second, 10s)) << LogText();
  usleep(1000000);
  ExpectSpeechReachesRecorder("test_mic_feed", "After the restart the words come through again.", second);
}

}  // namespace
