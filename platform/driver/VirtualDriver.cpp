// Control API of the virtual audio device stand-in.
#include "platform/driver/VirtualDriver.h"

#include <chrono>
#include <thread>

#include "platform/driver/detail/DriverDevice.h"

namespace driver_standin {

namespace detail {

// One block of hooks is shared by the control API and the device code. Its mutex guards the
// request log, refusals, taps and observers, and is separate from the one that guards the
// installed device.
ControlHooks& Hooks() {
  static auto* hooks = new ControlHooks;  // never destroyed: handles may outlive main
  return *hooks;
}

// Appends until the ring is full, then overwrites the slot at oldest_ and moves oldest_ on. With
// 65536 entries and oldest_ 0, the next request lands in slot 0 and oldest_ becomes 1.
void RequestRing::Push(LoggedRequest entry) {
  if (entries_.size() < kRequestLogCapacity) {
    // All the room is reserved at the first push, so later pushes never move the entries.
    if (entries_.capacity() < kRequestLogCapacity) entries_.reserve(kRequestLogCapacity);
    entries_.push_back(std::move(entry));
    return;
  }
  entries_[oldest_] = std::move(entry);
  oldest_ = (oldest_ + 1) % kRequestLogCapacity;
}

std::vector<LoggedRequest> RequestRing::Ordered() const {
  std::vector<LoggedRequest> ordered;
  ordered.reserve(entries_.size());
  // The entries from oldest_ to the end came before those in front of it. Until the ring is full
  // oldest_ is 0 and the second range is empty.
  ordered.insert(ordered.end(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
  ordered.insert(ordered.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_));
  return ordered;
}

// Counts only entries still held, so the result can fall once old ones are overwritten.
size_t RequestRing::Count(DWORD code) const {
  size_t n = 0;
  for (const auto& r : entries_) n += r.code == code ? 1 : 0;
  return n;
}

void RequestRing::Clear() {
  entries_.clear();  // the reserved room stays
  // Push appends again after a clear, and Ordered needs oldest_ to lie within the entries.
  oldest_ = 0;
}

namespace {
thread_local bool tlInWriteTap = false;

// The second member is the number of failures left: 0 means none, and a negative one is never
// counted down, so it lasts until replaced or cleared. The status is written only when the result
// is true.
bool Take(std::pair<DWORD, int>& failure, DWORD* status) {
  if (failure.second == 0) return false;
  *status = failure.first;
  if (failure.second > 0) --failure.second;
  return true;
}
}  // namespace

bool TakeRefusal(DWORD code, DWORD* status) {
  ControlHooks& h = Hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.refusals.find(code);
  if (it == h.refusals.end()) return false;
  const bool refused = Take(it->second, status);
  // A spent refusal is erased. With times = 2, the second call brings the count to 0 and erases
  // it, and a third finds nothing.
  if (it->second.second == 0) h.refusals.erase(it);
  return refused;
}

bool TakeStreamStateFailure(uint32_t direction, DWORD* status) {
  ControlHooks& h = Hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  // Directions are 1 and 2, the array indexes 0 and 1; the caller must pass one of the two.
  return Take(h.streamStateFailures[direction - 1], status);
}

void CallWriteTaps(const int32_t* samples, uint32_t count, uint64_t position) {
  ControlHooks& h = Hooks();
  std::vector<std::shared_ptr<WriteTap>> taps;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.taps.empty()) return;
    // Copying the pointers lets the taps run without the mutex, so a tap may call the control API,
    // and keeps a tap alive if it is removed meanwhile.
    for (auto& t : h.taps) taps.push_back(t.second);
    ++h.tapCallsInFlight;
  }
  // Tells RemoveWriteTap on this thread not to wait, since it would be waiting for the very call
  // it is in.
  tlInWriteTap = true;
  for (auto& t : taps) {
    try {
      (*t)(samples, count, position);
    } catch (...) {
    }
  }
  tlInWriteTap = false;
  std::lock_guard<std::mutex> lock(h.mu);
  --h.tapCallsInFlight;
  h.cv.notify_all();
}

bool InWriteTap() { return tlInWriteTap; }

void CallProblemObserver(const std::wstring& name, const std::string& problem) {
  std::shared_ptr<ProblemObserver> observer;
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    observer = Hooks().problemObserver;
  }
  if (observer && *observer) (*observer)(name, problem);
}

}  // namespace detail

using detail::DriverDevice;
using detail::Hooks;

namespace {

// A null device means not installed; the mutex guards both other fields.
struct Installation {
  std::mutex mu;
  std::shared_ptr<DriverDevice> device;
  uint64_t registration = 0;
};

Installation& Inst() {
  static auto* inst = new Installation;
  return *inst;
}

// The returned pointer keeps the device alive for the caller's query even if Remove runs
// meanwhile.
std::shared_ptr<DriverDevice> Device() {
  Installation& inst = Inst();
  std::lock_guard<std::mutex> lock(inst.mu);
  return inst.device;
}

}  // namespace

bool Install() {
  // Devices a dead run left on the PulseAudio server go when the first device
  // is loaded, not here: a second start installs too, before it finds the
  // running instance whose devices those are.
  Installation& inst = Inst();
  std::lock_guard<std::mutex> lock(inst.mu);
  if (inst.device) return false;
  {
    // Taken while inst.mu is held, so code holding the hooks' mutex must not take inst.mu.
    std::lock_guard<std::mutex> hooks(Hooks().mu);
    Hooks().log.Clear();
  }
  inst.device = std::make_shared<DriverDevice>();
  inst.registration = win32_standin::RegisterDevice(
      kInterfaceClass, L"ROOT\\MEDIA\\0000", L"\\\\?\\ROOT#MEDIA#0000#{87e05a05-cab1-4bdb-b8e5-c310759c551a}",
      inst.device);
  return true;
}

bool Remove() {
  std::shared_ptr<DriverDevice> device;
  {
    Installation& inst = Inst();
    std::lock_guard<std::mutex> lock(inst.mu);
    if (!inst.device) return false;
    // The move leaves inst.device null, so queries from here on see no device.
    device = std::move(inst.device);
    win32_standin::UnregisterDevice(inst.registration);
    inst.registration = 0;
  }
  // Runs after inst.mu is released, because Shutdown completes pending requests and calls into the
  // audio system.
  device->Shutdown();
  return true;
}

bool IsInstalled() { return Device() != nullptr; }

void RefuseCode(DWORD code, DWORD status, int times) {
  // Zero leaves an earlier refusal of the code in place, whereas FailStreamState with zero cancels
  // the direction's failure.
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(Hooks().mu);
  Hooks().refusals[code] = {status, times};
}

void FailStreamState(uint32_t direction, DWORD status, int times) {
  if (direction != kCapture && direction != kRender) return;
  std::lock_guard<std::mutex> lock(Hooks().mu);
  Hooks().streamStateFailures[direction - 1] = {status, times};
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(Hooks().mu);
  Hooks().refusals.clear();
  for (auto& f : Hooks().streamStateFailures) f = {0, 0};
}

std::vector<LoggedRequest> RequestLog() {
  std::lock_guard<std::mutex> lock(Hooks().mu);
  return Hooks().log.Ordered();
}

void ClearRequestLog() {
  std::lock_guard<std::mutex> lock(Hooks().mu);
  Hooks().log.Clear();
}

void SetRequestLogging(bool on) { Hooks().logging = on; }

bool WaitForRequests(DWORD code, size_t count, uint32_t timeoutMs) {
  auto& h = Hooks();
  std::unique_lock<std::mutex> lock(h.mu);
  // The condition is checked under the mutex, and at once on entry. Only held entries count, so a
  // count above kRequestLogCapacity always times out.
  return h.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return h.log.Count(code) >= count;
  });
}

std::optional<std::vector<uint8_t>> FilterDescriptor(uint32_t direction) {
  auto device = Device();
  return device ? device->Descriptor(direction) : std::nullopt;
}

std::wstring EndpointId(uint32_t direction) {
  auto device = Device();
  return device ? device->EndpointOf(direction) : L"";
}

bool DataPathEnabled(uint32_t direction) {
  auto device = Device();
  return device && device->Enabled(direction);
}

size_t PendingCount(DWORD code) {
  auto device = Device();
  return device ? device->Pending(code) : 0;
}

int OpenHandleCount() {
  auto device = Device();
  return device ? device->Opens() : 0;
}

bool NotificationsRegistered(uint64_t openId) {
  auto device = Device();
  return device && device->Registered(openId);
}

PathCounts Counts(uint32_t direction) {
  auto device = Device();
  // Without a device the counts are all zero, just as for one that has carried nothing.
  return device ? device->CountsOf(direction) : PathCounts{};
}

int AddWriteTap(WriteTap tap) {
  // An empty function is not stored, so CallWriteTaps can call each tap unchecked.
  if (!tap) return 0;
  std::lock_guard<std::mutex> lock(Hooks().mu);
  const int token = ++Hooks().tapCounter;
  Hooks().taps.emplace_back(token, std::make_shared<WriteTap>(std::move(tap)));
  return token;
}

void RemoveWriteTap(int token) {
  auto& h = Hooks();
  std::shared_ptr<WriteTap> old;  // released outside the lock
  std::unique_lock<std::mutex> lock(h.mu);
  for (auto it = h.taps.begin(); it != h.taps.end(); ++it)
    if (it->first == token) {
      old = std::move(it->second);
      h.taps.erase(it);
      break;
    }
  // The counter covers all taps, so this waits for any call in flight, even if the token was
  // unknown. The caller must not hold a lock that a tap needs.
  if (!detail::InWriteTap()) h.cv.wait(lock, [&] { return h.tapCallsInFlight == 0; });
  lock.unlock();
}

void SetRequestHook(RequestHook hook) {
  // Declared before the lock, so the old hook is destroyed after the mutex is released.
  std::shared_ptr<RequestHook> old;
  std::lock_guard<std::mutex> lock(Hooks().mu);
  old = std::move(Hooks().hook);
  if (hook) Hooks().hook = std::make_shared<RequestHook>(std::move(hook));
}

void SetProblemObserver(ProblemObserver observer) {
  std::shared_ptr<ProblemObserver> old;  // released outside the lock
  std::lock_guard<std::mutex> lock(Hooks().mu);
  // Unlike RemoveWriteTap this does not wait: a call that has already copied the old observer may
  // still run after the return.
  old = std::move(Hooks().problemObserver);
  if (observer) Hooks().problemObserver = std::make_shared<ProblemObserver>(std::move(observer));
}

}  // namespace driver_standin
