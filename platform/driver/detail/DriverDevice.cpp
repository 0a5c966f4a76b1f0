// The virtual audio device: handles, control codes and notifications.
#include "platform/driver/detail/DriverDevice.h"

#include <cstring>

#include "platform/win32/WinError.h"

namespace driver_standin::detail {

namespace {

// Answers control requests for a virtual audio device with a capture and a render direction.
// IoControl is the entry: it logs the request, applies hooks and refusals, checks the lengths,
// then hands over to one handler per code. Most handlers complete the request at once, while
// waits, and reads in reads_, can stay queued until an event, an abort or a cancel takes them out.
// Handlers change shared state under mu, collect what is to be completed, and complete it after
// the lock is released. Per-direction state is indexed by direction - 1, so a direction must be
// validated before it reaches them.
uint32_t ReadU32(const void* in, size_t offset) {
  uint32_t v;
  // Copied bytewise because the offset need not be aligned for a uint32_t.
  std::memcpy(&v, static_cast<const uint8_t*>(in) + offset, sizeof v);
  return v;
}

// Reads a 4-byte direction input; 0 when the request is gone.
uint32_t DirectionOf(const Request& request) {
  uint32_t direction = 0;
  request->WithBuffers([&](const void* in, void*) { direction = ReadU32(in, 0); });
  return direction;
}

// Guards every use of direction - 1 as an index into the two-element arrays. The 0 that
// DirectionOf leaves when its callback does not run fails here too, so such a request takes the
// invalid-parameter path.
bool ValidDirection(uint32_t d) { return d == kCapture || d == kRender; }

// The stream state of a direction whose application stream runs.
constexpr uint32_t kStreaming = 5;

void CompleteNow(const Request& request, DWORD status) { request->Complete(status, 0); }

}  // namespace

DWORD DriverDevice::Open(uint64_t openId) {
  std::lock_guard<std::mutex> lock(mu);
  if (shutDown_) return ERROR_DEVICE_NOT_CONNECTED;
  // operator[] inserts a default entry: not registered, no event pending, no waits. An id that is
  // already open keeps its state.
  opens_[openId];
  return ERROR_SUCCESS;
}

void DriverDevice::Close(uint64_t openId) {
  std::lock_guard<std::mutex> lock(mu);
  opens_.erase(openId);  // its requests were cancelled before
}

// The order of the stages matters: a request is logged and shown to the hook even if it is then
// turned down, shutdown beats a configured refusal, and a refusal beats the length checks.
void DriverDevice::IoControl(const Request& request) {
  const DWORD code = request->ControlCode();
  {
    ControlHooks& hooks = Hooks();
    // Read once, so that copying the input and pushing the entry follow the same decision even if
    // logging is switched in between.
    const bool logging = hooks.logging.load();
    LoggedRequest entry{code, {}, request->OutputLength(), request->OpenId()};
    if (logging) {
      request->WithBuffers([&](const void* in, void*) {
        if (in != nullptr) entry.input.assign(static_cast<const uint8_t*>(in),
                                              static_cast<const uint8_t*>(in) + request->InputLength());
      });
    }
    // The shared_ptr copy keeps the hook alive after hooks.mu is released, so it can run unlocked
    // while another thread installs a different one.
    std::shared_ptr<RequestHook> hook;
    {
      std::lock_guard<std::mutex> lock(hooks.mu);
      if (logging) {
        hooks.log.Push(std::move(entry));
        hooks.cv.notify_all();
      }
      hook = hooks.hook;
    }
    if (hook && *hook) (*hook)(code, request->OpenId());
  }
  {
    // Checked after the hook has run, so a shutdown that happens during the hook is still noticed.
    std::lock_guard<std::mutex> lock(mu);
    if (shutDown_) {
      request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
      return;
    }
  }
  DWORD refused = 0;
  if (TakeRefusal(code, &refused)) {
    CompleteNow(request, refused);
    return;
  }
  const DWORD inLen = request->InputLength();
  const DWORD outLen = request->OutputLength();
  // On a mismatch this completes the request itself, so a caller that gets false must return
  // without completing it again.
  auto lengths = [&](DWORD in, DWORD out) {
    if (inLen == in && outLen == out) return true;
    CompleteNow(request, ERROR_INVALID_PARAMETER);
    return false;
  };
  switch (code) {
    case kSetInterfaceVersion: {
      if (!lengths(8, 0)) return;
      uint64_t version = 0;
      request->WithBuffers([&](const void* in, void*) { std::memcpy(&version, in, sizeof version); });
      CompleteNow(request, version == 1 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED);
      return;
    }
    case kCreateFilter:
      if (lengths(kDescriptorBytes, 0)) CreateFilter(request);
      return;
    case kRegisterNotification:
      if (lengths(4, 0)) Register(request, true);
      return;
    case kUnregisterNotification:
      if (lengths(0, 0)) Register(request, false);
      return;
    case kWaitNotification:
      if (lengths(0, 0)) Wait(request);
      return;
    case kWriteData:
      // Samples travel in the second buffer for writes as well as reads, so the input must be
      // empty and the length a whole number of 4-byte samples: 640 bytes are 160 samples, 642 are
      // rejected. A write of zero bytes passes; a read of zero bytes does not.
      if (inLen != 0 || outLen % 4 != 0) {
        CompleteNow(request, ERROR_INVALID_PARAMETER);
        return;
      }
      Write(request);
      return;
    case kReadData:
      if (inLen != 0 || outLen == 0 || outLen % 4 != 0) {
        CompleteNow(request, ERROR_INVALID_PARAMETER);
        return;
      }
      Read(request);
      return;
    case kEnableDataPath:
    case kDisableDataPath:
    case kAbortDataPath: {
      if (!lengths(4, 0)) return;
      const uint32_t direction = DirectionOf(request);
      if (!ValidDirection(direction)) {
        CompleteNow(request, ERROR_INVALID_PARAMETER);
        return;
      }
      if (code == kAbortDataPath)
        Abort(request, direction);
      else
        SetDataPath(request, direction, code == kEnableDataPath);
      return;
    }
    case kGetFilterState:
      if (lengths(0, kFilterStateBytes)) FilterState(request);
      return;
    case kGetStreamState: {
      if (!lengths(4, kStreamStatusBytes)) return;
      const uint32_t direction = DirectionOf(request);
      if (!ValidDirection(direction)) {
        CompleteNow(request, ERROR_INVALID_PARAMETER);
        return;
      }
      StreamState(request, direction);
      return;
    }
    default:
      CompleteNow(request, ERROR_INVALID_FUNCTION);
  }
}

// Only takes the request out of its queue, matched by pointer identity; it completes nothing. If
// an event or an abort has already removed the request, neither loop finds it and the call has no
// effect.
void DriverDevice::Cancel(const Request& request) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = reads_.begin(); it != reads_.end(); ++it)
    if (it->request == request) {
      // The erase invalidates the iterator, so the loop must not go on.
      reads_.erase(it);
      return;
    }
  for (auto& [id, open] : opens_)
    for (auto it = open.waits.begin(); it != open.waits.end(); ++it)
      if (*it == request) {
        open.waits.erase(it);
        return;
      }
  // The stand-in completes it with ERROR_OPERATION_ABORTED.
}

void DriverDevice::CreateFilter(const Request& request) {
  // Works on a private copy, so the bytes that were checked are the ones stored as the descriptor
  // later.
  std::vector<uint8_t> d(kDescriptorBytes);
  if (!request->WithBuffers([&](const void* in, void*) { std::memcpy(d.data(), in, d.size()); })) return;
  const uint32_t direction = ReadU32(d.data(), 0);
  const uint32_t kind = ReadU32(d.data(), 4);
  const uint32_t bytesPerSample = ReadU32(d.data(), 8);
  const uint32_t rateCount = ReadU32(d.data(), 140);
  const uint32_t rate = ReadU32(d.data(), 144);
  const uint32_t channels = ReadU32(d.data(), 148);
  bool rateListed = false;
  // The rate table has 32 slots from offset 12 and ends at 140, where the count is stored. The
  // bound of 32 keeps an oversized count from running past the table, since the count itself is
  // only rejected below.
  for (uint32_t i = 0; i < rateCount && i < 32; ++i) rateListed = rateListed || ReadU32(d.data(), 12 + 4 * i) == rate;
  // True if a zero unit occurs within the field. The two fields checked cover bytes 172 to 299 and
  // 300 to 811, both inside the 816-byte descriptor.
  auto terminated = [&](size_t offset, size_t units) {
    for (size_t i = 0; i < units; ++i) {
      uint16_t u;
      std::memcpy(&u, d.data() + offset + 2 * i, 2);
      if (u == 0) return true;
    }
    return false;
  };
  if (!ValidDirection(direction) || kind != 2 || bytesPerSample != 4 || rateCount == 0 || rateCount > 32 ||
      !rateListed || channels != 1 || !terminated(172, 64) || !terminated(300, 256)) {
    CompleteNow(request, ERROR_INVALID_PARAMETER);
    return;
  }
  // Comes after the consistency checks, so a rate missing from the descriptor's own list is an
  // invalid parameter, while a listed rate other than kSampleRate is merely not supported.
  if (rate != kSampleRate) {  // the endpoints run at 16 kHz only
    CompleteNow(request, ERROR_NOT_SUPPORTED);
    return;
  }
  // The friendly name, UTF-16 to wide text.
  std::wstring name;
  for (size_t i = 0; i < 256; ++i) {
    uint16_t u;
    std::memcpy(&u, d.data() + 300 + 2 * i, 2);
    if (u == 0) break;
    uint32_t cp = u;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < 256) {
      uint16_t low;
      std::memcpy(&low, d.data() + 300 + 2 * (i + 1), 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. A surrogate without its partner is passed on as it is.
        cp = 0x10000 + ((u - 0xD800u) << 10) + (low - 0xDC00u);
        ++i;
      }
    }
    name.push_back(static_cast<wchar_t>(cp));
  }
  name += L" (Quorvel.ai)";
  // Must run without mu, and before exists is set, so that the filter is not reported as existing
  // while its endpoint is still being made.
  ProvideEndpoint(direction, name);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Creating a filter for the same direction again replaces the descriptor and raises another
    // event.
    Filter& f = filters_[direction - 1];
    f.exists = true;
    f.descriptor = std::move(d);
  }
  CompleteNow(request, ERROR_SUCCESS);
  RaiseEvent();
}

// Locks mu itself and then queries the audio system, so callers must not hold mu. The direction
// must already be valid.
uint32_t DriverDevice::StateOf(uint32_t direction) {
  std::wstring id;
  {
    std::lock_guard<std::mutex> lock(mu);
    id = filters_[direction - 1].endpointId;
  }
  if (onPulse_) {
    // Other programs' streams on the server's device (an unknown use reads as none).
    auto which = direction == kCapture ? audio_pulse::VirtualDevice::Mic : audio_pulse::VirtualDevice::Speakers;
    switch (audio_pulse::VirtualDeviceUse(which).value_or(audio_pulse::Use::None)) {
      case audio_pulse::Use::Running: return 5;  // Streaming
      case audio_pulse::Use::Corked: return 6;   // Paused
      default: return 1;                         // FilterCreated
    }
  }
  switch (audio_sim::EndpointStreamActivity(id)) {
    case audio_sim::StreamActivity::Initialized: return 4;  // Acquired
    case audio_sim::StreamActivity::Running: return 5;      // Streaming
    case audio_sim::StreamActivity::Stopped: return 6;      // Paused
    default: return 1;                                      // FilterCreated
  }
}

void DriverDevice::StreamState(const Request& request, uint32_t direction) {
  bool exists = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    exists = filters_[direction - 1].exists;
  }
  if (!exists) {
    CompleteNow(request, ERROR_NOT_READY);
    return;
  }
  DWORD failure = 0;
  // Consulted only once the filter exists, so a query made before that gets ERROR_NOT_READY and
  // leaves the configured failure untouched.
  if (TakeStreamStateFailure(direction, &failure)) {
    CompleteNow(request, failure);
    return;
  }
  // Without a connection to the server the use of the device is not known: the query fails.
  if (onPulse_ && !audio_pulse::VirtualDeviceUse(direction == kCapture ? audio_pulse::VirtualDevice::Mic
                                                                       : audio_pulse::VirtualDevice::Speakers)) {
    CompleteNow(request, ERROR_DEVICE_NOT_CONNECTED);
    return;
  }
  // Four 32-bit words, matching the kStreamStatusBytes that IoControl demanded as output length.
  // StateOf takes mu, so this is done before the lock below.
  uint32_t out[4] = {StateOf(direction), kSamplesPerPeriod, 0, 0};
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only the low 32 bits of the counter fit the reply.
    out[3] = static_cast<uint32_t>(counts_[direction - 1].underflows);
  }
  request->CompleteWith(ERROR_SUCCESS, [&](const void*, void* buffer) {
    std::memcpy(buffer, out, sizeof out);
    return static_cast<DWORD>(sizeof out);
  });
}

void DriverDevice::FilterState(const Request& request) {
  uint32_t out[3] = {0, kSampleRate, 0};
  {
    std::lock_guard<std::mutex> lock(mu);
    // One bit per direction: with both filters present the word is 3.
    if (filters_[0].exists) out[2] |= 0x1;
    if (filters_[1].exists) out[2] |= 0x2;
  }
  request->CompleteWith(ERROR_SUCCESS, [&](const void*, void* buffer) {
    std::memcpy(buffer, out, sizeof out);
    return static_cast<DWORD>(sizeof out);
  });
}

void DriverDevice::Register(const Request& request, bool on) {
  std::deque<Request> release;
  {
    std::lock_guard<std::mutex> lock(mu);
    OpenState& open = opens_[request->OpenId()];
    open.registered = on;
    // Registering again also drops an event that no wait has collected yet.
    open.eventPending = false;
    // Unregistering releases the handle's waits, and they complete with success before this
    // request does. They are swapped out so that this can happen without mu.
    if (!on) release.swap(open.waits);
  }
  for (auto& w : release) w->Complete(ERROR_SUCCESS, 0);
  CompleteNow(request, ERROR_SUCCESS);
}

void DriverDevice::Wait(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(mu);
    OpenState& open = opens_[request->OpenId()];
    // A wait completes at once only by consuming a pending event. A wait on an unregistered handle
    // is queued too, and events pass it by until the handle registers.
    if (!(open.registered && open.eventPending)) {
      open.waits.push_back(request);  // stays pending
      return;
    }
    open.eventPending = false;
  }
  CompleteNow(request, ERROR_SUCCESS);
}

void DriverDevice::RaiseEvent() {
  std::vector<Request> complete;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, open] : opens_) {
      if (!open.registered) continue;
      if (open.waits.empty()) {
        // A flag, not a count: three events with no wait queued satisfy only one later wait.
        open.eventPending = true;
        continue;
      }
      // One event completes one wait per handle, the oldest. With two waits queued, the second
      // needs another event.
      complete.push_back(open.waits.front());
      open.waits.pop_front();
    }
  }
  for (auto& r : complete) r->Complete(ERROR_SUCCESS, 0);
}

void DriverDevice::SetDataPath(const Request& request, uint32_t direction, bool enable) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Compared before the assignment; enabling an enabled path succeeds but neither empties the
    // ring nor raises an event.
    changed = enabled_[direction - 1] != enable;
    enabled_[direction - 1] = enable;
    // Applies to disabling as well, so unread speaker samples are dropped on either switch.
    if (changed && direction == kRender) spkHead_ = spkCount_ = 0;  // a new run starts empty
  }
  CompleteNow(request, ERROR_SUCCESS);
  if (changed) RaiseEvent();
}

void DriverDevice::Abort(const Request& request, uint32_t direction) {
  std::vector<Request> aborted;
  // Pending reads belong to the render direction, and only those of the calling handle are
  // aborted. For capture there is nothing to collect, and the request simply succeeds.
  if (direction == kRender) {  // writes never stay pending
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = reads_.begin(); it != reads_.end();) {
      if (it->openId == request->OpenId()) {
        aborted.push_back(it->request);
        it = reads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : aborted) r->Complete(ERROR_SUCCESS, 0);
  CompleteNow(request, ERROR_SUCCESS);
}

void DriverDevice::OnStreamChange(uint32_t direction) {
  // Queried before locking, because StateOf takes mu itself.
  const uint32_t state = StateOf(direction);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    Filter& f = filters_[direction - 1];
    // Going from 1 to 5 raises an event, a repeated 5 does not. lastState starts at 0, which
    // StateOf does not return, so the first call with an existing filter counts as a change.
    changed = f.exists && f.lastState != state;
    // Nothing is kept for a recording that is not running: its writer stops
    // once nobody records, and what the ended recording did not take would
    // otherwise open the next one, however much later.
    if (direction == kCapture && state != kStreaming) DiscardCapture();
    // Likewise what a program played into the speakers and no read took
    // before it stopped belongs to that use, not to the next one.
    if (direction == kRender && state != kStreaming) spkHead_ = spkCount_ = 0;
    // Recorded even when no filter exists yet, so a later call compares with the latest state
    // seen.
    f.lastState = state;
  }
  if (changed) RaiseEvent();
}

// Returns a copy that stays valid after the lock is gone; an invalid direction and a missing
// filter both give nullopt.
std::optional<std::vector<uint8_t>> DriverDevice::Descriptor(uint32_t direction) {
  if (!ValidDirection(direction)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  const Filter& f = filters_[direction - 1];
  if (!f.exists) return std::nullopt;
  return f.descriptor;
}

std::wstring DriverDevice::EndpointOf(uint32_t direction) {
  if (!ValidDirection(direction)) return L"";
  std::lock_guard<std::mutex> lock(mu);
  return filters_[direction - 1].endpointId;
}

bool DriverDevice::Enabled(uint32_t direction) {
  if (!ValidDirection(direction)) return false;
  std::lock_guard<std::mutex> lock(mu);
  return enabled_[direction - 1];
}

// Counts over all handles together; codes other than read and wait give 0.
size_t DriverDevice::Pending(DWORD code) {
  std::lock_guard<std::mutex> lock(mu);
  if (code == kReadData) return reads_.size();
  if (code != kWaitNotification) return 0;
  size_t n = 0;
  for (auto& [id, open] : opens_) n += open.waits.size();
  return n;
}

int DriverDevice::Opens() {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(opens_.size());
}

bool DriverDevice::Registered(uint64_t openId) {
  std::lock_guard<std::mutex> lock(mu);
  // Uses find because operator[] would add an entry for an unknown id, which Opens would then
  // count.
  auto it = opens_.find(openId);
  return it != opens_.end() && it->second.registered;
}

PathCounts DriverDevice::CountsOf(uint32_t direction) {
  if (!ValidDirection(direction)) return {};
  std::lock_guard<std::mutex> lock(mu);
  PathCounts counts = counts_[direction - 1];
  // The fill is taken from the ring at the time of the call, on the copy, so the stored counters
  // stay unchanged.
  counts.held = direction == kCapture ? capCount_ : spkCount_;
  if (direction == kCapture && onPulse_) counts.cushion = capShed_.Nominal();
  return counts;
}

}  // namespace driver_standin::detail
