// Control of the simulated audio system behind the endpoint and stream
// interfaces (MMDeviceApi.h, AudioClient.h, EndpointVolume.h, AudioPolicy.h).
//
// The simulated system keeps endpoints in the order they were added. Every
// endpoint runs on one period clock (10 ms, real time): each period a started
// capture stream receives one packet from the endpoint's capture source, a
// started render stream gives up one period of frames to the endpoint's
// collector and taps, and the stream's event is signalled once.
//
// A loopback stream (AUDCLNT_STREAMFLAGS_LOOPBACK on a render endpoint) is a
// capture stream that receives, each period, what the endpoint played
// (silence when no render stream ran).
//
// Notifications (endpoint and volume) are delivered in order on one
// dispatcher thread that holds no lock of the simulated system, so handlers
// may call any interface again.
//
// Threads and locks: the system lock is innermost towards callers (no user
// code runs under it); capture sources and render taps run on the clock
// thread without the system lock and must not call back into this API.
// The clock thread is named "sim-clock" and the dispatcher "sim-notify", so
// that a profile tells the simulated system from the product.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/MMDeviceApi.h"

namespace audio_sim {

struct EndpointDesc {
  std::wstring id;    // empty: an id is made up ("{0.0.<flow>.00000000}.{...}")
  std::wstring name;  // friendly name (PKEY_Device_FriendlyName)
  EDataFlow flow = eCapture;
  DWORD state = DEVICE_STATE_ACTIVE;
  uint32_t sampleRate = 48000;
  uint16_t channels = 2;
  uint32_t channelMask = 0;          // 0: the usual mask for the channel count
  std::vector<uint8_t> mixFormat;    // when set, GetMixFormat answers exactly these bytes
  float volume = 1.0f;
};

// Removes every endpoint, stream binding, source, collector, failure, session
// and registration without notifications; waits for deliveries in flight.
void Reset();

// Adds an endpoint and notifies OnDeviceAdded. The first active endpoint of a
// flow becomes its default for every role. Returns the id, or "" when the id
// is taken or the flow is not eRender/eCapture.
std::wstring AddEndpoint(const EndpointDesc& desc);
// The endpoint goes away (OnDeviceRemoved): its streams fail with
// AUDCLNT_E_DEVICE_INVALIDATED, GetDevice no longer finds it.
bool RemoveEndpoint(const std::wstring& id);
// OnDeviceStateChanged; leaving the active state invalidates the endpoint's streams.
bool SetEndpointState(const std::wstring& id, DWORD state);
// Several endpoints change state at once, as when a sound server goes away
// or comes back: whoever hears of the first change finds them all changed.
// False when one of them is unknown (the others change).
bool SetEndpointStates(const std::vector<std::wstring>& ids, DWORD state);
// Renames (OnPropertyValueChanged with PKEY_Device_FriendlyName).
bool SetFriendlyName(const std::wstring& id, const std::wstring& name);
// Sets or (value VT_EMPTY) removes any property (OnPropertyValueChanged).
bool SetProperty(const std::wstring& id, const PROPERTYKEY& key, const PROPVARIANT& value);
// Makes an endpoint the default of its flow for one role or (role omitted) every role.
bool SetDefaultEndpoint(const std::wstring& id);
bool SetDefaultEndpoint(const std::wstring& id, ERole role);
// Invalidates the endpoint's current streams without changing the endpoint.
bool InvalidateStreams(const std::wstring& id);

// Volume as the user would move it (notifies with a zero event context).
bool SetEndpointVolume(const std::wstring& id, float level);
std::optional<float> GetEndpointVolume(const std::wstring& id);

// ---- capture data -------------------------------------------------------------
// A capture source produces interleaved float frames in whatever format a stream
// asks for; firstFrame counts frames at that rate since the source was set.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void Read(uint64_t firstFrame, float* out, uint32_t frames, uint32_t channels, uint32_t rate) = 0;
};
std::shared_ptr<CaptureSource> MakeToneSource(double hz, float amplitude);
std::shared_ptr<CaptureSource> MakeSamplesSource(std::vector<float> mono, uint32_t rate, bool loop);
// 16-bit PCM or 32-bit float WAV; null when the file cannot be read, with
// the reason in `error` when given. Only a regular file of at most
// kMaxWavFileBytes is read.
inline constexpr size_t kMaxWavFileBytes = size_t{64} << 20;
std::shared_ptr<CaptureSource> MakeWavSource(const std::string& path, bool loop, std::string* error = nullptr);
// Reads all of `path` when it is a regular file of at most `maxBytes`; false
// with the reason otherwise. A FIFO or a device is refused without being read
// (a FIFO with no writer would block, a device may never end).
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, std::string& error);
using CaptureCallback =
    std::function<void(uint64_t firstFrame, float* out, uint32_t frames, uint32_t channels, uint32_t rate)>;
std::shared_ptr<CaptureSource> MakeCallbackSource(CaptureCallback callback);
// Null: silence. Waits until the clock is no longer reading the previous source.
bool SetCaptureSource(const std::wstring& id, std::shared_ptr<CaptureSource> source);

// The microphone's capture streams add what the speaker played delay_ms
// earlier (0 to 1000), scaled by gain_db, to the microphone's own source (an
// acoustic echo). An empty speaker id removes the path. False for unknown
// endpoints, wrong flows or values out of range.
bool SetEchoPath(const std::wstring& mic, const std::wstring& speaker, int delay_ms, double gain_db);

// ---- rendered data --------------------------------------------------------------
// What a render endpoint plays, in its own rate and channels, for every period
// in which at least one stream on it runs (missing frames are silence).
struct RenderedAudio {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};
bool StartCollecting(const std::wstring& id);  // starts afresh
RenderedAudio TakeRendered(const std::wstring& id);  // hands over what was collected; goes on collecting
bool StopCollecting(const std::wstring& id);
using RenderTap = std::function<void(const float* samples, uint32_t frames, uint32_t channels, uint32_t rate)>;
// Called on the clock thread with each period the endpoint plays. 0 on failure.
int AddRenderTap(const std::wstring& id, RenderTap tap);
void RemoveRenderTap(int token);  // waits for a call in flight (unless called from the tap)

// ---- failures ---------------------------------------------------------------------
enum class Op {
  EnumAudioEndpoints,
  GetDefaultAudioEndpoint,
  GetDevice,
  RegisterEndpointNotification,
  Activate,
  OpenPropertyStore,
  GetValue,
  Initialize,
  GetMixFormat,
  GetBufferSize,
  SetEventHandle,
  GetService,
  Start,
  Stop,
  GetCurrentPadding,
  GetBuffer,
  ReleaseBuffer,
  SetVolume,
  GetVolume,
  GetCount,  // IMMDeviceCollection::GetCount (any endpoint)
  Item,      // IMMDeviceCollection::Item, by the endpoint at that index
  GetId,     // IMMDevice::GetId
};
// The next `times` calls of the operation (each call while times < 0) on the
// endpoint (any endpoint when id is empty) fail with hr.
void InjectFailure(Op op, HRESULT hr, const std::wstring& id = L"", int times = -1);
void ClearFailures();

// ---- sessions -----------------------------------------------------------------------
// Sessions of other processes on an endpoint; the calling process has a session
// on an endpoint while one of its audio clients is initialised there.
bool AddSession(const std::wstring& id, DWORD processId);
bool RemoveSession(const std::wstring& id, DWORD processId);

// The next `packets` capture packets of the endpoint's streams carry these
// buffer flags in addition to their own (a glitching device).
bool SetNextPacketFlags(const std::wstring& id, DWORD flags, int packets);

// While withheld, what the endpoint's capture streams record (for a render
// endpoint, its loopback streams) is kept from them; released, it comes all
// at once, as a sound server on a busy machine delivers it late.
bool WithholdCapture(const std::wstring& id, bool withhold);

// ---- application streams ---------------------------------------------------------------
// What applications do with an endpoint's streams, most active first: a
// running stream, else one stopped after running, else one initialised.
enum class StreamActivity { None, Initialized, Running, Stopped };
StreamActivity EndpointStreamActivity(const std::wstring& id);
// Called on the notification dispatcher thread after a stream on the
// endpoint was initialised, started, stopped or released. Returns a token
// (0 when the endpoint is unknown).
int AddStreamObserver(const std::wstring& id, std::function<void()> observer);
// Waits for a call in flight (unless called from the observer).
void RemoveStreamObserver(int token);
// Audio clients initialised on this thread while set belong to the given
// process (their sessions show its id); 0 returns to the calling process.
void SetThreadProcessId(DWORD processId);

// ---- clock and observation for tests ----------------------------------------------
// A manual clock stops the period clock thread; AdvanceClock then runs `periods`
// periods at once on the caller's thread and signals each running stream's
// event once at the end (as after a late wake-up).
void SetManualClock(bool manual);
void AdvanceClock(int periods);
// The period clock runs nothing for `ms` milliseconds from now, then catches
// up as after a late wake-up of its thread (a stall beyond half a second
// skips ahead).
void StallClock(int ms);
// Signals the events of the endpoint's started streams without a period passing.
void SignalEvents(const std::wstring& id);
// Blocks until every notification queued so far has been delivered.
void FlushNotifications();
// Number of started streams on the endpoint.
int StartedStreamCount(const std::wstring& id);
// Frames the endpoint's streams have produced (capture) or played (render) so
// far, for the stream that has moved most; 0 without a stream.
uint64_t StreamPosition(const std::wstring& id);

// Period numbers of the clock (counted as it runs them, late periods included)
// that put capture data on one time line: a capture source's firstFrame f
// belongs to period CaptureSourcePeriod(id) + f / (rate / 100); a capture
// stream's position p to period CaptureStreamStartPeriod(id, pid) + p / (rate
// / 100), for as long as it runs from its first start (or a Reset) on.
// nullopt for an unknown endpoint, or when the process has no started capture
// stream there (processId 0: the calling process).
std::optional<uint64_t> CaptureSourcePeriod(const std::wstring& id);
std::optional<uint64_t> CaptureStreamStartPeriod(const std::wstring& id, DWORD processId);

}  // namespace audio_sim
