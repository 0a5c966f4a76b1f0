/*
 * Checks kernel objects of the Win32 layer: events, waits, names, mutexes, critical sections,
 * threads, last error and clocks. A test usually creates an object, changes its state here or from
 * a second thread, and reads the effect from a wait's return code or from the last error. Waits
 * with timeout 0 sample a state without blocking, while short sleeps leave room for a wrong
 * wake-up to show. Object names, injected failures and clock settings are shared by the whole
 * process, so tests use their own names and use up or reset what they inject.
 */
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Closes a handle at scope end.
struct Owned {
  // Null stands for a failed creation and leaves nothing to close.
  HANDLE h = nullptr;
  explicit Owned(HANDLE handle) : h(handle) {}
  ~Owned() {
    if (h) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Lets an Owned be passed straight to API calls and stored in HANDLE arrays; ownership stays
  // here.
  operator HANDLE() const { return h; }
};

// ---- events and single waits ----

struct EventCase {
  const char* what;
  BOOL manual;
  BOOL initial;
  bool setBeforeWaits;
  // Applied after the set, so with both flags true the event ends unsignalled.
  bool resetBeforeWaits;
  DWORD firstWait;
  // The second wait tells the kinds apart: an auto-reset event was consumed by the first, a
  // manual-reset one still answers.
  DWORD secondWait;
};

// Runs each combination of kind, initial state, set and reset through two waits in a row.
TEST(Win32Events, SignalStateAcrossTwoWaits) {
  const EventCase cases[] = {
      {"auto, unsignalled", FALSE, FALSE, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto, initially set: one wait consumes it", FALSE, TRUE, false, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, set with no waiter stays set for one wait", FALSE, FALSE, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, set then reset", FALSE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"manual, initially set stays set", TRUE, TRUE, false, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, set stays set", TRUE, FALSE, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, set then reset", TRUE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned e(CreateEventW(nullptr, c.manual, c.initial, nullptr));
    ASSERT_NE(e.h, nullptr);
    if (c.setBeforeWaits) {
      EXPECT_TRUE(SetEvent(e));
      EXPECT_TRUE(SetEvent(e));  // a second set does not count twice
    }
    if (c.resetBeforeWaits) {
      EXPECT_TRUE(ResetEvent(e));
    }
    EXPECT_EQ(WaitForSingleObject(e, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(e, 1), c.secondWait);
  }
}

// One SetEvent may release a single waiter, even with two threads blocked on the same event.
TEST(Win32Events, AutoResetSignalWakesExactlyOneOfTwoWaiters) {
  Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // The limit keeps the test from hanging if a wake-up never comes.
      if (WaitForSingleObject(e, 2000) == WAIT_OBJECT_0) woken.fetch_add(1);
    });
  // Gives both threads time to block. If neither has yet, the signal is kept and still serves just
  // one of them.
  std::this_thread::sleep_for(50ms);
  SetEvent(e);
  // Polls for up to 500 * 10 ms = 5 s, so a slow machine gets more time without slowing a fast
  // one.
  for (int i = 0; i < 500 && woken.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // room for a wrong second wake-up
  EXPECT_EQ(woken.load(), 1);
  SetEvent(e);  // releases the other one
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
}

// The event stays set, so a thread that reaches its wait only after SetEvent gets through as well.
TEST(Win32Events, ManualResetSignalWakesAllWaiters) {
  Owned e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) woken.fetch_add(1);
    });
  std::this_thread::sleep_for(20ms);
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(Win32Events, TimedWaitReturnsTimeoutAfterAtLeastTheTime) {
  Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
  // Only the lower bound is checked, because the scheduler may wake the thread later. The steady
  // clock is not affected by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Win32Events, InfiniteWaitEndsOnSignalFromAnotherThread) {
  Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(Win32Events, CallsOnBadHandlesFailWithLastError) {
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770));
  struct Call {
    const char* what;
    // Captureless lambdas convert to this pointer type. Each turns its function's own failure
    // value, FALSE, WAIT_FAILED or -1 as a DWORD, into a plain true.
    bool (*run)(HANDLE);
  } calls[] = {
      {"SetEvent", [](HANDLE h) { return SetEvent(h) == FALSE; }},
      {"ResetEvent", [](HANDLE h) { return ResetEvent(h) == FALSE; }},
      {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
      {"CloseHandle", [](HANDLE h) { return CloseHandle(h) == FALSE; }},
      {"ReleaseMutex", [](HANDLE h) { return ReleaseMutex(h) == FALSE; }},
      {"ResumeThread", [](HANDLE h) { return ResumeThread(h) == static_cast<DWORD>(-1); }},
  };
  // The cast gives both list elements the type HANDLE, which the braced list needs to deduce one
  // element type.
  for (HANDLE h : {bogus, static_cast<HANDLE>(nullptr)}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.what);
      // Cleared so that an error left by the previous call cannot pass for this one's.
      SetLastError(0);
      EXPECT_TRUE(c.run(h));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
  // An event call on a thread handle is a type mismatch.
  Owned m(CreateMutexW(nullptr, FALSE, nullptr));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Events, ClosedHandleIsInvalidAndClosingTwiceFails) {
  // Manual-reset and initially set, so a live handle would give WAIT_OBJECT_0 below. WAIT_FAILED
  // can then only come from the closed handle.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
}

// Both handles refer to one event: a signal set through the first is still there through the copy
// after the first is closed.
TEST(Win32Events, DuplicatedHandleKeepsTheObjectAfterTheOriginalCloses) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(copy, e);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(copy));
}

// ---- wait on many ----

TEST(Win32Waits, WaitAnyTakesLowestSignalledIndexAndConsumesOnlyIt) {
  Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned c(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[] = {a, b, c};
  SetEvent(c);
  SetEvent(b);
  // c was signalled first, but b has the lower index and wins. Only b is consumed, so the next
  // wait finds c at offset 2 and the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Win32Waits, WaitAnyDoesNotConsumeManualResetEvents) {
  Owned stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Owned data(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  // While stop is set it hides data on every wait, since it comes first and a wait does not clear
  // it.
  HANDLE hs[] = {stop, data};
  SetEvent(stop);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
  // The auto-reset event behind it was never consumed.
  ResetEvent(stop);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Win32Waits, WaitAnyWakesOnLaterSignalOfAnyHandle) {
  Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[] = {a, b};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    SetEvent(b);
  });
  // The 5000 ms only limit a failing run; normally the wait ends when b is set after about 20 ms.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 5000), WAIT_OBJECT_0 + 1);
  setter.join();
  // The wake-up consumed b's auto-reset signal, so nothing is left to find.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 10), WAIT_TIMEOUT);
}

// A wait for all takes signals only when it can take every one of them at once; until then the
// events that are already set stay set.
TEST(Win32Waits, WaitAllNeedsEverySignalAndConsumesAll) {
  Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[] = {a, b};
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 10), WAIT_TIMEOUT);
  // A wait-all that timed out consumed nothing.
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    SetEvent(b);
  });
  // Only b is set in the meantime, so this can succeed only if the timed-out wait left a
  // signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

// Requires the error code to be at least the handle count, capped at MAXIMUM_WAIT_OBJECTS.
// ERROR_INVALID_HANDLE is 6, which would pass for 2 handles but not for 8.
TEST(Win32Waits, FailedWaitsSetALastErrorNotBelowTheCount) {
  // Held by pointer because Owned can be neither copied nor moved into a growing vector.
  std::vector<Owned*> keep;
  std::vector<HANDLE> hs;
  for (int i = 0; i < 8; ++i) {
    keep.push_back(new Owned(CreateEventW(nullptr, FALSE, FALSE, nullptr)));
    hs.push_back(*keep.back());
  }
  struct Case {
    const char* what;
    DWORD count;
    bool badHandle;
  } cases[] = {{"no handles", 0, false},
               {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, false},
               {"bad handle among 2", 2, true},
               {"bad handle among 8", 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HANDLE> list(hs);
    // Longer lists are filled up by repeating the first handle, which a wait for any accepts. At
    // least one element is kept so that the count 0 row still passes a real array.
    list.resize(std::max<size_t>(c.count, 1), hs[0]);
    // Placed last, so the wait has to check the whole list and not just its first entry.
    if (c.badHandle) list[c.count - 1] = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5550));
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, list.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_GE(GetLastError(), std::min<DWORD>(c.count, MAXIMUM_WAIT_OBJECTS));
  }
  for (auto* o : keep) delete o;
}

// The event is set and manual-reset, so a wait for all would otherwise succeed; the refusal comes
// from the repeated handle alone. The same list is accepted when waiting for any.
TEST(Win32Waits, WaitAllRefusesTheSameObjectTwice) {
  Owned a(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE hs[] = {a, a};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
}

// ---- named objects ----

TEST(Win32Named, CreatingAnExistingEventOpensItWithAlreadyExists) {
  Owned first(CreateEventA(nullptr, FALSE, FALSE, "Win32NamedTest.Existing"));
  ASSERT_NE(first.h, nullptr);
  // Creation writes the last error on success too. Both creations return a usable handle, so this
  // code is the only sign of whether the object is new.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Narrow and wide names meet in one namespace. The request for manual reset has no effect,
  // because the event already exists.
  Owned second(CreateEventW(nullptr, TRUE, FALSE, L"Win32NamedTest.Existing"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Same object; the first creation's auto-reset kind holds.
  SetEvent(second);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
}

// A missing name and a name taken by another kind of object give different errors. Names are
// shared across kinds, so a mutex also blocks creating an event under its name.
TEST(Win32Named, OpenFailsForMissingOrForeignNames) {
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.Missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  Owned m(CreateMutexA(nullptr, FALSE, "Win32NamedTest.AMutex"));
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.AMutex"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Win32NamedTest.AMutex"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The name lives as long as some handle to the object is open, no matter which call produced that
// handle.
TEST(Win32Named, NameDisappearsWithTheLastHandle) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Win32NamedTest.Gone");
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.Gone");
  ASSERT_NE(opened, nullptr);
  CloseHandle(e);
  HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.Gone");
  EXPECT_NE(again, nullptr);  // still held by `opened`
  CloseHandle(again);
  CloseHandle(opened);
  // The last of three handles is closed, so the name is gone and the open fails as if it had never
  // existed.
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.Gone"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A new creation starts afresh.
  Owned fresh(CreateEventA(nullptr, FALSE, FALSE, "Win32NamedTest.Gone"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Win32Named, StopEventCreatedByOneThreadIsOpenedAndWaitedByOthers) {
  // The stop-signal pattern: a creator, pollers that open by name, wait
  // briefly, and close again; one signal ends exactly one poller.
  Owned stop(CreateEventW(nullptr, FALSE, FALSE, L"Win32NamedTest.StopSignal"));
  std::atomic<int> stopped{0};
  std::atomic<int> passes{0};
  auto poller = [&] {
    for (;;) {
      HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Win32NamedTest.StopSignal");
      if (h == nullptr) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // A signal that arrives while neither poller is waiting is not lost: stop keeps the event
      // alive and set until a later pass consumes it.
      DWORD r = WaitForSingleObject(h, 20);
      CloseHandle(h);
      passes.fetch_add(1);
      if (r == WAIT_OBJECT_0) {
        stopped.fetch_add(1);
        return;
      }
    }
  };
  std::thread p1(poller), p2(poller);
  while (passes.load() < 4) std::this_thread::sleep_for(5ms);
  // Sent only after four finished passes, so the pollers have already opened, timed out and closed
  // several times.
  SetEvent(stop);
  while (stopped.load() < 1) std::this_thread::sleep_for(5ms);
  // Long enough for the remaining poller to make several 20 ms passes, which must all time out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stopped.load(), 1);
  SetEvent(stop);
  p1.join();
  p2.join();
  EXPECT_EQ(stopped.load(), 2);
}

// The two prefixes are expected to lead to one object, so a signal set through one name is seen
// through the other.
TEST(Win32Named, GlobalAndLocalPrefixesNameTheSameObject) {
  Owned a(CreateEventA(nullptr, TRUE, FALSE, "Local\\Win32NamedTest.Prefixed"));
  Owned b(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Win32NamedTest.Prefixed"));
  ASSERT_NE(b.h, nullptr);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
}

// ---- mutexes ----

TEST(Win32Mutex, NamedMutexReportsAlreadyExistsAndIsRecursiveForItsOwner) {
  // TRUE makes this thread the owner at once, which counts as the first acquisition.
  Owned m(CreateMutexW(nullptr, TRUE, L"Win32MutexTest.One"));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Owned again(CreateMutexW(nullptr, FALSE, L"Win32MutexTest.One"));
  EXPECT_NE(again.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive: count 2
  std::atomic<DWORD> otherResult{0};
  // Needs another thread: a wait on this one would succeed through either handle, since ownership
  // belongs to the thread and not to the handle.
  std::thread other([&] { otherResult = WaitForSingleObject(again, 0); });
  other.join();
  EXPECT_EQ(otherResult.load(), WAIT_TIMEOUT);

  std::thread notOwner([&] {
    otherResult = ReleaseMutex(m) ? 0u : GetLastError();
  });
  notOwner.join();
  EXPECT_EQ(otherResult.load(), static_cast<DWORD>(ERROR_NOT_OWNER));

  // Creation and the wait acquired it twice, so two releases free it and the third fails because
  // the thread no longer owns it.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  std::thread taker([&] {
    otherResult = WaitForSingleObject(again, 1000);
    // Ending the thread while it still owned the mutex would leave it abandoned.
    ReleaseMutex(again);
  });
  taker.join();
  EXPECT_EQ(otherResult.load(), WAIT_OBJECT_0);
}

// ---- critical sections ----

TEST(Win32CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner's second entry adds a level, so two leaves are needed before another thread can
  // enter.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // re-entered by the owner
  std::atomic<BOOL> otherGot{TRUE};
  // A try from the owner would succeed, so only a second thread can show that the section is held.
  std::thread other([&] { otherGot = TryEnterCriticalSection(&cs); });
  other.join();
  EXPECT_FALSE(otherGot.load());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);

  // A plain long, so increments could be lost if two threads were inside at once; 4 threads * 2000
  // rounds must give exactly 8000.
  long counter = 0;  // guarded by cs
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 8000);
  // Deleted only once the workers are joined and nobody can still be inside.
  DeleteCriticalSection(&cs);
}

// ---- threads ----

DWORD ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST(Win32Threads, HandleSignalsAtEndAndCarriesTheExitCode) {
  // Static because the thread function is a captureless lambda, which cannot reach locals. It is
  // set again below, since statics keep their value if the test is repeated in one process.
  static std::atomic<bool> release{false};
  release = false;
  DWORD id = 0;
  Owned t(CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        while (!release.load()) Sleep(1);
        return 42;
      },
      nullptr, 0, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // A running thread reports STILL_ACTIVE, which is 259, so a real exit code must differ from it
  // to be told apart, as 42 does.
  EXPECT_EQ(code, STILL_ACTIVE);
  // Cannot be a matter of timing, because the thread loops until release is set.
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
  release = true;
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
}

TEST(Win32Threads, SuspendedThreadRunsOnlyAfterResume) {
  static std::atomic<bool> ran{false};
  ran = false;
  Owned t(CreateThread(
      nullptr, 64 * 1024,
      [](LPVOID) -> DWORD {
        ran = true;
        return 7;
      },
      nullptr, CREATE_SUSPENDED, nullptr));
  ASSERT_NE(t.h, nullptr);
  // The wait gives a thread that was started by mistake 30 ms to run and show itself in ran.
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  // ResumeThread returns the suspend count from before the call: 1 means this call let the thread
  // run, 0 that it was not suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ResumeThread(t), 0u);  // not suspended any more
}

TEST(Win32Threads, InjectedResumeFailureLeavesTheThreadSuspended) {
  Owned t(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(5), CREATE_SUSPENDED, nullptr));
  win32_standin::FailNextResumeThread(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(ResumeThread(t), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // The failed resume must not have lowered the count, so the thread still does not run.
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  // The failure was one-shot.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  // The 5 passed as the parameter comes back as the exit code, which shows that the thread ran
  // normally after the second resume.
  EXPECT_EQ(code, 5u);
}

TEST(Win32Threads, ThreadIdsAreDistinctAndSeenFromInside) {
  static std::atomic<DWORD> inside{0};
  DWORD id = 0;
  Owned t(CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        inside = GetCurrentThreadId();
        return 0;
      },
      nullptr, 0, &id));
  // The thread must have finished before inside is read.
  WaitForSingleObject(t, INFINITE);
  EXPECT_EQ(inside.load(), id);
  EXPECT_NE(GetCurrentThreadId(), id);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST(Win32Threads, EscapingExceptionEndsOnlyThatThread) {
  std::vector<std::string> reports;
  std::mutex m;
  // The hook refers to locals of this test, so it has to be removed before they go out of scope.
  // The lock covers calls that come from another thread.
  debug_output::SetHook([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back(text);
  });
  Owned t(CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { throw std::runtime_error("boom"); }, nullptr, 0, nullptr));
  // The exception still signals the handle. The report has to be delivered by then, as reports is
  // read afterwards without the lock.
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, ERROR_UNHANDLED_EXCEPTION_CODE);
  debug_output::SetHook(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("boom"), std::string::npos);
}

TEST(Win32Threads, BeginThreadExStartsSuspendedAndGivesAWaitableHandle) {
  unsigned id = 0;
  // id is both the thread's argument and the place its id is written to. Starting suspended makes
  // sure the id is there before the thread reads it, so the exit code is the id plus 1.
  uintptr_t h = _beginthreadex(
      nullptr, 0, [](void* p) -> unsigned { return *static_cast<unsigned*>(p) + 1; }, &id, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, 0u);
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  unsigned seen = id;
  EXPECT_EQ(ResumeThread(handle), 1u);
  EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, seen + 1);
  // A handle from _beginthreadex belongs to the caller and is not closed when the thread ends.
  CloseHandle(handle);
}

TEST(Win32Threads, HandleClosedWhileRunningDoesNotDisturbTheThread) {
  static std::atomic<bool> done{false};
  done = false;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Sleep(20);
        done = true;
        return 0;
      },
      nullptr, 0, nullptr);
  // Closing the handle neither stops nor waits for the thread. With no handle left to wait on, the
  // test polls done instead.
  EXPECT_TRUE(CloseHandle(t));
  while (!done.load()) Sleep(1);
}

// ---- last error, sleep and clocks ----

TEST(Win32LastError, IsPerThread) {
  SetLastError(1234);
  // 99 shows that the thread really stored something: a new thread's last error starts at 0, not
  // at the 1234 set here.
  std::atomic<DWORD> seen{99};
  std::thread other([&] {
    seen = GetLastError();
    SetLastError(5);
  });
  other.join();
  EXPECT_EQ(seen.load(), 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Win32Clock, IncrementDefaultInjectionAndFailure) {
  DWORD adj = 0, inc = 0;
  BOOL disabled = FALSE;
  ASSERT_TRUE(GetSystemTimeAdjustment(&adj, &inc, &disabled));
  // The increment is in units of 100 ns, so 156250 is 15.625 ms and the injected 10000 is 1 ms.
  EXPECT_EQ(inc, 156250u);
  win32_standin::SetClockIncrement(10000);
  ASSERT_TRUE(GetSystemTimeAdjustment(&adj, &inc, &disabled));
  EXPECT_EQ(inc, 10000u);
  win32_standin::SetClockIncrementFailure(ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_FALSE(GetSystemTimeAdjustment(&adj, &inc, &disabled));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Lifts both the injected failure and the injected value, so later tests see the default again.
  win32_standin::ResetClockIncrement();
  ASSERT_TRUE(GetSystemTimeAdjustment(&adj, &inc, &disabled));
  EXPECT_EQ(inc, 156250u);
}

TEST(Win32Clock, CountersAdvanceWithSleep) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  // At 10,000,000 ticks a second one tick is 100 ns, so the 25 ms sleep must advance the counter
  // by at least 25 * 10000000 / 1000 = 250000.
  EXPECT_EQ(f.QuadPart, 10000000);
  ULONGLONG t0 = GetTickCount64();
  QueryPerformanceCounter(&a);
  Sleep(25);
  QueryPerformanceCounter(&b);
  EXPECT_GE(b.QuadPart - a.QuadPart, 25 * f.QuadPart / 1000);
  EXPECT_GE(GetTickCount64() - t0, 25u);
}

TEST(Win32Clock, SystemTimeIsInFileTimeUnitsSince1601) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  uint64_t unixSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // FILETIME counts 100 ns steps from 1601. The constant is the 11644473600 seconds between 1601
  // and 1970, times 10,000,000.
  uint64_t expected = unixSeconds * 10000000ULL + 116444736000000000ULL;
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
  // unixSeconds drops up to a second, which the tolerance has to cover.
  EXPECT_LT(t > expected ? t - expected : expected - t, 20000000ULL);  // within 2 s
}

}  // namespace
