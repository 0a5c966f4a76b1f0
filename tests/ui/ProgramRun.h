// The program itself, started by a test on the test's display: one run with
// its own home folder and simulated world, its output kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class ProgramRun {
 public:
  struct Options {
    std::string control;            // $QV_SIM_CONTROL when not empty
    std::vector<std::string> env;   // further NAME=value entries (over inherited ones)
    std::string program = QV_APP_PROGRAM;
    // $QV_AUDIO_BACKEND; empty leaves it unset (the program chooses).
    std::string backend = "sim";
    // A process group of its own, as a job started from a shell: a signal
    // to the group (Ctrl-C in a terminal) reaches the run and what it starts.
    bool ownGroup = false;
    // A run still going at the end is asked to stop (SIGTERM) before it is
    // killed: for a script that ends what it started.
    bool terminateFirst = false;
  };

  // Starts the program with `scenario` as its sim world; its standard output
  // and error go to home/<outputName>.
  ProgramRun(const std::filesystem::path& home, const std::string& scenario, const std::string& outputName,
             const Options& options);
  ProgramRun(const std::filesystem::path& home, const std::string& scenario, const std::string& outputName,
             const std::string& control = "")
      : ProgramRun(home, scenario, outputName, Options{control, {}, QV_APP_PROGRAM, "sim", false, false}) {}
  // A program still running is killed (see Options::terminateFirst).
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The exit code once the program ended within the timeout (128 + the
  // signal when a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path output_, scenarioFile_;
  pid_t pid_ = 0;
  std::optional<int> code_;
  bool terminateFirst_ = false;
};
