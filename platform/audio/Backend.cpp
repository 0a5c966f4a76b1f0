// The backend seam: the enumerator class creates the chosen backend's enumerator.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/audio/sim/SimCore.h"
#include "platform/logging/QuorvelLogging.h"

// Enumerator creation is routed to the PulseAudio or the simulated implementation by one atomic
// selector. A factory registered during static initialisation reads it at each creation, so
// UseBackend affects enumerators made afterwards. ChooseAtStartup sets it once, from the
// environment or by probing for a server, and keeps its reasons as text until LogChoice writes
// them.
extern const CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

namespace audio_backend {
namespace {

std::atomic<Backend> gBackend{Backend::Sim};

struct Registrar {
  Registrar() {
    com_standin::RegisterClassFactory(CLSID_MMDeviceEnumerator, [](REFIID riid, void** ppv) -> HRESULT {
      if (CurrentBackend() == Backend::Pulse) return audio_pulse::detail::CreateEnumerator(riid, ppv);
      return audio_sim::detail::CreateEnumerator(riid, ppv);
    });
  }
};
const Registrar gRegistrar;

}  // namespace

const char* BackendName(Backend backend) { return backend == Backend::Pulse ? "pulse" : "sim"; }

void UseBackend(Backend backend) { gBackend.store(backend); }

Backend CurrentBackend() { return gBackend.load(); }

// Drives a private main loop on the calling thread, so it blocks until the context is ready, fails
// or runs out of time.
bool PulseServerAnswers(std::chrono::milliseconds timeout) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Quorvel.ai probe");
  bool answered = false;
  // Without PA_CONTEXT_NOAUTOSPAWN the probe could start a server itself and then report it as
  // found.
  if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_READY) {
        answered = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      // Recomputed on each pass so that a run of events cannot stretch the total wait: 300 ms into
      // a 1 s timeout, the next poll gets 700000 microseconds.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        break;
    }
    pa_context_disconnect(ctx);
  }
  // The context goes before the loop, whose API it uses.
  if (ctx) pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return answered;
}

namespace {

// What the start-up choice has to say, kept for the log (which a program
// starts after the choice).
struct ChoiceLine {
  uint32_t level;
  std::string text;
};
// Allocated once and never freed, so the lines stay usable during static destruction.
std::vector<ChoiceLine>& ChoiceLines() {
  static auto* lines = new std::vector<ChoiceLine>;
  return *lines;
}

}  // namespace

Backend ChooseAtStartup() {
  static std::once_flag once;
  static Backend chosen = Backend::Sim;
  std::call_once(once, [] {
    const char* env = std::getenv("QV_AUDIO_BACKEND");
    std::string why;
    if (env && std::strcmp(env, "pulse") == 0) {
      chosen = Backend::Pulse;
      why = "QV_AUDIO_BACKEND";
    } else if (env && std::strcmp(env, "sim") == 0) {
      chosen = Backend::Sim;
      why = "QV_AUDIO_BACKEND";
    } else {
      // An empty variable counts as unset and leads to detection without a warning. The match is
      // case sensitive, so "Pulse" lands here as unknown.
      if (env && *env)
        ChoiceLines().push_back({2, "audio backend: unknown QV_AUDIO_BACKEND \"" + std::string(env) +
                                        "\" ignored (pulse or sim); detecting"});
      const bool server = PulseServerAnswers(std::chrono::seconds(1));
      chosen = server ? Backend::Pulse : Backend::Sim;
      why = server ? "a PulseAudio server answered" : "no PulseAudio server answered within 1 s";
    }
    UseBackend(chosen);
    ChoiceLines().push_back({1, "audio backend: " + std::string(BackendName(chosen)) + " (" + why + ")"});
  });
  // Later calls return the first result without storing it again, so a UseBackend in between stays
  // in force.
  return chosen;
}

// Belongs after ChooseAtStartup: the first call spends the once flag, so lines added later would
// never be written.
void LogChoice() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const ChoiceLine& line : ChoiceLines()) writeLog(line.level, line.text.c_str());
  });
}

}  // namespace audio_backend

namespace audio_pulse {

bool WaitConnected(std::chrono::milliseconds timeout) { return detail::TheCore().WaitConnected(timeout); }

void FlushNotifications() { detail::TheCore().Flush(); }

}  // namespace audio_pulse
