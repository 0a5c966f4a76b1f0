// The driver stand-in's virtual devices on the PulseAudio server: loading and
// unloading their modules, clearing what a dead run left, their stream use
// and their data-side audio clients.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/audio/AudioPulse.h"
#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/detail/Text.h"

namespace audio_pulse {

namespace {

using detail::Await;
using detail::Core;
using detail::Reply;
using detail::TheCore;

constexpr const char* kMarkArgument = "quorvel.virtual=";
constexpr const char* kSpeakersSink = detail::kVirtualSpeakersSink;
constexpr const char* kMicFeedSink = detail::kVirtualMicFeedSink;
constexpr const char* kMicSource = detail::kVirtualMicSource;

struct Loaded {
  std::vector<uint32_t> modules;  // in load order
  std::string description;
  uint64_t connection = 0;        // the connection they were loaded on (lostCount)
};

// Serialises loading and unloading; held across server requests, never
// taken on the loop thread or under the backend's locks.
struct VirtualState {
  std::mutex mu;
  bool exitHook = false;
  bool closed = false;  // the process is ending: nothing is loaded any more
  Loaded dev[2];
};
VirtualState& State() {
  static VirtualState* s = new VirtualState;
  return *s;
}

int Slot(VirtualDevice which) { return which == VirtualDevice::Mic ? 0 : 1; }

uint64_t Connection() {
  std::lock_guard<std::mutex> lock(TheCore().mu);
  return TheCore().lostCount;
}

// Text that stays inside a double-quoted property in single-quoted module arguments.
std::string SafeDescription(const std::wstring& text) {
  std::wstring kept;
  for (wchar_t c : text)
    if (c >= 0x20 && c != 0x7F && c != L'"' && c != L'\'' && c != L'\\') kept.push_back(c);
  return win32_standin::detail::WideToUtf8(kept);
}

bool LoadModule(const std::string& name, const std::string& args, uint32_t* index) {
  return Await<uint32_t>(TheCore(), [&](pa_context* c, Reply<uint32_t>* r) {
    return pa_context_load_module(c, name.c_str(), args.c_str(), [](pa_context*, uint32_t idx, void* u) {
      auto* reply = static_cast<Reply<uint32_t>*>(u);
      std::lock_guard<std::mutex> lock(reply->m);
      reply->ok = idx != PA_INVALID_INDEX;
      reply->value = idx;
    }, r);
  }, index, detail::kModuleTimeout);
}

bool UnloadModule(uint32_t index) {
  return Await<bool>(TheCore(), [&](pa_context* c, Reply<bool>* r) {
    return pa_context_unload_module(c, index, detail::SuccessReply, r);
  }, nullptr, detail::kModuleTimeout);
}

using ModuleList = std::vector<std::pair<uint32_t, std::string>>;  // index, arguments

bool ListModules(ModuleList* out) {
  return Await<ModuleList>(TheCore(), [&](pa_context* c, Reply<ModuleList>* r) {
    return pa_context_get_module_info_list(c, [](pa_context*, const pa_module_info* i, int eol, void* u) {
      auto* reply = static_cast<Reply<ModuleList>*>(u);
      std::lock_guard<std::mutex> lock(reply->m);
      if (eol != 0) reply->ok = eol > 0;
      else if (i) reply->value.emplace_back(i->index, i->argument ? i->argument : "");
    }, r);
  }, out);
}

// The server unloads a module after it has answered the request: waits until
// the modules are gone, so that their device names are free again.
void WaitModulesGone(const std::vector<uint32_t>& indices) {
  const auto end = std::chrono::steady_clock::now() + detail::kModuleTimeout;
  while (std::chrono::steady_clock::now() < end) {
    ModuleList modules;
    if (!ListModules(&modules)) return;
    bool left = false;
    for (auto& m : modules) left = left || std::find(indices.begin(), indices.end(), m.first) != indices.end();
    if (!left) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Unloads in reverse order of loading (a module that already went with its master is no failure).
void UnloadAll(Loaded& d) {
  if (d.connection == Connection()) {
    for (auto it = d.modules.rbegin(); it != d.modules.rend(); ++it) UnloadModule(*it);
    WaitModulesGone(d.modules);
  }
  d.modules.clear();
  d.description.clear();
}

std::wstring EndpointIdOf(VirtualDevice which) {
  return win32_standin::detail::Utf8ToWide(which == VirtualDevice::Mic ? kMicSource : kSpeakersSink);
}

// Waits until the endpoint is listed with the description (or is gone, when `description` is null).
bool WaitListed(const std::wstring& id, const std::wstring* description) {
  Core& core = TheCore();
  std::unique_lock<std::mutex> lock(core.mu);
  return core.syncCv.wait_for(lock, detail::kModuleTimeout, [&] {
    auto ep = core.Find(id);
    return description ? ep && ep->description == *description : !ep;
  });
}

void UnloadAtExit() { RemoveVirtualDevicesForExit(); }

}  // namespace

bool RemoveVirtualDevicesForExit() {
  VirtualState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  st.closed = true;
  bool gone = true;
  for (auto& d : st.dev) {
    if (d.modules.empty()) continue;
    const bool current = d.connection == Connection();
    const std::vector<uint32_t> modules = d.modules;
    UnloadAll(d);
    if (!current) continue;  // a server that restarted took them with it
    ModuleList left;
    if (!ListModules(&left)) {
      gone = false;
      continue;
    }
    for (auto& m : left) gone = gone && std::find(modules.begin(), modules.end(), m.first) == modules.end();
  }
  return gone;
}

int RemoveLeftoverVirtualDevices() {
  TheCore().Start();
  ModuleList modules;
  if (!ListModules(&modules)) return -1;
  VirtualState& st = State();
  std::vector<uint32_t> unloaded;
  // Later modules first: a microphone's source goes before the sink behind it.
  std::sort(modules.begin(), modules.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& [index, args] : modules) {
    if (args.find(kMarkArgument) == std::string::npos) continue;
    bool ours = false;
    for (auto& d : st.dev)
      ours = ours || std::find(d.modules.begin(), d.modules.end(), index) != d.modules.end();
    if (!ours && UnloadModule(index)) unloaded.push_back(index);
  }
  WaitModulesGone(unloaded);
  const int removed = static_cast<int>(unloaded.size());
  if (removed > 0)
    writeLog(2, ("audio backend (PulseAudio): removed " + std::to_string(removed) +
                 " virtual-device module(s) left by an earlier run").c_str());
  return removed;
}

std::wstring ProvideVirtualDevice(VirtualDevice which, const std::wstring& description) {
  TheCore().WaitFirstListing();
  VirtualState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // A path retrying after the end began must not load the devices again.
  if (st.closed) return L"";
  if (!st.exitHook) {
    st.exitHook = true;
    std::atexit(UnloadAtExit);
  }
  const std::string desc = SafeDescription(description);
  const std::wstring wdesc = win32_standin::detail::Utf8ToWide(desc);
  const std::wstring id = EndpointIdOf(which);
  Loaded& d = st.dev[Slot(which)];
  if (!d.modules.empty() && d.connection == Connection() && d.description == desc) {
    std::lock_guard<std::mutex> cache(TheCore().mu);
    if (TheCore().Find(id)) return id;
  }
  if (!d.modules.empty()) {
    UnloadAll(d);
    WaitListed(id, nullptr);
  }
  // What a dead run left, or a load of ours that ended after we stopped waiting, goes first.
  RemoveLeftoverVirtualDevices();
  d.connection = Connection();
  d.description = desc;
  uint32_t index = PA_INVALID_INDEX;
  bool ok;
  if (which == VirtualDevice::Speakers) {
    ok = LoadModule("module-null-sink", std::string("sink_name=") + kSpeakersSink +
                                            " format=float32le rate=16000 channels=1 sink_properties='"
                                            "device.description=\"" + desc + "\" " + kMarkArgument + "speakers'",
                    &index);
    if (ok) d.modules.push_back(index);
  } else {
    // The feed never rewinds: our stream joining a rewinding null sink can
    // leave it rendering a second or more ahead, and a program that starts
    // recording the virtual microphone then hears nothing for that long.
    ok = LoadModule("module-null-sink", std::string("sink_name=") + kMicFeedSink +
                                            " format=float32le rate=16000 channels=1 norewinds=1 sink_properties='"
                                            "device.description=\"" + desc + " feed\" " + kMarkArgument + "mic-feed'",
                    &index);
    if (ok) {
      d.modules.push_back(index);
      ok = LoadModule("module-remap-source", std::string("source_name=") + kMicSource + " master=" + kMicFeedSink +
                                                 ".monitor channels=1 source_properties='device.description=\"" +
                                                 desc + "\" " + kMarkArgument + "mic'",
                      &index);
      if (ok) d.modules.push_back(index);
    }
  }
  if (!ok || !WaitListed(id, &wdesc)) {
    detail::LogFailure("virtual device", "the server did not load it");
    UnloadAll(d);
    return L"";
  }
  return id;
}

bool RemoveVirtualDevice(VirtualDevice which) {
  VirtualState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  Loaded& d = st.dev[Slot(which)];
  if (d.modules.empty()) return false;
  const bool current = d.connection == Connection();
  UnloadAll(d);
  return current && WaitListed(EndpointIdOf(which), nullptr);
}

std::optional<Use> VirtualDeviceUse(VirtualDevice which) {
  // Lock-free: the driver's data paths ask on their audio threads.
  const int use = TheCore().virtualUse[Slot(which)].load();
  if (use < 0) return std::nullopt;
  return static_cast<Use>(use);
}

int AddUseObserver(std::function<void()> observer) {
  Core& core = TheCore();
  std::lock_guard<std::mutex> lock(core.mu);
  core.useObservers.emplace_back(++core.observerCounter, std::make_shared<std::function<void()>>(std::move(observer)));
  return core.observerCounter;
}

void RemoveUseObserver(int token) {
  Core& core = TheCore();
  std::unique_lock<std::mutex> lock(core.mu);
  auto& v = core.useObservers;
  auto it = std::find_if(v.begin(), v.end(), [&](auto& o) { return o.first == token; });
  if (it == v.end()) return;
  const void* fn = it->second.get();
  auto keep = it->second;
  v.erase(it);
  if (std::this_thread::get_id() != core.dispatcherThread)
    core.idleCv.wait(lock, [&] { return core.inFlight != fn; });
}

HRESULT ActivateVirtualDataClient(VirtualDevice which, IAudioClient** client) {
  if (!client) return E_POINTER;
  *client = nullptr;
  Core& core = TheCore();
  auto ep = std::make_shared<detail::Endpoint>();
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (!core.Find(EndpointIdOf(which))) return E_NOTFOUND;
  }
  ep->name = which == VirtualDevice::Mic ? kMicFeedSink : std::string(kSpeakersSink) + ".monitor";
  ep->id = win32_standin::detail::Utf8ToWide(ep->name);
  ep->flow = which == VirtualDevice::Mic ? eRender : eCapture;
  ep->rate = 16000;
  ep->channels = 1;
  ep->mixFormat = audio_detail::FloatMixFormat(16000, 1, 0);
  return detail::CreateAudioClient(ep, reinterpret_cast<void**>(client));
}

}  // namespace audio_pulse
