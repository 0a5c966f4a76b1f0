#include "ui/SimWorld.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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
#include "ui/ShellServices.h"

#include <wx/app.h>
#include <wx/defs.h>

namespace sim_world {
namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct Control {
  std::mutex mutex;  // serialises commands
  std::unique_ptr<audio_sim::SimRecorder> recorder;
  user_socket::Server server;
};

Control& C() {
  static Control* control = new Control;
  return *control;
}

bool AddEndpoints(const nlohmann::json& list, EDataFlow flow, std::string& error) {
  int n = 0;
  for (const auto& entry : list) {
    ++n;
    audio_sim::EndpointDesc desc;
    desc.flow = flow;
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
      if (entry.contains("wav")) {
        source = audio_sim::MakeWavSource(entry["wav"].get<std::string>(), true);
        if (!source) {
          error = "WAV cannot be read: " + entry["wav"].get<std::string>();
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

bool WriteWav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, s));
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f))));
  }
  return static_cast<bool>(out);
}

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
void Serve(int fd) {
  std::string pending;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string answer = RunCommand(pending.substr(0, eol)) + "\n";
      pending.erase(0, eol + 1);
      (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (pending.size() > 4096) return;  // no line that long is a command
  }
}

}  // namespace

bool Build(const std::string& scenarioPath, std::string& error) {
  nlohmann::json scenario = nlohmann::json::object();
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath);
    if (!in) {
      error = "scenario cannot be read: " + scenarioPath;
      return false;
    }
    scenario = nlohmann::json::parse(in, nullptr, false);
    if (!scenario.is_object()) {
      error = "scenario is not a JSON object: " + scenarioPath;
      return false;
    }
  }
  if (!scenario.contains("microphones")) scenario["microphones"] = {{{"id", "mic-1"}, {"name", "Microphone"}}};
  if (!scenario.contains("speakers")) scenario["speakers"] = {{{"id", "spk-1"}, {"name", "Speakers"}}};
  audio_sim::Reset();
  if (!AddEndpoints(scenario.value("microphones", nlohmann::json::array()), eCapture, error)) return false;
  if (!AddEndpoints(scenario.value("speakers", nlohmann::json::array()), eRender, error)) return false;
  if (scenario.value("virtual_driver", true)) driver_standin::Install();
  for (const auto& failure : scenario.value("failures", nlohmann::json::array())) {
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
    std::getline(in, rest);
    const std::string text = arg + rest;
    if (!wxTheApp) return "error: no application";
    wxTheApp->CallAfter([text] { throw std::runtime_error(text); });
    return "ok";
  }
  if (command == "record-start") {
    const std::wstring mic = driver_standin::EndpointId(driver_standin::kCapture);
    if (mic.empty()) return "error: no virtual microphone yet";
    c.recorder = std::make_unique<audio_sim::SimRecorder>();
    if (c.recorder->Open(mic) != S_OK || c.recorder->Start() != S_OK) {
      c.recorder.reset();
      return "error: the virtual microphone cannot be recorded";
    }
    return "ok";
  }
  if (command == "record-stop") {
    if (!c.recorder) return "error: not recording";
    c.recorder->Stop();
    const bool written = WriteWav(arg, c.recorder->Samples(), c.recorder->SampleRate());
    c.recorder.reset();
    return written ? "ok" : "error: the WAV cannot be written";
  }
  return "error: unknown command";
}

bool StartControl(const std::string& socketPath) { return C().server.Start(socketPath, Serve, 60); }

void StopControl() { C().server.Stop(); }

}  // namespace sim_world
