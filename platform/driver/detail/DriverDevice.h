// The virtual audio device behind the stand-in's control API (not for product
// code). One object per installation.
//
// Lock: mu guards every field below unless a field says otherwise. It is
// never held while a request is completed, a tap or hook runs, or the
// simulated audio system is called. The simulated system's clock thread
// reaches the device through the capture source and the render tap, its
// dispatcher thread through the stream observers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/Cushion.h"
#include "platform/audio/StaleFill.h"
#include "platform/driver/detail/DriverPulse.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/win32/DeviceIo.h"

namespace driver_standin::detail {

// Control codes and the stand-in's view of the wire format.
inline constexpr DWORD kSetInterfaceVersion = 0xCCB5A020;
inline constexpr DWORD kCreateFilter = 0xCCB5A040;
inline constexpr DWORD kRegisterNotification = 0xCCB5A080;
inline constexpr DWORD kUnregisterNotification = 0xCCB56084;
inline constexpr DWORD kWaitNotification = 0xCCB56088;
inline constexpr DWORD kWriteData = 0xCCB5A0C1;
inline constexpr DWORD kReadData = 0xCCB560C6;
inline constexpr DWORD kEnableDataPath = 0xCCB5A100;
inline constexpr DWORD kDisableDataPath = 0xCCB5A104;
inline constexpr DWORD kAbortDataPath = 0xCCB5A108;
inline constexpr DWORD kGetFilterState = 0xCCB5610C;
inline constexpr DWORD kGetStreamState = 0xCCB5E110;

inline constexpr uint32_t kDescriptorBytes = 816;
inline constexpr uint32_t kStreamStatusBytes = 16;
inline constexpr uint32_t kFilterStateBytes = 12;

using Request = std::shared_ptr<win32_standin::IoRequest>;

class DriverDevice : public win32_standin::Device, public std::enable_shared_from_this<DriverDevice> {
 public:
  DriverDevice() = default;

  DWORD Open(uint64_t openId) override;
  void Close(uint64_t openId) override;
  void IoControl(const Request& request) override;
  void Cancel(const Request& request) override;

  // The device is being removed: its endpoints go away and its pending
  // requests complete with ERROR_DEVICE_NOT_CONNECTED.
  void Shutdown();

  std::optional<std::vector<uint8_t>> Descriptor(uint32_t direction);
  std::wstring EndpointOf(uint32_t direction);
  bool Enabled(uint32_t direction);
  size_t Pending(DWORD code);
  int Opens();
  bool Registered(uint64_t openId);
  PathCounts CountsOf(uint32_t direction);

  // Data path (DriverDataPath.cpp).
  // One capture period for the simulated clock's tick: 160 samples from the
  // ring, the missing ones as silence.
  void CapturePeriod(uint64_t tick, float* out);
  // On the server, the microphone's stream is fed as audio is written: each
  // write wakes the path (through the event it hands over), which then asks
  // what goes to the stream. `streamHolds`: what the stream holds not yet
  // played, the path's and the server's; `serverTaking`: the server took
  // from the stream since the last write the path saw.
  struct MicFeed {
    uint32_t samples = 0;   // what the ring holds for the stream now
    bool filling = false;   // a recording began and the stream waits for the server
    bool sawWrite = false;  // something was written since the last call
    bool dry = false;       // the server ran dry: a period of silence goes first
  };
  // `serverRanDry`: how often the server reported the stream empty since
  // the last call.
  MicFeed FeedMic(uint32_t streamHolds, bool serverTaking, uint32_t serverRanDry);
  // Moves up to `most` samples from the ring into `out`; how many.
  uint32_t TakeMic(float* out, uint32_t most);
  void SetMicWake(HANDLE wake) {
    std::lock_guard<std::mutex> lock(mu);
    micWake_ = wake;
  }
  // The data path loaded the direction's device (again) on the server, under this endpoint id.
  void PathLoaded(uint32_t direction, const std::wstring& id) {
    std::lock_guard<std::mutex> lock(mu);
    filters_[direction - 1].endpointId = id;
  }
  // One render period as played into the virtual speakers.
  void RenderPeriod(const float* samples, uint32_t frames, uint32_t channels);
  void OnStreamChange(uint32_t direction);

 private:
  struct OpenState {
    bool registered = false;
    bool eventPending = false;
    std::deque<Request> waits;
  };
  struct PendingRead {
    uint64_t openId;
    Request request;
  };
  struct Filter {
    bool exists = false;
    std::vector<uint8_t> descriptor;
    std::wstring endpointId;
    std::wstring name;
    int observer = 0;
    int tap = 0;
    uint32_t lastState = 0;
  };

  // Control codes (DriverDevice.cpp).
  void CreateFilter(const Request& request);
  void StreamState(const Request& request, uint32_t direction);
  void FilterState(const Request& request);
  void Register(const Request& request, bool on);
  void Wait(const Request& request);
  void SetDataPath(const Request& request, uint32_t direction, bool enable);
  void Abort(const Request& request, uint32_t direction);
  // Raises a notification event: completes one pending wait of every
  // registered handle, or marks the handle's event pending.
  void RaiseEvent();
  uint32_t StateOf(uint32_t direction);

  // Data path (DriverDataPath.cpp).
  void Write(const Request& request);
  void Read(const Request& request);
  // Makes the endpoint of the filter exist with its name, or renames it; called without mu.
  void ProvideEndpoint(uint32_t direction, const std::wstring& name);
  void ServeReads();

  // The endpoints live on the backend in use when the device was made: the
  // simulated audio system, or the PulseAudio server (pulse_, under endpointMu_).
  const bool onPulse_ = audio_backend::CurrentBackend() == audio_backend::Backend::Pulse;
  std::unique_ptr<PulsePath> pulse_[2];
  // Whether anyone records from the virtual microphone (plays into the speakers).
  bool InUse(uint32_t direction, const std::wstring& endpointId);

  // Serialises endpoint creation and removal; held while calling the
  // simulated audio system (which never calls back under it), never with mu.
  std::mutex endpointMu_;

  std::mutex mu;
  bool shutDown_ = false;
  std::map<uint64_t, OpenState> opens_;
  std::deque<PendingRead> reads_;
  Filter filters_[2];
  bool enabled_[2] = {false, false};
  PathCounts counts_[2];

  // Capture ring (int32 samples as written).
  std::vector<int32_t> capRing_ = std::vector<int32_t>(kRingSamples);
  uint32_t capHead_ = 0;
  uint32_t capCount_ = 0;
  uint64_t capWritten_ = 0;    // samples written with WRITE_DATA
  uint64_t capDelivered_ = 0;  // samples delivered to the virtual microphone
  uint64_t capTick_ = UINT64_MAX;
  float capBlock_[kSamplesPerPeriod] = {};
  // On the server, what is written goes to the server at once, and the
  // server's own queue is the cushion against a write that comes late: when
  // a recording begins, the stream and the ring together are set to
  // kCushionSamples, which leaves them the cushion less a frame (15 ms)
  // before a write once the shedder has had a second to take what the phase
  // of the start left beyond that. A writer later than that leaves the
  // server dry; the cushion then grows by a period, up to
  // kMaxCushionSamples, until the server has gone kCushionRelax without
  // running dry (FeedMic).
  static constexpr uint32_t kCushionSamples = 7 * kSamplesPerPeriod / 2;
  static constexpr uint32_t kMaxCushionSamples = 6 * kSamplesPerPeriod;
  bool capFilling_ = true;
  uint32_t capFresh_ = 0;     // samples written since the path last asked (FeedMic)
  std::chrono::steady_clock::time_point capLastWrite_{};  // the last write while recording
  // A writer that wrote nothing for longer than a frame (it writes a frame
  // each 20 ms) is late.
  static constexpr auto kWriterLate = std::chrono::milliseconds(20);
  // A grown cushion comes back a period once the server has gone this long
  // without running dry: a writer that is late again and again keeps it,
  // one stall of the machine does not leave its delay for the rest of the
  // recording.
  static constexpr auto kCushionRelax = std::chrono::seconds(5);
  // The cushion less a frame: the nominal fill of the shedder below.
  Cushion capCushion_{kCushionSamples - StaleFillShedder::kFrameSamples, kSamplesPerPeriod,
                      kMaxCushionSamples - StaleFillShedder::kFrameSamples, kCushionRelax};
  HANDLE micWake_ = nullptr;  // the path's event, set at each write while recording
  // A queue that held more than its nominal fill each time it was seen for
  // a second, as when the server or the simulated clock stopped taking for a
  // while and the writer went on, sheds what it never needed rather than
  // keep it as latency for the rest of the recording. On the server: the
  // stream and the ring seen before each write, whose nominal fill is the
  // cushion less a frame, with no slack; what stands in the server's stream
  // goes from the ring's oldest audio. On the simulated system, the ring
  // seen before each period, whose periods take what the tick wrote on a
  // fixed clock and whose fill is never set: one period, and a frame of
  // slack (with none, the phase of a call's ticks made it shed and run
  // short in steady state).
  StaleFillShedder capShed_{onPulse_ ? kCushionSamples - StaleFillShedder::kFrameSamples : kSamplesPerPeriod,
                            kSamplesPerPeriod, onPulse_ ? 0 : StaleFillShedder::kFrameSamples};
  // Observes `fill`, and drops what stood too long from the ring. mu held.
  // Returns the samples to report in a log line (0: none due), written once
  // mu is released.
  uint64_t ShedStaleFill(uint32_t fill);
  // Counts the server running dry `times` times, and keeps the silence that
  // filled the gap as a larger cushion when the writer came late. mu held.
  void MicRanDry(uint32_t times);
  // Takes a grown cushion back a period when that is due. mu held.
  void RelaxMicCushion(std::chrono::steady_clock::time_point now);
  void LogShed(uint64_t shedToLog, uint64_t shedInAll);  // without mu
  void TakeCapture(float* out, uint32_t n);              // mu held
  // Empties the ring: no recording takes what is written now, and the next
  // one starts afresh. mu held.
  void DiscardCapture();

  // Render ring (int32 samples as read).
  std::vector<int32_t> spkRing_ = std::vector<int32_t>(kRingSamples);
  uint32_t spkHead_ = 0;
  uint32_t spkCount_ = 0;
  uint64_t spkPlayed_ = 0;  // samples played into the virtual speakers
  // Reads served in one render period, completed after mu is released
  // (render periods run one at a time).
  struct Served {
    Request request;
    uint32_t first;
    uint32_t count;
  };
  std::vector<Served> served_;
  std::vector<int32_t> servedSamples_ = std::vector<int32_t>(kRingSamples);
};

// The control state shared by every installation (guarded by its own lock).
// The request log: a ring of kRequestLogCapacity entries, reserved at the
// first request, that overwrites its oldest entry once full.
class RequestRing {
 public:
  void Push(LoggedRequest entry);
  std::vector<LoggedRequest> Ordered() const;
  size_t Count(DWORD code) const;
  void Clear();

 private:
  std::vector<LoggedRequest> entries_;
  size_t oldest_ = 0;  // once full: the entry the next request replaces
};

struct ControlHooks {
  std::mutex mu;
  RequestRing log;
  std::atomic<bool> logging{true};
  std::map<DWORD, std::pair<DWORD, int>> refusals;  // code -> (status, remaining; < 0 = always)
  std::pair<DWORD, int> streamStateFailures[2] = {{0, 0}, {0, 0}};
  std::shared_ptr<RequestHook> hook;
  std::shared_ptr<ProblemObserver> problemObserver;
  std::vector<std::pair<int, std::shared_ptr<WriteTap>>> taps;
  int tapCounter = 0;
  int tapCallsInFlight = 0;
  std::condition_variable cv;  // the log grew, or a tap call ended
};
ControlHooks& Hooks();

// Takes one refusal of the code; true (and the status) when the request is refused.
bool TakeRefusal(DWORD code, DWORD* status);
bool TakeStreamStateFailure(uint32_t direction, DWORD* status);
void CallWriteTaps(const int32_t* samples, uint32_t count, uint64_t position);
void CallProblemObserver(const std::wstring& name, const std::string& problem);
// True on a thread that is running the write taps.
bool InWriteTap();

}  // namespace driver_standin::detail
