/*
 * Checks the Windows-style wrappers for threads, sleep rounding, handles, events, locks, buffers,
 * strings, module names, COM and MMCSS. Tests built on WrapperTest attach a RecordingTarget to all
 * loggers, so they can compare both the returned status and the trace lines, and an empty list
 * shows that a path is silent. Some failures are injected through win32_standin, which also
 * reports open handles and COM depth; TearDown takes the clock and resume settings back before the
 * next test. Many expected traces hold function names and error text word for word, so new wording
 * in a wrapper has to be matched here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32.h"
#include "support/CvsBuffer.h"
#include "support/CvsDebug.h"
#include "support/CvsLog.h"
#include "support/CvsLogTarget.h"
#include "support/CvsString.h"
#include "support/CvsWinCom.h"
#include "support/CvsWinModule.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

namespace corvash {
namespace {

// Keeps each trace as one string, level prefix plus text, for example "WARN: corvash::...". Some
// tests log from a second thread, hence the mutex around the list.
class RecordingTarget : public CvsLogTarget {
 public:
  RecordingTarget() : CvsLogTarget("Recording", CVS_LOG_PREFIX_LEVEL_NAME) {}
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override {
    // Must come before the line is joined below, which reads message->prefix.
    CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(message->prefix) + message->text);
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  // Some tests clear this directly, without the lock; that is sound only while no other thread is
  // logging.
  std::vector<std::string> lines;
};

// Records the traces of one test.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level has to let warnings and errors through, or the checks for an empty trace list
    // would prove nothing.
    CvsSetAllLoggerLevels(CVS_LOG_INFO);
    CvsAttachLogTargetToAllLoggers(&traces);
  }
  // The loggers were given a pointer to the traces member, so it is detached before the fixture is
  // destroyed. The two resets run even when a test stopped at a failed ASSERT, so an injected
  // clock or an unused resume failure does not reach the next test.
  void TearDown() override {
    CvsDetachLogTargetFromAllLoggers(&traces);
    win32_standin::ResetClockIncrement();
    win32_standin::FailNextResumeThread(0);
  }
  RecordingTarget traces;
};

// ---- Threads ----

struct Gate {
  // Atomic because the started thread adds to it while the test's thread may read it.
  std::atomic<int> runs{0};
  HANDLE release = nullptr;  // the routine waits for it when set
};

// The count goes up before the wait, so it tells that the routine was entered, not that it ended.
// The Gate lives on the test's stack, so the thread has to be joined before the test returns.
unsigned CountingRoutine(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->runs.fetch_add(1);
  if (gate->release != nullptr) ::WaitForSingleObject(gate->release, INFINITE);
  return 7;
}

TEST_F(WrapperTest, ThreadRunsAndJoins) {
  Gate gate;
  CvsWinThread thread;
  ASSERT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(thread.IsCreated());
  EXPECT_NE(thread.GetThreadId(), 0u);
  // Copied before the join, because the wrapper gives up its handle there; the copy serves to show
  // that the handle no longer works afterwards.
  HANDLE h = thread.GetHandle();
  DWORD code = 0;
  ASSERT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_FALSE(thread.IsCreated());
  EXPECT_EQ(thread.GetThreadId(), 0u);
  EXPECT_FALSE(::GetExitCodeThread(h, &code));  // the handle was closed
  EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(WrapperTest, SecondCreateOnALiveThreadIsRefused) {
  Gate gate;
  // Manual-reset and unsignalled: it holds the first thread in its routine during the second
  // CreateThread. Once set it stays set, so the thread started after the join passes the same wait
  // without another SetEvent.
  gate.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CvsWinThread thread;
  ASSERT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_SUCCESS);
  EXPECT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_ALREADY_DONE);
  ::SetEvent(gate.release);
  ASSERT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{"FATAL: corvash::CvsWinThread::CreateThread: thread is already created"});
  // After the join the object can start a thread again.
  gate.runs = 0;
  ASSERT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_SUCCESS);
  EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(gate.runs.load(), 1);
  ::CloseHandle(gate.release);
}

TEST_F(WrapperTest, JoinWithoutThreadSucceedsAtOnce) {
  CvsWinThread thread;
  EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
}

TEST_F(WrapperTest, JoinTracesEachFurtherSecond) {
  Gate gate;
  gate.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CvsWinThread thread;
  ASSERT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_SUCCESS);
  // Read before the join, which sets the id back to 0; the expected trace needs the number.
  const uint32_t id = thread.GetThreadId();
  std::thread releaser([&] {
    // 1300 ms lies past the first one-second wait of the join, so at least one trace is due. A
    // slow machine may add more, which is why the count is checked with GE.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ::SetEvent(gate.release);
  });
  EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
  releaser.join();
  const auto lines = traces.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN: corvash::CvsWinThread::JoinAndDestroy: Waiting for thread " + std::to_string(id) + " to terminate...");
  ::CloseHandle(gate.release);
}

// CreateThread makes the thread suspended and then resumes it. When the resume fails, the thread
// and its handle must both be given up, and the error must reach the caller as the status. Two
// traces are expected, the inner ResumeThread one first and then the one from CreateThread.
TEST_F(WrapperTest, FailedResumeLeavesNoThreadBehind) {
  struct Case {
    DWORD error;
    CVSSTATUS expected;
    size_t traceCount;
  };
  for (const Case c : {Case{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 2}, Case{ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, 2}}) {
    traces.lines.clear();
    // Taken before the thread is created, so a thread handle left open by the failed start would
    // show up as a higher count below.
    const size_t handlesBefore = win32_standin::OpenHandleCount();
    Gate gate;
    CvsWinThread thread;
    // Affects one resume only: the later CreateThread in this same pass succeeds without any
    // reset.
    win32_standin::FailNextResumeThread(c.error);
    EXPECT_EQ(thread.CreateThread(CountingRoutine, &gate), c.expected);
    EXPECT_FALSE(thread.IsCreated());
    EXPECT_EQ(thread.GetThreadId(), 0u);
    // Nothing held: the join returns at once instead of waiting for a
    // suspended thread forever, and the routine never ran.
    EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
    EXPECT_EQ(gate.runs.load(), 0);
    EXPECT_EQ(win32_standin::OpenHandleCount(), handlesBefore);
    const auto lines = traces.Lines();
    ASSERT_EQ(lines.size(), c.traceCount);
    // CvsStatusArg yields the number together with its name, such as
    // 0x00000005(ERROR_ACCESS_DENIED), the form the traces carry.
    const std::string err = CvsFormatToString("{}", CvsStatusArg{c.error});
    EXPECT_EQ(lines[0], "ERROR: corvash::CvsWinThread::ResumeThread: ResumeThread failed, err=" + err);
    EXPECT_EQ(lines[1], "FATAL: corvash::CvsWinThread::CreateThread: ResumeThread failed, err=" + err);
    // The object still works.
    ASSERT_EQ(thread.CreateThread(CountingRoutine, &gate), CVSSTATUS_SUCCESS);
    EXPECT_EQ(thread.JoinAndDestroy(), CVSSTATUS_SUCCESS);
    EXPECT_EQ(gate.runs.load(), 1);
  }
}

TEST_F(WrapperTest, NullRoutineIsRefused) {
  CvsWinThread thread;
  EXPECT_EQ(thread.CreateThread(nullptr, nullptr), CVSSTATUS_INVALID_PARAMETER);
  EXPECT_FALSE(thread.IsCreated());
}

// In Win32 a last error of 0 means no error. A call that failed but left 0 behind must still give
// a failure status, so 0 maps to CVSSTATUS_FAILED, while a real code keeps its number.
TEST_F(WrapperTest, LastErrorZeroStillFails) {
  ::SetLastError(0);
  EXPECT_EQ(CvsWinLastErrorStatus(), CVSSTATUS_FAILED);
  ::SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_EQ(CvsWinLastErrorStatus(), static_cast<CVSSTATUS>(ERROR_INVALID_HANDLE));
}

// ---- Sleep rounding ----

TEST_F(WrapperTest, SleepRoundingTable) {
  struct Case {
    // The increment is first rounded up to whole milliseconds: 156250 is 15.625 ms and counts as
    // 16, 5000 is 0.5 ms and counts as 1, 10001 counts as 2.
    DWORD increment;  // 100 ns units
    uint32_t ms;
    uint32_t rounded;
  };
  // The time is rounded up to a multiple of that resolution: with 16 ms, 17 gives 32 and 500 gives
  // 512; with 2 ms, 3 gives 4. An increment of 0 leaves the time as it is. For 0xFFFFFFF1 the next
  // multiple of 16 would be 0x100000000, beyond 32 bits, so the result is capped at 0xFFFFFFFE,
  // one below the value of INFINITE.
  const Case cases[] = {
      {156250, 0, 0},   {156250, 1, 16},  {156250, 10, 16}, {156250, 16, 16}, {156250, 17, 32},
      {156250, 20, 32}, {156250, 32, 32}, {156250, 500, 512}, {10000, 20, 20},  {10000, 1, 1},
      {5000, 3, 3},     {10001, 3, 4},    {0, 20, 20},      {0, 1, 1},        {156250, 0xFFFFFFF1u, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    win32_standin::SetClockIncrement(c.increment);
    // No case expects 12345, so a call that reports success without writing its output fails the
    // check.
    uint32_t rounded = 12345;
    EXPECT_EQ(RoundUpMillisecsToClockResolution(c.ms, &rounded), CVSSTATUS_SUCCESS);
    EXPECT_EQ(rounded, c.rounded) << "increment " << c.increment << " ms " << c.ms;
  }
  win32_standin::SetClockIncrement(156250);
  uint32_t ms = 0;
  EXPECT_EQ(GetCurrentClockResolution(&ms), CVSSTATUS_SUCCESS);
  EXPECT_EQ(ms, 16u);
  EXPECT_TRUE(traces.Lines().empty());
}

// When the clock cannot be read the error is returned, yet the output still receives the requested
// 20 ms, so a caller that goes on has a usable time. The failure is traced twice, by the inner
// function and then by the outer one.
TEST_F(WrapperTest, UnreadableClockLeavesTheTimeUnrounded) {
  win32_standin::SetClockIncrementFailure(ERROR_ACCESS_DENIED);
  uint32_t rounded = 0;
  EXPECT_EQ(RoundUpMillisecsToClockResolution(20, &rounded), static_cast<CVSSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(rounded, 20u);
  const auto lines = traces.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR: corvash::GetCurrentClockResolution: GetSystemTimeAdjustment() failed, err=0x00000005(ERROR_ACCESS_DENIED)");
  EXPECT_EQ(lines[1],
            "ERROR: corvash::RoundUpMillisecsToClockResolution: GetCurrentClockResolution() failed, err=0x00000005(ERROR_ACCESS_DENIED)");
  // Zero needs no clock.
  traces.lines.clear();
  EXPECT_EQ(RoundUpMillisecsToClockResolution(0, &rounded), CVSSTATUS_SUCCESS);
  EXPECT_EQ(rounded, 0u);
  EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(WrapperTest, SleepLastsAtLeastTheRoundedTime) {
  win32_standin::SetClockIncrement(400000);  // 40 ms
  const auto start = std::chrono::steady_clock::now();
  // With a 40 ms resolution, 1 ms rounds up to 40. Only the lower bound is checked, because the
  // scheduler may wake the thread later.
  CvsWinSleep(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

// ---- Handles, events, waits, critical sections ----

TEST_F(WrapperTest, HandleHolderClosesOnce) {
  // Counts are compared with this starting value, so handles already open elsewhere in the process
  // do not matter.
  const size_t before = win32_standin::OpenHandleCount();
  CvsWinHandle empty;
  empty.Close();
  EXPECT_FALSE(empty.IsValid());
  {
    CvsWinHandle holder(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_TRUE(holder.IsValid());
    EXPECT_EQ(win32_standin::OpenHandleCount(), before + 1);
    holder.Close();
    // The first Close emptied the holder, so this one must not reach CloseHandle; a second close
    // of the same value would leave a warning, and the trace list is expected to be empty.
    holder.Close();
    EXPECT_EQ(win32_standin::OpenHandleCount(), before);
  }
  { CvsWinHandle scoped(::CreateEventW(nullptr, FALSE, FALSE, nullptr)); }
  EXPECT_EQ(win32_standin::OpenHandleCount(), before);
  EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(WrapperTest, FailedCloseIsTracedAndEmptiesTheHolder) {
  HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::CloseHandle(h);
  // The holder takes a value that is already closed, so its Close fails with ERROR_INVALID_HANDLE.
  // It must become empty all the same, or its destructor would try the dead value again.
  CvsWinHandle stale(h);
  stale.Close();
  EXPECT_FALSE(stale.IsValid());
  const auto lines = traces.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], CvsFormatToString("WARN: corvash::CvsWinCloseHandleFunction: CloseHandle({}) failed, err={}", h,
                                        CvsStatusArg{ERROR_INVALID_HANDLE}));
}

TEST_F(WrapperTest, EventsAndWaits) {
  CvsWinEvent autoEvent;
  // The argument true selects manual reset: a wait leaves the event set until ResetEvent. The
  // default is auto reset, where one successful wait uses up the signal.
  CvsWinEvent manualEvent(true);
  ASSERT_EQ(autoEvent.CreateEventObj(), CVSSTATUS_SUCCESS);
  ASSERT_EQ(manualEvent.CreateEventObj(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(autoEvent.WaitForSingleObject(0), CVSSTATUS_TIMEOUT);
  EXPECT_EQ(autoEvent.SetEvent(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(autoEvent.WaitForSingleObject(0), CVSSTATUS_SUCCESS);
  EXPECT_EQ(autoEvent.WaitForSingleObject(0), CVSSTATUS_TIMEOUT);  // consumed
  EXPECT_EQ(manualEvent.SetEvent(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(manualEvent.WaitForSingleObject(0), CVSSTATUS_SUCCESS);
  EXPECT_EQ(manualEvent.WaitForSingleObject(0), CVSSTATUS_SUCCESS);
  EXPECT_EQ(manualEvent.ResetEvent(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(manualEvent.WaitForSingleObject(10), CVSSTATUS_TIMEOUT);

  // These are plain copies of the handles. They must not be used after the CreateEventObj at the
  // end, which replaces the manual event's handle.
  const HANDLE both[] = {manualEvent.GetHandle(), autoEvent.GetHandle()};
  // A value no wait on two handles can return: on a timeout the index must stay unwritten.
  DWORD index = 99;
  EXPECT_EQ(CvsWinHandle::WaitForMultipleObjects(both, 2, 0, &index), CVSSTATUS_TIMEOUT);
  EXPECT_EQ(index, 99u);
  autoEvent.SetEvent();
  // -1 waits without limit. The manual event was reset above and the auto event has just been set,
  // so index 1 is the one possible result, and this wait uses up that signal.
  EXPECT_EQ(CvsWinHandle::WaitForMultipleObjects(both, 2, -1, &index), CVSSTATUS_SUCCESS);
  EXPECT_EQ(index, 1u);
  // A set event on another thread ends an infinite wait.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    manualEvent.SetEvent();
  });
  // The auto event is unsignalled again by now, so only the setter thread can end this wait, with
  // index 0.
  EXPECT_EQ(CvsWinHandle::WaitForMultipleObjects(both, 2, -1, &index), CVSSTATUS_SUCCESS);
  EXPECT_EQ(index, 0u);
  setter.join();
  EXPECT_TRUE(traces.Lines().empty());
  // Re-creating closes the old handle and starts unsignalled.
  const HANDLE old = manualEvent.GetHandle();
  ASSERT_EQ(manualEvent.CreateEventObj(), CVSSTATUS_SUCCESS);
  EXPECT_NE(manualEvent.GetHandle(), old);
  // The setter thread left the old manual event signalled, so a timeout here shows that the wait
  // is on a new event.
  EXPECT_EQ(manualEvent.WaitForSingleObject(0), CVSSTATUS_TIMEOUT);
}

// Operations on a missing handle must return the last error as their status and leave one trace
// each, in call order.
TEST_F(WrapperTest, FailingWaitsAndEventCallsReturnTheLastError) {
  CvsWinEvent event;  // never created: no handle
  EXPECT_EQ(event.SetEvent(), static_cast<CVSSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(event.ResetEvent(), static_cast<CVSSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(event.WaitForSingleObject(0), static_cast<CVSSTATUS>(ERROR_INVALID_HANDLE));
  const HANDLE none[] = {nullptr};
  DWORD index = 0;
  EXPECT_EQ(CvsWinHandle::WaitForMultipleObjects(none, 1, 0, &index), static_cast<CVSSTATUS>(ERROR_INVALID_HANDLE));
  const std::string err = "0x00000006(ERROR_INVALID_HANDLE)";
  // The waits belong to the CvsWinHandleT template, so their traces carry its full name with
  // arguments, while SetEvent and ResetEvent trace under CvsWinEvent. The waits also write "st="
  // where the event calls write "err=".
  const std::string waitName = "corvash::CvsWinHandleT<0,&void __cdecl corvash::CvsWinCloseHandleFunction(void *)>::";
  EXPECT_EQ(traces.Lines(), (std::vector<std::string>{
                                "ERROR: corvash::CvsWinEvent::SetEvent: SetEvent() failed, err=" + err,
                                "ERROR: corvash::CvsWinEvent::ResetEvent: ResetEvent() failed, err=" + err,
                                "ERROR: " + waitName + "WaitForSingleObject: WaitForSingleObject failed, st=" + err,
                                "ERROR: " + waitName + "WaitForMultipleObjects: WaitForMultipleObjects() failed, st=" + err,
                            }));
}

TEST_F(WrapperTest, CriticalSectionIsRecursiveAndExcludesOthers) {
  CvsWinCriticalSection section;
  int counter = 0;
  {
    CvsWinCriticalSectionLock outer(&section);
    // Same thread, same section: a lock that is not recursive would hang here.
    CvsWinCriticalSectionLock inner(&section);
    ++counter;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        CvsWinCriticalSectionLock lock(&section);
        // A plain int, so only the section keeps additions from being lost. The total is 4 threads
        // times 1000, plus the 1 from the nested locks: 4001.
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 4001);
}

// ---- Buffers ----

TEST(CvsBufferTest, KeepsMemoryWhenBigEnough) {
  CvsBuffer buffer;
  ASSERT_EQ(buffer.AllocateBuffer(100), CVSSTATUS_SUCCESS);
  uint8_t* data = buffer.GetData();
  ASSERT_NE(data, nullptr);
  buffer.SetUsed(60);
  EXPECT_EQ(buffer.GetUsed(), 60u);
  // A request that fits keeps the memory but sets the used count back to 0, so a caller must call
  // SetUsed again after each AllocateBuffer.
  ASSERT_EQ(buffer.AllocateBuffer(100), CVSSTATUS_SUCCESS);
  EXPECT_EQ(buffer.GetData(), data);
  EXPECT_EQ(buffer.GetUsed(), 0u);
  ASSERT_EQ(buffer.AllocateBuffer(10), CVSSTATUS_SUCCESS);
  EXPECT_EQ(buffer.GetData(), data);
  // Capacity does not shrink: after a request for 10 bytes the block of 100 is kept.
  EXPECT_EQ(buffer.GetCapacity(), 100u);
  ASSERT_EQ(buffer.AllocateBuffer(4096), CVSSTATUS_SUCCESS);
  EXPECT_EQ(buffer.GetCapacity(), 4096u);
  // Touches the last byte, so a memory checker would notice a block shorter than the reported
  // capacity.
  buffer.GetData()[4095] = 1;
}

// A failed growth returns a status and leaves pointer and capacity as they were, so the buffer
// stays usable. The old block therefore cannot be released before the new one is obtained.
TEST(CvsBufferTest, FailedAllocationKeepsTheOldMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on an impossible size instead of failing it";
#endif
  CvsBuffer buffer;
  ASSERT_EQ(buffer.AllocateBuffer(16), CVSSTATUS_SUCCESS);
  uint8_t* data = buffer.GetData();
  EXPECT_EQ(buffer.AllocateBuffer(SIZE_MAX / 2), CVSSTATUS_NO_MEMORY);
  EXPECT_EQ(buffer.GetData(), data);
  EXPECT_EQ(buffer.GetCapacity(), 16u);
}

// ---- Strings ----

TEST_F(WrapperTest, ConversionFallbacks) {
  // Valid text converts without a trace. If any part is malformed, the whole string falls back to
  // one wide character per byte, with the byte's value, and one error is traced: the cut
  // "ab\xE4\xB8" gives four characters.
  struct Case {
    std::string utf8;
    std::wstring wide;
    bool valid;
  };
  const Case cases[] = {
      {"", L"", true},
      {"plain", L"plain", true},
      {"Mikrofon (\xC3\xA9\xE4\xB8\xAD)", L"Mikrofon (\u00e9\u4e2d)", true},
      {"\xF0\x9F\x8E\xA4", L"\U0001F3A4", true},
      {"A\xE9", std::wstring{L'A', wchar_t(0xE9)}, false},           // a lone Latin-1 byte
      {"\xC0\x80", std::wstring{wchar_t(0xC0), wchar_t(0x80)}, false},  // overlong
      {"\xED\xA0\x80", std::wstring{wchar_t(0xED), wchar_t(0xA0), wchar_t(0x80)}, false},  // encoded surrogate
      {"ab\xE4\xB8", std::wstring{L'a', L'b', wchar_t(0xE4), wchar_t(0xB8)}, false},        // cut sequence
  };
  for (const Case& c : cases) {
    traces.lines.clear();
    EXPECT_EQ(CvsConvToWString(c.utf8), c.wide);
    EXPECT_EQ(traces.Lines().size(), c.valid ? 0u : 1u);
    // The fallback cannot be reversed: the lone byte E9 becomes U+00E9, which would come back as
    // the two bytes C3 A9. So only valid cases make the round trip.
    if (c.valid) {
      EXPECT_EQ(CvsConvToString(c.wide), c.utf8);
    }
  }
  traces.lines.clear();
  EXPECT_EQ(CvsConvToWString("A\xE9"), (std::wstring{L'A', wchar_t(0xE9)}));
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{"ERROR: corvash::CvsConvToWString: Conversion of string 'A\xE9' failed."});

  // Wide to UTF-8: pairs stored as UTF-16 units are joined; unpaired
  // surrogates and values beyond U+10FFFF fall back to the low bytes.
  EXPECT_EQ(CvsConvToString(std::wstring{wchar_t(0xD83C), wchar_t(0xDFA4)}), "\xF0\x9F\x8E\xA4");
  // The fallback keeps the low 8 bits of each unit: 0xD800 gives a zero byte, 0xDC41 and 0x110041
  // give 'A' (0x41). The expected strings are built from character lists so that the zero byte
  // counts towards the length.
  struct Back {
    std::wstring wide;
    std::string bytes;
  };
  for (const Back& b : {Back{std::wstring{L'x', wchar_t(0xD800)}, std::string{'x', '\0'}},
                        Back{std::wstring{wchar_t(0xDC41), L'y'}, std::string{'A', 'y'}},
                        Back{std::wstring{wchar_t(0x110041)}, std::string{'A'}}}) {
    traces.lines.clear();
    EXPECT_EQ(CvsConvToString(b.wide), b.bytes);
    const auto lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the converted
    // text that follows is not compared.
    EXPECT_EQ(lines[0].rfind("ERROR: corvash::CvsConvToString: Conversion of string '", 0), 0u) << lines[0];
  }
}

TEST(CvsStringPrintfTest, FitsCutsAndFails) {
  // Room for seven characters and the terminator: "1234567" just fits, while "12345678" is cut to
  // its first seven, still terminated, and reported as too small.
  wchar_t buffer[8];
  EXPECT_EQ(CvsStringPrintf(buffer, 8, L"%ls-%d", L"ab", 42), CVSSTATUS_SUCCESS);
  EXPECT_STREQ(buffer, L"ab-42");
  EXPECT_EQ(CvsStringPrintf(buffer, 8, L"%ls", L"1234567"), CVSSTATUS_SUCCESS);
  EXPECT_STREQ(buffer, L"1234567");
  EXPECT_EQ(CvsStringPrintf(buffer, 8, L"%ls", L"12345678"), CVSSTATUS_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buffer, L"1234567");
  // In a wide format %s takes a multibyte string, and the byte FF cannot be decoded. On such an
  // error the buffer becomes empty instead of keeping the earlier "1234567".
  EXPECT_EQ(CvsStringPrintf(buffer, 8, L"%s", "\xff"), CvsStatusFromErrno(EILSEQ));
  EXPECT_STREQ(buffer, L"");
  EXPECT_EQ(CvsStringPrintf(nullptr, 8, L"x"), CVSSTATUS_INVALID_PARAMETER);
  EXPECT_EQ(CvsStringPrintf(buffer, 0, L"x"), CVSSTATUS_INVALID_PARAMETER);
  wchar_t name[260];
  EXPECT_EQ(CvsStringPrintf(name, 260, L"CvsWnDevMtx-%ls%ls", L"\\\\?\\dev#1", L""), CVSSTATUS_SUCCESS);
  EXPECT_STREQ(name, L"CvsWnDevMtx-\\\\?\\dev#1");
}

// ---- Module file name ----

TEST(ModuleFileName, SplitsPaths) {
  struct Case {
    std::wstring path, drive, dir, name, ext;
  };
  // The four parts joined in order give the path back. The directory keeps its last separator,
  // either slash is accepted, and the extension starts at the last dot of the file name: the dot
  // in "/a.b/c" belongs to the directory, and "name.tar.gz" splits before ".gz".
  const Case cases[] = {
      {L"/usr/bin/quorvel_ai_app", L"", L"/usr/bin/", L"quorvel_ai_app", L""},
      {L"/opt/q/app.bin", L"", L"/opt/q/", L"app", L".bin"},
      {L"C:\\Program Files\\Q\\QuorvelAi.exe", L"C:", L"\\Program Files\\Q\\", L"QuorvelAi", L".exe"},
      {L"/a.b/c", L"", L"/a.b/", L"c", L""},
      {L"name.tar.gz", L"", L"", L"name.tar", L".gz"},
  };
  for (const Case& c : cases) {
    CvsWinModuleFileName m;
    ASSERT_EQ(m.InitPathComponents(c.path), CVSSTATUS_SUCCESS);
    EXPECT_EQ(m.GetFullPath(), c.path);
    EXPECT_EQ(m.GetDrive(), c.drive);
    EXPECT_EQ(m.GetDirectory(), c.dir);
    EXPECT_EQ(m.GetFileName(), c.name);
    EXPECT_EQ(m.GetExtension(), c.ext);
  }
  CvsWinModuleFileName m;
  // A name of 300 characters is too long for its component: the call fails and the file name stays
  // empty rather than cut.
  EXPECT_EQ(m.InitPathComponents(L"/x/" + std::wstring(300, L'n')), CvsStatusFromErrno(ERANGE));
  EXPECT_EQ(m.GetFileName(), L"");
}

TEST(ModuleFileName, RunningProgram) {
  CvsWinModuleFileName m;
  ASSERT_EQ(m.InitWithModuleHandle(), CVSSTATUS_SUCCESS);
  // The name of the test program itself, so renaming that binary breaks this check and the one in
  // ProgramNameIsTheModuleName.
  EXPECT_EQ(m.GetFileName(), L"support_unit");
  EXPECT_EQ(m.GetDirectory().back(), L'/');
}

TEST(LoggingFacility, ProgramNameCutAndNarrowed) {
  struct Case {
    std::wstring fileName;
    std::string expected;
  };
  // The target holds 32 bytes, so at most 31 characters and the terminator are stored. A character
  // that fits one byte keeps its value (U+00E9 becomes E9); a larger one such as U+4E2D becomes
  // '?'.
  const Case cases[] = {
      {L"", ""},
      {L"quorvel_ai_app", "quorvel_ai_app"},
      {std::wstring(31, L'a'), std::string(31, 'a')},
      {std::wstring(32, L'b'), std::string(31, 'b')},
      {L"quorvel_ai_pc_app_with_a_long_build_suffix", "quorvel_ai_pc_app_with_a_long_b"},
      {L"app\u00e9\u4e2d", "app\xe9?"},
  };
  for (const Case& c : cases) {
    char name[32];
    // Filled without any zero byte, so the terminator, also for the empty name, has to come from
    // CvsMakeProgramName.
    std::memset(name, 'x', sizeof name);
    CvsMakeProgramName(c.fileName, name);
    EXPECT_EQ(std::string(name), c.expected);
  }
}

TEST(LoggingFacility, ProgramNameIsTheModuleName) {
  // The program name is shared by the whole process. It is copied into a string here because the
  // call below replaces it, and it is put back for the tests that follow.
  const std::string saved = CvsGetProgramName();
  ASSERT_EQ(CvsWinInitLoggingFacility(), CVSSTATUS_SUCCESS);
  EXPECT_STREQ(CvsGetProgramName(), "support_unit");
  CvsSetProgramName(saved.c_str());
}

}  // namespace
}  // namespace corvash

namespace corvash {
namespace {

// ---- Modules, COM, MMCSS ----

TEST_F(WrapperTest, ModuleLoadResolveFree) {
  CvsWinModule module;
  EXPECT_EQ(module.ResolveSymbol("cos"), nullptr);
  ASSERT_EQ(module.LoadLibraryW(L"libm.so.6"), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(module.IsLoaded());
  // The pointer is valid only while the library is loaded, so it is called before FreeLibrary.
  auto cosine = reinterpret_cast<double (*)(double)>(module.ResolveSymbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // A symbol missing from a loaded library gives null without a trace, unlike a lookup with no
  // library loaded; the expected list at the end has no line for it.
  EXPECT_EQ(module.ResolveSymbol("no_such_symbol_here"), nullptr);
  module.FreeLibrary();
  EXPECT_FALSE(module.IsLoaded());
  module.FreeLibrary();  // nothing held: nothing happens
  EXPECT_EQ(module.LoadLibraryW(L"libquorvel_missing.so"), static_cast<CVSSTATUS>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_EQ(traces.Lines(), (std::vector<std::string>{
                                "ERROR: corvash::CvsWinModule::ResolveSymbol: No library loaded.",
                                "ERROR: corvash::CvsWinModule::LoadLibraryW: LoadLibrary(libquorvel_missing.so) failed, "
                                "st=0x0000007e(ERROR_MOD_NOT_FOUND)",
                            }));
}

TEST_F(WrapperTest, ComInitBalancesOnlyASuccessfulInitialisation) {
  // COM initialisation is counted per thread, so a fresh thread gives a known depth of 0 and
  // leaves the test's own thread untouched.
  std::thread([] {
    EXPECT_EQ(win32_standin::ComInitDepth(), 0);
    {
      CvsWinComInit first;
      EXPECT_EQ(first.Initialize(), CVSSTATUS_SUCCESS);
      EXPECT_EQ(first.GetResult(), S_OK);
      CvsWinComInit second;
      EXPECT_EQ(second.Initialize(), CVSSTATUS_SUCCESS);
      // S_FALSE means COM was already initialised on this thread. It still counts as a success
      // that needs its own CoUninitialize, so the depth is 2 and both destructors must lower it.
      EXPECT_EQ(second.GetResult(), S_FALSE);
      EXPECT_EQ(win32_standin::ComInitDepth(), 2);
    }
    EXPECT_EQ(win32_standin::ComInitDepth(), 0);
    // Another apartment model on this thread: refused, and not balanced.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      CvsWinComInit refused;
      EXPECT_EQ(refused.Initialize(), static_cast<CVSSTATUS>(RPC_E_CHANGED_MODE));
    }
    // The 1 left over belongs to the direct CoInitializeEx call. Had the refused object
    // uninitialised in its destructor, it would have ended that one and the depth would be 0.
    EXPECT_EQ(win32_standin::ComInitDepth(), 1);
    ::CoUninitialize();
  }).join();
  const auto lines = traces.Lines();
  // Only the refused model is traced; the S_FALSE result is not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: corvash::CvsWinComInit::Initialize: CoInitializeEx() failed, hr=0x80010106(", 0), 0u) << lines[0];
}

TEST_F(WrapperTest, MmcssSetAndRevert) {
  // The setting applies to the calling thread, so a separate thread keeps it away from the other
  // tests. It is joined before the traces are read.
  std::thread([] {
    CvsWinMMCSSThreadCharacteristics mmcss;
    EXPECT_EQ(mmcss.RevertThreadCharacteristics(), CVSSTATUS_SUCCESS);  // nothing held
    ASSERT_EQ(mmcss.SetThreadCharacteristics(L"Pro Audio"), CVSSTATUS_SUCCESS);
    EXPECT_NE(mmcss.GetHandle(), nullptr);
    EXPECT_EQ(mmcss.RevertThreadCharacteristics(), CVSSTATUS_SUCCESS);
    EXPECT_EQ(mmcss.GetHandle(), nullptr);
    // An unknown task name must fail and leave no handle behind. Neither this check nor the trace
    // comparison below names the error code.
    EXPECT_NE(mmcss.SetThreadCharacteristics(L"No Such Task"), CVSSTATUS_SUCCESS);
    EXPECT_EQ(mmcss.GetHandle(), nullptr);
  }).join();
  const auto lines = traces.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: corvash::CvsWinMMCSSThreadCharacteristics::SetThreadCharacteristics: "
                           "AvSetMmThreadCharacteristics failed, err=",
                           0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace corvash
