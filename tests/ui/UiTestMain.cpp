// Main of the ui test program: listing the tests needs no display; a run
// starts its own Xvfb (the display number it picks is read back through
// -displayfd), starts wx on it, runs the tests and ends the server.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // The server ends with the test process, even when that one crashes, and
    // holds none of its output streams (ctest waits for those to close).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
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
