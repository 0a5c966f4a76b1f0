// Crash reporting of the program itself: a crash leaves a report in the
// program's folder, a later start sends it to the report service named by
// $QV_CRASH_REPORT_DSN and deletes it once the service took it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/colour.h>
#include <wx/gdicmn.h>

#include "ProgramRun.h"
#include "SimControl.h"
#include "UiHarness.h"
#include "tests/core/RestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899aabbccddeeff";
const char* kWorld = R"({"answer_boxes": true})";
const char* kRunning = "Running the render...";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The program in a folder of its own (a hard link, or a copy across file
// systems): its reports go to <folder>/.appdb.
class ProgramCrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::path(QV_UI_ARTIFACTS).parent_path() / ("crash-report-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    program = folder / "quorvel_ai_app";
    std::error_code ec;
    fs::create_hard_link(QV_APP_PROGRAM, program, ec);
    if (ec) fs::copy_file(QV_APP_PROGRAM, program);
  }
  void TearDown() override { fs::remove_all(folder); }

  ProgramRun::Options With(const std::string& dsn) const {
    ProgramRun::Options options;
    options.program = program.string();
    options.env = {"QV_CRASH_REPORT_DSN=" + dsn, "QV_HTTP_CA_FILE=" + TestCaFile(), "TMPDIR=" + folder.string()};
    return options;
  }
  static std::string Dsn(const std::string& hostPort) { return "https://" + kKey + "@" + hostPort + "/42"; }

  std::vector<fs::path> Reports() const {
    std::vector<fs::path> reports;
    if (!fs::exists(folder / ".appdb")) return reports;
    for (const auto& e : fs::directory_iterator(folder / ".appdb")) {
      if (e.path().extension() == ".json") reports.push_back(e.path());
    }
    return reports;
  }
  // Starts the program, waits until it runs, and makes it crash.
  void RunAndCrash(const std::string& dsn, const std::string& name) {
    ProgramRun run(folder, kWorld, name, With(dsn));
    ASSERT_TRUE(run.WaitForOutput(kRunning, 30s)) << run.Output();
    ASSERT_EQ(kill(run.pid(), SIGSEGV), 0);
    // The report is written, then the signal ends the program as before.
    EXPECT_EQ(run.Wait(30s), std::optional<int>(128 + SIGSEGV)) << run.Output();
  }

  fs::path folder, program;
};

TEST_F(ProgramCrashReportTest, ACrashIsReportedByTheNextStart) {
  RestServer service(/*tls=*/true);
  const std::string port = service.BaseUrl().substr(service.BaseUrl().rfind(':') + 1);
  const std::string serviceDsn = Dsn("localhost:" + port);

  RunAndCrash(serviceDsn, "crash");
  std::vector<fs::path> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadAll(reports[0]);
  EXPECT_NE(report.find("\"release\":\"quorvelai-pc-app@3.24.0-build21\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"environment\":\"Production\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"signal_name\":\"SIGSEGV\""), std::string::npos) << report;
  EXPECT_TRUE(service.Routes().Requests("crash_report").empty());  // nothing was pending at that start

  {
    // The report host cannot be reached: the report stays for later.
    ProgramRun run(folder, kWorld, "unreachable", With(Dsn("127.0.0.1:" + std::to_string(RefusedPort()))));
    ASSERT_TRUE(run.WaitForOutput(kRunning, 30s)) << run.Output();
    EXPECT_EQ(Reports(), reports);
  }

  // An address that is not a report address turns reporting off: nothing is
  // sent, and a crash leaves no report.
  RunAndCrash("https://not-a-key@localhost:" + port + "/42", "bad-address");
  EXPECT_EQ(Reports(), reports);
  EXPECT_TRUE(service.Routes().Requests("crash_report").empty());

  // The next start with the service delivers the report and deletes it.
  ProgramRun run(folder, kWorld, "deliver", With(serviceDsn));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!Reports().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Reports().empty()) << run.Output();
  const auto requests = service.Routes().Requests("crash_report");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/42/crash-report");
  EXPECT_EQ(requests[0].body, report);
  EXPECT_TRUE(run.WaitForOutput(kRunning, 30s)) << run.Output();
  EXPECT_FALSE(run.Wait(0ms).has_value());  // sending did not end the program
}

// An exception escaping the main loop ends the program through the fatal box
// and an abort, which the crash handlers see: the next start delivers the report.
TEST_F(ProgramCrashReportTest, AnExceptionInTheMainLoopIsReportedByTheNextStart) {
  RestServer service(/*tls=*/true);
  const std::string port = service.BaseUrl().substr(service.BaseUrl().rfind(':') + 1);
  const std::string serviceDsn = Dsn("localhost:" + port);

  std::string report;
  {
    ProgramRun::Options options = With(serviceDsn);
    options.control = (folder / "world.sock").string();
    ProgramRun run(folder, kWorld, "throw", options);
    ASSERT_TRUE(run.WaitForOutput(kRunning, 30s)) << run.Output();
    // The program's first frame (centred on the screen) before the exception.
    const wxSize screen = wxGetDisplaySize();
    wxImage shot;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      shot = uitest::GrabScreen(wxRect(wxPoint(0, 0), screen));
      if (uitest::Pixel(shot, screen.x / 2, screen.y / 2) != *wxBLACK) break;
      std::this_thread::sleep_for(100ms);
    }
    shot.SaveFile(uitest::ArtifactPath("crash_report_before_the_exception"), wxBITMAP_TYPE_PNG);
    ASSERT_EQ(uitest::SimCommand(options.control, "throw injected fault"), "ok");
    EXPECT_EQ(run.Wait(30s), std::optional<int>(128 + SIGABRT)) << run.Output();
    const std::string output = run.Output();
    EXPECT_NE(output.find("Unhandled exception caused the app to terminate: injected fault"), std::string::npos)
        << output;
    EXPECT_NE(output.find("BOX Fatal Error: An unexpected error has occured. Please contact Quorvel.ai for support."),
              std::string::npos)
        << output;
    const std::vector<fs::path> reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << output;
    report = ReadAll(reports[0]);
    EXPECT_NE(report.find("\"signal_name\":\"SIGABRT\""), std::string::npos) << report;
  }

  ProgramRun run(folder, kWorld, "deliver", With(serviceDsn));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!Reports().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Reports().empty()) << run.Output();
  const auto requests = service.Routes().Requests("crash_report");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, report);
}

}  // namespace
