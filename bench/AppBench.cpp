// The program on the simulated world under its own Xvfb, against the
// stand-in service: time until the first frame is mapped (seen from the X
// root window), then CPU and resident memory over 30 s of idling, read from
// /proc. Prints one "app: ..." summary line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ChildEnvironment.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts args[0], looked up through PATH, with stdout and stderr both going to the file `out`.
// Returns 0 when the start fails, a value Stop accepts; otherwise the caller has to Stop the pid,
// which also reaps it.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& out) {
  std::vector<std::string> env = bench::ChildEnvironment(environ, extraEnv);
  std::vector<char*> argv, envp;
  // posix_spawnp takes pointers to mutable characters, hence the copy. The pointers lead into `a`
  // and `env`, so neither may change between here and the spawn.
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: stderr is duplicated after stdout has been redirected, or it would
  // still go to the bench's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives the process about 2 s (100 looks, 20 ms apart) to end on SIGTERM before killing it. The
// guard matters because kill() with 0 signals the caller's whole process group, and with -1 every
// process it may signal.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A file that cannot be opened gives an empty string, which the callers take as "nothing there
// yet" or "process gone".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// utime + stime of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses and may itself hold spaces or brackets,
  // so counting starts after the last ')'. Skipping ") " makes the next word field 3; utime and
  // stime are fields 14 and 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// The kernel gives VmRSS in kB, so 204800 becomes 200.0. Returns -1 when the line is missing, as
// it is once the process has ended.
double RssMb(pid_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path work = fs::temp_directory_path() / ("qv-app-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "config");
  // The program finds a running instance through sockets in its runtime
  // folder; a private one keeps other programs on this machine out of the run.
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The process id picks a display from 300 to 599, away from the low numbers desktops use: pid
  // 12345 gives :345, whose socket is X345.
  const std::string display = ":" + std::to_string(300 + getpid() % 300);
  const pid_t xvfb = Spawn({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
                           (work / "xvfb.log").string());
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string programDir = fs::path(QV_APP_PROGRAM).parent_path().string();
  const std::string serviceLog = (work / "service.log").string();
  const pid_t service = Spawn({QV_STANDIN_SERVICE_PROGRAM, "--http-tls", "--gen-certs", programDir, "--accent-model",
                               "accent-en-us"},
                              {}, serviceLog);
  // The service's port is learnt from its log, looked at every 10 ms up to 500 times. The 10
  // skipped characters are "http_port=" itself; a number not yet written reads as 0 and the loop
  // goes on.
  int httpPort = 0;
  for (int i = 0; i < 500 && httpPort == 0; ++i) {
    const std::string log = ReadAll(serviceLog);
    const size_t at = log.find("http_port=");
    if (at != std::string::npos) httpPort = std::atoi(log.c_str() + at + 10);
    if (httpPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (httpPort == 0 || xvfb == 0) {
    std::fprintf(stderr, "app_bench: the display or the stand-in service did not start\n");
    Stop(service);
    Stop(xvfb);
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(httpPort);
  // ChildEnvironment puts these ahead of the inherited variables. Home, configuration and runtime
  // folders lie under `work`, so the program starts without the user's settings and what it writes
  // there goes with the folder at the end.
  const std::vector<std::string> env = {
      "DISPLAY=" + display, "QV_AUDIO_BACKEND=sim", "HOME=" + work.string(), "XDG_CONFIG_HOME=" + (work / "config").string(),
      "XDG_RUNTIME_DIR=" + (work / "run").string(),
      "QUORVEL_API_BASE=" + base, "QV_GEO_BASE=" + base, "QV_UPDATE_URL=" + base + "/v1/app-version",
      "QV_RELEASE_BASE=" + base + "/releases", "QV_HTTP_CA_FILE=" + programDir + "/certs/combined.pem",
      "QV_CRASH_REPORT_DSN=https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(httpPort) + "/1"};

  // Taken before the spawn, so that process creation and loading count towards the first window.
  const auto start = Clock::now();
  const pid_t app = Spawn({QV_APP_PROGRAM}, env, (work / "app.log").string());
  // The pipeline's status is that of grep, so 0 means xwininfo found the window by name and
  // reported it viewable; a window created but not yet mapped does not count.
  const std::string probe = "DISPLAY=" + display + " xwininfo -name 'Quorvel.ai PC App' 2>/dev/null | grep -q IsViewable";
  bool mapped = false;
  while (!mapped && Clock::now() - start < std::chrono::seconds(60)) {
    mapped = std::system(probe.c_str()) == 0;
    if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The time includes the last probe, and the window may have appeared during the 5 ms pause
  // before it, so the figure runs slightly high.
  const double firstWindowMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  double idleCpu = -1, rss = -1;
  if (mapped) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up work settles
    const long long before = CpuTicks(app);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long long after = CpuTicks(app);
    const double seconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    // 100 stands for one core fully used. At 100 ticks per second, 45 ticks over 30 s give 1.5.
    // The measured time is the divisor because the sleep can overrun.
    idleCpu = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    rss = RssMb(app);
  }
  // The program goes first, while its service and display are still there. The folder is removed
  // once all three have been reaped, as their logs are in it.
  Stop(app);
  Stop(service);
  Stop(xvfb);
  fs::remove_all(work);
  // Tested only after the clean-up, so a failed run leaves no processes or folder behind either.
  if (!mapped) {
    std::fprintf(stderr, "app_bench: no window was mapped within 60 s\n");
    return 1;
  }
  std::printf("app: first_window_ms=%.0f idle_cpu_pct=%.2f rss_mb=%.1f\n", firstWindowMs, idleCpu, rss);
  return 0;
}
