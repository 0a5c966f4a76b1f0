/*
 * Emulates device files with synchronous and overlapped control requests. CreateFileW finds a
 * registered device by path and wraps it in a FileObject; DeviceIoControl builds a Request, lists
 * it as pending on the file and passes it to the device, which may complete it at once, reject it
 * or finish it later from another thread. Completion writes the OVERLAPPED, signals the event or
 * the file, and wakes a synchronous caller. Locks are taken in the order request mutex, then
 * dispatcher lock; the file's own mutex is not held together with either.
 */
#include "platform/win32/DeviceIo.h"

#include "platform/win32/LastError.h"
#include "platform/win32/detail/Devices.h"
#include "platform/win32/detail/Kernel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

using namespace win32_standin;
using namespace win32_standin::detail;

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<DeviceEntry> devices;
  uint64_t next = 1;
};

// The registry is deliberately never destroyed, so threads still running at exit can use it.
Registry& Devices() {
  static auto* registry = new Registry;
  return *registry;
}

std::atomic<uint64_t> gNextOpenId{1};

// The high bits keep an error code from being mistaken for STATUS_PENDING in the OVERLAPPED. Error
// 5 is stored as 0xC0070005 and DecodeStatus masks it back to 5; success stays 0.
ULONG_PTR EncodeStatus(DWORD status) { return status == 0 ? 0 : static_cast<ULONG_PTR>(0xC0070000u | status); }
DWORD DecodeStatus(ULONG_PTR internal) { return internal == 0 ? 0 : static_cast<DWORD>(internal & 0xFFFFu); }

// Folds ASCII letters only, so paths that differ in the case of other letters remain different.
std::wstring LowerPath(const std::wstring& path) {
  std::wstring out(path);
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

class FileObject;

// One control call from submission to completion. It completes at most once, and the first of
// Complete, CompleteWith and Reject wins. The buffers, OVERLAPPED and event are fixed at
// construction; the buffers and OVERLAPPED belong to the submitter and must stay valid until
// completion. The file is held weakly because the file's pending list holds the request strongly.
class Request : public IoRequest, public std::enable_shared_from_this<Request> {
 public:
  Request(std::weak_ptr<FileObject> file, uint64_t openId, DWORD code, const void* in, DWORD inLen, void* out,
          DWORD outLen, OVERLAPPED* overlapped, std::shared_ptr<EventObject> event)
      : file_(std::move(file)),
        openId_(openId),
        code_(code),
        in_(in),
        inLen_(inLen),
        out_(out),
        outLen_(outLen),
        overlapped_(overlapped),
        event_(std::move(event)) {}

  DWORD ControlCode() const override { return code_; }
  DWORD InputLength() const override { return inLen_; }
  DWORD OutputLength() const override { return outLen_; }
  uint64_t OpenId() const override { return openId_; }
  OVERLAPPED* Overlapped() const { return overlapped_; }

  // Holding the mutex during `use` keeps completion from returning the buffers to the submitter
  // midway. The callback must not call back into this request, since the mutex is not recursive.
  bool WithBuffers(const std::function<void(const void*, void*)>& use) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return false;
    use(in_, out_);
    return true;
  }

  bool Complete(DWORD status, DWORD bytes) override {
    return CompleteWith(status, [bytes](const void*, void*) { return bytes; });
  }

  bool CompleteWith(DWORD status, const std::function<DWORD(const void*, void*)>& fill) override;

  // Has an effect only while the device's IoControl call is still running. The error goes back
  // through DeviceIoControl's return; no event is signalled and the OVERLAPPED is not written.
  void Reject(DWORD error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_ || !dispatching_) return;
    completed_ = true;
    rejected_ = true;
    status_ = error;
    doneCv_.notify_all();
  }

  bool Completed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

  // After Device::IoControl returned: the outcome as the submitter sees it.
  enum class Outcome { kDone, kRejected, kPending };
  // Ends the period in which Reject works and reads the outcome under the same lock, so a
  // completion on another thread falls wholly before or after this point.
  Outcome EndDispatch(DWORD& status, DWORD& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatching_ = false;
    status = status_;
    bytes = bytes_;
    if (!completed_) return Outcome::kPending;
    return rejected_ ? Outcome::kRejected : Outcome::kDone;
  }

  void WaitDone(DWORD& status, DWORD& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    doneCv_.wait(lock, [&] { return completed_; });
    status = status_;
    bytes = bytes_;
  }

 private:
  std::weak_ptr<FileObject> file_;
  const uint64_t openId_;
  const DWORD code_;
  const void* const in_;
  const DWORD inLen_;
  void* const out_;
  const DWORD outLen_;
  OVERLAPPED* const overlapped_;
  const std::shared_ptr<EventObject> event_;

  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  bool dispatching_ = true;
  bool completed_ = false;
  bool rejected_ = false;
  DWORD status_ = ERROR_IO_PENDING;
  DWORD bytes_ = 0;
};

// An open device handle. Two locks protect it: mutex_ for the pending list and the dispatcher lock
// for the signalled flag. The list keeps requests alive until they complete or are rejected.
class FileObject : public KernelObject {
 public:
  FileObject(std::shared_ptr<Device> device, uint64_t openId, bool overlapped)
      : device_(std::move(device)), openId_(openId), overlapped_(overlapped) {}

  bool Waitable() const override { return true; }
  bool SignalledLocked(DWORD) const override { return signalled_; }
  void SetSignalledLocked(bool on) {
    signalled_ = on;
    if (on) NotifyWaitersLocked();
  }

  Device& Dev() const { return *device_; }
  uint64_t OpenId() const { return openId_; }
  bool Overlapped() const { return overlapped_; }

  void Add(const std::shared_ptr<Request>& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(r);
  }
  void Remove(const Request* r) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.remove_if([r](const std::shared_ptr<Request>& p) { return p.get() == r; });
  }
  // Returns copies of the pointers so that Cancel can complete the requests without mutex_ held;
  // completion calls Remove, which locks it again.
  std::vector<std::shared_ptr<Request>> Matching(const OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Request>> out;
    for (const auto& r : pending_)
      if (overlapped == nullptr || r->Overlapped() == overlapped) out.push_back(r);
    return out;
  }

  // Cancels requests (all when `overlapped` is null); returns how many were pending.
  size_t Cancel(const OVERLAPPED* overlapped) {
    // The result counts requests pending at this moment, including one that completes normally
    // before the abort reaches it.
    auto requests = Matching(overlapped);
    for (const auto& r : requests) {
      // The device gets the first chance to finish the request its own way. An exception is
      // swallowed so that the remaining requests are still aborted.
      try {
        device_->Cancel(r);
      } catch (...) {
      }
      // Does nothing if the device has already completed the request.
      r->Complete(ERROR_OPERATION_ABORTED, 0);
    }
    return requests.size();
  }

  void LastHandleClosed() override {
    // Outstanding requests are aborted before the device is told that the open has ended.
    Cancel(nullptr);
    device_->Close(openId_);
  }

 private:
  const std::shared_ptr<Device> device_;
  const uint64_t openId_;
  const bool overlapped_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Request>> pending_;
  bool signalled_ = false;  // guarded by the dispatcher lock
};

bool Request::CompleteWith(DWORD status, const std::function<DWORD(const void*, void*)>& fill) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return false;
    // `fill` writes the output while the request is locked, so it must not call the request's own
    // methods. An empty function counts as 0 bytes.
    DWORD bytes = fill ? fill(in_, out_) : 0;
    // The count is capped at the output size: 20 reported for a 16-byte buffer becomes 16.
    bytes_ = std::min(bytes, outLen_);
    status_ = status;
    completed_ = true;
    // The result and the signal are published together under the dispatcher
    // lock, so a submitter that resets the event for its next request cannot
    // have that reset overtaken by this completion.
    std::lock_guard<std::mutex> dispatch(DispatcherLock());
    if (overlapped_) {
      // The byte count is stored before the status, whose release store pairs with the acquire
      // loads below: a reader that sees the request finished also sees its count.
      std::atomic_ref<ULONG_PTR>(overlapped_->InternalHigh).store(bytes_, std::memory_order_relaxed);
      std::atomic_ref<ULONG_PTR>(overlapped_->Internal).store(EncodeStatus(status), std::memory_order_release);
    }
    // With an event, only the event is signalled; the file handle serves requests that have none.
    if (event_) {
      event_->SetLocked();
    } else if (auto file = file_.lock()) {
      file->SetSignalledLocked(true);
    }
    doneCv_.notify_all();
  }
  // Runs after both locks are released, because the list may hold the last reference and removing
  // it would then destroy this request and its mutex.
  if (auto file = file_.lock()) file->Remove(this);
  return true;
}

HANDLE OpenDevice(const std::wstring& path, DWORD disposition, DWORD flags) {
  std::shared_ptr<Device> device;
  {
    Registry& reg = Devices();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const std::wstring wanted = LowerPath(path);
    // The search does not stop at the first match, so among devices with the same path the one
    // registered last is opened.
    for (const auto& d : reg.devices)
      if (LowerPath(d.path) == wanted) device = d.device;
  }
  if (!device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const uint64_t openId = gNextOpenId.fetch_add(1);
  // Stands as the error if Open throws. Open runs without the registry lock, so a device may use
  // the registry from it.
  DWORD error = ERROR_GEN_FAILURE;
  try {
    error = device->Open(openId);
  } catch (...) {
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<FileObject>(device, openId, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

}  // namespace

// Opens registered devices only. Access, sharing, security and template arguments are ignored, and
// of the flags only FILE_FLAG_OVERLAPPED matters.
HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr || fileName[0] == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return OpenDevice(fileName, creationDisposition, flagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (fileName == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring wide = Utf8ToWide(fileName);
  return CreateFileW(wide.c_str(), desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes,
                     templateFile);
}

// Validates first, then marks the request pending, lists it, dispatches it and turns the outcome
// into a return value. FALSE with ERROR_IO_PENDING means that the request is still running and
// will finish through the OVERLAPPED.
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  auto file = LookupAs<FileObject>(device);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (file->Overlapped() && overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!file->Overlapped()) overlapped = nullptr;  // a synchronous handle ignores it
  std::shared_ptr<EventObject> event;
  if (overlapped && overlapped->hEvent) {
    // The shared pointer keeps the event object alive for the completion even if its handle is
    // closed meanwhile.
    event = LookupAs<EventObject>(overlapped->hEvent);
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  auto request = std::make_shared<Request>(file, file->OpenId(), controlCode, inBuffer, inBufferSize, outBuffer,
                                           outBufferSize, overlapped, event);
  if (overlapped) {
    // The pending mark and the reset must come before the device sees the request; done later,
    // they could wipe out a completion that had already happened.
    std::lock_guard<std::mutex> dispatch(DispatcherLock());
    std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(STATUS_PENDING, std::memory_order_release);
    if (event)
      event->ResetLocked();
    else
      file->SetSignalledLocked(false);
  }
  // Listed before dispatch so that a completion inside IoControl finds the entry to remove and
  // another thread can cancel the request.
  file->Add(request);
  try {
    file->Dev().IoControl(request);
  } catch (...) {
    // Has no effect if the device completed the request before throwing.
    request->Complete(ERROR_GEN_FAILURE, 0);
  }
  DWORD status = 0, bytes = 0;
  switch (request->EndDispatch(status, bytes)) {
    case Request::Outcome::kRejected:
      file->Remove(request.get());
      SetLastError(status);
      return FALSE;
    case Request::Outcome::kPending:
      // `bytesReturned` is not written on this path; the count comes later from
      // GetOverlappedResult. A synchronous handle waits below instead.
      if (overlapped) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
      }
      request->WaitDone(status, bytes);
      break;
    case Request::Outcome::kDone:
      break;
  }
  // Reached by requests that completed, whether they succeeded or failed, so a failed one still
  // reports its byte count.
  if (bytesReturned) *bytesReturned = bytes;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
  return std::atomic_ref<ULONG_PTR>(const_cast<OVERLAPPED*>(overlapped)->Internal).load(std::memory_order_acquire) !=
         STATUS_PENDING;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::atomic_ref<ULONG_PTR> internal(overlapped->Internal);
  // The status is checked again after each wait because the signal may belong to something else:
  // without an event, requests on the same file share its one flag.
  while (internal.load(std::memory_order_acquire) == STATUS_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    std::shared_ptr<KernelObject> waitOn =
        overlapped->hEvent ? LookupHandle(overlapped->hEvent) : LookupHandle(file);
    if (!waitOn || !waitOn->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    WaitOnObjects({waitOn}, false, INFINITE);
  }
  ULONG_PTR result = internal.load(std::memory_order_acquire);
  // The count is delivered before the status is examined, so a failed request reports its bytes
  // too.
  if (bytesTransferred)
    *bytesTransferred =
        static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed));
  DWORD status = DecodeStatus(result);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

// A null `overlapped` cancels everything pending on the handle. ERROR_NOT_FOUND means that nothing
// matched. Success does not prove an abort, as a request may have completed normally in between.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  auto f = LookupAs<FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (f->Cancel(overlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

// Cancels the file's requests whichever thread issued them, and succeeds even when none are
// pending.
BOOL CancelIo(HANDLE file) {
  auto f = LookupAs<FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  f->Cancel(nullptr);
  return TRUE;
}

namespace win32_standin {

uint64_t RegisterDevice(const GUID& interfaceClass, const std::wstring& instanceId, const std::wstring& devicePath,
                        std::shared_ptr<Device> device) {
  Registry& reg = Devices();
  std::lock_guard<std::mutex> lock(reg.mutex);
  uint64_t id = reg.next++;
  reg.devices.push_back({id, interfaceClass, instanceId, devicePath, std::move(device)});
  return id;
}

// Files already open hold their own reference to the device and go on working; only later opens
// fail to find it. An unknown id changes nothing.
void UnregisterDevice(uint64_t id) {
  std::shared_ptr<Device> keep;  // released outside the lock
  Registry& reg = Devices();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto it = reg.devices.begin(); it != reg.devices.end(); ++it) {
    if (it->id == id) {
      keep = std::move(it->device);
      reg.devices.erase(it);
      break;
    }
  }
}

namespace detail {
// The copied entries share ownership of their devices, so they stay usable after the lock is gone
// and even after a device is unregistered.
std::vector<DeviceEntry> DeviceSnapshot() {
  Registry& reg = Devices();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.devices;
}
}  // namespace detail

}  // namespace win32_standin
