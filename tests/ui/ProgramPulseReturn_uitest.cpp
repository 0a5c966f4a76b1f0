// The program itself on a private sound server that comes back slowly or in
// pieces, or whose only microphone is replaced: another program records the
// virtual microphone, and speech must come back from the device the user
// had, or from the one that replaced it, with no box to click; a stop signal
// then ends the program at once with none of its devices left behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProgramPulse.h"
#include "ProgramPulseWorld.h"
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "tests/platform/PulseTestServer.h"

namespace {

using namespace std::chrono_literals;
using namespace program_pulse;
using Kind = PulseTestServer::Kind;

constexpr char kProblem[] = "has a problem and cannot be used";

class ProgramPulseReturn : public ProgramOnServer {
 protected:
  ProgramPulseReturn() : ProgramOnServer("qv-program-return") {}
  void SetUp() override {
    ProgramOnServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    speech[0] = MakeSpeech(root, "speech1", "The quick brown fox jumps over the lazy dog, one two three four five.");
    speech[1] = MakeSpeech(root, "speech2", "A second microphone is speaking now, alpha bravo charlie delta echo.");
    ASSERT_FALSE(speech[0].empty() || speech[1].empty()) << "espeak-ng or sox failed";
    trayHost = uitest::StartTrayHost();
  }
  void TearDown() override {
    recording.Stop();
    StopFeed();
    if (run) {
      kill(-run->pid(), SIGKILL);
      run->Wait(10s);
    }
    if (trayHost > 0) uitest::StopProcess(trayHost);
    ProgramOnServer::TearDown();
  }

  // The real program through scripts/launch, as a user starts it, in accent
  // mode against the stand-in service; true once it captures.
  bool StartProgram() {
    ProgramRun::Options options;
    options.backend = "";
    options.terminateFirst = true;
    options.program = QV_LAUNCH_SCRIPT;
    options.ownGroup = true;
    options.env = {"BUILD_DIR=" + LaunchBuild(root).string(), "QV_LAUNCH_LOG=" + (root / "service.log").string()};
    run.emplace(home, "{}", "run", options);
    return run->pid() > 0 && run->WaitForOutput(kStarted, 60s) &&
           uitest::PumpUntil([] { return VirtualModules().size() == 3; }, 30000);
  }

  // Speech into the first test microphone, and the second when it exists.
  void Feed(bool second) {
    std::vector<Feeders::Feed> feeds = {{"test_mic_feed", "test_microphone", speech[0]}};
    if (second) feeds.push_back({"test_mic2_feed", "test_microphone2", speech[1]});
    feeders.Start(feeds);
  }
  void StopFeed() { feeders.Stop(); }

  bool VirtualMicListed() {
    std::string out;
    PulseTestServer::Pactl("list short sources", &out);
    return out.find("quorvel_virtual_mic") != std::string::npos;
  }

  // A screenshot of the screen; the box of that title on it, if any.
  std::optional<screen::TopWindow> Shot(const std::string& name, const std::string& title = "Warning") {
    uitest::PumpFor(300);
    screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_return_" + name);
    return screen::FindViewable(screen::Named(title));
  }

  // SIGTERM: the program ends in order and at once, and takes its devices
  // off the server. The seconds it took.
  double Terminate() {
    const auto sent = Clock::now();
    kill(-run->pid(), SIGTERM);
    const std::optional<int> code = run->Wait(30s);
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(code, std::optional<int>(130)) << run->Output();
    EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
    run.reset();
    return took;
  }

  std::string speech[2];
  Feeders feeders;
  Recording recording;
  std::optional<ProgramRun> run;
  pid_t trayHost = -1;
};

// The server away 5 s; when it answers again its other devices are there at
// once, the microphone and the speakers in use 1.5 s later (a USB or
// Bluetooth device). The program waits for them from when the server
// answers: speech from the microphone in use, the speakers stream on the
// speakers in use, no box.
TEST_P(ProgramPulseReturn, AServerThatComesBackInPiecesGetsTheDevicesInUseBack) {
  ASSERT_TRUE(Load(kSecondFeed) && Load(kSecondMicrophone)) << ModuleList();
  Feed(true);
  ASSERT_TRUE(StartProgram()) << (run ? run->Output() : "") << ModuleList();
  EXPECT_EQ("Test Microphone", LastEndpoint(run->Output(), "capture"));
  EXPECT_EQ("Test Speakers", LastEndpoint(run->Output(), "render"));

  const size_t logFrom = run->Output().size();
  server.Kill();
  StopFeed();
  uitest::PumpFor(5000);
  std::string error;
  ASSERT_TRUE(server.Restart(&error, {"test_speakers", "test_microphone"})) << error;
  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(Load(kSecondFeed) && Load(kSecondMicrophone)) << ModuleList();
  uitest::PumpFor(1500);
  ASSERT_TRUE(Load(kMicrophone) && Load(kSpeakers)) << ModuleList();
  // A desktop's server puts back the defaults the user had with their devices.
  PulseTestServer::Pactl("set-default-source test_microphone");
  PulseTestServer::Pactl("set-default-sink test_speakers");
  Feed(true);
  ASSERT_TRUE(uitest::PumpUntil([this] { return VirtualMicListed(); }, 20000))
      << "the virtual microphone did not come back\n" << ModuleList() << run->Output();
  recording.Start((root / "virtual_mic_after_return.raw").string());
  ASSERT_TRUE(uitest::PumpUntil([&] { return recording.Samples().size() > 6 * kRate; }, 30000));
  const double sound = FirstSound(recording.Samples(), 0);
  const double afterAnswer = std::chrono::duration<double>(recording.started - answered).count() + sound;
  std::printf("server back in pieces: speech back %.2f s after the server answered\n", afterAnswer);
  RecordProperty("server_back_in_pieces", std::to_string(afterAnswer));
  EXPECT_GE(sound, 0.0) << "no speech after the return\n" << run->Output().substr(logFrom);
  EXPECT_LT(afterAnswer, 3.0);

  EXPECT_FALSE(Shot("server_back_in_pieces").has_value()) << screen::Describe(screen::ViewableTopWindows());
  const std::string log = run->Output().substr(logFrom);
  PrintDeviceLines(log);
  EXPECT_EQ("Test Microphone", LastEndpoint(log, "capture")) << log;
  EXPECT_EQ("Test Speakers", LastEndpoint(log, "render")) << log;
  EXPECT_EQ(log.find(kProblem), std::string::npos) << log;
  EXPECT_EQ(log.find("Resetting to the default"), std::string::npos) << log;
  EXPECT_EQ(1u, Count(log, "Modifications have been detected, resetting the capture.")) << log;

  recording.Stop();
  const double took = Terminate();
  std::printf("SIGTERM after the return: ended in %.2f s\n", took);
  EXPECT_LT(took, 3.0);
}

// The only microphone is unplugged; 8 s later another one is plugged in.
// The program captures from the new one (the server's default), with the
// one notice that the default took the old one's place and no box to click;
// with that one unplugged too, SIGTERM still ends it at once.
TEST_P(ProgramPulseReturn, TheOnlyMicrophoneReplacedByAnotherIsUsed) {
  Feed(false);
  ASSERT_TRUE(StartProgram()) << (run ? run->Output() : "") << ModuleList();
  recording.Start((root / "virtual_mic.raw").string());
  ASSERT_TRUE(uitest::PumpUntil([&] { return FirstSound(recording.Samples(), 0) >= 0; }, 20000))
      << "no speech on the virtual microphone\n" << run->Output();

  const size_t logFrom = run->Output().size();
  ASSERT_TRUE(Unload(kMicrophone)) << ModuleList();
  uitest::PumpFor(8000);
  ASSERT_TRUE(Load(kSecondFeed) && Load(kSecondMicrophone)) << ModuleList();
  PulseTestServer::Pactl("set-default-source test_microphone2");
  const double plugged = recording.At(Clock::now());
  Feed(true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return recording.Samples().size() > (plugged + 6.0) * kRate; }, 30000));
  // The first 20 ms of sound from the plug on (the window that holds it may
  // begin a moment before).
  const double first = FirstSound(recording.Samples(), plugged);
  const double sound = std::max(0.0, first - plugged);
  std::printf("the only microphone replaced: speech back %.2f s after the new one was plugged in\n", sound);
  RecordProperty("only_microphone_replaced", std::to_string(sound));
  ASSERT_GE(first, 0.0) << "no speech from the new microphone\n" << run->Output().substr(logFrom);
  EXPECT_LT(sound, 3.0);

  const std::optional<screen::TopWindow> notice = Shot("only_microphone_replaced");
  std::string log = run->Output().substr(logFrom);
  PrintDeviceLines(log);
  EXPECT_EQ(log.find(kProblem), std::string::npos) << log;
  EXPECT_EQ("Second Microphone", LastEndpoint(log, "capture")) << log;
  // The one notice, not waited for: the road did not wait for it above.
  EXPECT_TRUE(notice.has_value()) << screen::Describe(screen::ViewableTopWindows());

  // That one unplugged too, the notice still on screen: the program waits
  // for a microphone, and a stop ends it.
  const size_t secondFrom = run->Output().size();
  ASSERT_TRUE(Unload(kSecondMicrophone)) << ModuleList();
  uitest::PumpFor(2000);
  log = run->Output().substr(secondFrom);
  EXPECT_EQ(log.find("Fatal"), std::string::npos) << log;
  EXPECT_EQ(log.find(kProblem), std::string::npos) << log;
  recording.Stop();
  const double took = Terminate();
  std::printf("SIGTERM with no microphone left: ended in %.2f s\n", took);
  EXPECT_LT(took, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramPulseReturn, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), ServerName);

}  // namespace
