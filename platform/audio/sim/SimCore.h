// Internal state of the simulated audio system (not for product code).
//
// One lock, System::mu, guards every field below unless a field says
// otherwise. No user code (notification handlers, capture sources, render
// taps, Release of user objects) runs while it is held. The clock thread
// works in three phases per period: take work under the lock, produce and mix
// samples without it (clockBusy set), then publish under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"

namespace audio_sim::detail {

constexpr uint32_t kTicksPerSecond = 100;         // one period: 10 ms
constexpr REFERENCE_TIME kPeriodHns = 100000;     // default device period
constexpr REFERENCE_TIME kMinPeriodHns = 30000;   // minimum device period
constexpr int kMaxCatchUpTicks = 50;              // a clock late by more skips ahead

// Frames of a stream at `rate` in period g (periods counted from 0): the
// periods add up to exactly rate frames per second.
inline uint32_t FramesInTick(uint64_t g, uint32_t rate) {
  return static_cast<uint32_t>((g + 1) * rate / kTicksPerSecond - g * rate / kTicksPerSecond);
}
inline uint32_t MaxFramesPerTick(uint32_t rate) { return (rate + kTicksPerSecond - 1) / kTicksPerSecond; }

enum class SampleType { Float32, Int16, Int32 };

struct StreamFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleType type = SampleType::Float32;
  uint16_t blockAlign = 0;
};
// Reads a stream format; false when the stand-in cannot carry it.
bool ParseFormat(const WAVEFORMATEX* wf, StreamFormat* out);
// Float samples to the stream's sample type (clamped) and back.
void FloatToStream(const float* in, uint8_t* out, size_t samples, SampleType type);
void StreamToFloat(const uint8_t* in, float* out, size_t samples, SampleType type);
// Rate and channel conversion of one period's block (linear interpolation,
// continuing from `prev`, the last input frame of the previous block, which
// is updated). Adds into `out` (outFrames x outChannels).
void ConvertAndMix(const float* in, uint32_t inFrames, uint16_t inChannels, float* prev, float* out,
                   uint32_t outFrames, uint16_t outChannels);

struct Endpoint;

struct CapturePacket {
  uint32_t frames = 0;
  DWORD flags = 0;
  uint64_t devicePosition = 0;
  uint64_t qpcPosition = 0;
};

// The state behind one IAudioClient.
struct Stream {
  std::shared_ptr<Endpoint> ep;
  EDataFlow flow = eRender;  // eCapture for a loopback stream on a render endpoint
  bool loopback = false;     // captures what its render endpoint plays
  bool initialized = false;
  bool started = false;
  bool invalidated = false;
  bool eventDriven = false;
  HANDLE event = nullptr;
  StreamFormat fmt;
  uint32_t bufferFrames = 0;
  uint64_t position = 0;    // frames captured into the queue / taken for playing
  uint64_t startPeriod = 0; // the clock period of position 0 (set by the first Start after a Reset)
  uint64_t generation = 0;  // bumped by Stop and Reset: drops a period in flight
  bool firstPacket = true;
  bool stoppedAfterRun = false;  // Stop ended a run; cleared by Start
  DWORD processId = 0;           // 0: the calling process; else the application it stands for

  // Capture: a ring of packet slots of one period each.
  std::vector<uint8_t> slotMem;
  uint32_t slotBytes = 0;
  std::vector<CapturePacket> packets;
  uint32_t head = 0;
  uint32_t count = 0;
  uint32_t queuedFrames = 0;
  bool held = false;  // the client holds the head packet (GetBuffer .. ReleaseBuffer)
  // The last `withheld` packets (`withheldFrames` frames) are not yet
  // delivered: the endpoint withholds what it captures.
  uint32_t withheld = 0;
  uint32_t withheldFrames = 0;
  bool pendingDiscontinuity = false;

  // Render: the stream's buffer as a ring, and the area GetBuffer lends out.
  std::vector<uint8_t> ring;
  uint32_t ringRead = 0;   // frame index
  uint32_t ringFrames = 0; // padding
  std::vector<uint8_t> writeArea;
  bool writeHeld = false;
  uint32_t writeRequested = 0;

  // Clock thread only.
  std::vector<float> staging;  // one period in the stream's channels, float
  uint32_t stagingFrames = 0;
  std::vector<float> prev;     // last frame of the previous block (resampler)
  uint64_t workGeneration = 0;
};

struct VolumeRegistration {
  IAudioEndpointVolumeCallback* callback = nullptr;  // one reference held
};

struct Endpoint {
  std::wstring id;
  EDataFlow flow = eCapture;
  DWORD state = DEVICE_STATE_ACTIVE;
  bool present = true;  // false once removed
  uint32_t rate = 48000;
  uint16_t channels = 2;
  std::vector<uint8_t> mixFormat;
  std::vector<std::pair<PROPERTYKEY, PROPVARIANT>> props;  // values owned
  float volume = 1.0f;
  BOOL muted = FALSE;
  // One reference each, with the registration's sequence number.
  std::vector<std::pair<IAudioEndpointVolumeCallback*, uint64_t>> volumeCallbacks;
  std::vector<std::shared_ptr<Stream>> streams;                // initialised streams
  std::vector<DWORD> sessions;                                 // other processes' sessions
  std::vector<std::pair<int, std::function<void()>>> streamObservers;

  std::shared_ptr<CaptureSource> source;
  uint64_t sourceTick0 = 0;
  DWORD nextPacketFlags = 0;
  int nextPacketFlagCount = 0;
  bool withholdCapture = false;  // see WithholdCapture

  bool collecting = false;
  std::vector<float> collected;
  std::vector<std::pair<int, RenderTap>> taps;

  // Capture endpoints: what a speaker plays, delayed and scaled, is added to
  // every capture stream (SetEchoPath). Changed only with the clock idle.
  std::shared_ptr<Endpoint> echoSpeaker;
  uint32_t echoDelayFrames = 0;  // at the speaker's rate
  float echoGain = 0.0f;
  // Render endpoints that feed an echo path: the last two seconds they
  // played, mono, indexed by the speaker's frame number modulo its size.
  std::vector<float> history;
  int echoUsers = 0;

  // Clock thread only.
  std::vector<float> mix;
  uint32_t mixFrames = 0;
  bool mixPlayed = false;  // a render stream ran in this period

  ~Endpoint();
};

struct Failure {
  Op op;
  HRESULT hr;
  std::wstring id;
  int remaining;
};

// A queued notification.
struct Notice {
  enum Kind { Added, Removed, StateChanged, DefaultChanged, PropertyChanged, Volume, StreamChanged } kind = Added;
  std::wstring id;
  bool nullId = false;
  DWORD state = 0;
  EDataFlow flow = eRender;
  ERole role = eConsole;
  PROPERTYKEY key{};
  std::shared_ptr<Endpoint> ep;  // Volume: whose callbacks
  uint64_t lastRegistration = 0;  // registrations up to this one receive it
  GUID context{};
  BOOL muted = FALSE;
  float level = 0;
  UINT channels = 0;
};

class System {
 public:
  std::mutex mu;
  std::vector<std::shared_ptr<Endpoint>> endpoints;  // stable order
  std::wstring defaults[2][3];                       // [flow][role], "" = none
  // One reference each, with the registration's sequence number: a
  // notification goes to the registrations that existed when it was queued.
  std::vector<std::pair<IMMNotificationClient*, uint64_t>> clients;
  uint64_t registrationCounter = 0;
  // Removed endpoints whose streams still exist (their started streams keep
  // being woken so that their owners see the invalidation).
  std::vector<std::shared_ptr<Endpoint>> removed;
  std::vector<Failure> failures;
  uint64_t idCounter = 0;
  int tapCounter = 0;

  // Dispatcher.
  std::deque<Notice> queue;
  std::condition_variable dispatchCv;  // work queued
  std::condition_variable idleCv;      // a delivery finished
  bool dispatcherStarted = false;
  std::thread::id dispatcherThread;
  const void* inFlight = nullptr;  // the target being called
  int observerInFlight = 0;        // the stream observer being called
  int observerCounter = 0;
  uint64_t queuedCount = 0;
  uint64_t deliveredCount = 0;

  // Clock.
  std::condition_variable clockCv;      // a stream started
  std::condition_variable clockIdleCv;  // the clock left its unlocked phase
  bool clockStarted = false;
  std::thread::id clockThread;
  bool clockBusy = false;
  bool manualClock = false;
  std::chrono::steady_clock::time_point stalledUntil{};  // StallClock
  std::vector<std::shared_ptr<Stream>> work;  // clock work of one period
  std::vector<uint64_t> workFirstFrame;
  std::vector<CaptureSource*> workSource;
  std::vector<Endpoint*> workEndpoints;
  std::vector<Endpoint*> workEcho;  // per work item: the speaker echoing into it, or null
  uint64_t tick = 0;  // periods run so far
  int startedStreams = 0;

  // Helpers; all expect mu held.
  std::shared_ptr<Endpoint> Find(const std::wstring& id);
  HRESULT Fail(Op op, const std::wstring& id);
  void Post(Notice n);
  void EnsureClock();
  void WaitClockIdle(std::unique_lock<std::mutex>& lock);
  void InvalidateStreamsOf(Endpoint& ep);
  void ChooseDefaults(EDataFlow flow);  // after a change of active endpoints
  void UpdateStartedCount();
  // Tells the endpoint's stream observers that its streams changed.
  void PostStreamChange(const std::shared_ptr<Endpoint>& ep);

 private:
  void DispatchLoop();
  void DeliverStreamChange(std::unique_lock<std::mutex>& lock, const Notice& n);
  void ClockLoop();
  // After a failed period: the lock held again, the clock idle, the failure logged.
  void RecoverClock(std::unique_lock<std::mutex>& lock, const char* what);

 public:
  // Runs one period; expects mu held and the clock idle. Signals the events
  // of running streams when `signal` is set. Without `render`, render streams
  // sit the period out (a late clock catching up: capture devices deliver
  // what they recorded meanwhile, render devices slip rather than starve
  // clients that had no chance to refill).
  void RunTick(std::unique_lock<std::mutex>& lock, bool signal, bool render = true);
  void SignalStarted(Endpoint* only);
};

// Sets (VT_EMPTY: removes) a property; expects mu held.
void SetPropertyLocked(Endpoint& ep, const PROPERTYKEY& key, const PROPVARIANT& value);
// Queues a volume notification to the endpoint's callbacks; expects mu held.
void PostVolumeChange(System& sys, const std::shared_ptr<Endpoint>& ep, const GUID* context);
bool IsActiveEndpoint(const Endpoint& ep);
// The process the calling thread's new audio clients belong to (0: this one).
DWORD ThreadProcessId();

// The one system, never destroyed (threads and objects may outlive main).
System& Sys();

// A new enumerator of the simulated system (the backend seam creates it).
HRESULT CreateEnumerator(REFIID riid, void** ppv);

// A stream event is signalled through the events of the Win32 stand-in.
void SignalEvent(HANDLE event);

}  // namespace audio_sim::detail
