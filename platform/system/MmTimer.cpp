#include "platform/system/MmTimer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/win32/DebugOutput.h"
#include "platform/win32/SignalStack.h"

namespace {

using Clock = std::chrono::steady_clock;

// States of one timer: idle between calls, calling while its callback runs,
// killed for good. The thread moves idle -> calling before each call, so a
// kill either comes before (and no call starts) or finds the call running.
enum : int { kIdle = 0, kCalling = 1, kKilled = 2 };

struct Timer {
  std::atomic<int> state{kIdle};
  std::mutex mutex;
  std::condition_variable wake;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<UINT, std::shared_ptr<Timer>> live;
  UINT nextId = 1;
  bool failNext = false;
  std::atomic<size_t> threads{0};
};

Registry& Timers() {
  static Registry* registry = new Registry;  // outlives every timer thread
  return *registry;
}

// One call; false when an exception escaped it (reported on the debugger
// output, as an escaping exception of any of our threads is).
bool Call(UINT id, LPTIMECALLBACK callback, DWORD_PTR user) {
  try {
    callback(id, 0, user, 0, 0);
    return true;
  } catch (const std::exception& e) {
    OutputDebugStringA(("timer " + std::to_string(id) + " ended by an exception: " + e.what() + "\n").c_str());
  } catch (...) {
    OutputDebugStringA(("timer " + std::to_string(id) + " ended by an unknown exception\n").c_str());
  }
  return false;
}

void TimerThread(UINT id, std::shared_ptr<Timer> timer, Clock::duration period, LPTIMECALLBACK callback, DWORD_PTR user) {
  const Clock::time_point start = Clock::now();
  int64_t k = 1;
  for (;;) {
    Clock::time_point deadline = start + k * period;
    {
      std::unique_lock<std::mutex> lock(timer->mutex);
      timer->wake.wait_until(lock, deadline, [&] { return timer->state.load() == kKilled; });
    }
    int expected = kIdle;
    if (!timer->state.compare_exchange_strong(expected, kCalling)) break;  // killed
    if (!Call(id, callback, user)) break;  // the callback threw: this timer calls no more
    expected = kCalling;
    if (!timer->state.compare_exchange_strong(expected, kIdle)) break;  // killed during the call
    // Next deadline: the following one, unless the thread fell far behind.
    ++k;
    const int64_t due = (Clock::now() - start) / period;
    if (due - k > 3) k = due - 3;
  }
  Timers().threads.fetch_sub(1);
}

}  // namespace

MMRESULT timeSetEvent(UINT delay, UINT /*resolution*/, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  Registry& registry = Timers();
  auto timer = std::make_shared<Timer>();
  UINT id = 0;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.failNext) {
      registry.failNext = false;
      return 0;
    }
    if (delay == 0 || callback == nullptr || (flags & TIME_PERIODIC) == 0) return 0;
    id = registry.nextId++;
    if (registry.nextId == 0) registry.nextId = 1;
    registry.live.emplace(id, timer);
    registry.threads.fetch_add(1);
  }
  try {
    win32_standin::StartThread(TimerThread, id, timer, std::chrono::milliseconds(delay), callback, user).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.live.erase(id);
    registry.threads.fetch_sub(1);
    return 0;
  }
  return id;
}

MMRESULT timeKillEvent(UINT id) {
  Registry& registry = Timers();
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.live.find(id);
    if (it == registry.live.end()) return MMSYSERR_INVALPARAM;
    timer = std::move(it->second);
    registry.live.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->state.store(kKilled);
  }
  timer->wake.notify_all();
  return TIMERR_NOERROR;
}

namespace mmtimer_standin {
void FailNextSet() {
  std::lock_guard<std::mutex> lock(Timers().mutex);
  Timers().failNext = true;
}
size_t LiveTimers() {
  std::lock_guard<std::mutex> lock(Timers().mutex);
  return Timers().live.size();
}
size_t RunningThreads() { return Timers().threads.load(); }
}  // namespace mmtimer_standin
