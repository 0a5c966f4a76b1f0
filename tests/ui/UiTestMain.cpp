// Main of the ui test program: listing the tests needs no display; a run
// starts its own Xvfb (the display number it picks is read back through
// -displayfd), starts wx on it, runs the tests and ends the server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

pid_t StartXvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                        "-ac", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return 0;
  }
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
