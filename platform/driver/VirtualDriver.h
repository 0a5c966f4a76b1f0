// The virtual audio device stand-in: a device behind the driver's
// device-interface class that answers its control codes, notifications and
// data transfers, with its two endpoints in the simulated audio system
// ("Virtual Mic (Quorvel.ai)", "Virtual Speakers (Quorvel.ai)").
//
// Behaviour:
// - Install registers one present device of the class; Remove unregisters it
//   and removes its endpoints. Several handles may be open at once; filters,
//   endpoints, data-path switches, rings and counters belong to the device,
//   notifications and pending requests to the handle that sent them.
// - Every code but WAIT_NOTIFICATION, READ_DATA and WRITE_DATA completes at
//   once. A wrong buffer length gives ERROR_INVALID_PARAMETER, an unknown
//   code ERROR_INVALID_FUNCTION, an interface version other than 1
//   ERROR_NOT_SUPPORTED.
// - CREATE_FILTER checks the descriptor and creates (or reconfigures in
//   place) that direction's endpoint: 16 kHz mono, active, named after the
//   descriptor's friendly name + " (Quorvel.ai)".
// - GET_STREAM_STATE: ERROR_NOT_READY while the direction has no filter;
//   else 1 without an application stream on the endpoint, 4 while one is
//   initialised, 5 while one runs, 6 once it stopped; 160 sample blocks per
//   packet; the direction's underflow count. GET_FILTER_STATE: 16000 Hz and
//   bit 0/1 while the capture/render filter exists.
// - WAIT_NOTIFICATION stays pending until an event of a registered handle
//   (filter created, stream state changed, data path enabled or disabled);
//   events while none is pending merge into one. UNREGISTER completes the
//   pending wait with success; a wait of an unregistered handle stays pending
//   until it is cancelled or its handle closes.
// - WRITE_DATA (int32 little-endian mono 16 kHz in the output buffer)
//   completes at once with all bytes. While an application records from the
//   virtual microphone the samples go to a ring of at most 100 ms (the
//   oldest dropped and counted), else they are discarded, as is what a
//   recording left in the ring when it stopped; each 10 ms period
//   the recorder gets 160 samples from the ring, missing ones as silence (an
//   underflow). A ring that held more than its nominal fill and one frame
//   before every period for a second (the recorder's side stopped taking for
//   a while) sheds the oldest periods down to that fill (dropped, and counted
//   apart as stale). On a PulseAudio server the samples go on to the server
//   as they are written, and the server's queue is the cushion: a server
//   that ran dry is an underflow (seen by the data path, which feeds a
//   period of silence, or reported by the server, one period each time),
//   and what stood beyond the cushion for a second is shed from the ring
//   the same way.
// - READ_DATA stays pending; while the render data path is enabled, what
//   applications play into the virtual speakers (at most 100 ms held, the
//   oldest dropped and counted) completes the oldest pending reads, period by
//   period, each up to its capacity; a period with samples and no pending
//   read is an underflow.
// - ENABLE and DISABLE are idempotent; ABORT completes the handle's pending
//   reads (render) with success and 0 bytes; closing a handle cancels its
//   requests and its registration.
//
// Positions: capture positions count samples delivered to the virtual
// microphone (underflows) or written with WRITE_DATA (drops, write taps);
// render positions count samples played into the virtual speakers. All
// count from the filter's creation.
//
// Threads and locks: the control API may be called from any thread. The
// device's lock is held for no call out of it: requests are completed, write
// taps and the request hook run, and the simulated audio system is called
// without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/WinTypes.h"

namespace driver_standin {

// {87E05A05-CAB1-4BDB-B8E5-C310759C551A}
inline constexpr GUID kInterfaceClass = {0x87E05A05, 0xCAB1, 0x4BDB, {0xB8, 0xE5, 0xC3, 0x10, 0x75, 0x9C, 0x55, 0x1A}};
inline constexpr uint32_t kCapture = 1;
inline constexpr uint32_t kRender = 2;
inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint32_t kSamplesPerPeriod = 160;
inline constexpr uint32_t kRingSamples = 1600;  // 100 ms

// Registers the device; false when it is installed already.
bool Install();
// Removes the device and its endpoints; open handles keep their requests
// until closed, new opens fail. False when it is not installed.
bool Remove();
bool IsInstalled();

// ---- failures -----------------------------------------------------------------------
// The next `times` requests with `code` (each while times < 0) complete at
// once with `status`.
void RefuseCode(DWORD code, DWORD status, int times = -1);
// The next `times` stream-state queries of the direction fail with `status`.
void FailStreamState(uint32_t direction, DWORD status, int times = -1);
void ClearFailures();

// ---- observation ----------------------------------------------------------------------
struct LoggedRequest {
  DWORD code;
  std::vector<uint8_t> input;
  DWORD outputLength;
  uint64_t openId;
};
// The requests received since install or ClearRequestLog, in order: the most
// recent kRequestLogCapacity of them (older ones are dropped, so that a long
// run keeps a fixed amount of memory and the data threads never grow it).
constexpr size_t kRequestLogCapacity = size_t{1} << 16;
std::vector<LoggedRequest> RequestLog();
void ClearRequestLog();
// Whether requests are logged: on at first; a program that never reads the
// log turns it off, so that each request costs no copy.
void SetRequestLogging(bool on);
// Waits until `count` requests with `code` are logged; false after the timeout.
bool WaitForRequests(DWORD code, size_t count, uint32_t timeoutMs);

// The 816 bytes of the direction's filter descriptor; none without a filter.
std::optional<std::vector<uint8_t>> FilterDescriptor(uint32_t direction);
// The id of the direction's endpoint in the simulated audio system; "" without one.
std::wstring EndpointId(uint32_t direction);
bool DataPathEnabled(uint32_t direction);
// Requests of the code pending on the device (all handles).
size_t PendingCount(DWORD code);
int OpenHandleCount();
// Whether the open (LoggedRequest::openId) is registered for notifications.
bool NotificationsRegistered(uint64_t openId);

struct PathEvent {
  uint64_t position;  // see Positions above
  uint32_t samples;   // missing (underflow) or dropped samples
};
struct PathCounts {
  uint64_t underflows = 0;  // periods
  uint64_t droppedSamples = 0;
  uint64_t staleSamples = 0;  // of those, shed after standing beyond the nominal fill
  uint32_t held = 0;  // samples in the ring now
  // Capture on a sound server: what the ring and the server's stream keep
  // before a write (samples), grown while the writer comes late; else 0.
  uint32_t cushion = 0;
  std::vector<PathEvent> underflowEvents;
  std::vector<PathEvent> dropEvents;
};
PathCounts Counts(uint32_t direction);

// Called, without the device's lock, with every block of samples WRITE_DATA
// brings, and the capture position of its first sample.
using WriteTap = std::function<void(const int32_t* samples, uint32_t count, uint64_t position)>;
int AddWriteTap(WriteTap tap);
void RemoveWriteTap(int token);  // waits for a call in flight (unless called from the tap)

// Called on the submitting thread when a request arrives, before the device
// handles it (a test may hold a request back here). Null clears it.
using RequestHook = std::function<void(DWORD code, uint64_t openId)>;
void SetRequestHook(RequestHook hook);

// ---- the devices on a sound server ----------------------------------------------------
// Called when an endpoint cannot be set up on the PulseAudio server while it
// answers (`problem` says what went wrong; the device goes on trying until
// it can), and again once it is there after all (`problem` empty), with the
// endpoint's friendly name. Runs, with no lock of the device held, on the
// thread that tried. Null clears it.
using ProblemObserver = std::function<void(const std::wstring& name, const std::string& problem)>;
void SetProblemObserver(ProblemObserver observer);

}  // namespace driver_standin
