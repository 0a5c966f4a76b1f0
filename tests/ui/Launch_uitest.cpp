// The start script's private display: with no display given, it starts Xvfb
// on a number that is free, passing over numbers whose X socket or lock file
// another server holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/core/TestSupport.h"

namespace fs = std::filesystem;

namespace {

bool InUse(int n) {
  if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
    return true;
  // A server's abstract socket, which has no file.
  std::ifstream unixSockets("/proc/net/unix");
  const std::string name = "@/tmp/.X11-unix/X" + std::to_string(n);
  for (std::string line; std::getline(unixSockets, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

void WriteProgram(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(LaunchScript, PrivateDisplayTakesAFreeNumber) {
  // Three numbers nobody uses; the first gets a live server's lock file, the
  // second an X socket, so only the third is free.
  int first = 700;
  while (first < 990 && (InUse(first) || InUse(first + 1) || InUse(first + 2))) ++first;
  ASSERT_LT(first, 990);
  const fs::path lock = "/tmp/.X" + std::to_string(first) + "-lock";
  const fs::path socketDir = "/tmp/.X11-unix";
  if (!fs::exists(socketDir)) {
    fs::create_directory(socketDir);
    ::chmod(socketDir.c_str(), 01777);
  }
  const fs::path socket = socketDir / ("X" + std::to_string(first + 1));
  // The lock names a process that lives (this one), as a running server's does.
  std::ofstream(lock) << std::to_string(::getpid()) << "\n";
  std::ofstream(socket) << "";

  ScopedWorkDir dir;
  const fs::path build = dir.path() / "build";
  // The service says its port and waits; the program reports the display it got.
  WriteProgram(build / "tools" / "standin_service", "echo http_port=9\nexec sleep 60\n");
  WriteProgram(build / "ui" / "quorvel_ai_app",
               "n=${DISPLAY#:}\n"
               "[ -S /tmp/.X11-unix/X$n ] && echo \"display $DISPLAY served by $(tr -d ' ' < /tmp/.X$n-lock)\"\n");
  const std::string command = "env -u DISPLAY BUILD_DIR='" + build.string() +
                              "' QV_LAUNCH_LOG='" + (dir.path() / "service.log").string() +
                              "' QV_LAUNCH_DISPLAYS=" + std::to_string(first) + "-" + std::to_string(first + 2) +
                              " '" QV_LAUNCH_SCRIPT "' 2>&1";
  std::string output;
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, run)) output += buffer;
  const int status = ::pclose(run);
  fs::remove(lock);
  fs::remove(socket);

  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.rfind("display :" + std::to_string(first + 2) + " served by ", 0), 0u) << output;
  EXPECT_FALSE(InUse(first + 2)) << "the script ends the server it started";
}

}  // namespace
