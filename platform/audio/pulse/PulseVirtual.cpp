// The driver stand-in's virtual devices on the PulseAudio server: loading and
// unloading their modules, clearing what a dead run left, their stream use
// and their data-side audio clients.
//
// A device is known by the module that made it, not by its name: the name
// may be taken already (another client's device, or another instance's), and
// then PulseAudio gives ours another ("name.2") while PipeWire gives it the
// same name twice. So a free name is asked for ("name", else "name.2",
// "name.3", ...), and the device the module owns is the one used, under the
// name the server gave it.
//
// Every module carries the "quorvel.virtual" mark and its owner: the process
// id and the machine's boot id. The sweep of leftovers unloads a marked
// module only when its owner is gone (no longer running on this boot, or an
// older run's that carries no owner), never another live instance's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>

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
using Clock = std::chrono::steady_clock;
using win32_standin::detail::Utf8ToWide;

constexpr const char* kMarkArgument = "quorvel.virtual=";
constexpr const char* kOwnerArgument = "quorvel.owner=";
constexpr const char* kSpeakersSink = detail::kVirtualSpeakersSink;
constexpr const char* kMicFeedSink = detail::kVirtualMicFeedSink;
constexpr const char* kMicSource = detail::kVirtualMicSource;

struct Loaded {
  std::vector<uint32_t> modules;  // in load order
  std::string description;
  std::string name;  // the server's name of the device
  std::string feed;  // the microphone's: the server's name of the sink behind it
  uint64_t connection = 0;  // the connection they were loaded on (lostCount)
};

// Serialises loading and unloading; held across server requests, never
// taken on the loop thread or under the backend's locks. Core::mu is taken
// inside it.
struct VirtualState {
  std::mutex mu;
  bool exitHook = false;
  std::atomic<bool> closed{false};  // the process is ending: nothing is loaded any more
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

// The backend's names of the devices: what their use is read from, and the
// sink whose stream is the microphone's feed. st.mu held.
void PublishNames(VirtualState& st) {
  Core& core = TheCore();
  std::lock_guard<std::mutex> lock(core.mu);
  core.virtualNames[0] = st.dev[0].name;
  core.virtualNames[1] = st.dev[1].name;
  core.virtualFeedName = st.dev[0].feed;
  core.UpdateVirtualUseLocked();
}

// Text that stays inside a double-quoted property in single-quoted module arguments.
std::string SafeDescription(const std::wstring& text) {
  std::wstring kept;
  for (wchar_t c : text)
    if (c >= 0x20 && c != 0x7F && c != L'"' && c != L'\'' && c != L'\\') kept.push_back(c);
  return win32_standin::detail::WideToUtf8(kept);
}

const std::string& BootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    std::string kept;
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c)) || c == '-') kept.push_back(c);
    return kept;
  }();
  return id;
}

// The properties of one of our devices: its description, its mark and its owner.
std::string Properties(const std::string& description, const char* mark) {
  return "device.description=\"" + description + "\" " + kMarkArgument + mark + " " + kOwnerArgument +
         std::to_string(getpid()) + "@" + BootId();
}

// Whether a marked module's owner is another process that still runs on this
// boot of the machine.
bool OwnedByAnotherLiveRun(const std::string& args) {
  const size_t at = args.find(kOwnerArgument);
  if (at == std::string::npos) return false;  // an older run's
  const size_t begin = at + std::strlen(kOwnerArgument);
  const std::string owner = args.substr(begin, args.find_first_not_of("0123456789abcdefABCDEF-@", begin) - begin);
  const size_t sep = owner.find('@');
  if (sep == std::string::npos || owner.substr(sep + 1) != BootId()) return false;
  const long pid = std::strtol(owner.c_str(), nullptr, 10);
  if (pid <= 0 || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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

// A sink or source as the server lists it, with the module that made it.
struct ServerDevice {
  std::string name;
  uint32_t owner = PA_INVALID_INDEX;
  std::string monitor;  // a sink's monitor source
};
using DeviceList = std::vector<ServerDevice>;

template <class Info>
void CollectDevice(pa_context*, const Info* i, int eol, void* u) {
  auto* reply = static_cast<Reply<DeviceList>*>(u);
  std::lock_guard<std::mutex> lock(reply->m);
  if (eol != 0) {
    reply->ok = eol > 0;
  } else if (i) {
    ServerDevice d{i->name ? i->name : "", i->owner_module, ""};
    if constexpr (std::is_same_v<Info, pa_sink_info>) d.monitor = i->monitor_source_name ? i->monitor_source_name : "";
    reply->value.push_back(std::move(d));
  }
}

bool ListDevices(bool sinks, DeviceList* out) {
  return Await<DeviceList>(TheCore(), [&](pa_context* c, Reply<DeviceList>* r) {
    return sinks ? pa_context_get_sink_info_list(c, CollectDevice<pa_sink_info>, r)
                 : pa_context_get_source_info_list(c, CollectDevice<pa_source_info>, r);
  }, out);
}

// `base` when no device of the list has that name, else the first of
// "base.2", "base.3", ... that none has.
std::string FreeName(const DeviceList& devices, const std::string& base) {
  auto taken = [&](const std::string& name) {
    return std::any_of(devices.begin(), devices.end(), [&](const ServerDevice& d) { return d.name == name; });
  };
  std::string name = base;
  for (int n = 2; taken(name); ++n) name = base + "." + std::to_string(n);
  return name;
}

// Loads a module that makes one sink (or source) under a free name after
// `base`, and finds the device it made. False, with what went wrong, when the
// server refused or did not list the device in time.
bool LoadDevice(Loaded& d, bool sink, const char* module, const char* base, const std::string& args,
                ServerDevice* made, std::string* problem) {
  DeviceList devices;
  if (!ListDevices(sink, &devices)) {
    *problem = "the sound server did not answer";
    return false;
  }
  uint32_t index = PA_INVALID_INDEX;
  if (!LoadModule(module, std::string(sink ? "sink_name=" : "source_name=") + FreeName(devices, base) + " " + args,
                  &index)) {
    *problem = "the sound server did not load it";
    return false;
  }
  d.modules.push_back(index);
  // A server that dies meanwhile took the module with it: nothing to wait for.
  const auto end = Clock::now() + detail::kModuleTimeout;
  do {
    if (ListDevices(sink, &devices))
      for (ServerDevice& device : devices)
        if (device.owner == index) {
          *made = std::move(device);
          return true;
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < end && Connection() == d.connection);
  *problem = "the sound server did not list it";
  return false;
}

// The server unloads a module after it has answered the request: waits until
// the modules are gone, so that their device names are free again.
void WaitModulesGone(const std::vector<uint32_t>& indices) {
  const auto end = Clock::now() + detail::kModuleTimeout;
  while (Clock::now() < end) {
    ModuleList modules;
    if (!ListModules(&modules)) return;
    bool left = false;
    for (auto& m : modules) left = left || std::find(indices.begin(), indices.end(), m.first) != indices.end();
    if (!left) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Unloads in reverse order of loading (a module that already went with its master is no failure).
void UnloadAll(VirtualState& st, Loaded& d) {
  if (d.connection == Connection()) {
    for (auto it = d.modules.rbegin(); it != d.modules.rend(); ++it) UnloadModule(*it);
    WaitModulesGone(d.modules);
  }
  d = Loaded{};
  PublishNames(st);
}

// Waits until the endpoint is listed with the description on the connection
// (or is gone, when `description` is null). A connection lost meanwhile ends
// the wait at once: it took every device with it and lists none any more.
bool WaitListed(const std::wstring& id, const std::wstring* description, uint64_t connection) {
  Core& core = TheCore();
  std::unique_lock<std::mutex> lock(core.mu);
  auto done = [&] {
    auto ep = core.Find(id);
    return description ? ep && ep->description == *description && core.lostCount == connection : !ep;
  };
  core.syncCv.wait_for(lock, detail::kModuleTimeout, [&] { return done() || core.lostCount != connection; });
  return done();
}

void UnloadAtExit() { RemoveVirtualDevicesForExit(Clock::now() + std::chrono::seconds(2)); }

}  // namespace

bool RemoveVirtualDevicesForExit(std::chrono::steady_clock::time_point deadline) {
  VirtualState& st = State();
  st.closed = true;
  // A load in progress holds the lock until the server answers it; a server
  // that does not answer leaves its modules to the next start's sweep.
  // Polled rather than a timed lock, whose wait ThreadSanitizer cannot follow.
  std::unique_lock<std::mutex> lock(st.mu, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  // Every unload is sent at once, then the answers are awaited together.
  std::vector<std::shared_ptr<Reply<bool>>> replies;
  const uint64_t connection = Connection();
  for (auto& d : st.dev) {
    if (d.connection == connection)  // a server that restarted took them with it
      for (auto it = d.modules.rbegin(); it != d.modules.rend(); ++it) {
        auto reply = std::make_shared<Reply<bool>>();
        Reply<bool>* raw = reply.get();
        const uint32_t index = *it;
        detail::AwaitOperation(TheCore(), reply, [&](pa_context* c) {
          return pa_context_unload_module(c, index, detail::SuccessReply, raw);
        }, std::chrono::milliseconds(0));
        replies.push_back(std::move(reply));
      }
    d = Loaded{};
  }
  PublishNames(st);
  bool gone = true;
  for (auto& reply : replies) {
    std::unique_lock<std::mutex> answer(reply->m);
    gone = reply->cv.wait_until(answer, deadline, [&] { return reply->finished; }) && reply->ok && gone;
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
    if (args.find(kMarkArgument) == std::string::npos || OwnedByAnotherLiveRun(args)) continue;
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

std::wstring ProvideVirtualDevice(VirtualDevice which, const std::wstring& description, std::string* problem) {
  std::string unused;
  if (!problem) problem = &unused;
  problem->clear();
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
  const std::wstring wdesc = Utf8ToWide(desc);
  Loaded& d = st.dev[Slot(which)];
  if (!d.modules.empty() && d.connection == Connection() && d.description == desc) {
    std::lock_guard<std::mutex> cache(TheCore().mu);
    if (TheCore().Find(Utf8ToWide(d.name))) return Utf8ToWide(d.name);
  }
  if (!d.modules.empty()) {
    const std::wstring old = Utf8ToWide(d.name);
    UnloadAll(st, d);
    if (!old.empty()) WaitListed(old, nullptr, Connection());
  }
  // What a dead run left, or a load of ours that ended after we stopped waiting, goes first.
  RemoveLeftoverVirtualDevices();
  d.connection = Connection();
  d.description = desc;
  ServerDevice made;
  bool ok;
  if (which == VirtualDevice::Speakers) {
    ok = LoadDevice(d, true, "module-null-sink", kSpeakersSink,
                    "format=float32le rate=16000 channels=1 sink_properties='" + Properties(desc, "speakers") + "'",
                    &made, problem);
  } else {
    // The feed never rewinds: our stream joining a rewinding null sink can
    // leave it rendering a second or more ahead, and a program that starts
    // recording the virtual microphone then hears nothing for that long.
    ServerDevice feed;
    ok = LoadDevice(d, true, "module-null-sink", kMicFeedSink,
                    "format=float32le rate=16000 channels=1 norewinds=1 sink_properties='" +
                        Properties(desc + " feed", "mic-feed") + "'",
                    &feed, problem) &&
         LoadDevice(d, false, "module-remap-source", kMicSource,
                    "master=" + feed.monitor + " channels=1 source_properties='" + Properties(desc, "mic") + "'",
                    &made, problem);
    d.feed = feed.name;
  }
  if (ok && !WaitListed(Utf8ToWide(made.name), &wdesc, d.connection)) {
    ok = false;
    *problem = "the sound server did not list it";
  }
  if (!ok) {
    const uint64_t connection = d.connection;
    UnloadAll(st, d);
    // A server that is away takes no load: the device comes back with it.
    std::lock_guard<std::mutex> cache(TheCore().mu);
    if (!TheCore().connected || TheCore().lostCount != connection) problem->clear();
    return L"";
  }
  d.name = made.name;
  PublishNames(st);
  return Utf8ToWide(d.name);
}

bool RemoveVirtualDevice(VirtualDevice which) {
  VirtualState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  Loaded& d = st.dev[Slot(which)];
  if (d.modules.empty()) return false;
  const bool current = d.connection == Connection();
  const std::wstring id = Utf8ToWide(d.name);
  UnloadAll(st, d);
  return current && (id.empty() || WaitListed(id, nullptr, Connection()));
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
    // Our own device's, whatever else the server lists under its name.
    std::lock_guard<std::mutex> lock(core.mu);
    const std::string& name = core.virtualNames[Slot(which)];
    auto device = name.empty() ? nullptr : core.Find(Utf8ToWide(name));
    if (!device) return E_NOTFOUND;
    ep->name = which == VirtualDevice::Mic ? core.virtualFeedName : device->monitor;
  }
  ep->id = Utf8ToWide(ep->name);
  ep->flow = which == VirtualDevice::Mic ? eRender : eCapture;
  ep->rate = 16000;
  ep->channels = 1;
  ep->mixFormat = audio_detail::FloatMixFormat(16000, 1, 0);
  return detail::CreateAudioClient(ep, reinterpret_cast<void**>(client));
}

}  // namespace audio_pulse
