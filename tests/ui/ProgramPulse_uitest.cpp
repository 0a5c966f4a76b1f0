// The program itself on a private sound server started by the test (a
// PulseAudio daemon, or PipeWire with its PulseAudio server where it starts):
// every way of ending it leaves no virtual device loaded, a second start
// leaves the running instance's devices alone, the log says which audio
// system the program chose, and a chosen server that does not answer is
// named in the fatal box.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramPulse.h"
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "tests/platform/PulseTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = PulseTestServer::Kind;

// A run counts as up once this line is in its log; the tests wait for it before they look at the
// server's modules.
constexpr char kStarted[] = "Capturing has been started.";
constexpr char kPulseChosen[] = "audio backend: pulse (a PulseAudio server answered)";

using program_pulse::ModuleList;
using program_pulse::VirtualModules;

// The count must match exactly, so an extra module keeps this waiting just as a missing one does.
// PumpUntil takes milliseconds: 30s becomes 30000.
bool WaitVirtualModules(size_t count, std::chrono::seconds deadline) {
  return uitest::PumpUntil([&] { return VirtualModules().size() == count; }, static_cast<int>(deadline.count() * 1000));
}

class ProgramOnPulse : public program_pulse::ProgramOnServer {
 protected:
  ProgramOnPulse() : ProgramOnServer("qv-program-pulse") {}
  fs::path LaunchBuild() { return program_pulse::LaunchBuild(root); }
};

// The Launch values start the program through scripts/launch; the others start it directly.
enum class End { Quit, SigInt, SigTerm, SigHup, LaunchSigTerm, LaunchCtrlC, LaunchHangUp };

// Each of logLines must occur somewhere in the run's output; their order is not checked.
struct EndCase {
  const char* what;
  End end;
  const char* backend;  // $QV_AUDIO_BACKEND; "" unset
  int exitCode;
  std::vector<std::string> logLines;
};

TEST_P(ProgramOnPulse, EveryWayOfEndingUnloadsTheVirtualDevices) {
  // Started directly, the program is expected to end with 0 whichever way it is stopped. Through
  // the script the code is 130 for all three signals, so SIGTERM does not show up there as 128 +
  // 15 = 143.
  const EndCase cases[] = {
      {"Quit from the tray", End::Quit, "pulse", 0,
       {"audio backend: pulse (QV_AUDIO_BACKEND)", "*** User requested to exit the application ***"}},
      {"SIGINT", End::SigInt, "", 0, {kPulseChosen, "SIGINT received: exiting the application."}},
      {"SIGTERM", End::SigTerm, "pulsee", 0,
       {"WARN  audio backend: unknown QV_AUDIO_BACKEND \"pulsee\" ignored (pulse or sim); detecting", kPulseChosen,
        "SIGTERM received: exiting the application."}},
      {"SIGHUP (its terminal closed)", End::SigHup, "", 0, {kPulseChosen, "SIGHUP received: exiting the application."}},
      {"SIGTERM to scripts/launch", End::LaunchSigTerm, "", 130,
       {kPulseChosen, "SIGTERM received: exiting the application."}},
      {"Ctrl-C on scripts/launch", End::LaunchCtrlC, "", 130,
       {kPulseChosen, "SIGINT received: exiting the application."}},
      {"scripts/launch's terminal closed", End::LaunchHangUp, "", 130,
       {kPulseChosen, "SIGHUP received: exiting the application."}},
  };
  const pid_t trayHost = uitest::StartTrayHost();
  ASSERT_NE(trayHost, 0) << "trayer did not start";
  int n = 0;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const bool launch = c.end == End::LaunchSigTerm || c.end == End::LaunchCtrlC || c.end == End::LaunchHangUp;
    ProgramRun::Options options;
    options.backend = c.backend;
    // When an ASSERT leaves the loop early, the destructor then sends SIGTERM before SIGKILL,
    // which gives the program a chance to unload its devices from the server.
    options.terminateFirst = true;
    if (launch) {
      options.program = QV_LAUNCH_SCRIPT;
      // kill(-pid) below needs a group whose id is the run's pid; without this the child would
      // stay in the test's own group.
      options.ownGroup = true;
      // Inherited QV_ variables are dropped by ProgramRun, so the script gets its log path only
      // from here.
      options.env = {"BUILD_DIR=" + LaunchBuild().string(), "QV_LAUNCH_LOG=" + (root / "service.log").string()};
    }
    ProgramRun run(home, "{}", "run" + std::to_string(n++), options);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.WaitForOutput(kStarted, 60s)) << run.Output();
    // All three modules must be there before the ending is tried, or the empty list checked
    // afterwards would prove nothing.
    ASSERT_TRUE(WaitVirtualModules(3, 30s)) << ModuleList() << run.Output();

    switch (c.end) {
      case End::Quit: {
        std::string why;
        ASSERT_TRUE(screen::QuitFromTray("program_pulse", &why)) << why << "\n" << run.Output();
        break;
      }
      case End::SigInt: kill(run.pid(), SIGINT); break;
      case End::SigTerm:
      // Only the started process is signalled here, not its group, so in the script's case the
      // SIGTERM line in the log shows that the signal reached the program as well.
      case End::LaunchSigTerm: kill(run.pid(), SIGTERM); break;
      case End::SigHup: kill(run.pid(), SIGHUP); break;
      case End::LaunchCtrlC: kill(-run.pid(), SIGINT); break;  // the terminal's whole job
      case End::LaunchHangUp: kill(-run.pid(), SIGHUP); break;
    }
    // The modules are listed once, without polling, after the started process has ended. For the
    // script this means that it may not return before the devices are gone.
    const std::optional<int> code = run.Wait(30s);
    EXPECT_EQ(code, std::optional<int>(c.exitCode)) << run.Output();
    const std::string modules = ModuleList();
    std::printf("after %s: pactl list short modules\n%s", c.what, modules.c_str());
    EXPECT_TRUE(VirtualModules().empty()) << modules << run.Output();
    const std::string out = run.Output();
    for (const std::string& line : c.logLines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    if (!code) return;  // the next run would meet this one as a running instance
  }
  uitest::StopProcess(trayHost);
}

TEST_P(ProgramOnPulse, ASecondStartLeavesTheRunningInstancesDevicesLoaded) {
  ProgramRun::Options options;
  options.backend = "pulse";
  options.terminateFirst = true;
  ProgramRun first(home, "{}", "first", options);
  ASSERT_TRUE(first.WaitForOutput(kStarted, 60s)) << first.Output();
  ASSERT_TRUE(WaitVirtualModules(3, 30s)) << ModuleList() << first.Output();
  // The entries are kept, not just their number: after an unload and a reload the count would be
  // three again.
  const std::vector<std::string> loaded = VirtualModules();

  ProgramRun second(home, "{}", "second", options);
  EXPECT_EQ(second.Wait(30s), std::optional<int>(0)) << second.Output();
  EXPECT_NE(second.Output().find("Another application instance is running. Exiting the app."), std::string::npos)
      << second.Output();
  // The same modules: none unloaded (and loaded again by the first's retry).
  EXPECT_EQ(VirtualModules(), loaded) << ModuleList();

  // Ending the first instance here, rather than in its destructor, lets the test check its exit
  // code and that its devices go with it.
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(30s), std::optional<int>(0)) << first.Output();
  EXPECT_TRUE(VirtualModules().empty()) << ModuleList();
}

// Both tests above run once per server kind, which makes four tests.
INSTANTIATE_TEST_SUITE_P(Servers, ProgramOnPulse, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         program_pulse::ServerName);

// No fixture here, since no server may be started; the home folder is therefore made and removed
// by the test itself.
TEST(ProgramPulseChosen, NoServerAnsweringIsNamedInTheFatalBox) {
  const fs::path home = program_pulse::FreshHome("qv-program-noserver");
  ProgramRun::Options options;
  options.backend = "pulse";
  // This replaces any inherited PULSE_SERVER. The path lies in the fresh home folder, where
  // nothing has made a socket.
  options.env = {"PULSE_SERVER=unix:" + (home / "no-server-here").string()};
  ProgramRun run(home, "{}", "run", options);
  ASSERT_GT(run.pid(), 0);
  const std::optional<screen::TopWindow> box = screen::WaitForWindow(screen::Named("Fatal Error"), 60000);
  ASSERT_TRUE(box) << run.Output();
  uitest::PumpFor(300);
  screen::SaveScreen(box->rect, "program_pulse_no_server_box");
  // The box has to be answered before the wait, because the program ends with code 1 only after
  // that.
  screen::AnswerBox(*box);
  EXPECT_EQ(run.Wait(30s), std::optional<int>(1)) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("ERROR No sound server answered."), std::string::npos) << out;
  // A missing server must not be reported as a system without microphones.
  EXPECT_EQ(out.find("No audio input device found in the system."), std::string::npos) << out;
  fs::remove_all(home);
}

}  // namespace
