// Main of the ui test program: listing the tests needs no display; a run
// starts its own Xvfb (the display number it picks is read back through
// -displayfd), starts wx on it, runs the tests and ends the server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "UiHarness.h"

extern char** environ;

namespace {

// A failed toolkit assertion fails the running test instead of opening a
// dialog that nobody answers.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func.utf8_str() << ": " << cond.utf8_str() << " "
                                        << msg.utf8_str();
}

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

pid_t StartXvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  // The server inherits the pipe's write end and writes its display number.
  pid_t pid = uitest::StartProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                    "-nolisten", "tcp", "-ac"});
  close(fds[1]);
  std::string number;
  char c;
  while (pid && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (pid && number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
  }
  display = ":" + number;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  std::string display;
  pid_t xvfb = StartXvfb(display);
  if (!xvfb) {
    fprintf(stderr, "ui tests: cannot start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");

  int rc = 1;
  wxSetAssertHandler(FailOnAssert);
  wxApp::SetInstance(new TestApp);
  if (wxEntryStart(argc, argv) && wxTheApp->CallOnInit()) {
    wxInitAllImageHandlers();
    {
      wxGUIEventLoop loop;
      wxEventLoopActivator active(&loop);
      rc = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
  } else {
    fprintf(stderr, "ui tests: cannot start the toolkit on %s\n", display.c_str());
  }
  wxEntryCleanup();
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return rc;
}
