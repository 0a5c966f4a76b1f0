// Internal state of the PulseAudio backend (not for product code).
//
// One threaded main loop of the client library runs every server callback.
// Its lock (the loop lock) is taken first; Core::mu, which guards the
// endpoint cache and the notification queue, is taken inside it and never
// around a call into the client library. No user code runs under either: the
// dispatcher thread delivers notifications with no lock held.
//
// Streams exchange samples with the loop thread through single-producer,
// single-consumer rings (PulseStreams.cpp), so that GetBuffer, ReleaseBuffer
// and GetCurrentPadding never wait for the loop or the server.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"

namespace audio_pulse::detail {

constexpr uint32_t kPeriodsPerSecond = 100;  // one period: 10 ms
constexpr REFERENCE_TIME kPeriodHns = 100000;
constexpr REFERENCE_TIME kMinPeriodHns = 30000;
// How long a caller waits for the server to answer a request.
constexpr std::chrono::milliseconds kServerTimeout{3000};
// Loading or unloading a module can take the server longer.
constexpr std::chrono::milliseconds kModuleTimeout{10000};

// The pace of reconnecting: 100 ms after the first failure, doubling up to
// 1 s, so that a server that comes back is answered within a second. Only a
// connection that stayed up for kSteadyConnection starts the
// pace over, so that a server that accepts us and then fails every listing
// (another client's device it cannot describe to us) is not asked ten times
// a second. Times come from the caller, so that tests need not wait.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMax{1000};
  static constexpr std::chrono::seconds kSteadyConnection{10};

  // A connection became ready at `now`.
  void Connected(Clock::time_point now) { readySince_ = now; }
  // A connection failed or was lost at `now`: the delay before the next attempt.
  std::chrono::milliseconds Next(Clock::time_point now);

 private:
  int attempt_ = 0;  // failed or short-lived connections in a row (at most 4)
  std::optional<Clock::time_point> readySince_;
};

// An own volume or mute change whose echo from the server is awaited, so that
// the change notification carries the caller's event context.
struct PendingVolume {
  pa_volume_t volume = PA_VOLUME_NORM;
  bool muted = false;
  GUID context{};
};

struct Endpoint {
  std::wstring id;   // the server's name, as wide text
  std::string name;  // the server's name
  std::string monitor;  // a sink's monitor source: what a loopback stream records
  uint32_t index = PA_INVALID_INDEX;
  EDataFlow flow = eRender;
  DWORD state = DEVICE_STATE_ACTIVE;
  bool present = true;  // false once removed (or the connection is lost)
  std::wstring description;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  std::vector<uint8_t> mixFormat;
  pa_volume_t volume = PA_VOLUME_NORM;  // loudest channel
  bool muted = false;
  std::vector<std::pair<PROPERTYKEY, PROPVARIANT>> props;  // set through the property store; values owned
  std::vector<PendingVolume> pending;
  // One reference each, with the registration's sequence number.
  using Registrations = std::vector<std::pair<IUnknown*, uint64_t>>;
  Registrations volumeCallbacks;  // IAudioEndpointVolumeCallback

  ~Endpoint();
};

// What the server reports of one sink or source.
struct DeviceInfo {
  std::string name;
  uint32_t index = PA_INVALID_INDEX;
  std::wstring description;
  DWORD state = DEVICE_STATE_ACTIVE;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  DWORD channelMask = 0;
  pa_volume_t volume = PA_VOLUME_NORM;
  bool muted = false;
  std::string mark;  // the "quorvel.virtual" property of our own virtual devices
  std::string monitor;  // sinks only
};

// The state of a sink or source from its ports (pa_sink_port_info or
// pa_source_port_info): unplugged when it has ports and every one of them is
// unavailable; active when it has none or any is available or of unknown
// availability. Null entries are skipped.
template <class Port>
DWORD StateFromPorts(Port** ports, uint32_t count) {
  if (count == 0 || ports == nullptr) return DEVICE_STATE_ACTIVE;
  for (uint32_t i = 0; i < count; ++i)
    if (ports[i] && ports[i]->available != PA_PORT_AVAILABLE_NO) return DEVICE_STATE_ACTIVE;
  return DEVICE_STATE_UNPLUGGED;
}

// Other programs' streams on a device: none, all corked, or some running.
enum class StreamUse { None, Corked, Running };

// The server names of the driver stand-in's virtual devices.
inline constexpr const char* kVirtualMicSource = "quorvel_virtual_mic";
inline constexpr const char* kVirtualMicFeedSink = "quorvel_virtual_mic_feed";
inline constexpr const char* kVirtualSpeakersSink = "quorvel_virtual_speakers";

// A queued notification.
struct Notice {
  enum Kind { Added, Removed, StateChanged, DefaultChanged, PropertyChanged, Volume, Activity } kind = Added;
  std::wstring id;
  bool nullId = false;
  DWORD state = 0;
  EDataFlow flow = eRender;
  ERole role = eConsole;
  PROPERTYKEY key{};
  std::shared_ptr<Endpoint> ep;  // Volume: whose callbacks
  uint64_t lastRegistration = 0;
  GUID context{};
  BOOL muted = FALSE;
  float level = 0;
  UINT channels = 0;
};

class Stream;
// Marks a stream failed (AUDCLNT_E_DEVICE_INVALIDATED) and wakes its owner; loop lock held.
void InvalidateStream(Stream* s);
class Core;
// Invalidates every stream on the endpoint; loop lock held.
void InvalidateStreamsOf(Core& core, const Endpoint* ep);

class Core {
 public:
  // ---- main loop and connection (loop lock) ----
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  bool ready = false;         // ctx is connected
  Backoff backoff;            // the pace of reconnecting
  std::vector<Stream*> streams;  // connected streams, invalidated with the connection
  // The parts of a new connection's first listing still awaited: its sinks,
  // its sources and the server's defaults, each ended by its own reply (in
  // whatever order, and whatever other requests answer meanwhile).
  enum ListingPart : unsigned { kSinksListed = 1, kSourcesListed = 2, kDefaultsRead = 4 };
  unsigned listingAwaited = 0;
  bool relistSinks = false, relistSources = false;
  bool sinkListBusy = false, sourceListBusy = false;
  std::vector<DeviceInfo> scratch[2];  // [flow] the listing being received
  bool usesBusy = false, relistUses = false;
  std::vector<std::pair<uint32_t, bool>> useScratch[2];  // [flow] (device index, corked) of streams

  // ---- cache and notifications (mu) ----
  std::mutex mu;
  std::vector<std::shared_ptr<Endpoint>> endpoints;  // render by index, then capture by index
  // Endpoints that went away (removed, or lost with the connection), oldest
  // first: a device asked for by id after it went still answers, as not
  // present and with the name it had, as long as it is among the last
  // kDepartedKept.
  static constexpr size_t kDepartedKept = 64;
  std::vector<std::shared_ptr<Endpoint>> departed;
  std::string serverDefault[2];                      // [flow] the server's default names
  std::wstring defaults[2];                          // [flow] the default endpoint id, "" = none
  uint64_t syncs = 0;       // complete listings since start
  uint64_t lostCount = 0;   // connections lost or refused since start
  bool connected = false;   // a listing of the current connection is complete
  std::condition_variable syncCv;
  // Stream use per device name ([flow]: sink inputs on sinks, source outputs
  // on sources), and whether it is known (a listing arrived on this connection).
  std::vector<std::pair<std::string, StreamUse>> uses[2];
  bool usesKnown = false;
  // The use of the virtual microphone and speakers, readable without a lock
  // (-1 while unknown, else a StreamUse); written with `uses`.
  std::atomic<int> virtualUse[2] = {-1, -1};  // [0] microphone, [1] speakers
  void UpdateVirtualUseLocked();
  std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> useObservers;
  int observerCounter = 0;
  Endpoint::Registrations clients;  // IMMNotificationClient
  uint64_t registrationCounter = 0;
  std::deque<Notice> queue;
  // Set while a new connection lists the server's devices: what that listing
  // reports waits until it is whole, so that a client hearing of one device
  // finds the server's others already there.
  bool holdNotices = false;
  std::condition_variable dispatchCv;
  std::condition_variable idleCv;
  bool dispatcherStarted = false;
  std::thread::id dispatcherThread;
  const void* inFlight = nullptr;
  uint64_t queuedCount = 0;
  uint64_t deliveredCount = 0;

  // Starts the loop and the first connection once; every later call returns at once.
  void Start();
  // Waits (up to kServerTimeout) for the first connection's listing or its failure.
  void WaitFirstListing();
  // Waits until the current connection has listed the server's devices.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // Blocks until every notification queued so far has been delivered.
  void Flush();

  // Helpers expecting mu held.
  std::shared_ptr<Endpoint> Find(const std::wstring& id);  // a present endpoint
  std::shared_ptr<Endpoint> FindKnown(const std::wstring& id);  // present, else departed
  // The endpoint goes away: its streams fail, and clients hear that it is
  // no longer present, then that it was removed.
  void DepartLocked(const std::shared_ptr<Endpoint>& ep);
  // A listed endpoint came (back): clients hear that it was added, and that it is active.
  void ArriveLocked(const std::shared_ptr<Endpoint>& ep);
  void Post(Notice n);
  void PostVolume(const std::shared_ptr<Endpoint>& ep, const GUID& context);

  // Loop-thread side (loop lock held).
  void Connect();
  void OnContextState();
  void OnLost();
  void ScheduleReconnect();
  void RequestList(EDataFlow flow);
  void RequestServerInfo();
  void RequestUses();
  void ApplyUses();
  void ApplyList(EDataFlow flow);
  // The end of a sink or source listing (complete: the server listed them
  // all), and of a stream listing.
  void EndList(EDataFlow flow, bool complete);
  void EndUses(bool complete);
  void ApplyServerInfo(const pa_server_info* info);
  void UpdateDefaultsLocked();  // mu held
  // A part of the listing arrived; the first listing is whole when all have.
  void ListingDone(ListingPart part);

 private:
  void DispatchLoop();
  void DeliverActivity(std::unique_lock<std::mutex>& lock);
};

// The one backend state, never destroyed (threads and objects may outlive main).
Core& TheCore();

// A request's answer, filled in by an operation's result callback on the loop
// thread (under m) and read by the waiting caller.
struct ReplyBase {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;  // the operation is done or cancelled
  bool ok = false;
  virtual ~ReplyBase() = default;
};
template <class T>
struct Reply : ReplyBase {
  T value{};
};

// Runs a request on the loop and waits for its answer. `issue` runs under the
// loop lock and starts an operation whose result callback gets the reply as
// user data; false when there is no connection, the operation could not
// start, or no answer came within kServerTimeout. Never call it on the loop thread.
bool AwaitOperation(Core& core, const std::shared_ptr<ReplyBase>& reply,
                    const std::function<pa_operation*(pa_context*)>& issue, std::chrono::milliseconds timeout);
template <class T>
bool Await(Core& core, const std::function<pa_operation*(pa_context*, Reply<T>*)>& issue, T* out,
           std::chrono::milliseconds timeout = kServerTimeout) {
  auto reply = std::make_shared<Reply<T>>();
  Reply<T>* raw = reply.get();
  bool ok = AwaitOperation(core, reply, [&](pa_context* c) { return issue(c, raw); }, timeout);
  std::lock_guard<std::mutex> lock(reply->m);
  if (!ok || !reply->ok) return false;
  if (out) *out = std::move(reply->value);
  return true;
}
// The result callback of operations that answer success or failure.
void SuccessReply(pa_context*, int success, void* userdata);

// The scalar volume of the endpoint-volume interface (a linear amplitude)
// and the server's volume (cubic in its percent); see AudioPulse.h.
pa_volume_t VolumeFromScalar(float level);
float ScalarFromVolume(pa_volume_t volume);

// Creators used by the COM objects.
HRESULT CreateEnumerator(REFIID riid, void** ppv);
HRESULT CreateAudioClient(const std::shared_ptr<Endpoint>& ep, void** ppv);

void LogFailure(const char* where, const char* what);

}  // namespace audio_pulse::detail
