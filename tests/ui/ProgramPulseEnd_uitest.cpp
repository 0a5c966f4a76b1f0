// The program itself on a private sound server where its devices are not
// alone or the server does not play along: devices of its names that another
// client made first, a second instance on the same server, a server that
// freezes, a server that will not load the devices for a while, and a stop
// signal while a box is open. Another program records the virtual
// microphone, by the name the server gave it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramEnd.h"
#include "ProgramPulse.h"
#include "ProgramPulseWorld.h"
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "tests/platform/PulseTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = PulseTestServer::Kind;
using program_end::SignalAndWatch;
using program_pulse::FirstSound;
using program_pulse::kRate;
using program_pulse::kStarted;
using program_pulse::ModuleList;
using program_pulse::Recording;
using program_pulse::VirtualModules;

constexpr char kVirtualMic[] = "Virtual Mic (Quorvel.ai)";

// The server's sources with this description, by name.
std::vector<std::string> SourcesDescribed(const std::string& description) {
  std::string out;
  PulseTestServer::Pactl("list sources", &out);
  std::vector<std::string> names;
  std::string name;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    if (line.compare(at, 6, "Name: ") == 0) name = line.substr(at + 6);
    if (line.compare(at, 13, "Description: ") == 0 && line.substr(at + 13) == description) names.push_back(name);
  }
  return names;
}

// The level (RMS) of a recording from second `from` on.
double Level(const std::vector<float>& samples, double from) {
  double energy = 0;
  size_t n = 0;
  for (size_t i = static_cast<size_t>(from * kRate); i < samples.size(); ++i, ++n) energy += samples[i] * samples[i];
  return n ? std::sqrt(energy / n) : 0.0;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run of the program on the test's server, through scripts/launch with a
// stand-in service of its own (so that the virtual microphone carries what
// the service sends back) and a home and runtime folder of its own.
class ProgramPulseEnd : public program_pulse::ProgramOnServer {
 protected:
  ProgramPulseEnd() : ProgramOnServer("qv-program-end") {}
  void SetUp() override {
    ProgramOnServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    speech = program_pulse::MakeSpeech(root, "speech", "The quick brown fox jumps over the lazy dog, one two three.");
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    Feed();
  }
  void TearDown() override {
    StopFeed();
    ProgramOnServer::TearDown();
  }
  // Speech into the test microphone, which is recorded all along as a desktop's is.
  void Feed() {
    StopFeed();
    feeders = {SpawnProgram({"paplay", "-d", "test_mic_feed", speech}),
               SpawnProgram({"parecord", "-d", "test_microphone", "--latency-msec=20", "/dev/null"})};
  }
  void StopFeed() {
    for (pid_t p : feeders) {
      kill(p, SIGTERM);
      WaitProgram(p, 5s);
    }
    feeders.clear();
  }
  std::unique_ptr<ProgramRun> Start(const std::string& name) {
    const fs::path folder = root / name;
    fs::create_directories(folder / ".config");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    ProgramRun::Options options;
    options.backend = "pulse";
    options.terminateFirst = true;
    options.program = QV_LAUNCH_SCRIPT;
    options.ownGroup = true;
    options.env = {"BUILD_DIR=" + program_pulse::LaunchBuild(root).string(),
                   "QV_LAUNCH_LOG=" + (folder / "service.log").string(),
                   "XDG_RUNTIME_DIR=" + (folder / "runtime").string()};
    return std::make_unique<ProgramRun>(folder, "{}", "run", options);
  }
  // Whether the run has started capturing, with `modules` of virtual devices
  // (its own three, and another run's) on the server.
  bool Running(ProgramRun& run, size_t modules = 3) {
    return run.WaitForOutput(kStarted, 60s) &&
           uitest::PumpUntil([&] { return VirtualModules().size() == modules; }, 30000);
  }
  // Records the microphone until it has carried sound for `seconds`; its level then.
  double RecordSpeech(const std::string& microphone, const std::string& file, double seconds) {
    Recording recording;
    recording.Start((root / file).string(), microphone);
    double from = -1;
    uitest::PumpUntil(
        [&] {
          const std::vector<float> samples = recording.Samples();
          if (from < 0) from = FirstSound(samples, 0);
          return from >= 0 && samples.size() > (from + seconds) * kRate;
        },
        30000);
    recording.Stop();
    const std::vector<float> samples = recording.Samples();
    std::printf("%s: first sound at %.2f s of %.2f s recorded\n", microphone.c_str(), from,
                static_cast<double>(samples.size()) / kRate);
    return from < 0 ? 0.0 : Level(samples, from);
  }

  std::string speech;
  std::vector<pid_t> feeders;
};

// A sink and a source of the program's names made by another client before
// it starts: the program's own devices come beside them, its "Virtual Mic"
// carries speech, no box and no wrong use is reported, and SIGTERM ends it
// within 3 s with its own devices unloaded and the other client's left.
TEST_P(ProgramPulseEnd, ItsVirtualMicrophoneCarriesSpeechBesideDevicesOfItsNames) {
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=quorvel_virtual_speakers"));
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=other_feed"));
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-remap-source source_name=quorvel_virtual_mic "
                                      "master=other_feed.monitor"));
  const std::string others = ModuleList();
  std::unique_ptr<ProgramRun> run = Start("run");
  ASSERT_TRUE(Running(*run)) << ModuleList() << run->Output();
  const std::vector<std::string> ours = SourcesDescribed(kVirtualMic);
  ASSERT_EQ(1u, ours.size()) << ModuleList();
  EXPECT_NE("quorvel_virtual_mic", ours[0]);
  uitest::PumpFor(1000);
  EXPECT_FALSE(Has(run->Output(), "Virtual mic is being used")) << run->Output();
  EXPECT_FALSE(Has(run->Output(), "the server did not load it")) << run->Output();

  EXPECT_GT(RecordSpeech(ours[0], "ours.raw", 2.0), 0.01) << run->Output();
  screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_end_beside_devices_of_its_names");
  EXPECT_FALSE(screen::FindViewable(screen::Named("Warning"))) << screen::Describe(screen::ViewableTopWindows());

  const program_end::WatchedEnd end = SignalAndWatch(*run, -run->pid(), SIGTERM, 10s);
  std::printf("SIGTERM beside devices of its names: ended after %.2f s\n", end.seconds);
  EXPECT_EQ(std::optional<int>(130), end.code) << run->Output();
  EXPECT_LT(end.seconds, 3.0) << run->Output();
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
  for (const char* other : {"sink_name=quorvel_virtual_speakers", "source_name=quorvel_virtual_mic "})
    EXPECT_TRUE(Has(ModuleList(), other)) << other << " went\n" << ModuleList();
}

// Two instances of two users' folders on one server: neither takes the
// other's devices for leftovers, each feeds its own virtual microphone only,
// so the first one's level stays as it was before the second came.
TEST_P(ProgramPulseEnd, TwoInstancesOnOneServerKeepToTheirOwnDevices) {
  std::unique_ptr<ProgramRun> first = Start("first");
  ASSERT_TRUE(Running(*first)) << ModuleList() << first->Output();
  const std::vector<std::string> firstMic = SourcesDescribed(kVirtualMic);
  ASSERT_EQ(1u, firstMic.size());
  const double alone = RecordSpeech(firstMic[0], "alone.raw", 4.0);

  std::unique_ptr<ProgramRun> second = Start("second");
  ASSERT_TRUE(Running(*second, 6)) << ModuleList() << second->Output();
  uitest::PumpFor(1000);
  EXPECT_EQ(6u, VirtualModules().size()) << ModuleList();
  for (const ProgramRun* run : {first.get(), second.get()})
    EXPECT_FALSE(Has(run->Output(), "left by an earlier run")) << run->Output();
  EXPECT_EQ(2u, SourcesDescribed(kVirtualMic).size()) << ModuleList();
  for (const char* feed : {"quorvel_virtual_mic_feed", "quorvel_virtual_mic_feed.2"})
    EXPECT_EQ(1, PulseTestServer::StreamsInto(feed)) << feed;
  const double together = RecordSpeech(firstMic[0], "together.raw", 4.0);
  std::printf("the first one's level: %.4f alone, %.4f with the second\n", alone, together);
  EXPECT_GT(alone, 0.01);
  EXPECT_LT(together, alone * 1.3) << "the first one's microphone is fed twice";

  for (ProgramRun* run : {second.get(), first.get()}) {
    const program_end::WatchedEnd end = SignalAndWatch(*run, -run->pid(), SIGTERM, 10s);
    EXPECT_EQ(std::optional<int>(130), end.code) << run->Output();
  }
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
}

// A frozen server (stopped, as a hung one) holds the end no longer than its
// deadline; what the server keeps of the ended run goes with the next start.
// A second signal ends it at once.
TEST_P(ProgramPulseEnd, AFrozenServerHoldsTheEndNoLongerThanItsDeadline) {
  struct Case {
    const char* what;
    bool secondSignal;
    double within;  // seconds from the first signal
  };
  const Case cases[] = {{"one SIGTERM", false, 3.0}, {"SIGTERM, then SIGINT 0.5 s later", true, 1.2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProgramRun> run = Start("run" + std::to_string(n++));
    ASSERT_TRUE(Running(*run)) << ModuleList() << run->Output();
    kill(server.Pid(), SIGSTOP);
    program_end::WatchedEnd end;
    if (c.secondSignal) {
      // The program itself, not the script that started it (which passes a signal on).
      std::string program;
      PulseTestServer::Run("pgrep -P " + std::to_string(run->pid()) + " -x quorvel_ai_app", &program);
      const pid_t pid = std::atoi(program.c_str());
      ASSERT_GT(pid, 0);
      kill(pid, SIGTERM);
      std::this_thread::sleep_for(500ms);
      end = SignalAndWatch(*run, pid, SIGINT, 10s);
      end.seconds += 0.5;
    } else {
      end = SignalAndWatch(*run, -run->pid(), SIGTERM, 10s);
    }
    kill(server.Pid(), SIGCONT);
    std::printf("%s at a frozen server: ended after %.2f s\n", c.what, end.seconds);
    EXPECT_TRUE(end.code.has_value()) << run->Output();
    EXPECT_LT(end.seconds, c.within) << run->Output();
  }
  // The next start: its own three devices, and nothing of the runs before.
  std::unique_ptr<ProgramRun> next = Start("next");
  ASSERT_TRUE(Running(*next)) << ModuleList() << next->Output();
  std::printf("the next start %s\n", Has(next->Output(), "left by an earlier run") ? "swept what the frozen server kept"
                                                                                     : "found nothing left");
  uitest::PumpFor(500);
  EXPECT_EQ(3u, VirtualModules().size()) << ModuleList();
  EXPECT_EQ(std::vector<std::string>{"quorvel_virtual_mic"}, SourcesDescribed(kVirtualMic)) << ModuleList();
  const program_end::WatchedEnd end = SignalAndWatch(*next, -next->pid(), SIGTERM, 10s);
  EXPECT_EQ(std::optional<int>(130), end.code);
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
}

// A stop signal while a box is open ends the program within 2 s all the
// same, with its virtual devices unloaded, and no box shows after it.
TEST_P(ProgramPulseEnd, AStopSignalWithABoxOpenEndsItWithinTwoSeconds) {
  using program_pulse::kMicrophone;
  using program_pulse::kSecondMicrophone;
  ASSERT_TRUE(program_pulse::Load(program_pulse::kSecondFeed) && program_pulse::Load(kSecondMicrophone));
  struct Case {
    const char* what;
    std::function<std::optional<screen::TopWindow>(std::string* why)> open;
    std::function<void()> afterSignal;  // once the program has taken the signal
  };
  auto resetNotice = [](std::string* why) {
    program_pulse::Unload(kMicrophone);
    std::optional<screen::TopWindow> box = screen::WaitForWindow(screen::Named("Warning"), 30000);
    if (!box) *why = "no reset notice";
    return box;
  };
  const Case cases[] = {
      {"a reset notice", resetNotice, nullptr},
      {"a reset notice, with the last microphone unplugged after the signal", resetNotice,
       [] { program_pulse::Unload(kSecondMicrophone); }},
      {"the Quit confirmation", [](std::string* why) { return screen::OpenQuitConfirmation("program_end_pulse", why); },
       nullptr},
  };
  const pid_t trayHost = uitest::StartTrayHost();
  ASSERT_NE(trayHost, 0) << "trayer did not start";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProgramRun> run = Start("run" + std::to_string(n++));
    ASSERT_TRUE(Running(*run)) << ModuleList() << run->Output();
    std::string why;
    const std::optional<screen::TopWindow> box = c.open(&why);
    ASSERT_TRUE(box) << why << "\n" << run->Output();
    uitest::PumpFor(300);
    screen::SaveScreen(box->rect, std::string("program_end_pulse_box_") + std::to_string(n));
    const program_end::WatchedEnd end = SignalAndWatch(*run, -run->pid(), SIGTERM, 10s, box->id, [&] {
      if (!c.afterSignal) return;
      EXPECT_TRUE(run->WaitForOutput("SIGTERM received: exiting the application.", 10s));
      c.afterSignal();
    });
    std::printf("SIGTERM with %s open: ended after %.2f s\n", c.what, end.seconds);
    EXPECT_EQ(std::optional<int>(130), end.code) << run->Output();
    EXPECT_LT(end.seconds, 2.0) << run->Output();
    EXPECT_EQ("", screen::Describe(end.newBoxes)) << run->Output();
    EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
    if (!Has(ModuleList(), "source_name=test_microphone2 ")) {
      ASSERT_TRUE(program_pulse::Load(kSecondMicrophone));
    }
    if (!Has(ModuleList(), "source_name=test_microphone ")) {
      ASSERT_TRUE(program_pulse::Load(kMicrophone));
      ASSERT_EQ(0, PulseTestServer::Pactl("set-default-source test_microphone"));
    }
  }
  uitest::StopProcess(trayHost);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramPulseEnd, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         program_pulse::ServerName);

// A PulseAudio daemon that refuses to load modules until it is restarted.
class ProgramLockedPulse : public ProgramPulseEnd {
 protected:
  ProgramLockedPulse() { server.RefuseModuleLoading(true); }
};

// A server that will not load the virtual devices: the window says so in a
// box, and the log too; the program goes on trying, and once the server
// loads them the virtual microphone carries speech. A stop signal then ends
// it within 2 s with the box still open.
TEST_P(ProgramLockedPulse, AVirtualDeviceTheServerWillNotLoadIsShownAndComesOnceItLoads) {
  std::unique_ptr<ProgramRun> run = Start("run");
  const std::optional<screen::TopWindow> box = screen::WaitForWindow(screen::Named("Warning"), 60000);
  ASSERT_TRUE(box) << run->Output();
  ASSERT_TRUE(run->WaitForOutput("virtual device 'Virtual Mic (Quorvel.ai)' is missing: the sound server did not "
                                 "load it; trying again until it is there",
                                 30s))
      << run->Output();
  ASSERT_TRUE(run->WaitForOutput("virtual device 'Virtual Speakers (Quorvel.ai)' is missing", 30s)) << run->Output();
  uitest::PumpFor(500);
  screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_virtual_device_problem");
  int boxes = 0;
  for (const screen::TopWindow& w : screen::ViewableTopWindows()) boxes += w.name == "Warning";
  EXPECT_EQ(1, boxes) << screen::Describe(screen::ViewableTopWindows());

  server.RefuseModuleLoading(false);
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  Feed();
  ASSERT_TRUE(uitest::PumpUntil([] { return VirtualModules().size() == 3; }, 30000)) << ModuleList() << run->Output();
  EXPECT_TRUE(run->WaitForOutput("virtual device 'Virtual Mic (Quorvel.ai)' is on the sound server again", 10s))
      << run->Output();
  EXPECT_GT(RecordSpeech("quorvel_virtual_mic", "loaded.raw", 2.0), 0.01) << run->Output();

  const program_end::WatchedEnd end = SignalAndWatch(*run, -run->pid(), SIGTERM, 10s, box->id);
  EXPECT_EQ(std::optional<int>(130), end.code) << run->Output();
  EXPECT_LT(end.seconds, 2.0) << run->Output();
  EXPECT_EQ("", screen::Describe(end.newBoxes)) << run->Output();
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
}

INSTANTIATE_TEST_SUITE_P(Server, ProgramLockedPulse, ::testing::Values(Kind::PulseAudio), program_pulse::ServerName);

}  // namespace
