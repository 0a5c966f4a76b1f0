// The test world of the program tests on a sound server: its devices as
// pactl loads them, speech to feed the test microphones, a recording of the
// virtual microphone by another program, and readings of that recording and
// of the program's log.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "tests/platform/PulseTestServer.h"

namespace program_pulse {

using Clock = std::chrono::steady_clock;

inline constexpr char kStarted[] = "Capturing has been started.";
inline constexpr int kRate = 16000;

// A device of the test world as pactl loads it (PipeWire takes a quoted value
// whole only inside single quotes; PulseAudio takes that form too).
struct TestDevice {
  const char* server;  // sink or source name
  const char* load;    // the load-module arguments
};
inline const TestDevice kMicrophone{"test_microphone",
                             "module-remap-source source_name=test_microphone master=test_mic_feed.monitor "
                             "\"source_properties='device.description=\\\"Test Microphone\\\"'\""};
inline const TestDevice kSecondFeed{"test_mic2_feed",
                             "module-null-sink sink_name=test_mic2_feed "
                             "\"sink_properties='device.description=\\\"Second Microphone feed\\\"'\""};
inline const TestDevice kSecondMicrophone{"test_microphone2",
                                   "module-remap-source source_name=test_microphone2 master=test_mic2_feed.monitor "
                                   "\"source_properties='device.description=\\\"Second Microphone\\\"'\""};
inline const TestDevice kSpeakers{"test_speakers",
                           "module-null-sink sink_name=test_speakers format=float32le "
                           "\"sink_properties='device.description=\\\"Test Speakers\\\"'\""};

inline bool Load(const TestDevice& device) { return PulseTestServer::Pactl("load-module " + std::string(device.load)) == 0; }

// Unloads the module that made the device.
inline bool Unload(const TestDevice& device) {
  const std::string key = std::string(device.load).substr(std::string(device.load).find(' ') + 1);
  const std::string name = key.substr(0, key.find(' '));  // sink_name=... or source_name=...
  std::string out;
  PulseTestServer::Pactl("list short modules", &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(name + " ") != std::string::npos || line.find(name + "\t") != std::string::npos)
      return PulseTestServer::Pactl("unload-module " + line.substr(0, line.find('\t'))) == 0;
  return false;
}

// Speech under a quiet noise floor, about a minute of it. The processing may
// write exact zeros in the pauses between sentences (up to about 0.45 s
// measured); a run of exact zeros where speech was fed is a gap of the
// program's own.
inline std::string MakeSpeech(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const std::string base = (dir / name).string();
  const std::string command = "espeak-ng -w '" + base + ".raw.wav' '" + text + "' && sox '" + base +
                              ".raw.wav' -r 16000 -c 1 -b 16 '" + base + ".one.wav' && sox '" + base + ".one.wav' '" +
                              base + ".rep.wav' repeat 14 && sox -n -r 16000 -c 1 -b 16 '" + base +
                              ".noise.wav' synth 70 whitenoise vol 0.01 && sox -m '" + base + ".rep.wav' '" + base +
                              ".noise.wav' '" + base + ".wav' trim 0 70";
  return std::system(command.c_str()) == 0 ? base + ".wav" : "";
}

// Speech played into test microphones, each of them also recorded all
// along, as a desktop's microphone is open already: the test world's
// remapped monitors can take a second or more to deliver to their first
// recorder, a delay no real microphone has.
struct Feeders {
  struct Feed {
    std::string sink;        // the microphone's feed sink
    std::string microphone;  // the microphone's source
    std::string speech;      // the WAV file played into it
  };
  std::vector<pid_t> pids;

  void Start(const std::vector<Feed>& feeds) {
    Stop();
    for (const Feed& f : feeds) {
      pids.push_back(SpawnProgram({"paplay", "-d", f.sink, f.speech}));
      pids.push_back(SpawnProgram({"parecord", "-d", f.microphone, "--latency-msec=20", "/dev/null"}));
    }
  }
  void Stop() {
    for (pid_t p : pids) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      WaitProgram(p, std::chrono::seconds(5));
    }
    pids.clear();
  }
  ~Feeders() { Stop(); }
};

// A recording of a virtual microphone by another program, with the time its
// first sample was asked for.
struct Recording {
  pid_t pid = -1;
  std::string file;
  Clock::time_point started;

  void Start(const std::string& path, const std::string& microphone = "quorvel_virtual_mic") {
    file = path;
    started = Clock::now();
    pid = SpawnProgram({"parecord", "-d", microphone, "--latency-msec=20", "--format=float32le",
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

// Where speech is back after an event at second `event` of the recording:
// the end of the longest run of exact zeros (50 ms or more) that begins within
// [event - 0.1 s, event + 1 s], as seconds after the event; 0 when there is
// none. Negative when the recording does not reach 3 s past the event.
inline double SpeechBackAfter(const std::vector<float>& samples, double event) {
  if (samples.size() < static_cast<size_t>((event + 3.0) * kRate)) return -1;
  double back = 0;
  size_t longest = 0;
  for (size_t i = static_cast<size_t>(std::max(0.0, event - 0.1) * kRate); i < (event + 1.0) * kRate;) {
    if (samples[i] != 0.0f) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < samples.size() && samples[j] == 0.0f) ++j;
    if (j - i >= kRate / 20 && j - i > longest) {
      longest = j - i;
      back = std::max(0.0, static_cast<double>(j) / kRate - event);
    }
    i = j;
  }
  return back;
}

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

// The program's lines about devices in a stretch of its log, for the test's output.
inline void PrintDeviceLines(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"Device ", "Using audio", "Modifications", "invalidated", "Waiting for", "No active",
                            "has a problem", "backend (PulseAudio): connected", "connection lost"}) {
      if (line.find(key) != std::string::npos) {
        std::printf("    %s\n", line.c_str());
        break;
      }
    }
  }
}

inline size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The name in the last "Using audio ... endpoint" line of this kind at or
// after `from` in the log.
inline std::string LastEndpoint(const std::string& log, const std::string& kind, size_t from = 0) {
  const std::string head = "Using audio " + kind + " endpoint with Name: ";
  const size_t at = log.rfind(head);
  if (at == std::string::npos || at < from) return "";
  const size_t begin = at + head.size();
  return log.substr(begin, log.find(" - ID:", begin) - begin);
}

// The program's own streams on the server ("Sink Input #N on S" and "Source
// Output #N on S", N the stream's index and S its device's), in the server's
// order: the same list before and after an event means that no stream of
// the program was reopened or moved to another device.
inline std::vector<std::string> ProgramStreams() {
  std::vector<std::string> found;
  for (const auto& [kind, device] : {std::pair{"sink-inputs", "\tSink: "}, std::pair{"source-outputs", "\tSource: "}}) {
    std::string out;
    PulseTestServer::Pactl(std::string("list ") + kind, &out);
    std::istringstream lines(out);
    std::string head, on;
    bool ours = false;
    auto keep = [&] {
      if (ours && !head.empty()) found.push_back(head + " on " + on);
    };
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Sink Input #", 0) == 0 || line.rfind("Source Output #", 0) == 0) {
        keep();
        head = line;
        on.clear();
        ours = false;
      } else if (line.rfind(device, 0) == 0) {
        on = line.substr(std::string(device).size());
      } else if (line.find("application.name = \"Quorvel.ai\"") != std::string::npos) {
        ours = true;
      }
    }
    keep();
  }
  return found;
}

}  // namespace program_pulse
