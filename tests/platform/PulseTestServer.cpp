/*
 * Runs a sound server as child processes in a temporary folder and questions it through pactl or
 * its command-line socket. Start makes the folder, points this process's PULSE_ variables at it
 * and launches; a launch succeeds only once `pactl info` has been answered. Those variables are
 * process-wide and every pactl run inherits them, so Start has to come before any query. pid_ and
 * helpers_ hold the children still to be reaped, and Stop and Kill empty both, after which Restart
 * can launch again in the same folder.
 */
#include "PulseTestServer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Polls without blocking and reaps the child when it has ended, so its id must not be waited for
// or signalled afterwards. A normal exit gives its own status, a signal 128 plus its number:
// SIGKILL, 9, gives 137. A failing waitpid, as for a child already reaped, also counts as ended
// but leaves `status` untouched.
bool Exited(pid_t pid, int* status) {
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return true;
  }
  return r < 0;
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  // The pointers lead into the caller's strings, which outlive the spawn; the const_cast only fits
  // the C signature.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Compares up to and including the '=', so "HOME=/x" replaces HOME by its first five
    // characters but leaves a variable such as HOMEPAGE alone. Each override therefore needs an
    // '='.
    for (auto& o : env) replaced = replaced || std::strncmp(*e, o.c_str(), o.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& o : env) envp.push_back(const_cast<char*>(o.c_str()));
  envp.push_back(nullptr);
  // The program's output goes nowhere: a child that outlives a failed test
  // must not hold the test's output open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number instead of setting errno, so `rc`
  // decides whether `pid` means anything.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitProgram(pid_t pid, std::chrono::milliseconds deadline) {
  // Zero and negative ids address groups of processes: kill(-1) would signal every process this
  // one may signal. A failed spawn's -1 has to stop here.
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = -1;
  while (!Exited(pid, &status)) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie stays behind; SIGKILL cannot be
      // caught, so the wait is short.
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

PulseTestServer::~PulseTestServer() {
  // The servers keep their sockets and log in the folder, so they have to end before it is
  // removed. The error code below keeps a failed removal from throwing out of the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PulseTestServer::Start(std::string* error, Kind kind) {
  kind_ = kind;
  // mkdtemp replaces the six X in place, so this has to be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/qv-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) {
    if (error) *error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0700);
  if (kind_ == Kind::PulseAudio) {
    // The stream closes at the end of this block, so the script is complete on disk before Launch
    // hands it to the daemon. The order of its lines matters: the microphone remaps the monitor of
    // test_mic_feed, so that sink is loaded first, and the defaults follow the devices they name.
    std::ofstream script(dir_ + "/test.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << Socket() << "\n"
           << "load-module module-cli-protocol-unix socket=" << dir_ << "/cli\n"
           << "load-module module-null-sink sink_name=test_speakers format=float32le sink_properties=device.description=\"Test\\ "
              "Speakers\"\n"
           << "load-module module-null-sink sink_name=test_mic_feed sink_properties=device.description=\"Test\\ "
              "Microphone\\ feed\"\n"
           << "load-module module-remap-source source_name=test_microphone master=test_mic_feed.monitor "
              "source_properties=device.description=\"Test\\ Microphone\"\n"
           << "set-default-sink test_speakers\n"
           << "set-default-source test_microphone\n";
  } else {
    // Socket() lies in this subfolder for PipeWire, and PULSE_RUNTIME_PATH below has to name the
    // same one.
    std::filesystem::create_directory(dir_ + "/pulse");
  }
  // Everything the daemon and the clients look for lives in the folder.
  setenv("PULSE_SERVER", ("unix:" + Socket()).c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", kind_ == Kind::PipeWire ? (dir_ + "/pulse").c_str() : dir_.c_str(), 1);
  setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
  setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
  // An empty client configuration, so that the user's own client settings do not reach the tests.
  setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return Launch(error);
}

namespace {

// Whether a line of the test world's set-up names one of the devices.
bool NamesOneOf(const std::string& line, const std::vector<std::string>& names) {
  // A name counts only right after one of the keys and as a whole word: "test_mic" does not match
  // "sink_name=test_mic_feed", because '_' follows it. "master=" is no key, so naming
  // test_mic_feed does not drop the line that loads test_microphone.
  for (const std::string& name : names) {
    for (const char* key : {"sink_name=", "source_name=", "set-default-sink ", "set-default-source "}) {
      const size_t at = line.find(key + name);
      const size_t end = at == std::string::npos ? at : at + std::string(key).size() + name.size();
      if (at != std::string::npos && (end == line.size() || line[end] == ' ' || line[end] == '\n')) return true;
    }
  }
  return false;
}

}  // namespace

bool PulseTestServer::Restart(std::string* error, const std::vector<std::string>& later) {
  // After Kill there is nothing left to stop. The folder and the environment stay as Start made
  // them, so clients find the new server at the old address.
  if (pid_ > 0 || !helpers_.empty()) Stop();
  return Launch(error, later);
}

bool PulseTestServer::Launch(std::string* error, const std::vector<std::string>& later) {
  if (kind_ == Kind::PipeWire) return LaunchPipeWire(error, later);
  // A daemon ended by SIGKILL cannot delete its socket file, so a stale one is cleared before the
  // path is used again. When there is none, remove just returns false.
  std::filesystem::remove(Socket());
  std::string script = dir_ + "/test.pa";
  // Filters into a second script and leaves test.pa whole, so a later Restart without names brings
  // every device back.
  if (!later.empty()) {
    script = dir_ + "/test-later.pa";
    std::ifstream in(dir_ + "/test.pa");
    std::ofstream out(script);
    for (std::string line; std::getline(in, line);)
      if (!NamesOneOf(line, later)) out << line << "\n";
  }
  // Staying in the foreground keeps pid_ the id of the daemon itself. Its log needs a file target
  // because SpawnProgram sends standard output and error to /dev/null.
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "-F",
                                   script,
                                   "--daemonize=no",
                                   "--system=false",
                                   // A daemon whose test died (and with it every client) ends by itself.
                                   "--exit-idle-time=20",
                                   "--use-pid-file=false",
                                   desktopScheduling_ ? "--realtime=true" : "--realtime=false",
                                   desktopScheduling_ ? "--high-priority=true" : "--high-priority=false",
                                   "--disallow-exit=true",
                                   "--log-level=notice",
                                   "--log-target=file:" + dir_ + "/daemon.log"};
  // HOME and the runtime folder point into the private folder for the daemon only.
  pid_ = SpawnProgram(argv, {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_});
  if (pid_ <= 0) {
    if (error) *error = "could not start pulseaudio (is it installed? scripts/setup installs it)";
    return false;
  }
  return WaitAnswer(error);
}

bool PulseTestServer::RunsInRealTime() const {
  if (pid_ <= 0) return false;
  std::error_code ec;
  // Each entry is named by a thread id, which Linux's sched_getscheduler accepts like a process
  // id. If the folder cannot be opened, the loop has no rounds and the answer is false.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    // The daemon asks for its policy to be reset on fork; that flag comes back with it.
    const int policy = sched_getscheduler(static_cast<pid_t>(std::atoi(task.path().filename().c_str()))) &
                       ~SCHED_RESET_ON_FORK;
    // A thread that ended in between gives -1, which equals neither policy even with the flag
    // masked out.
    if (policy == SCHED_FIFO || policy == SCHED_RR) return true;
  }
  return false;
}

bool PulseTestServer::WaitAnswer(std::string* error) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Checked before asking, so a daemon that dies at once is reported with its status and log
    // instead of after 20 s.
    if (Exited(pid_, &status)) {
      // Exited has already reaped this process. Clearing the id first keeps Kill from signalling a
      // number the system may have given away; Kill then ends only the helpers.
      pid_ = -1;
      if (error) *error = "the server exited with status " + std::to_string(status) + "; log:\n" + Log();
      Kill();
      return false;
    }
    // pactl exits with 0 only after it has connected and received an answer, a stronger sign than
    // the socket file being there.
    if (Pactl("info") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (error) *error = "the server did not answer within 20 s; log:\n" + Log();
  Kill();
  return false;
}

bool PulseTestServer::LaunchPipeWire(std::string* error, const std::vector<std::string>& later) {
  // Sockets and the lock can survive a killed server. pipewire-0 above all has to go, since its
  // reappearance is taken below as the sign that the daemon is up.
  std::filesystem::remove(Socket());
  std::filesystem::remove(dir_ + "/pipewire-0");
  std::filesystem::remove(dir_ + "/pipewire-0.lock");
  // The session manager's own configuration without what needs a session
  // bus (device reservation, portals, bluetooth) or hardware (ALSA, cameras):
  // it links streams to their devices and keeps the defaults, which is all
  // the test world needs.
  const std::string wp = dir_ + "/wireplumber";
  std::error_code ec;
  // Prepared once per folder; a Restart finds the edited copy and uses it again.
  if (!std::filesystem::exists(wp)) {
    std::filesystem::copy("/usr/share/wireplumber", wp, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      if (error) *error = "wireplumber's configuration could not be copied (is it installed?): " + ec.message();
      return false;
    }
    std::ifstream in(wp + "/wireplumber.conf");
    std::stringstream conf;
    for (std::string line; std::getline(in, line);)
      if (line.find("bluetooth.lua") == std::string::npos) conf << line << "\n";
    // The same file is rewritten next, which truncates it, so it is read into `conf` in full and
    // closed first.
    in.close();
    std::ofstream(wp + "/wireplumber.conf") << conf.str();
    // Replaces the script that switches features on, so only the metadata and the two kinds of
    // defaults are enabled.
    std::ofstream(wp + "/main.lua.d/90-enable-all.lua") << "load_module(\"metadata\")\n"
                                                           "device_defaults.enable()\n"
                                                           "stream_defaults.enable()\n";
  }
  const std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                        "XDG_STATE_HOME=" + dir_, "PIPEWIRE_RUNTIME_DIR=" + dir_,
                                        "WIREPLUMBER_CONFIG_DIR=" + wp, "DISPLAY="};
  auto spawn = [&](const std::string& program) {
    std::vector<std::string> withLog = env;
    // `exec` lets the program take the shell's place, so the id returned is the program's and
    // signals reach it. The shell's redirection overrides SpawnProgram's /dev/null, and `>>` lets
    // the three programs append to one log.
    return SpawnProgram({"sh", "-c", "exec " + program + " >>" + dir_ + "/daemon.log 2>&1"}, withLog);
  };
  const pid_t daemon = spawn("pipewire");
  if (daemon <= 0) {
    if (error) *error = "could not start pipewire";
    return false;
  }
  helpers_.push_back(daemon);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The session manager and pipewire-pulse are clients of this socket, so neither is started
  // before it exists.
  while (!std::filesystem::exists(dir_ + "/pipewire-0")) {
    if (Exited(daemon, nullptr) || std::chrono::steady_clock::now() > end) {
      if (error) *error = "pipewire did not start; log:\n" + Log();
      Kill();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t manager = spawn("wireplumber");
  // Recorded before the check below, so that Kill also ends a manager whose partner failed to
  // start.
  if (manager > 0) helpers_.push_back(manager);
  pid_ = spawn("pipewire-pulse");
  if (manager <= 0 || pid_ <= 0) {
    if (error) *error = "could not start wireplumber or pipewire-pulse";
    Kill();
    return false;
  }
  // On failure WaitAnswer has already killed all the processes and filled in the error.
  if (!WaitAnswer(error)) return false;
  // The test world, as the PulseAudio daemon's script builds it (PipeWire
  // takes a quoted value whole only inside single quotes).
  for (const std::string command :
       {"load-module module-null-sink sink_name=test_speakers format=float32le "
        "\"sink_properties='device.description=\\\"Test Speakers\\\"'\"",
        "load-module module-null-sink sink_name=test_mic_feed "
        "\"sink_properties='device.description=\\\"Test Microphone feed\\\"'\"",
        "load-module module-remap-source source_name=test_microphone master=test_mic_feed.monitor "
        "\"source_properties='device.description=\\\"Test Microphone\\\"'\"",
        "set-default-sink test_speakers", "set-default-source test_microphone"}) {
    // Leaves out the same devices that Launch filters from the PulseAudio script.
    if (NamesOneOf(command, later)) continue;
    // The command passes through a shell, which removes the outer double quotes and the
    // backslashes: pactl receives sink_properties='device.description="Test Speakers"' as one
    // argument.
    if (Pactl(command) != 0) {
      if (error) *error = "pipewire-pulse refused: pactl " + command + "; log:\n" + Log();
      Kill();
      return false;
    }
  }
  return true;
}

void PulseTestServer::Stop() {
  // The server the clients use first, then PipeWire's daemon and session manager.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    WaitProgram(pid_, std::chrono::seconds(10));  // SIGKILL after the deadline
  }
  // WaitProgram has reaped the process, so its id must not be used again. Each process has its own
  // deadline, so stopping three that hang takes about 30 s.
  pid_ = -1;
  for (pid_t helper : helpers_) {
    kill(helper, SIGTERM);
    WaitProgram(helper, std::chrono::seconds(10));
  }
  helpers_.clear();
}

// The processes get no chance to tidy up, so socket files may stay behind for the next launch to
// remove. Each one is still reaped, so the call returns with nothing left running.
void PulseTestServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  for (pid_t helper : helpers_) {
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
  }
  helpers_.clear();
}

// Gives an empty text when no log has been written yet.
std::string PulseTestServer::Log() const {
  std::ifstream in(dir_ + "/daemon.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int PulseTestServer::Run(const std::string& command, std::string* out) {
  // The redirection is added at the end of the text, so in a pipeline it silences the last command
  // only.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Called only once the output has been read to its end, because a command blocked on a full pipe
  // would never exit. A command ended by a signal gives -1, as does a failed popen.
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool PulseTestServer::Cli(const std::string& command) const {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/cli", dir_.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The daemon greets, runs the line, answers (nothing on success) and ends
  // the session when our side is closed.
  std::string line = command + "\n";
  // A short write counts as a failure, since the daemon would have seen only part of the command.
  ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Closes only the sending side: the daemon sees the end of input and finishes the session, which
  // ends the read loop, while its reply can still arrive.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[1024];
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // The reply carries no status, so a refusal is recognised by these words, case included. Any
  // other reply, an empty one too, counts as success.
  return ok && reply.find("No ") == std::string::npos && reply.find("fail") == std::string::npos &&
         reply.find("Unknown") == std::string::npos;
}

int PulseTestServer::Pactl(const std::string& args, std::string* out) { return Run("pactl " + args, out); }

long PulseTestServer::ConfiguredLatencyUs(const std::string& sink) {
  std::string out;
  Pactl("list sinks", &out);
  // The line break makes the name match to its end, so "test_mic" does not find test_mic_feed.
  const size_t at = out.find("Name: " + sink + "\n");
  if (at == std::string::npos) return -1;
  const size_t latency = out.find("Latency: ", at);
  const size_t configured = out.find("configured ", latency);
  if (latency == std::string::npos || configured == std::string::npos) return -1;
  // A further "Name: " before the figure means it belongs to the next sink in the list. After the
  // last sink find gives npos, which is never smaller.
  if (out.find("Name: ", at + 1) < configured) return -1;
  // 11 is the length of "configured "; atol stops at the first character that is no digit, so
  // "configured 20000 usec" gives 20000.
  return std::atol(out.c_str() + configured + 11);
}

long PulseTestServer::NodeLatencyUs(const std::string& mediaName) {
  std::string out;
  Pactl("list sink-inputs", &out);
  long least = -1;
  // Each sink input's block begins with "Sink Input #".
  for (size_t at = out.find("Sink Input #"); at != std::string::npos;) {
    const size_t next = out.find("Sink Input #", at + 1);
    const std::string block = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Moved on before the checks, so that each `continue` below goes to the next block instead of
    // repeating this one.
    at = next;
    const size_t latency = block.find("node.latency = \"");
    if (block.find("media.name = \"" + mediaName + "\"") == std::string::npos || latency == std::string::npos)
      continue;
    long frames = 0, rate = 0;
    // 16 is the length of `node.latency = "`, which puts the scan on the fraction. A rate of zero
    // or less is skipped, since it divides below.
    if (std::sscanf(block.c_str() + latency + 16, "%ld/%ld", &frames, &rate) != 2 || rate <= 0) continue;
    // Frames over rate in microseconds, rounded down: 480/48000 gives 10000 and 1024/48000 gives
    // 21333.
    const long us = frames * 1000000 / rate;
    if (least < 0 || us < least) least = us;
  }
  return least;
}

unsigned PulseTestServer::SinkRate(const std::string& sink) {
  std::string out;
  Pactl("list sinks short", &out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, word;
    fields >> index >> name;
    if (name != sink) continue;
    // The rate is the word that ends in "Hz" with something before it; stoul stops at the 'H', so
    // "48000Hz" gives 48000.
    while (fields >> word)
      if (word.size() > 2 && word.compare(word.size() - 2, 2, "Hz") == 0) return std::stoul(word);
  }
  return 0;
}
