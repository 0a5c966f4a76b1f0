// The program itself, started headless on the test's display with a
// simulated world: ends with their exit codes and texts, and one instance
// per user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramEnd.h"
#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "SimControl.h"
#include "UiHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("qv-program-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

struct FatalCase {
  const char* what;
  const char* scenario;
  const char* logLine;
  const char* box;
};

TEST_F(ProgramTest, NoUsableMicrophoneEndsWithCodeOneAndItsTexts) {
  const FatalCase cases[] = {
      {"no microphone", R"({"microphones": [], "speakers": [{"id": "spk-1", "name": "Speakers"}], "answer_boxes": true})",
       "No audio input device found in the system.",
       "BOX Fatal Error: Failed to run the application because your system has no active microphones."},
      {"every microphone fails",
       R"({"microphones": [{"id": "mic-1", "name": "Mic One"}, {"id": "mic-2", "name": "Mic Two"}],
           "speakers": [{"id": "spk-1", "name": "Speakers"}],
           "failures": [{"op": "Initialize", "id": "mic-1"}, {"op": "Initialize", "id": "mic-2"}],
           "answer_boxes": true})",
       "No suitable audio input device found in the system.",
       "BOX Fatal Error: Failed to run the application because your system has no working microphones."},
  };
  int n = 0;
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run(home, c.scenario, "run" + std::to_string(n++));
    ASSERT_GT(run.pid(), 0);
    EXPECT_EQ(run.Wait(30s), std::optional<int>(1));
    const std::string out = run.Output();
    EXPECT_NE(out.find(std::string("ERROR ") + c.logLine), std::string::npos) << out;
    EXPECT_NE(out.find(c.box), std::string::npos) << out;
  }
}

TEST_F(ProgramTest, WarningsNameEachFailingMicrophoneBeforeTheEnd) {
  ProgramRun run(home,
                 R"({"microphones": [{"id": "mic-1", "name": "Mic One"}, {"id": "mic-2", "name": "Mic Two"}],
                     "speakers": [{"id": "spk-1", "name": "Speakers"}],
                     "failures": [{"op": "Initialize", "id": "mic-1"}, {"op": "Initialize", "id": "mic-2"}],
                     "answer_boxes": true})",
                 "run");
  ASSERT_EQ(run.Wait(30s), std::optional<int>(1));
  const std::string out = run.Output();
  const size_t first = out.find("BOX Warning: A device 'Mic One' has a problem and cannot be used: Init capture failed.");
  const size_t second = out.find("BOX Warning: A device 'Mic Two' has a problem and cannot be used: Init capture failed.");
  const size_t fatal = out.find("BOX Fatal Error:");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, fatal);
}

// Output of a shell command.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A top-level window of the display as the X server sees it.
struct XWindow {
  std::string id;
  bool viewable = false;
  int x = 0, y = 0;
};

// Every top-level window with this title (the four frames share it).
std::vector<XWindow> WindowsTitled(const std::string& title) {
  std::vector<XWindow> windows;
  std::istringstream tree(CommandOutput("xwininfo -root -children 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    XWindow w;
    std::istringstream(line) >> w.id;
    const std::string info = CommandOutput("xwininfo -id " + w.id + " 2>/dev/null");
    w.viewable = info.find("Map State: IsViewable") != std::string::npos;
    const auto number = [&](const std::string& label) {
      const size_t at = info.find(label);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
    };
    w.x = number("Absolute upper-left X:");
    w.y = number("Absolute upper-left Y:");
    windows.push_back(w);
  }
  return windows;
}

// The viewable window with the title, once there is one.
std::optional<XWindow> WaitForViewable(const std::string& title, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const XWindow& w : WindowsTitled(title)) {
      if (w.viewable) return w;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

bool WaitForNoneViewable(const std::string& title, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    const std::vector<XWindow> windows = WindowsTitled(title);
    if (!windows.empty() && std::none_of(windows.begin(), windows.end(), [](const XWindow& w) { return w.viewable; }))
      return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// The whole display, kept as an artifact.
void ScreenShot(const std::string& name) {
  std::this_thread::sleep_for(500ms);  // a window paints right after it is mapped
  fs::create_directories(QV_UI_ARTIFACTS);
  EXPECT_EQ(std::system(("import -window root " + std::string(QV_UI_ARTIFACTS) + "/" + name + ".png").c_str()), 0);
}

TEST_F(ProgramTest, SecondStartRestoresTheFirstInstanceAndExitsZero) {
  const char* world = R"({"answer_boxes": true})";
  const std::string title = "Quorvel.ai PC App";
  ProgramRun first(home, world, "first");
  ASSERT_TRUE(first.WaitForOutput("Quorvel.ai PC App v3.24-build21 (Production) is starting...", 30s)) << first.Output();
  ASSERT_TRUE(first.WaitForOutput("Running the render...", 30s)) << first.Output();
  const std::optional<XWindow> shown = WaitForViewable(title, 30s);
  ASSERT_TRUE(shown.has_value());
  ScreenShot("program_first_frame");

  // The user closes the frame to the notification area: the glyph at the
  // right of the title strip hides it.
  uitest::Click(wxPoint(shown->x + 430, shown->y + 12));
  ASSERT_TRUE(WaitForNoneViewable(title, 30s)) << "the frame is still shown";
  ScreenShot("program_frame_hidden");

  ProgramRun second(home, world, "second");
  EXPECT_EQ(second.Wait(30s), std::optional<int>(0));
  const std::string out = second.Output();
  EXPECT_NE(out.find("Another application instance is running. Exiting the app."), std::string::npos) << out;
  EXPECT_EQ(out.find("is starting..."), std::string::npos) << out;

  // The first instance shows its frame again, where it was.
  const std::optional<XWindow> restored = WaitForViewable(title, 30s);
  ASSERT_TRUE(restored.has_value()) << "the first instance did not show its frame\n" << first.Output();
  EXPECT_EQ(restored->id, shown->id);
  EXPECT_EQ(restored->x, shown->x);
  EXPECT_EQ(restored->y, shown->y);
  ScreenShot("program_restored_by_second_start");
  EXPECT_FALSE(first.Wait(0ms).has_value());  // the first keeps running
}

// A control path that names anything but a stale socket of this user's is
// left as it is, and the program says why it cannot serve there.
TEST_F(ProgramTest, ControlPathHoldingAFileKeepsItAndTheProgramSaysWhy) {
  const fs::path notes = home / "notes.txt";
  std::ofstream(notes) << "my notes";
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {{"a regular file", notes}, {"a link to it", home / "notes.sock"}};
  fs::create_symlink(notes, home / "notes.sock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run(home, R"({"answer_boxes": true})", "run", c.path.string());
    EXPECT_EQ(run.Wait(30s), std::optional<int>(2)) << run.Output();
    EXPECT_NE(run.Output().find("ERROR: the control socket " + c.path.string() +
                                " cannot be made: something that is not a socket is at that path"),
              std::string::npos)
        << run.Output();
    EXPECT_EQ(fs::symlink_status(c.path).type(), c.path == notes ? fs::file_type::regular : fs::file_type::symlink);
  }
  std::ifstream in(notes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes");
}

TEST_F(ProgramTest, ControlSocketRecordsTheVirtualMicrophoneAndUnplugsTheChosenOne) {
  const std::string control = (home / "control.sock").string();
  ProgramRun run(home,
                 R"({"microphones": [{"id": "mic-1", "name": "Mic One", "default": true}, {"id": "mic-2", "name": "Mic Two"}],
                     "answer_boxes": true})",
                 "run", control);
  ASSERT_TRUE(run.WaitForOutput("Capturing has been started.", 30s)) << run.Output();
  struct stat st {};
  ASSERT_EQ(stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uitest::SimCommand(control, "record-start"), "ok");
  std::this_thread::sleep_for(500ms);  // half a second of the virtual microphone
  const std::string wav = (home / "recorded.wav").string();
  EXPECT_EQ(uitest::SimCommand(control, "record-stop " + wav), "ok");
  EXPECT_GT(fs::file_size(wav), 44u);
  EXPECT_EQ(uitest::SimCommand(control, "launch rockets"), "error: unknown command");

  EXPECT_EQ(uitest::SimCommand(control, "unplug mic-1"), "ok");
  EXPECT_TRUE(run.WaitForOutput("BOX Warning: A device change has been detected. Resetting to the default microphone.", 30s))
      << run.Output();
  EXPECT_TRUE(run.WaitForOutput("Using audio capture endpoint with Name: Mic Two", 30s)) << run.Output();
}

// The first frame follows "embedding.dat" in the program's folder: the main
// frame with it ("Compare Voices", blue, low on the frame), the recording
// frame without it (its script box, light grey, in the same place).
TEST_F(ProgramTest, FirstFrameIsTheMainFrameOnceAnEmbeddingExists) {
  struct Case {
    const char* what;
    bool embedding;
    wxColour probe;
  } cases[] = {
      {"main_frame_first", true, wxColour(42, 115, 255)},
      {"recording_frame_first", false, wxColour(240, 240, 240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(uitest::PumpUntil([] { return WindowsTitled("Quorvel.ai PC App").empty(); }, 10000))
        << "the frames of the run before are gone";
    // A program folder of this run's own: the program works in its folder.
    const fs::path folder = home / c.what;
    fs::create_directories(folder);
    std::error_code ec;
    fs::create_hard_link(QV_APP_PROGRAM, folder / "quorvel_ai_app", ec);
    if (ec) fs::copy_file(QV_APP_PROGRAM, folder / "quorvel_ai_app");
    if (c.embedding) std::ofstream(folder / "embedding.dat", std::ios::binary) << std::string(768, '\0');
    ProgramRun::Options options;
    options.program = (folder / "quorvel_ai_app").string();
    ProgramRun run(folder, R"({"answer_boxes": true})", "run", options);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(WaitForViewable("Quorvel.ai PC App", 30s).has_value()) << run.Output();
    // Inside "Compare Voices" on the main frame, inside the script box on
    // the recording frame (content area from 25 pixels down). The frame is
    // looked up each time: the tray icon's first add centres it.
    wxColour seen;
    EXPECT_TRUE(uitest::PumpUntil(
        [&] {
          const std::optional<XWindow> shown = WaitForViewable("Quorvel.ai PC App", 0ms);
          if (!shown) return false;
          const wxPoint probe(shown->x + 34 + 20, shown->y + 25 + 602);
          seen = uitest::Pixel(uitest::GrabScreen(wxRect(probe, wxSize(1, 1))), 0, 0);
          return seen == c.probe;
        },
        30000))
        << "seen " << seen.GetAsString().utf8_str() << "\n" << run.Output();
    ScreenShot(std::string("program_") + c.what);
    EXPECT_EQ(fs::exists(folder / "embedding.dat"), c.embedding);
    int viewable = 0;
    for (const XWindow& w : WindowsTitled("Quorvel.ai PC App")) viewable += w.viewable;
    EXPECT_EQ(viewable, 1) << "one frame shows";
  }
}

// A stop signal that arrives while a box waits for an answer, or while the
// tray menu is open, ends the program all the same, within 2 s: nobody may
// be there to answer it (a session that ends, a service manager that stops
// the program). The box is dismissed unanswered, the menu closed unchosen,
// and nothing is shown from then on: a thread released from the box it
// waited for does not go on to the next box.
struct OpenBoxCase {
  const char* what;
  const char* scenario;
  std::function<std::optional<screen::TopWindow>(std::string* why)> open;
  int exitCode;
  // What happens once the program has taken the signal, through its control socket.
  std::function<void(const std::string& control)> afterSignal;
};

constexpr char kEveryMicrophoneFails[] =
    R"({"microphones": [{"id": "mic-1", "name": "Mic One"}, {"id": "mic-2", "name": "Mic Two"}],
        "failures": [{"op": "Initialize", "id": "mic-1"}, {"op": "Initialize", "id": "mic-2"}]})";

// The next box of that name other than `seen`, kept as a screenshot.
std::optional<screen::TopWindow> NextBox(const std::string& name, unsigned long seen, const std::string& shot,
                                         std::string* why) {
  std::optional<screen::TopWindow> box = screen::WaitForWindow(
      [&](const screen::TopWindow& w) { return w.name == name && w.id != seen; }, 30000);
  if (!box) {
    *why = "no " + name + " box";
    return std::nullopt;
  }
  uitest::PumpFor(300);
  screen::SaveScreen(box->rect, shot);
  return box;
}

TEST_F(ProgramTest, StopSignalWhileABoxWaitsForAnAnswerEndsTheProgram) {
  const OpenBoxCase cases[] = {
      {"the Quit confirmation", "{}",
       [](std::string* why) { return screen::OpenQuitConfirmation("program_signal", why); }, 0},
      {"a device warning, with another failing device after it", kEveryMicrophoneFails,
       [](std::string* why) { return NextBox("Warning", 0, "program_signal_device_warning", why); }, 0},
      {"a device warning, with every microphone removed after the signal",
       R"({"microphones": [{"id": "mic-1", "name": "Mic One"}, {"id": "mic-2", "name": "Mic Two"}],
           "failures": [{"op": "Initialize", "id": "mic-1"}]})",
       [](std::string* why) { return NextBox("Warning", 0, "program_signal_device_warning_then_none", why); }, 0,
       [](const std::string& control) {
         for (const char* microphone : {"mic-1", "mic-2"})
           uitest::SimCommand(control, std::string("remove ") + microphone);
       }},
      {"the fatal box after the warnings", kEveryMicrophoneFails,
       [](std::string* why) -> std::optional<screen::TopWindow> {
         unsigned long seen = 0;
         for (int i = 0; i < 2; ++i) {
           const std::optional<screen::TopWindow> warning = NextBox("Warning", seen, "program_signal_warning", why);
           if (!warning) return std::nullopt;
           seen = warning->id;
           screen::AnswerBox(*warning);
         }
         return NextBox("Fatal Error", 0, "program_signal_fatal_box", why);
       },
       1},
      {"the tray menu", "{}", [](std::string* why) { return screen::OpenTrayMenu("program_signal_open", why); }, 0},
  };
  const pid_t trayHost = uitest::StartTrayHost();
  ASSERT_NE(trayHost, 0) << "trayer did not start";
  int n = 0;
  for (const OpenBoxCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string control = (home / ("control" + std::to_string(n) + ".sock")).string();
    ProgramRun run(home, c.scenario, "run" + std::to_string(n++), control);
    ASSERT_TRUE(run.WaitForOutput("Quorvel.ai PC App v3.24-build21 (Production) is starting...", 60s)) << run.Output();
    std::string why;
    const std::optional<screen::TopWindow> box = c.open(&why);
    ASSERT_TRUE(box) << why << "\n" << run.Output();
    const program_end::WatchedEnd end = program_end::SignalAndWatch(run, run.pid(), SIGTERM, 20s, box->id, [&] {
      if (!c.afterSignal) return;
      EXPECT_TRUE(run.WaitForOutput("SIGTERM received: exiting the application.", 10s));
      c.afterSignal(control);
    });
    std::printf("SIGTERM with %s open: ended after %.2f s\n", c.what, end.seconds);
    EXPECT_EQ(end.code, std::optional<int>(c.exitCode)) << run.Output();
    EXPECT_LT(end.seconds, 2.0) << run.Output();
    EXPECT_EQ("", screen::Describe(end.newBoxes)) << run.Output();
    EXPECT_NE(run.Output().find("SIGTERM received: exiting the application."), std::string::npos) << run.Output();
    EXPECT_FALSE(screen::FindViewable(screen::Named(box->name))) << "the box outlived the program";
  }
  uitest::StopProcess(trayHost);
}

// Devices unplugged one after another while the first notice is still up:
// one notice is on screen, with the latest text (the speakers' here).
TEST_F(ProgramTest, NoticesOfDeviceChangesDoNotStack) {
  const std::string control = (home / "control.sock").string();
  ProgramRun run(home,
                 R"({"microphones": [{"id": "mic-1", "name": "Mic One", "default": true},
                                     {"id": "mic-2", "name": "Mic Two"}, {"id": "mic-3", "name": "Mic Three"},
                                     {"id": "mic-4", "name": "Mic Four"}],
                     "speakers": [{"id": "spk-1", "name": "Speakers One", "default": true},
                                  {"id": "spk-2", "name": "Speakers Two"}]})",
                 "run", control);
  ASSERT_TRUE(run.WaitForOutput("Capturing has been started.", 30s)) << run.Output();
  struct Unplug {
    const char* next;     // made the default first
    const char* chosen;   // then unplugged
    const char* nowUsed;  // the log names it once the reset is done
  };
  const Unplug unplugs[] = {{"mic-2", "mic-1", "Using audio capture endpoint with Name: Mic Two"},
                            {"mic-3", "mic-2", "Using audio capture endpoint with Name: Mic Three"},
                            {"mic-4", "mic-3", "Using audio capture endpoint with Name: Mic Four"},
                            {"spk-2", "spk-1", "Using audio render endpoint with Name: Speakers Two"}};
  for (const Unplug& u : unplugs) {
    SCOPED_TRACE(u.chosen);
    ASSERT_EQ(uitest::SimCommand(control, std::string("default ") + u.next), "ok");
    ASSERT_EQ(uitest::SimCommand(control, std::string("unplug ") + u.chosen), "ok");
    ASSERT_TRUE(run.WaitForOutput(u.nowUsed, 30s)) << run.Output();
  }
  uitest::PumpFor(500);
  screen::SaveScreen(wxRect(wxPoint(0, 0), screen::ScreenSize()), "program_one_notice_after_four_unplugs");
  std::vector<screen::TopWindow> notices;
  for (const screen::TopWindow& w : screen::ViewableTopWindows())
    if (w.name == "Warning") notices.push_back(w);
  EXPECT_EQ(1u, notices.size()) << screen::Describe(screen::ViewableTopWindows());
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(20s), std::optional<int>(0)) << run.Output();
}

}  // namespace
