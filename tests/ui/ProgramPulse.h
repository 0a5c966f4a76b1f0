// What the program tests on a private sound server share: the server's
// modules of the program's virtual devices, and a program folder of the
// test's own for scripts/launch.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/platform/PulseTestServer.h"

namespace program_pulse {

// The server's modules that carry the mark of a virtual device, by index.
inline std::vector<std::string> VirtualModules() {
  std::string out;
  PulseTestServer::Pactl("list short modules", &out);
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("quorvel.virtual") != std::string::npos) found.push_back(line.substr(0, line.find('\t')));
  return found;
}

inline std::string ModuleList() {
  std::string out;
  PulseTestServer::Pactl("list short modules", &out);
  return out;
}

// A program folder under `root` for scripts/launch, which writes the
// stand-in service's certificates there: the program linked in, the
// service by a symbolic link.
inline std::filesystem::path LaunchBuild(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path build = root / "build";
  if (!fs::exists(build)) {
    fs::create_directories(build / "ui");
    fs::create_directories(build / "tools");
    std::error_code ec;
    fs::create_hard_link(QV_APP_PROGRAM, build / "ui" / "quorvel_ai_app", ec);
    if (ec) fs::copy_file(QV_APP_PROGRAM, build / "ui" / "quorvel_ai_app");
    fs::create_symlink(QV_STANDIN_SERVICE_PROGRAM, build / "tools" / "standin_service");
  }
  return build;
}

// An empty home folder with its .config under the temporary folder, named
// for the test process.
inline std::filesystem::path FreshHome(const std::string& name) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / ".config");
  return home;
}

// A test of the program on a private server of either kind, with a folder of
// its own under the temporary folder (kept when the test fails) and a home
// folder in it. PipeWire that does not start here skips the test.
class ProgramOnServer : public ::testing::TestWithParam<PulseTestServer::Kind> {
 protected:
  explicit ProgramOnServer(const std::string& folderName)
      : root(std::filesystem::temp_directory_path() / (folderName + "-" + std::to_string(getpid()))),
        home(root / "home") {}
  void SetUp() override {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(home / ".config");
    std::string error;
    if (!server.Start(&error, GetParam())) {
      if (GetParam() == PulseTestServer::Kind::PipeWire)
        GTEST_SKIP() << "PipeWire with its PulseAudio server could not be started here: " << error;
      FAIL() << "the private PulseAudio daemon did not start: " << error;
    }
  }
  void TearDown() override {
    server.Stop();
    if (!HasFailure()) std::filesystem::remove_all(root);
  }

  const std::filesystem::path root, home;
  PulseTestServer server;
};

// The name a test on either server carries.
inline std::string ServerName(const ::testing::TestParamInfo<PulseTestServer::Kind>& info) {
  return info.param == PulseTestServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
}

}  // namespace program_pulse
