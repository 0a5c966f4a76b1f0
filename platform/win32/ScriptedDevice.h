// A device for tests whose answers are scripted per control code: complete at
// once (with success or an error), complete later from the device's own
// thread, stay pending until the test completes it, or reject the call
// itself. It records every call and the most requests it ever had in flight.
#pragma once

#include "platform/win32/DeviceIo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace win32_standin {

struct ScriptedReply {
  enum class Kind {
    kAtOnce,  // completed inside DeviceIoControl
    kLater,   // completed from the device's thread after `delayMs`
    kPend,    // stays pending until CompleteOldestPending or a cancel
    kReject,  // DeviceIoControl fails with `status` as last error (even 0)
  };
  Kind kind = Kind::kAtOnce;
  DWORD status = ERROR_SUCCESS;  // the completion status (an error fails the request)
  std::vector<uint8_t> output;   // copied to the output buffer, cut to its length
  DWORD delayMs = 0;
};

class ScriptedDevice : public Device {
 public:
  ScriptedDevice();
  ~ScriptedDevice() override;

  // The reply for every request with `code` (replaces the previous one).
  void SetReply(DWORD code, ScriptedReply reply);
  // The reply for codes without one of their own (default: at once, success).
  void SetDefaultReply(ScriptedReply reply);
  // One-shot replies used, in order, before the code's standing reply.
  void QueueReply(DWORD code, ScriptedReply reply);
  // Makes CreateFile fail with `error` (0 lets it open).
  void SetOpenError(DWORD error);

  struct Call {
    DWORD code;
    std::vector<uint8_t> input;
    DWORD outputLength;
    uint64_t openId;
  };
  std::vector<Call> Calls() const;
  size_t PendingCount() const;
  // Completes the oldest request left pending (kPend); false when none is.
  bool CompleteOldestPending(DWORD status, const std::vector<uint8_t>& output = {});
  // Waits until `count` requests are pending (kPend); false after `timeoutMs`.
  bool WaitForPending(size_t count, DWORD timeoutMs) const;
  int MaxInFlight() const;
  int CancelCount() const;
  int OpenCount() const;
  int CloseCount() const;

  DWORD Open(uint64_t openId) override;
  void Close(uint64_t openId) override;
  void IoControl(const std::shared_ptr<IoRequest>& request) override;
  void Cancel(const std::shared_ptr<IoRequest>& request) override;

 private:
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<IoRequest> request;
    ScriptedReply reply;
  };
  void Finish(const std::shared_ptr<IoRequest>& request, const ScriptedReply& reply);
  void Worker();
  void Untrack(const IoRequest* request);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<DWORD, ScriptedReply> replies_;
  std::map<DWORD, std::deque<ScriptedReply>> queued_;
  ScriptedReply defaultReply_;
  DWORD openError_ = 0;
  std::vector<Call> calls_;
  std::deque<std::shared_ptr<IoRequest>> pending_;
  std::vector<Timed> timed_;
  std::vector<const IoRequest*> inFlight_;
  int maxInFlight_ = 0;
  int cancels_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  bool stop_ = false;
  // Cleared when the device goes. A completion the worker makes can release
  // the last reference to the device (through the open it completes on), so
  // the device may go on the worker itself, in the middle of a completion.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::thread worker_;
};

}  // namespace win32_standin
