/*
 * Builds a simulated audio world from a JSON scenario and then changes it by text commands. Build
 * checks the kinds of the scenario's keys before it resets the simulator, so a malformed file
 * leaves the existing world alone and the later reads can rely on those checks. Failures listed in
 * the scenario and lines from the control socket both go through RunCommand, which runs one
 * command at a time under the mutex in Control. The recorder stays in Control between record-start
 * and record-stop, so the two may come over different connections.
 */
#include "ui/SimWorld.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio/AudioSim.h"
#include "platform/audio/SimApps.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/ipc/UserSocket.h"
#include "platform/json/LimitedJson.h"
#include "ui/ShellServices.h"

#include <wx/app.h>
#include <wx/defs.h>

namespace sim_world {
namespace {

// Widens byte by byte without decoding. Ids from the scenario and from commands both pass through
// here, so equal bytes give equal wide ids.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct Control {
  std::mutex mutex;  // serialises commands
  std::unique_ptr<audio_sim::SimRecorder> recorder;
  user_socket::Server server;
};

// Made on first use and not deleted, so no static destructor takes the mutex or the recorder from
// a thread still running a command at exit.
Control& C() {
  static Control* control = new Control;
  return *control;
}

// The longest scenario file read.
constexpr size_t kMaxScenarioBytes = size_t{1} << 20;

using Json = nlohmann::json;

// A key of `object` that is absent or has the kind `is` tests; otherwise
// `error` names it by `where` and the kind wanted.
bool CheckKey(const Json& object, const char* key, bool (Json::*is)() const noexcept, const char* kind,
              const std::string& where, std::string& error) {
  // Absence passes because the readers supply defaults through value(). A key holding null counts
  // as present and is refused, since value() would throw when converting it.
  const auto it = object.find(key);
  if (it == object.end() || ((*it).*is)()) return true;
  error = "scenario: " + where + key + " must be " + kind;
  return false;
}

// A list of objects under `key`, each with the keys `check` looks at.
bool CheckList(const Json& scenario, const char* key, std::string& error,
               bool (*check)(const Json& entry, const std::string& where, std::string& error)) {
  if (!CheckKey(scenario, key, &Json::is_array, "a list", "", error)) return false;
  const auto it = scenario.find(key);
  if (it == scenario.end()) return true;
  for (size_t i = 0; i < it->size(); ++i) {
    // The position goes into the reason: a numeric id in the second microphone gives "scenario:
    // microphones[1].id must be a string".
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    if (!(*it)[i].is_object()) {
      error = "scenario: " + where + " must be an object";
      return false;
    }
    if (!check((*it)[i], where + ".", error)) return false;
  }
  return true;
}

// Serves both lists, so a wrong kind of wav or tone_hz is refused on a speaker too, although
// AddEndpoints reads those keys for microphones only.
bool CheckEndpoint(const Json& entry, const std::string& where, std::string& error) {
  return CheckKey(entry, "id", &Json::is_string, "a string", where, error) &&
         CheckKey(entry, "name", &Json::is_string, "a string", where, error) &&
         CheckKey(entry, "wav", &Json::is_string, "a string", where, error) &&
         CheckKey(entry, "tone_hz", &Json::is_number, "a number", where, error) &&
         CheckKey(entry, "default", &Json::is_boolean, "true or false", where, error);
}

// A times of 2.5 is refused here rather than cut to 2 when Build reads it; negative whole numbers
// pass.
bool CheckFailure(const Json& entry, const std::string& where, std::string& error) {
  return CheckKey(entry, "op", &Json::is_string, "a string", where, error) &&
         CheckKey(entry, "id", &Json::is_string, "a string", where, error) &&
         CheckKey(entry, "times", &Json::is_number_integer, "a whole number", where, error);
}

// Every key the world is built from has the kind it is read as.
bool CheckScenario(const Json& scenario, std::string& error) {
  return CheckList(scenario, "microphones", error, CheckEndpoint) &&
         CheckList(scenario, "speakers", error, CheckEndpoint) &&
         CheckList(scenario, "failures", error, CheckFailure) &&
         CheckKey(scenario, "virtual_driver", &Json::is_boolean, "true or false", "", error) &&
         CheckKey(scenario, "answer_boxes", &Json::is_boolean, "true or false", "", error);
}

// The scenario file as a JSON object, held to a size and a nesting depth
// (every later copy of the value recurses once per level).
bool ReadScenario(const std::string& path, Json& scenario, std::string& error) {
  std::string text, why;
  if (!audio_sim::ReadRegularFile(path, kMaxScenarioBytes, text, why)) {
    error = "scenario cannot be read: " + path + " (" + why + ")";
    return false;
  }
  switch (parseJsonWithLimits(text, kMaxScenarioBytes, scenario)) {
    case JsonTextStatus::Parsed:
      break;
    case JsonTextStatus::TooDeep:
      error = "scenario is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels: " + path;
      return false;
    case JsonTextStatus::TooLarge:
      error = "scenario is larger than " + std::to_string(kMaxScenarioBytes) + " bytes: " + path;
      return false;
    case JsonTextStatus::NotJson:
      error = "scenario is not JSON: " + path;
      return false;
  }
  // A bare list or number is valid JSON too, but Build looks up and adds members by key, which
  // would throw on such a value.
  if (!scenario.is_object()) {
    error = "scenario is not a JSON object: " + path;
    return false;
  }
  return CheckScenario(scenario, error);
}

// Adds the entries in list order and stops at the first that fails; those before it stay in the
// simulator. The caller must have checked the kinds, because value() and get() throw on a
// mismatch.
bool AddEndpoints(const nlohmann::json& list, EDataFlow flow, std::string& error) {
  int n = 0;
  for (const auto& entry : list) {
    ++n;
    audio_sim::EndpointDesc desc;
    desc.flow = flow;
    // The number is the entry's place in the list, not a count of unnamed entries: if only the
    // third microphone lacks an id and a name, it becomes "mic-3" and "Microphone 3".
    desc.id = Wide(entry.value("id", std::string(flow == eCapture ? "mic-" : "spk-") + std::to_string(n)));
    desc.name = Wide(entry.value("name", std::string(flow == eCapture ? "Microphone " : "Speakers ") +
                                             std::to_string(n)));
    const std::wstring id = audio_sim::AddEndpoint(desc);
    if (id.empty()) {
      error = "endpoint cannot be added: " + entry.dump();
      return false;
    }
    if (flow == eCapture) {
      std::shared_ptr<audio_sim::CaptureSource> source;
      // A wav wins over tone_hz when an entry has both. An unreadable one fails the build instead
      // of falling back to the tone.
      if (entry.contains("wav")) {
        const std::string wav = entry["wav"].get<std::string>();
        std::string why;
        source = audio_sim::MakeWavSource(wav, true, &why);
        if (!source) {
          error = "WAV cannot be read: " + wav + " (" + why + ")";
          return false;
        }
      } else {
        source = audio_sim::MakeToneSource(entry.value("tone_hz", 440.0), 0.3f);
      }
      audio_sim::SetCaptureSource(id, source);
    }
    if (entry.value("default", false)) audio_sim::SetDefaultEndpoint(id);
  }
  return true;
}

// Lays out a mono 16-bit PCM file: a 44-byte header, then the samples. Numbers are appended as
// they lie in memory, which gives the byte order WAV needs on a little-endian machine.
std::string WavBytes(const std::vector<float>& samples, uint32_t rate) {
  std::string out;
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out.append("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file. Three samples make 6 data bytes, so 42
  // is stored here and the whole file has 50.
  u32(36 + bytes);
  out.append("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.append("data", 4);
  u32(bytes);
  for (float s : samples) {
    // Clamping comes first because a sample beyond full scale would not fit 16 bits: 1.5 becomes
    // 32767 and -1.5 becomes -32767. A NaN comes out as 1.0, since fmin and fmax return their
    // other argument.
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, s));
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f))));
  }
  return out;
}

// write may take only part of the data, so the loop goes on from what was accepted: after 60 of
// 100 bytes, the next call offers 40. A result of zero counts as failure, which keeps the loop
// from spinning.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Saves the recording as `path` without writing through anything already
// there: the bytes go into a new file beside it, which is then renamed over
// the name (a link is replaced, never followed). An existing name is only
// replaced when it is a regular file of this user's. The answer to the
// command.
std::string WriteWav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  if (path.empty()) return "error: no WAV path";
  struct stat st {};
  // lstat examines the name itself, so a symbolic link fails the regular-file test and is refused
  // even when it points to a file of this user's.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return "error: " + path + " exists and is not a regular file of this user's";
  } else if (errno != ENOENT) {
    return "error: the WAV cannot be written";
  }
  const std::filesystem::path target(path);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // "out/a.wav" gives the pattern "out/.a.wav.XXXXXX", and a bare "a.wav" uses the current
  // directory.
  std::string temporary =
      (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
      ("." + target.filename().string() + ".XXXXXX");
  // mkostemp writes the chosen name back into the string, so rename and unlink below use the real
  // file name.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return "error: the WAV cannot be written";
  const bool written = WriteAll(fd, WavBytes(samples, rate));
  // Closed even after a failed write, so the descriptor does not leak. The result counts because
  // some file systems report a write error only at close.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "error: the WAV cannot be written";
  }
  return "ok";
}

// The operation names the fail command accepts, also for "op" in a scenario. They are compared
// exactly, including case.
const std::pair<const char*, audio_sim::Op> kOps[] = {
    {"EnumAudioEndpoints", audio_sim::Op::EnumAudioEndpoints},
    {"GetDefaultAudioEndpoint", audio_sim::Op::GetDefaultAudioEndpoint},
    {"GetDevice", audio_sim::Op::GetDevice},
    {"Activate", audio_sim::Op::Activate},
    {"Initialize", audio_sim::Op::Initialize},
    {"GetMixFormat", audio_sim::Op::GetMixFormat},
    {"Start", audio_sim::Op::Start},
    {"GetBuffer", audio_sim::Op::GetBuffer},
};

// Answers each command line of one connection.
void Serve(user_socket::Connection& connection) {
  // Holds the unfinished line between reads: after "unplug mic-1\nplug m" the first command is
  // answered and "plug m" waits for more. An unfinished line is dropped when the connection ends.
  std::string pending;
  char buffer[512];
  for (;;) {
    const size_t n = connection.ReadSome(buffer, sizeof buffer);
    if (n == 0) return;
    pending.append(buffer, n);
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string answer = RunCommand(pending.substr(0, eol)) + "\n";
      pending.erase(0, eol + 1);
      if (!connection.WriteAll(answer.data(), answer.size())) return;
    }
    // Measured after the complete lines are taken out, so many short commands sent together do not
    // count towards the limit.
    if (pending.size() > 4096) return;  // no line that long is a command
  }
}

}  // namespace

bool Build(const std::string& scenarioPath, std::string& error) {
  nlohmann::json scenario = nlohmann::json::object();
  if (!scenarioPath.empty() && !ReadScenario(scenarioPath, scenario, error)) return false;
  // Only a missing key gets this entry. An empty list in the scenario is kept and adds no
  // microphone.
  if (!scenario.contains("microphones")) scenario["microphones"] = {{{"id", "mic-1"}, {"name", "Microphone"}}};
  if (!scenario.contains("speakers")) scenario["speakers"] = {{{"id", "spk-1"}, {"name", "Speakers"}}};
  audio_sim::Reset();
  if (!AddEndpoints(scenario.value("microphones", nlohmann::json::array()), eCapture, error)) return false;
  if (!AddEndpoints(scenario.value("speakers", nlohmann::json::array()), eRender, error)) return false;
  if (scenario.value("virtual_driver", true)) driver_standin::Install();
  for (const auto& failure : scenario.value("failures", nlohmann::json::array())) {
    // Uses the command's own syntax, so {"op": "Initialize", "id": "mic-1"} becomes "fail
    // Initialize mic-1 -1". Without an op, the word taken as the operation is "*", which matches
    // nothing in kOps, and the build fails.
    const std::string line = "fail " + failure.value("op", std::string()) + " " + failure.value("id", std::string("*")) +
                             " " + std::to_string(failure.value("times", -1));
    if (RunCommand(line) != "ok") {
      error = "failure cannot be set: " + failure.dump();
      return false;
    }
  }
  if (scenario.value("answer_boxes", false)) {
    // Unattended runs: every box is written to standard error and answered
    // with its first button.
    SetMessageBoxHook([](const wxString& message, const wxString& caption, int style) {
      std::fprintf(stderr, "BOX %s: %s\n", caption.utf8_str().data(), message.utf8_str().data());
      std::fflush(stderr);
      return (style & wxYES_NO) ? wxYES : wxOK;
    });
  }
  return true;
}

std::string RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::string command, arg;
  in >> command >> arg;
  Control& c = C();
  // Held until the command has finished. The mutex is not recursive, so no branch below may call
  // RunCommand.
  std::lock_guard<std::mutex> lock(c.mutex);
  const std::wstring id = Wide(arg);
  if (command == "unplug") return audio_sim::SetEndpointState(id, DEVICE_STATE_UNPLUGGED) ? "ok" : "error: unknown endpoint";
  if (command == "plug") return audio_sim::SetEndpointState(id, DEVICE_STATE_ACTIVE) ? "ok" : "error: unknown endpoint";
  if (command == "remove") return audio_sim::RemoveEndpoint(id) ? "ok" : "error: unknown endpoint";
  if (command == "default") return audio_sim::SetDefaultEndpoint(id) ? "ok" : "error: unknown endpoint";
  if (command == "clear-failures") {
    audio_sim::ClearFailures();
    return "ok";
  }
  if (command == "fail") {
    std::string target;
    // A line that ends before the count keeps -1, because a read at the end of the stream leaves
    // the variable alone; a word that is not a number sets it to 0.
    int times = -1;
    in >> target >> times;
    for (const auto& [name, op] : kOps) {
      if (arg == name) {
        audio_sim::InjectFailure(op, static_cast<HRESULT>(0x80004005), target == "*" ? L"" : Wide(target), times);
        return "ok";
      }
    }
    return "error: unknown operation";
  }
  if (command == "throw") {
    // A test's fault: an exception escaping an event handler of the main loop.
    std::string rest;
    // The remainder starts with the blanks after the first word, so joining the two keeps the
    // spacing inside the text.
    std::getline(in, rest);
    const std::string text = arg + rest;
    if (!wxTheApp) return "error: no application";
    // Queued for the main loop, so "ok" is returned without waiting for the throw. The text is
    // captured by copy because this call's locals may be gone by then.
    wxTheApp->CallAfter([text] { throw std::runtime_error(text); });
    return "ok";
  }
  if (command == "record-start") {
    const std::wstring mic = driver_standin::EndpointId(driver_standin::kCapture);
    if (mic.empty()) return "error: no virtual microphone yet";
    // Replaces a recorder that is still running, and its samples go with it.
    c.recorder = std::make_unique<audio_sim::SimRecorder>();
    if (c.recorder->Open(mic) != S_OK || c.recorder->Start() != S_OK) {
      // Leaves no half-started recorder behind, so a following record-stop answers "not
      // recording".
      c.recorder.reset();
      return "error: the virtual microphone cannot be recorded";
    }
    return "ok";
  }
  if (command == "record-stop") {
    if (!c.recorder) return "error: not recording";
    c.recorder->Stop();
    const std::string answer = WriteWav(arg, c.recorder->Samples(), c.recorder->SampleRate());
    // Released whatever WriteWav answered: after a failed save the samples are gone and a new
    // record-start is needed.
    c.recorder.reset();
    return answer;
  }
  return "error: unknown command";
}

bool StartControl(const std::string& socketPath, std::string& error) {
  if (C().server.Start(socketPath, Serve, kControlConnectionSeconds)) return true;
  error = C().server.Error();
  return false;
}

void StopControl() { C().server.Stop(); }

}  // namespace sim_world
