// The program itself on a private sound server whose devices change under
// it: the chosen microphone, the default microphone and the speakers
// unplugged and plugged back, the server killed and started again, and the
// display ended. Another program records the virtual microphone all along,
// and the time until speech is back is read from its recording; no box is
// clicked before it is.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramPulse.h"
#include "ProgramPulseWorld.h"
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "platform/window/Window.h"
#include "tests/platform/PulseTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = PulseTestServer::Kind;
using program_pulse::ModuleList;
using program_pulse::VirtualModules;
using namespace program_pulse;

class ProgramPulseDevices : public program_pulse::ProgramOnServer {
 protected:
  ProgramPulseDevices() : ProgramOnServer("qv-program-devices") {}
  void SetUp() override {
    ProgramOnServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Load(kSecondFeed) && Load(kSecondMicrophone)) << ModuleList();
    speech[0] = MakeSpeech(root, "speech1", "The quick brown fox jumps over the lazy dog, one two three four five.");
    speech[1] = MakeSpeech(root, "speech2", "A second microphone is speaking now, alpha bravo charlie delta echo.");
    ASSERT_FALSE(speech[0].empty() || speech[1].empty()) << "espeak-ng or sox failed";
    Feed();
  }
  void TearDown() override {
    recording.Stop();
    StopFeed();
    ProgramOnServer::TearDown();
  }

  // Speech into both test microphones (again after the server restarted).
  void Feed() {
    feeders.Start({{"test_mic_feed", "test_microphone", speech[0]}, {"test_mic2_feed", "test_microphone2", speech[1]}});
  }
  void StopFeed() { feeders.Stop(); }

  // A screenshot of the whole screen after an event, and whether a box is up.
  std::optional<screen::TopWindow> Shot(const std::string& name) {
    uitest::PumpFor(300);
    screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_devices_" + name);
    return screen::FindViewable(screen::Named("Warning"));
  }

  std::string speech[2];
  Feeders feeders;
  Recording recording;
};

enum class Expect { SameMicrophone, DefaultMicrophone };

struct DeviceEvent {
  const char* what;
  const char* shot;
  std::function<bool()> act;
  Expect microphone;          // which microphone the capture uses afterwards
  bool resetWarning;          // the removal's "Resetting to the default ..." box
  size_t captureRestarts;     // how often the capture starts again for it
};

TEST_P(ProgramPulseDevices, SpeechComesBackAfterEachDeviceEventWithNoBoxClicked) {
  const pid_t trayHost = uitest::StartTrayHost();
  ProgramRun::Options options;
  options.backend = "";  // the program chooses, as on a desktop
  options.terminateFirst = true;
  options.program = QV_LAUNCH_SCRIPT;
  options.ownGroup = true;
  options.env = {"BUILD_DIR=" + program_pulse::LaunchBuild(root).string(),
                 "QV_LAUNCH_LOG=" + (root / "service.log").string()};
  ProgramRun run(home, "{}", "run", options);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.WaitForOutput(kStarted, 60s)) << run.Output();
  ASSERT_TRUE(uitest::PumpUntil([] { return VirtualModules().size() == 3; }, 30000)) << ModuleList() << run.Output();
  EXPECT_EQ("Test Microphone", LastEndpoint(run.Output(), "capture"));
  recording.Start((root / "virtual_mic.raw").string());
  ASSERT_TRUE(uitest::PumpUntil([&] { return FirstSound(recording.Samples(), 0) >= 0; }, 20000))
      << "no speech on the virtual microphone\n" << run.Output();

  const DeviceEvent events[] = {
      {"the chosen (and default) microphone unplugged", "chosen_microphone_unplugged",
       [] { return Unload(kMicrophone); }, Expect::DefaultMicrophone, true, 1},
      {"that microphone plugged back and made the default", "microphone_plugged_back",
       [] { return Load(kMicrophone) && PulseTestServer::Pactl("set-default-source test_microphone") == 0; },
       Expect::SameMicrophone, false, 0},
      {"the default microphone unplugged while another is chosen", "default_microphone_unplugged",
       [] { return Unload(kMicrophone); }, Expect::SameMicrophone, false, 0},
      {"it plugged back", "default_microphone_plugged_back", [] { return Load(kMicrophone); }, Expect::SameMicrophone,
       false, 0},
      {"the speakers unplugged", "speakers_unplugged", [] { return Unload(kSpeakers); }, Expect::SameMicrophone, true,
       1},
      {"the speakers plugged back and made the default", "speakers_plugged_back",
       [] { return Load(kSpeakers) && PulseTestServer::Pactl("set-default-sink test_speakers") == 0; },
       Expect::SameMicrophone, false, 0},
  };
  std::string expectedMicrophone = "Test Microphone";
  for (const DeviceEvent& e : events) {
    SCOPED_TRACE(e.what);
    const size_t logFrom = run.Output().size();
    uitest::PumpFor(2000);  // a steady road before the event
    const std::vector<std::string> streamsBefore = ProgramStreams();
    const double at = recording.At(Clock::now());
    ASSERT_TRUE(e.act()) << ModuleList();
    ASSERT_TRUE(uitest::PumpUntil([&] { return recording.Samples().size() > (at + 4.0) * kRate; }, 30000));
    const double back = SpeechBackAfter(recording.Samples(), at);
    std::printf("%s: speech back %.2f s after the event\n", e.what, back);
    RecordProperty(e.shot, std::to_string(back));
    // Within a second as a user hears it; the bound leaves room for a loaded machine.
    EXPECT_GE(back, 0.0);
    EXPECT_LT(back, 2.0);

    const std::optional<screen::TopWindow> box = Shot(e.shot);
    EXPECT_EQ(e.resetWarning, box.has_value()) << screen::Describe(screen::ViewableTopWindows());
    if (box) screen::AnswerBox(*box);
    const std::string log = run.Output().substr(logFrom);
    PrintDeviceLines(log);
    if (e.microphone == Expect::DefaultMicrophone) expectedMicrophone = "Second Microphone";
    EXPECT_EQ(e.captureRestarts, Count(log, "Modifications have been detected, resetting the capture.")) << log;
    if (e.captureRestarts > 0) {
      EXPECT_EQ(expectedMicrophone, LastEndpoint(log, "capture")) << log;
    }
    EXPECT_EQ(log.find("has a problem and cannot be used"), std::string::npos) << log;
    EXPECT_EQ(log.find("Device removed: \n"), std::string::npos) << "a removal without the device's name\n" << log;
    // A device that comes or goes elsewhere leaves the program's streams where
    // they were: none reopened (a restart, the echo canceller built again) or
    // moved by the server.
    if (e.captureRestarts == 0 && !e.resetWarning) {
      EXPECT_FALSE(streamsBefore.empty());
      EXPECT_EQ(streamsBefore, ProgramStreams()) << log;
    }
  }
  // The speakers' removal chose the server's default then, and their return changed nothing.
  const std::string speakerBefore = LastEndpoint(run.Output(), "render");
  EXPECT_FALSE(speakerBefore.empty() || speakerBefore == "Test Speakers") << run.Output();

  // The server killed and started again, as when a desktop's audio service
  // restarts: the recorder goes with it and records again once the virtual
  // microphone is back.
  recording.Stop();
  const size_t logFrom = run.Output().size();
  server.Kill();
  uitest::PumpFor(1000);
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  // The server's own configuration brings back the test world; the second microphone was loaded by the test.
  ASSERT_TRUE(Load(kSecondFeed) && Load(kSecondMicrophone)) << ModuleList();
  const Clock::time_point answered = Clock::now();
  Feed();
  ASSERT_TRUE(uitest::PumpUntil(
      [] {
        std::string out;
        PulseTestServer::Pactl("list short sources", &out);
        return out.find("quorvel_virtual_mic") != std::string::npos;
      },
      20000))
      << "the virtual microphone did not come back\n" << ModuleList() << run.Output();
  recording.Start((root / "virtual_mic_after_restart.raw").string());
  ASSERT_TRUE(uitest::PumpUntil([&] { return recording.Samples().size() > 6 * kRate; }, 30000));
  const double sound = FirstSound(recording.Samples(), 0);
  const double afterAnswer = std::chrono::duration<double>(recording.started - answered).count() + sound;
  std::printf("server restart: speech back %.2f s after the server answered\n", afterAnswer);
  RecordProperty("server_restart", std::to_string(afterAnswer));
  EXPECT_GE(sound, 0.0) << "no speech after the restart\n" << run.Output().substr(logFrom);
  EXPECT_LT(afterAnswer, 3.0);
  EXPECT_FALSE(Shot("server_restarted").has_value()) << screen::Describe(screen::ViewableTopWindows());
  const std::string log = run.Output().substr(logFrom);
  PrintDeviceLines(log);
  EXPECT_EQ(expectedMicrophone, LastEndpoint(log, "capture")) << log;
  EXPECT_EQ(speakerBefore, LastEndpoint(log, "render")) << log;
  EXPECT_EQ(log.find("has a problem and cannot be used"), std::string::npos) << log;
  EXPECT_EQ(3u, VirtualModules().size()) << ModuleList();

  recording.Stop();
  kill(-run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(30s), std::optional<int>(130)) << run.Output();
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
  if (trayHost > 0) uitest::StopProcess(trayHost);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramPulseDevices, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         program_pulse::ServerName);

// The display going away (its X server ends, as at logout) ends the program
// through its own end: no virtual device and no window socket stay behind.
TEST(ProgramPulseDisplay, TheDisplayEndingLeavesNoVirtualDeviceOrWindowSocket) {
  const fs::path home = program_pulse::FreshHome("qv-program-display");
  PulseTestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string display = ":" + std::to_string(500 + getpid() % 400);
  const pid_t x = SpawnProgram({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  ASSERT_GT(x, 0);
  ASSERT_TRUE(uitest::PumpUntil([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 10000));

  ProgramRun::Options options;
  options.backend = "pulse";
  options.env = {"DISPLAY=" + display};
  ProgramRun run(home, "{}", "run", options);
  ASSERT_TRUE(run.WaitForOutput(kStarted, 60s)) << run.Output();
  ASSERT_TRUE(uitest::PumpUntil([] { return VirtualModules().size() == 3; }, 30000)) << ModuleList() << run.Output();
  // The socket the program serves its window title on, for that display.
  // (The program runs without $XDG_RUNTIME_DIR: ProgramRun leaves XDG_ names out.)
  const char* ours = std::getenv("DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedDisplay = ours ? ours : "", savedRuntime = runtime ? runtime : "";
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  const std::string socket = window_standin::WindowTitleSocketPath("Quorvel.ai PC App");
  setenv("DISPLAY", savedDisplay.c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  ASSERT_TRUE(uitest::PumpUntil([&] { return fs::exists(socket); }, 10000)) << socket;

  kill(x, SIGTERM);
  WaitProgram(x, 10s);
  EXPECT_EQ(run.Wait(30s), std::optional<int>(1)) << run.Output();
  EXPECT_NE(run.Output().find("The display has gone away: exiting the application."), std::string::npos)
      << run.Output();
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
  EXPECT_FALSE(fs::exists(socket)) << socket;
  server.Stop();
  fs::remove_all(home);
}

// A quit while the server is away (the pipelines wait for their devices to
// come back) ends the program in order: the wait gives way to the stop, and
// no device is blamed for it.
TEST(ProgramPulseAway, AQuitWhileTheServerIsAwayEndsWithoutABox) {
  const fs::path home = program_pulse::FreshHome("qv-program-away");
  PulseTestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ProgramRun::Options options;
  options.backend = "pulse";
  ProgramRun run(home, "{}", "run", options);
  ASSERT_TRUE(run.WaitForOutput(kStarted, 60s)) << run.Output();
  server.Kill();
  ASSERT_TRUE(run.WaitForOutput("Waiting for the microphone to be active: Test Microphone", 20s)) << run.Output();
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(30s), std::optional<int>(0)) << run.Output();
  EXPECT_EQ(run.Output().find("has a problem and cannot be used"), std::string::npos) << run.Output();
  fs::remove_all(home);
}

}  // namespace
