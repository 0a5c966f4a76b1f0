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
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "platform/window/Window.h"
#include "tests/platform/PulseTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = PulseTestServer::Kind;
using program_pulse::FirstSound;
using program_pulse::kRate;
using program_pulse::MakeSpeech;
using program_pulse::ModuleList;
using program_pulse::Recording;
using program_pulse::VirtualModules;

constexpr char kStarted[] = "Capturing has been started.";

// A device of the test world as pactl loads it (PipeWire takes a quoted value
// whole only inside single quotes; PulseAudio takes that form too).
struct TestDevice {
  const char* server;  // sink or source name
  const char* load;    // the load-module arguments
};
const TestDevice kMicrophone{"test_microphone",
                             "module-remap-source source_name=test_microphone master=test_mic_feed.monitor "
                             "\"source_properties='device.description=\\\"Test Microphone\\\"'\""};
const TestDevice kSecondFeed{"test_mic2_feed",
                             "module-null-sink sink_name=test_mic2_feed "
                             "\"sink_properties='device.description=\\\"Second Microphone feed\\\"'\""};
const TestDevice kSecondMicrophone{"test_microphone2",
                                   "module-remap-source source_name=test_microphone2 master=test_mic2_feed.monitor "
                                   "\"source_properties='device.description=\\\"Second Microphone\\\"'\""};
const TestDevice kSpeakers{"test_speakers",
                           "module-null-sink sink_name=test_speakers format=float32le "
                           "\"sink_properties='device.description=\\\"Test Speakers\\\"'\""};

bool Load(const TestDevice& device) { return PulseTestServer::Pactl("load-module " + std::string(device.load)) == 0; }

// Unloads the module that made the device.
bool Unload(const TestDevice& device) {
  const std::string key = std::string(device.load).substr(std::string(device.load).find(' ') + 1);
  const std::string name = key.substr(0, key.find(' '));  // sink_name=... or source_name=...
  std::string out;
  PulseTestServer::Pactl("list short modules", &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(name + " ") != std::string::npos || line.find(name + "\t") != std::string::npos)
      return PulseTestServer::Pactl("unload-module " + line.substr(0, line.find('\t'))) == 0;
  return false;
}

// Where speech is back after an event at second `event` of the recording:
// the end of the longest run of exact zeros (50 ms or more) that begins within
// [event - 0.1 s, event + 1 s], as seconds after the event; 0 when there is
// none. Negative when the recording does not reach 3 s past the event.
double SpeechBackAfter(const std::vector<float>& samples, double event) {
  if (samples.size() < static_cast<size_t>((event + 3.0) * kRate)) return -1;
  double back = 0;
  size_t longest = 0;
  for (size_t i = static_cast<size_t>(std::max(0.0, event - 0.1) * kRate); i < (event + 1.0) * kRate;) {
    if (samples[i] != 0.0f) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < samples.size() && samples[j] == 0.0f) ++j;
    if (j - i >= kRate / 20 && j - i > longest) {
      longest = j - i;
      back = std::max(0.0, static_cast<double>(j) / kRate - event);
    }
    i = j;
  }
  return back;
}

// The program's lines about devices in a stretch of its log, for the test's output.
void PrintDeviceLines(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"Device ", "Using audio", "Modifications", "invalidated", "Waiting for", "No active",
                            "has a problem", "backend (PulseAudio): connected", "connection lost"}) {
      if (line.find(key) != std::string::npos) {
        std::printf("    %s\n", line.c_str());
        break;
      }
    }
  }
}

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The name in the last "Using audio ... endpoint" line of this kind at or
// after `from` in the log.
std::string LastEndpoint(const std::string& log, const std::string& kind, size_t from = 0) {
  const std::string head = "Using audio " + kind + " endpoint with Name: ";
  const size_t at = log.rfind(head);
  if (at == std::string::npos || at < from) return "";
  const size_t begin = at + head.size();
  return log.substr(begin, log.find(" - ID:", begin) - begin);
}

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
  // Each is also recorded all along, as a desktop's microphone is open
  // already: the test world's remapped monitors can take a second or more to
  // deliver to their first recorder, a delay no real microphone has.
  void Feed() {
    StopFeed();
    feeders = {SpawnProgram({"paplay", "-d", "test_mic_feed", speech[0]}),
               SpawnProgram({"paplay", "-d", "test_mic2_feed", speech[1]}),
               SpawnProgram({"parecord", "-d", "test_microphone", "--latency-msec=20", "/dev/null"}),
               SpawnProgram({"parecord", "-d", "test_microphone2", "--latency-msec=20", "/dev/null"})};
  }
  void StopFeed() {
    for (pid_t p : feeders) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      WaitProgram(p, 5s);
    }
    feeders.clear();
  }

  // A screenshot of the whole screen after an event, and whether a box is up.
  std::optional<screen::TopWindow> Shot(const std::string& name) {
    uitest::PumpFor(300);
    screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_devices_" + name);
    return screen::FindViewable(screen::Named("Warning"));
  }

  std::string speech[2];
  std::vector<pid_t> feeders;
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
    if (e.captureRestarts > 0) EXPECT_EQ(expectedMicrophone, LastEndpoint(log, "capture")) << log;
    EXPECT_EQ(log.find("has a problem and cannot be used"), std::string::npos) << log;
    EXPECT_EQ(log.find("Device removed: \n"), std::string::npos) << "a removal without the device's name\n" << log;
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
