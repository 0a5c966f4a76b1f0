#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/MmTimer.h"
#include "platform/system/WinInet.h"
#include "platform/win32/DebugOutput.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls once a millisecond and checks the limit only after a failed try, so the predicate runs at
// least once. It is called without any lock held and must do its own locking, as Calls::Count
// does.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The mutex guards `times` and `ids`; the two atomics can be read while a call is in progress.
// `work` is read by Record without a lock, so a test sets it before it creates the timer.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;
  std::vector<UINT> ids;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::chrono::milliseconds work{0};
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return times.size();
  }
};

void CALLBACK Record(UINT id, UINT message, DWORD_PTR user, DWORD_PTR r1, DWORD_PTR r2) {
  auto* calls = reinterpret_cast<Calls*>(user);
  const int now = ++calls->inside;
  int seen = calls->maxInside.load();
  // A failed exchange reloads `seen`, so the loop ends as soon as the stored maximum is at least
  // `now`, whoever stored it.
  while (now > seen && !calls->maxInside.compare_exchange_weak(seen, now)) {
  }
  EXPECT_EQ(message, 0u);
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(r2, 0u);
  {
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->times.push_back(Clock::now());
    calls->ids.push_back(id);
  }
  calls->changed.notify_all();
  // The sleep comes after the lock is released, so a test can call Count while this call is still
  // running.
  if (calls->work.count() > 0) std::this_thread::sleep_for(calls->work);
  --calls->inside;
}

// Kills the timer and waits until its thread has ended, so that no call
// outlives the test's Calls.
void KillAndDrain(UINT id, size_t threadsBefore) {
  EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(TIMERR_NOERROR));
  // At most, not exactly, the earlier count: a thread left over from another timer may end during
  // the wait.
  EXPECT_TRUE(WaitUntil([&] { return mmtimer_standin::RunningThreads() <= threadsBefore; }));
}

TEST(MultimediaTimerTest, PeriodicCallsFollowTheirDeadlines) {
  Calls calls;
  const size_t threadsBefore = mmtimer_standin::RunningThreads();
  const auto start = Clock::now();
  const UINT id = timeSetEvent(20, 1, &Record, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitUntil([&] { return calls.Count() >= 25; }));
  KillAndDrain(id, threadsBefore);
  std::lock_guard<std::mutex> lock(calls.mutex);
  // Call k never comes before start + k x 20 ms: the rhythm is kept from the
  // start, not from the previous call.
  for (size_t k = 0; k < 25; ++k) {
    // With k from 0, the first call is due after one full period: at least 19 ms for k = 0 and 499
    // ms for k = 24, the 1 ms being tolerance.
    EXPECT_GE(calls.times[k] - start, std::chrono::milliseconds(20 * (k + 1)) - 1ms) << k;
    EXPECT_EQ(calls.ids[k], id);
  }
}

TEST(MultimediaTimerTest, OverrunningCallsNeverOverlapAndCatchUp) {
  Calls calls;
  calls.work = 30ms;  // longer than the period
  const size_t threadsBefore = mmtimer_standin::RunningThreads();
  const UINT id = timeSetEvent(20, 1, &Record, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitUntil([&] { return calls.Count() >= 10; }));
  KillAndDrain(id, threadsBefore);
  // A call due at 20 ms runs until about 50 ms, past the next deadline at 40 ms. Starting that one
  // on time would raise the maximum to 2.
  EXPECT_EQ(calls.maxInside.load(), 1);
}

TEST(MultimediaTimerTest, KillDoesNotWaitForARunningCallAndNoCallStartsAfterIt) {
  Calls calls;
  // Long enough that the call is still running after the kill even when a
  // loaded machine holds the test thread for a while.
  calls.work = 2000ms;
  const size_t threadsBefore = mmtimer_standin::RunningThreads();
  const UINT id = timeSetEvent(10, 1, &Record, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // The call has begun and recorded itself (it counts itself inside first).
  ASSERT_TRUE(WaitUntil([&] { return calls.inside.load() == 1 && calls.Count() == 1; }));
  const auto before = Clock::now();
  EXPECT_EQ(timeKillEvent(id), 0u);
  // Half the length of the callback, so a kill that waited for the running call would fail here.
  EXPECT_LT(Clock::now() - before, 1000ms);
  EXPECT_EQ(calls.inside.load(), 1);  // the kill returned while the call runs
  const size_t count = calls.Count();
  ASSERT_TRUE(WaitUntil([&] { return mmtimer_standin::RunningThreads() == threadsBefore; }));
  // Five periods of 10 ms, enough for a call wrongly started after the kill to show up in the
  // count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.Count(), count);
  EXPECT_EQ(calls.inside.load(), 0);
}

TEST(MultimediaTimerTest, IdsAreNeverReusedAndStaleIdsAreRefused) {
  struct Case {
    const char* what;
    UINT id;
  };
  Calls calls;
  std::set<UINT> ids;
  const size_t liveBefore = mmtimer_standin::LiveTimers();
  for (int i = 0; i < 5; ++i) {
    const UINT id = timeSetEvent(50, 1, &Record, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    // The insertion reports false when the set already holds the id, which is how a reused id is
    // caught although its timer is dead.
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(mmtimer_standin::LiveTimers(), liveBefore + 1);
    EXPECT_EQ(timeKillEvent(id), 0u);
    EXPECT_EQ(mmtimer_standin::LiveTimers(), liveBefore);
  }
  EXPECT_TRUE(WaitUntil([&] { return mmtimer_standin::RunningThreads() == 0; }));
  for (const Case c : {Case{"killed twice", *ids.begin()}, Case{"never given", 0xFFFFFF00u}, Case{"zero", 0}}) {
    EXPECT_EQ(timeKillEvent(c.id), static_cast<MMRESULT>(MMSYSERR_INVALPARAM)) << c.what;
  }
}

TEST(MultimediaTimerTest, RefusedSets) {
  Calls calls;
  const auto user = reinterpret_cast<DWORD_PTR>(&calls);
  mmtimer_standin::FailNextSet();
  // The injected failure hits this otherwise valid set. The two refusals that follow therefore
  // come from their own arguments, a zero delay and a null callback.
  EXPECT_EQ(timeSetEvent(20, 1, &Record, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(0, 1, &Record, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(20, 1, nullptr, user, TIME_PERIODIC), 0u);
  const size_t threadsBefore = mmtimer_standin::RunningThreads();
  const UINT id = timeSetEvent(20, 1, &Record, user, TIME_PERIODIC);  // the injected failure was used up
  EXPECT_NE(id, 0u);
  KillAndDrain(id, threadsBefore);
}

// Here the user argument is a bare counter, not a Calls. It is raised before the throw so the test
// can tell how many calls were made.
void CALLBACK Throw(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  ++*reinterpret_cast<std::atomic<int>*>(user);
  throw std::runtime_error("tick failed");
}

// An exception out of a callback ends only that timer's calls (reported on
// the debugger output), never the process; the id stays until it is killed.
TEST(MultimediaTimerTest, EscapingExceptionEndsOnlyThatTimer) {
  std::vector<std::string> reports;
  std::mutex m;
  debug_output::SetHook([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back(text);
  });
  std::atomic<int> throws{0};
  const size_t threadsBefore = mmtimer_standin::RunningThreads();
  const UINT id = timeSetEvent(10, 1, &Throw, reinterpret_cast<DWORD_PTR>(&throws), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // No kill has been sent yet: the thread has to end because of the exception alone.
  EXPECT_TRUE(WaitUntil([&] { return mmtimer_standin::RunningThreads() == threadsBefore; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(throws.load(), 1);
  EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(TIMERR_NOERROR));
  debug_output::SetHook(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("tick failed"), std::string::npos);
}

TEST(ConnectedStateTest, ForcedAnswersAndRelease) {
  struct Case {
    bool online;
    BOOL result;
    DWORD flags;
  };
  for (const Case c : {Case{false, FALSE, 0}, Case{true, TRUE, INTERNET_CONNECTION_LAN}}) {
    wininet_standin::ForceConnectedState(c.online);
    // Preset to a value neither case expects, so a call that leaves the flags untouched is
    // noticed.
    DWORD flags = 0xFFFF;
    EXPECT_EQ(InternetGetConnectedState(&flags, 0), c.result);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(InternetGetConnectedState(&flags, 1), FALSE) << "reserved must be 0";
  }
  // Without a forced answer the result depends on the machine, so the test only checks that flags
  // and return value agree.
  wininet_standin::ForceConnectedState(std::nullopt);
  DWORD flags = 0xFFFF;
  const BOOL real = InternetGetConnectedState(&flags, 0);
  EXPECT_EQ(flags, real ? static_cast<DWORD>(INTERNET_CONNECTION_LAN) : 0u);
  const unsigned long before = wininet_standin::QueryCount();
  InternetGetConnectedState(nullptr, 0);
  EXPECT_EQ(wininet_standin::QueryCount(), before + 1);
}

}  // namespace
