// A private PulseAudio daemon for integration tests: its own runtime folder,
// no session bus, no configuration of the machine (`-n` with a minimal
// script), ended by pid. The test process (and every pactl/paplay/parecord it
// runs) reaches it through PULSE_SERVER.
//
// The test world: a null sink "Test Speakers" (test_speakers, the default
// sink, in float samples so that what it plays is recorded unrounded) and a "Test Microphone" (test_microphone, the default source) that
// plays whatever is played into its feed sink (test_mic_feed).
//
// The same world can be built on PipeWire: pipewire, a session manager
// (wireplumber with a configuration that needs no session bus) and
// pipewire-pulse, each ended by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class PulseTestServer {
 public:
  enum class Kind { PulseAudio, PipeWire };

  PulseTestServer() = default;
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;
  ~PulseTestServer();

  // Creates the folder and script and starts the daemon; false (with the
  // reason and the daemon's log in `error`) when it does not answer in time.
  bool Start(std::string* error, Kind kind = Kind::PulseAudio);
  // The PulseAudio daemon's I/O threads at real-time priority and its main thread at a
  // raised one, as a desktop's sound server runs them; the daemon goes on with
  // plain scheduling where the system refuses. Call before Start. Tests run
  // the daemon plainly, like the rest of the machine's work.
  void UseDesktopScheduling() { desktopScheduling_ = true; }
  // Whether any of the daemon's threads runs at real-time priority now.
  bool RunsInRealTime() const;
  // Starts the daemon again on the same socket (after Kill or Stop). The
  // devices named in `later` (sink or source names of the test world) are
  // left out, as a server that brings its devices back bit by bit does;
  // the default goes to whatever the server chooses.
  bool Restart(std::string* error, const std::vector<std::string>& later = {});
  void Stop();  // SIGTERM, then SIGKILL after a deadline
  void Kill();  // SIGKILL, as a crash

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + (kind_ == Kind::PipeWire ? "/pulse/native" : "/native"); }
  pid_t Pid() const { return pid_; }
  Kind ServerKind() const { return kind_; }

  // Runs a command with the daemon's environment; returns its exit status
  // and (when asked) its standard output.
  static int Run(const std::string& command, std::string* out = nullptr);
  // Runs one command of the daemon's command-line interface (what pactl
  // lacks, such as update-sink-proplist); false when it is refused.
  bool Cli(const std::string& command) const;
  // pactl with these arguments.
  static int Pactl(const std::string& args, std::string* out = nullptr);
  // A sink's configured latency in microseconds, as `pactl list sinks` shows
  // it ("configured" in its "Latency:" line; PipeWire's server shows 0); -1
  // when the sink is not listed.
  static long ConfiguredLatencyUs(const std::string& sink);
  // PipeWire's server shows no configured latency; it sizes its graph's
  // quantum by the least latency its streams ask (`node.latency` of each
  // sink input). The least a sink input of this media name asks, in
  // microseconds; -1 when none is listed.
  static long NodeLatencyUs(const std::string& mediaName);
  // A sink's sample rate, as `pactl list sinks short` shows it; 0 when the
  // sink is not listed.
  static unsigned SinkRate(const std::string& sink);

 private:
  bool Launch(std::string* error, const std::vector<std::string>& later = {});
  bool LaunchPipeWire(std::string* error, const std::vector<std::string>& later);
  bool WaitAnswer(std::string* error);
  std::string Log() const;

  Kind kind_ = Kind::PulseAudio;
  bool desktopScheduling_ = false;
  std::string dir_;
  pid_t pid_ = -1;           // the server the clients talk to
  std::vector<pid_t> helpers_;  // PipeWire's daemon and session manager
};

// Starts a program with arguments (no shell) in the daemon's environment, with
// "NAME=value" overrides; -1 on failure.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Waits for a spawned program (SIGKILL after the deadline); its exit status, or -1.
int WaitProgram(pid_t pid, std::chrono::milliseconds deadline);
