// What the program tests on a private sound server share: the server's
// modules of the program's virtual devices, a program folder of the test's
// own for scripts/launch, speech to feed a test microphone and a recording of
// a virtual microphone by another program.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

inline constexpr int kRate = 16000;

// Speech under a quiet noise floor, about a minute of it: the road never
// writes a run of exact zeros for it, so such a run in the recording is a gap
// of the program's own.
inline std::string MakeSpeech(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const std::string base = (dir / name).string();
  const std::string command = "espeak-ng -w '" + base + ".raw.wav' '" + text + "' && sox '" + base +
                              ".raw.wav' -r 16000 -c 1 -b 16 '" + base + ".one.wav' && sox '" + base + ".one.wav' '" +
                              base + ".rep.wav' repeat 14 && sox -n -r 16000 -c 1 -b 16 '" + base +
                              ".noise.wav' synth 70 whitenoise vol 0.01 && sox -m '" + base + ".rep.wav' '" + base +
                              ".noise.wav' '" + base + ".wav' trim 0 70";
  return std::system(command.c_str()) == 0 ? base + ".wav" : "";
}

// A recording of a virtual microphone by another program, with the time its
// first sample was asked for.
struct Recording {
  using Clock = std::chrono::steady_clock;
  pid_t pid = -1;
  std::string file;
  Clock::time_point started;

  void Start(const std::string& path, const std::string& device = "quorvel_virtual_mic") {
    file = path;
    started = Clock::now();
    pid = SpawnProgram({"parecord", "-d", device, "--latency-msec=20", "--format=float32le",
                        "--rate=16000", "--channels=1", "--file-format=raw", file});
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGINT);
      WaitProgram(pid, std::chrono::seconds(5));
    }
    pid = -1;
  }
  std::vector<float> Samples() const {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    return samples;
  }
  // Seconds from the recording's start to a moment.
  double At(Clock::time_point t) const { return std::chrono::duration<double>(t - started).count(); }
};

// The first second of the recording at or after `from` that holds sound (a
// 20 ms window whose level is above -50 dBFS); negative when there is none.
inline double FirstSound(const std::vector<float>& samples, double from) {
  const size_t window = kRate / 50;
  for (size_t i = static_cast<size_t>(from * kRate); i + window <= samples.size(); i += window) {
    double energy = 0;
    for (size_t k = i; k < i + window; ++k) energy += samples[k] * samples[k];
    if (energy / window > 1e-5) return static_cast<double>(i) / kRate;
  }
  return -1;
}

}  // namespace program_pulse
