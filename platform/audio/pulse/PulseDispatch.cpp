// The PulseAudio backend's requests that callers wait for, and its
// notification dispatcher.
#include <exception>
#include <string>

#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/win32/SignalStack.h"

namespace audio_pulse::detail {

// ---- requests callers wait for ---------------------------------------------------

void SuccessReply(pa_context*, int success, void* userdata) {
  auto* r = static_cast<ReplyBase*>(userdata);
  std::lock_guard<std::mutex> lock(r->m);
  // Only the outcome is stored here. The operation's state callback sets finished afterwards, so
  // this does not wake the waiter.
  r->ok = success != 0;
}

// True means that the operation ended, not that it succeeded: a cancelled one ends with ok still
// false, which Await checks.
bool AwaitOperation(Core& core, const std::shared_ptr<ReplyBase>& reply,
                    const std::function<pa_operation*(pa_context*)>& issue, std::chrono::milliseconds timeout) {
  core.Start();
  if (!core.loop) return false;
  pa_threaded_mainloop_lock(core.loop);
  pa_operation* op = core.ready ? issue(core.ctx) : nullptr;
  if (!op) {
    pa_threaded_mainloop_unlock(core.loop);
    return false;
  }
  // The holder keeps the reply alive until the operation ends, however long
  // after the caller gave up waiting.
  auto* holder = new std::shared_ptr<ReplyBase>(reply);
  // The loop lock, held since before issue ran, keeps the loop thread from finishing the operation
  // before this callback is set.
  pa_operation_set_state_callback(
      op,
      [](pa_operation* o, void* u) {
        if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return;
        pa_operation_set_state_callback(o, nullptr, nullptr);
        auto* h = static_cast<std::shared_ptr<ReplyBase>*>(u);
        {
          std::lock_guard<std::mutex> lock((*h)->m);
          (*h)->finished = true;
        }
        (*h)->cv.notify_all();
        // This may free the reply together with its mutex, so the lock above has to be released
        // first.
        delete h;
      },
      holder);
  pa_operation_unref(op);
  pa_threaded_mainloop_unlock(core.loop);
  std::unique_lock<std::mutex> lock(reply->m);
  return reply->cv.wait_for(lock, timeout, [&] { return reply->finished; });
}

// ---- dispatcher ----------------------------------------------------------------------

void Core::Post(Notice n) {
  // Callbacks registered later get higher numbers: with the counter at 4, this notice carries 4
  // and the next registration gets 5.
  n.lastRegistration = registrationCounter;
  queue.push_back(std::move(n));
  ++queuedCount;
  if (!dispatcherStarted) {
    dispatcherStarted = true;
    win32_standin::StartThread([this] { DispatchLoop(); }).detach();
  }
  dispatchCv.notify_one();
}

void Core::Flush() {
  std::unique_lock<std::mutex> lock(mu);
  // A callback that flushes would otherwise wait for its own delivery to end.
  if (std::this_thread::get_id() == dispatcherThread) return;
  // Notices queued later do not extend the wait: with 7 queued and 5 delivered, two more
  // deliveries end it.
  uint64_t target = queuedCount;
  idleCv.wait(lock, [&] { return deliveredCount >= target; });
}

void Core::DeliverActivity(std::unique_lock<std::mutex>& lock) {
  // The list may change while an observer runs unlocked. The copy keeps the iteration valid and
  // the functions alive, and the token check skips observers removed meanwhile.
  auto observers = useObservers;
  for (auto& [token, fn] : observers) {
    bool still = false;
    for (auto& o : useObservers) still = still || o.first == token;
    if (!still) continue;
    inFlight = fn.get();
    lock.unlock();
    try {
      (*fn)();
    } catch (const std::exception& e) {
      LogFailure("stream observer", e.what());
    }
    lock.lock();
    inFlight = nullptr;
    idleCv.notify_all();
  }
}

void Core::DispatchLoop() {
  std::unique_lock<std::mutex> lock(mu);
  dispatcherThread = std::this_thread::get_id();
  for (;;) {
    try {
      dispatchCv.wait(lock, [this] { return !queue.empty() && !holdNotices; });
      Notice n = std::move(queue.front());
      queue.pop_front();
      if (n.kind == Notice::Activity) {
        DeliverActivity(lock);
        ++deliveredCount;
        idleCv.notify_all();
        continue;
      }
      audio_detail::DeliverToRegistered(lock, n.kind == Notice::Volume ? n.ep->volumeCallbacks : clients, n, inFlight,
                                        idleCv, LogFailure);
      // Counted after the callbacks have returned, so that Flush does not return in the middle of
      // this delivery.
      ++deliveredCount;
      idleCv.notify_all();
    } catch (const std::exception& e) {
      if (!lock.owns_lock()) lock.lock();
      LogFailure("dispatcher", e.what());
    }
  }
}

}  // namespace audio_pulse::detail
