/*
 * Starts the program as a child process with a filtered environment and its output sent to a file,
 * then follows it by polling. The output is read afresh from that file on each call, so it is
 * available both while the child runs and after it has ended. The system hands out an exit status
 * only once, so Wait keeps it in code_, and the destructor signals the pid only while code_ is
 * empty: a collected pid may already belong to another process.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProgramRun::ProgramRun(const fs::path& home, const std::string& scenario, const std::string& outputName,
                       const Options& options) {
  terminateFirst_ = options.terminateFirst;
  output_ = home / outputName;
  scenarioFile_ = home / (outputName + ".json");
  std::ofstream(scenarioFile_) << scenario;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("QV_", 0) == 0) continue;
    // The name keeps its '=', so a given PULSE_SERVER=x does not remove an inherited PULSE=y.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const std::string& given : options.env) overridden = overridden || given.rfind(name, 0) == 0;
    if (!overridden) env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  if (!options.backend.empty()) env.push_back("QV_AUDIO_BACKEND=" + options.backend);
  env.push_back("QV_SIM_SCENARIO=" + scenarioFile_.string());
  if (!options.control.empty()) env.push_back("QV_SIM_CONTROL=" + options.control);
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must not change until the spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = options.program, flag = "-log_console", on = "1";
  char* argv[] = {program.data(), flag.data(), on.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the open: stderr then shares the file and its offset with stdout, so neither
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // The pid is unspecified after a failed spawn; 0 makes Wait and the destructor leave it alone.
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) != 0) pid_ = 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !code_ && terminateFirst_) {
    kill(pid_, SIGTERM);
    Wait(10s);
  }
  if (pid_ > 0 && !code_) {
    kill(pid_, SIGKILL);
    // Collects the killed child so that no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ProgramRun::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!code_ && pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return code_;
}

bool ProgramRun::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The whole output is searched, so text printed before the call counts too.
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ProgramRun::Output() const {
  std::ifstream in(output_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}
