/*
 * Answers each I/O request from a script and logs it. IoControl records the call, picks a reply
 * and then finishes the request on the calling thread, rejects it, parks it in pending_ for the
 * test, or puts it in timed_ for the worker thread. mutex_ guards the script, the log and these
 * lists, and Finish takes it itself, so it must be called with the mutex free. cv_ serves both the
 * worker and tests that wait for pending requests.
 */
#include "platform/win32/ScriptedDevice.h"

#include "platform/win32/DebugOutput.h"

#include <algorithm>
#include <cstring>

namespace win32_standin {

// worker_ is the last member declared, so the mutex, the condition variable and the lists exist
// before the thread starts.
ScriptedDevice::ScriptedDevice() : worker_([this] { Worker(); }) {}

ScriptedDevice::~ScriptedDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing stop_ and starting to
    // wait.
    stop_ = true;
  }
  cv_.notify_all();
  alive_->store(false);
  // Gone on the worker: it returns from the completion and ends without
  // touching the device again.
  if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
  else worker_.join();
}

void ScriptedDevice::SetReply(DWORD code, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[code] = std::move(reply);
}

void ScriptedDevice::SetDefaultReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReply_ = std::move(reply);
}

void ScriptedDevice::QueueReply(DWORD code, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[code].push_back(std::move(reply));
}

void ScriptedDevice::SetOpenError(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = error;
}

std::vector<ScriptedDevice::Call> ScriptedDevice::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t ScriptedDevice::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& r : pending_)
    if (!r->Completed()) ++n;
  return n;
}

bool ScriptedDevice::WaitForPending(size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wake-ups, and a count already reached returns true without
  // waiting.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending_.size() >= count; });
}

int ScriptedDevice::MaxInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxInFlight_;
}
int ScriptedDevice::CancelCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancels_;
}
int ScriptedDevice::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}
int ScriptedDevice::CloseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closes_;
}

DWORD ScriptedDevice::Open(uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A scripted open error leaves the count unchanged, so opens_ holds successful opens only.
  if (openError_ == 0) ++opens_;
  return openError_;
}

void ScriptedDevice::Close(uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closes_;
}

// The caller must hold mutex_. A request that is in neither list is no error, so completion and
// cancellation can both call this.
void ScriptedDevice::Untrack(const IoRequest* request) {
  inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), request), inFlight_.end());
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [request](const std::shared_ptr<IoRequest>& r) { return r.get() == request; }),
                 pending_.end());
}

void ScriptedDevice::Finish(const std::shared_ptr<IoRequest>& request, const ScriptedReply& reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Untrack(request.get());
  }
  // Runs with mutex_ released, because a completion may drop the last reference to the device,
  // whose destructor takes the same mutex. The request is untracked before this, so a new request
  // issued from the completion does not find it still counted in flight.
  request->CompleteWith(reply.status, [&](const void*, void* out) {
    // An 8-byte reply to a request with a 4-byte output buffer copies and returns 4.
    DWORD n = std::min<DWORD>(static_cast<DWORD>(reply.output.size()), request->OutputLength());
    if (n > 0 && out != nullptr) std::memcpy(out, reply.output.data(), n);
    return n;
  });
}

void ScriptedDevice::IoControl(const std::shared_ptr<IoRequest>& request) {
  ScriptedReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call{request->ControlCode(), {}, request->OutputLength(), request->OpenId()};
    // The input is copied, so the log does not depend on the request's buffers later.
    request->WithBuffers([&](const void* in, void*) {
      const auto* bytes = static_cast<const uint8_t*>(in);
      if (bytes) call.input.assign(bytes, bytes + request->InputLength());
    });
    calls_.push_back(std::move(call));
    auto q = queued_.find(request->ControlCode());
    // A used-up queue stays in the map, hence the test for empty. With A queued and B standing,
    // the first call gets A and later ones B.
    if (q != queued_.end() && !q->second.empty()) {
      reply = q->second.front();
      q->second.pop_front();
    } else {
      auto r = replies_.find(request->ControlCode());
      reply = r != replies_.end() ? r->second : defaultReply_;
    }
    // Done for every kind of reply, so even a rejected or at-once request counts towards the peak
    // before it is removed.
    inFlight_.push_back(request.get());
    maxInFlight_ = std::max(maxInFlight_, static_cast<int>(inFlight_.size()));
    if (reply.kind == ScriptedReply::Kind::kPend) {
      pending_.push_back(request);
      // The worker waits on the same variable, so waking a single thread could miss the test in
      // WaitForPending.
      cv_.notify_all();
      return;
    }
    if (reply.kind == ScriptedReply::Kind::kLater) {
      timed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs), request, reply});
      cv_.notify_all();
      return;
    }
    if (reply.kind == ScriptedReply::Kind::kReject) {
      Untrack(request.get());
      request->Reject(reply.status);
      return;
    }
  }
  Finish(request, reply);
}

void ScriptedDevice::Cancel(const std::shared_ptr<IoRequest>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++cancels_;
  // Only the device's own records go here; dropping the timed entry as well keeps the worker from
  // picking the request up later.
  Untrack(request.get());
  timed_.erase(std::remove_if(timed_.begin(), timed_.end(), [&](const Timed& t) { return t.request == request; }),
               timed_.end());
}

bool ScriptedDevice::CompleteOldestPending(DWORD status, const std::vector<uint8_t>& output) {
  std::shared_ptr<IoRequest> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries already completed by other means are dropped on the way, so the status goes to the
    // oldest one still open.
    while (!pending_.empty() && !request) {
      request = pending_.front();
      pending_.pop_front();
      if (request->Completed()) request.reset();
    }
  }
  if (!request) return false;
  ScriptedReply reply;
  reply.status = status;
  reply.output = output;
  Finish(request, reply);
  return true;
}

void ScriptedDevice::Worker() {
  // A copy on the worker's stack keeps the flag readable after the device and its alive_ member
  // are destroyed.
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (timed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // timed_ is unsorted, so the earliest due time is searched each round: of replies due in 50
      // and 20 ms, the second goes first.
      auto next = std::min_element(timed_.begin(), timed_.end(),
                                   [](const Timed& a, const Timed& b) { return a.due < b.due; });
      if (std::chrono::steady_clock::now() < next->due) {
        cv_.wait_until(lock, next->due);
        continue;
      }
      // Taken out before unlocking, because other threads may then change timed_ and invalidate
      // next.
      Timed t = std::move(*next);
      timed_.erase(next);
      lock.unlock();
      Finish(t.request, t.reply);
      // A cleared flag means destruction has begun or is over, so locking mutex_ again could touch
      // a dead object.
      if (!alive->load()) return;
      lock.lock();
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread function would end the process. Here it ends only the worker,
    // and no later timed reply is delivered.
    OutputDebugStringA((std::string("ScriptedDevice worker ended: ") + e.what() + "\n").c_str());
  }
}

}  // namespace win32_standin
