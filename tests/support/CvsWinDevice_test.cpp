/*
 * Looks up devices by interface class, opens them and sends them control codes, with scripted
 * devices in the place of a driver. The usual path is to enumerate a list, open its first device
 * from that list, and let ExecuteIoControl start an overlapped call and wait for it; some tests
 * open by path or drive the file handle and transfer themselves to reach pending, timed-out and
 * cancelled states. Each test registers its devices under an interface class of its own, so
 * enumeration finds no others. Traces are compared as whole lines of text, which fixes which
 * layers report a failure and in what order.
 */
#include "support/CvsWinDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32.h"
#include "support/CvsLog.h"
#include "support/CvsLogTarget.h"

namespace corvash {
namespace {

using win32_standin::ScriptedDevice;
using win32_standin::ScriptedReply;
using Kind = ScriptedReply::Kind;

// Locks around the list because the concurrency test calls the wrappers, which may log, from
// several threads.
class RecordingTarget : public CvsLogTarget {
 public:
  // The prefix holds just the level name, with nothing that changes from run to run, so a line
  // such as "ERROR: corvash::..." can be compared in full.
  RecordingTarget() : CvsLogTarget("Recording", CVS_LOG_PREFIX_LEVEL_NAME) {}
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override {
    // Fills message->prefix, which the line below joins with the text, so it has to come first.
    CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(message->prefix) + message->text);
  }
  // Returns a copy, so a test can compare the lines without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  bool Contains(const std::string& line) {
    // Compares whole lines, not substrings. Lines() takes the mutex itself; locking it here as
    // well would hang, since std::mutex is not recursive.
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A device-interface class of its own per test.
GUID FreshClass() {
  // The counter lasts for the whole process and goes into the first GUID field: the first call
  // gives 0x5A17E001, the next 0x5A17E002. Atomic, so no number is handed out twice.
  static std::atomic<uint32_t> next{1};
  return GUID{0x5A17E000u + next.fetch_add(1), 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
}

// The two codes differ only in their function number, so one device can be given a separate reply
// for each.
constexpr DWORD kCode = CTL_CODE(0xCCB5, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kOther = CTL_CODE(0xCCB5, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Device registrations, injected API failures and log targets are set through free functions
// outside the fixture, so TearDown has to take all of them back.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CvsSetAllLoggerLevels(CVS_LOG_INFO);
    CvsAttachLogTargetToAllLoggers(&traces);
    interfaceClass = FreshClass();
  }
  void TearDown() override {
    for (uint64_t id : registered) win32_standin::UnregisterDevice(id);
    win32_standin::ClearSetupApiFailures();
    // The loggers hold a pointer to traces, a member that dies with the fixture, so it must be
    // detached before then.
    CvsDetachLogTargetFromAllLoggers(&traces);
  }
  // The device comes back as a shared pointer so that a test can change its replies after
  // registration, even while it is open. The id is kept for TearDown.
  std::shared_ptr<ScriptedDevice> AddDevice(const std::wstring& path, const std::wstring& instance) {
    auto device = std::make_shared<ScriptedDevice>();
    registered.push_back(win32_standin::RegisterDevice(interfaceClass, instance, path, device));
    return device;
  }
  // Opens the first device of the class, so a device must have been registered before. The list is
  // local: the opened object does not need it afterwards.
  void OpenSync(CvsWinDeviceInterfaceSync& sync, const CvsWinDeviceOpenParameters& parameters = {}) {
    CvsWinDeviceInfoList list;
    ASSERT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), CVSSTATUS_SUCCESS);
    ASSERT_EQ(sync.OpenDevice(list, parameters), CVSSTATUS_SUCCESS);
  }

  RecordingTarget traces;
  GUID interfaceClass;
  std::vector<uint64_t> registered;
};

// Two names for one device: the path is what gets opened, the instance ID identifies the device
// node. The list has a getter for each, and the tests check that they are not mixed up.
const std::wstring kPath = L"\\\\?\\ROOT#QUORVEL#0000#{test}";
const std::wstring kInstance = L"ROOT\\QUORVEL\\0000";

// ---- Lookup ----

TEST_F(DeviceTest, EmptyClassGivesEmptyListAndInvalidIndex) {
  // A class without devices is no error: enumeration succeeds with count 0. Only asking for the
  // device at index 0, the default, fails.
  CvsWinDeviceInfoList list;
  ASSERT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), CVSSTATUS_SUCCESS);
  EXPECT_EQ(list.GetCount(), 0u);
  // Starts with old content to show that a failed call empties the string instead of leaving a
  // path that looks valid.
  std::wstring path = L"stale";
  EXPECT_EQ(list.GetDeviceInterfaceDevicePath(&path), CVSSTATUS_INVALID_INDEX);
  EXPECT_TRUE(path.empty());
  std::wstring id;
  EXPECT_EQ(list.GetDeviceInstanceId(&id), CVSSTATUS_INVALID_INDEX);
  EXPECT_EQ(traces.Lines(), (std::vector<std::string>{
                                "ERROR: corvash::CvsWinDeviceInfoList::GetDeviceInterfaceDevicePath: deviceIndex=0 is invalid",
                                "ERROR: corvash::CvsWinDeviceInfoList::GetDeviceInstanceId: deviceIndex=0 is invalid",
                            }));
  CvsWinDeviceInterfaceSync sync;
  // The same status comes out of OpenDevice, which needs a path from the list before it can open
  // anything.
  EXPECT_EQ(sync.OpenDevice(list, {}), CVSSTATUS_INVALID_INDEX);
  EXPECT_FALSE(sync.IsOpen());
}

TEST_F(DeviceTest, ListsPresentDevicesAndReadsTheFirst) {
  AddDevice(kPath, kInstance);
  AddDevice(L"\\\\?\\ROOT#QUORVEL#0001#{test}", L"ROOT\\QUORVEL\\0001");
  CvsWinDeviceInfoList list;
  ASSERT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), CVSSTATUS_SUCCESS);
  ASSERT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.GetEntries()[0].memberIndex, 0u);
  EXPECT_EQ(list.GetEntries()[1].memberIndex, 1u);
  std::wstring path, id;
  ASSERT_EQ(list.GetDeviceInterfaceDevicePath(&path), CVSSTATUS_SUCCESS);
  EXPECT_EQ(path, kPath);
  ASSERT_EQ(list.GetDeviceInstanceId(&id), CVSSTATUS_SUCCESS);
  EXPECT_EQ(id, kInstance);
  EXPECT_TRUE(traces.Lines().empty());

  // A filter decides per device.
  CvsWinDeviceInfoList filtered;
  // Runs the two steps of EnumerateByDeviceInterfaceClass separately, so that a filter can be
  // handed to the second.
  ASSERT_EQ(filtered.GetSet().GetClassDevs(interfaceClass), CVSSTATUS_SUCCESS);
  int asked = 0;
  // The lambda captures nothing, so the counter reaches it through the user pointer passed next to
  // it.
  CvsWinDeviceFilter none{[](void* user, const CvsWinDeviceInfoList&, const SP_DEVINFO_DATA&) {
                            ++*static_cast<int*>(user);
                            return false;
                          },
                          &asked};
  // Turning every device away is still a success, with an empty list. The filter must have been
  // asked twice, once per device, and not just until the first refusal.
  EXPECT_EQ(filtered.FillDevInfoVector(&none), CVSSTATUS_SUCCESS);
  EXPECT_EQ(filtered.GetCount(), 0u);
  EXPECT_EQ(asked, 2);
}

TEST_F(DeviceTest, SetupApiFailuresEmptyTheList) {
  AddDevice(kPath, kInstance);
  struct Case {
    const char* function;
    std::vector<std::string> expected;
  };
  const std::string err = "0x0000001f(ERROR_GEN_FAILURE)";
  // The enumeration failure yields five lines because the list first asks for the element count,
  // and a failure there does not stop it. It then enumerates anyway and fails again, and this
  // second failure ends the call. Without devices at fault, the codes are the same throughout:
  // ERROR_GEN_FAILURE, 0x1f.
  const Case cases[] = {
      {"SetupDiGetClassDevsW",
       {"ERROR: corvash::CvsWinDeviceInfoSet::GetClassDevs: SetupDiGetClassDevs() failed, err=" + err +
            " h=0xffffffffffffffff",
        "ERROR: corvash::CvsWinDeviceInfoList::EnumerateByDeviceInterfaceClass: GetClassDevs() failed, st=" + err}},
      {"SetupDiEnumDeviceInfo",
       {"ERROR: corvash::CvsWinDeviceInfoSet::EnumDeviceInfo: SetupDiEnumDeviceInfo() failed, err=" + err,
        "ERROR: corvash::CvsWinDeviceInfoSet::GetElementCount: EnumDeviceInfo() failed, st=" + err,
        "ERROR: corvash::CvsWinDeviceInfoSet::EnumDeviceInfo: SetupDiEnumDeviceInfo() failed, err=" + err,
        "ERROR: corvash::CvsWinDeviceInfoList::FillDevInfoVector: EnumDeviceInfo() failed, st=" + err,
        "ERROR: corvash::CvsWinDeviceInfoList::EnumerateByDeviceInterfaceClass: FillDevInfoVector() failed, st=" + err}},
  };
  for (const Case& c : cases) {
    traces.Clear();
    win32_standin::SetSetupApiFailure(c.function, ERROR_GEN_FAILURE);
    CvsWinDeviceInfoList list;
    EXPECT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), static_cast<CVSSTATUS>(ERROR_GEN_FAILURE));
    EXPECT_EQ(list.GetCount(), 0u);
    // In the second row the device set was obtained before enumeration failed, so an invalid set
    // here shows that it was given up again.
    EXPECT_FALSE(list.GetSet().IsValid());
    EXPECT_EQ(traces.Lines(), c.expected) << c.function;
    // Without this the failing SetupDiGetClassDevsW would also stop the second row, before it
    // reaches its own failure.
    win32_standin::ClearSetupApiFailures();
  }
}

TEST_F(DeviceTest, DetailFailuresAreTracedAndReturned) {
  AddDevice(kPath, kInstance);
  CvsWinDeviceInfoList list;
  ASSERT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), CVSSTATUS_SUCCESS);
  // Set only after enumeration, so the list holds a device and the failure strikes while its path
  // is read.
  win32_standin::SetSetupApiFailure("SetupDiGetDeviceInterfaceDetailW", ERROR_ACCESS_DENIED);
  std::wstring path;
  EXPECT_EQ(list.GetDeviceInterfaceDevicePath(&path), static_cast<CVSSTATUS>(ERROR_ACCESS_DENIED));
  const std::string err = "0x00000005(ERROR_ACCESS_DENIED)";
  // One cause and four lines, from the API call outwards. The innermost gives the code as err=,
  // the callers pass the same code on as st=.
  EXPECT_EQ(traces.Lines(),
            (std::vector<std::string>{
                "ERROR: corvash::CvsWinDeviceInfoSet::GetDeviceInterfaceDetail: SetupDiGetDeviceInterfaceDetail() failed, err=" + err,
                "ERROR: corvash::CvsWinDeviceInfoSet::GetDeviceInterfaceDetail: GetDeviceInterfaceDetail() 1 failed, st=" + err,
                "ERROR: corvash::CvsWinDeviceInfoSet::GetDeviceInterfaceDevicePath: GetDeviceInterfaceDetail() failed, st=" + err,
                "ERROR: corvash::CvsWinDeviceInfoList::GetDeviceInterfaceDevicePath: GetDeviceInterfaceDevicePath() failed, st=" +
                    err,
            }));
}

// ---- Opening ----

TEST_F(DeviceTest, ControlBeforeOpenIsRefused) {
  // Without an open device the call must be refused before anything is sent, with its own status
  // instead of an error about an invalid handle.
  CvsWinDeviceInterfaceSync sync;
  EXPECT_EQ(sync.ExecuteIoControl(kCode, nullptr, 0, nullptr, 0), CVSSTATUS_NOT_OPENED);
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{"ERROR: corvash::CvsWinDeviceInterfaceSync::ExecuteIoControl: not opened"});
}

TEST_F(DeviceTest, OpenFailureHoldsNothing) {
  auto device = AddDevice(kPath, kInstance);
  // Enumeration still finds the device; only opening it is refused.
  device->SetOpenError(ERROR_ACCESS_DENIED);
  CvsWinDeviceInfoList list;
  ASSERT_EQ(list.EnumerateByDeviceInterfaceClass(interfaceClass), CVSSTATUS_SUCCESS);
  CvsWinDeviceInterfaceSync sync;
  EXPECT_EQ(sync.OpenDevice(list, {}), static_cast<CVSSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(sync.IsOpen());
  EXPECT_TRUE(traces.Contains("ERROR: corvash::CvsWinFileHandle::CreateFileHandle: CreateFile() failed, "
                              "err=0x00000005(ERROR_ACCESS_DENIED) handle=0xffffffffffffffff"));
  EXPECT_TRUE(traces.Contains(
      "ERROR: corvash::CvsWinDeviceInterface::OpenDevice: CreateFileHandle(\\\\?\\ROOT#QUORVEL#0000#{test}) failed, "
      "err=0x00000005(ERROR_ACCESS_DENIED)"));
  // After the failed open the object answers just like one that was never opened.
  EXPECT_EQ(sync.ExecuteIoControl(kCode, nullptr, 0, nullptr, 0), CVSSTATUS_NOT_OPENED);
}

TEST_F(DeviceTest, NamedMutexRefusesASecondOpener) {
  AddDevice(kPath, kInstance);
  CvsWinDeviceOpenParameters withMutex;
  // The exclusion is opt-in: the mutex is named with the given suffix, and a second opener using
  // the same path and suffix is turned away.
  withMutex.useMutex = true;
  withMutex.mutexNameSuffix = L"-ctl";
  CvsWinDeviceInterface first;
  CvsWinDeviceInterface second;
  ASSERT_EQ(first.OpenDevice(kPath, withMutex), CVSSTATUS_SUCCESS);
  EXPECT_NE(first.GetMutexHandle(), nullptr);
  // Counted with the first opener in place. The refused attempt must bring the number back to
  // this, or it would leak the mutex or file handle it had tried.
  const size_t handles = win32_standin::OpenHandleCount();
  EXPECT_EQ(second.OpenDevice(kPath, withMutex), CVSSTATUS_IN_USE);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.GetMutexHandle(), nullptr);
  EXPECT_EQ(win32_standin::OpenHandleCount(), handles);
  // Another suffix is another mutex; without the flag no mutex is taken.
  CvsWinDeviceOpenParameters otherSuffix = withMutex;
  otherSuffix.mutexNameSuffix = L"-data";
  // The device itself can be opened several times, so the refusal above came from the mutex alone.
  EXPECT_EQ(second.OpenDevice(kPath, otherSuffix), CVSSTATUS_SUCCESS);
  CvsWinDeviceInterface plain;
  EXPECT_EQ(plain.OpenDevice(kPath, {}), CVSSTATUS_SUCCESS);
  EXPECT_EQ(plain.GetMutexHandle(), nullptr);
  // Once the first opener closes, the name is free again.
  first.CloseDevice();
  // second and plain are still open at this point, but neither holds the "-ctl" mutex, so only the
  // first opener's close matters.
  CvsWinDeviceInterface third;
  EXPECT_EQ(third.OpenDevice(kPath, withMutex), CVSSTATUS_SUCCESS);
}

// ---- Control calls ----

TEST_F(DeviceTest, ControlCallOutcomes) {
  auto device = AddDevice(kPath, kInstance);
  CvsWinDeviceInterfaceSync sync;
  OpenSync(sync);
  // bytes is the count expected from GetBytesReturned, which must be 0 after a failure and not the
  // 6 left by an earlier row.
  struct Case {
    const char* name;
    ScriptedReply reply;
    CVSSTATUS expected;
    uint32_t bytes;
    std::vector<std::string> traces;
  };
  const std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6};
  // Where an error shows up decides whether it is traced. If the call itself fails,
  // DeviceIoControlOverlapped reports it; if the call was accepted and fails on completion, only
  // the status tells the caller.
  const Case cases[] = {
      {"at once", {Kind::kAtOnce, ERROR_SUCCESS, out, 0}, CVSSTATUS_SUCCESS, 6, {}},
      {"later", {Kind::kLater, ERROR_SUCCESS, out, 30}, CVSSTATUS_SUCCESS, 6, {}},
      {"at once, failing",
       {Kind::kAtOnce, ERROR_GEN_FAILURE, {}, 0},
       ERROR_GEN_FAILURE,
       0,
       {"ERROR: corvash::CvsWinFileHandle::DeviceIoControlOverlapped: DeviceIoControl() failed, err=0x0000001f(ERROR_GEN_FAILURE)"}},
      {"later, failing", {Kind::kLater, ERROR_NOT_READY, {}, 20}, ERROR_NOT_READY, 0, {}},
      {"rejected",
       {Kind::kReject, ERROR_INVALID_PARAMETER, {}, 0},
       ERROR_INVALID_PARAMETER,
       0,
       {"ERROR: corvash::CvsWinFileHandle::DeviceIoControlOverlapped: DeviceIoControl() failed, "
        "err=0x00000057(ERROR_INVALID_PARAMETER)"}},
      // A failure that leaves the last error at 0 is still a failure.
      {"rejected without an error", {Kind::kReject, 0, {}, 0}, CVSSTATUS_FAILED, 0, {}},
  };
  for (const Case& c : cases) {
    traces.Clear();
    // Replaces the reply on the device already open, so all rows run through one handle and one
    // transfer.
    device->SetReply(kCode, c.reply);
    const uint32_t in = 0x11223344;
    uint8_t buffer[6] = {};
    EXPECT_EQ(sync.ExecuteIoControl(kCode, &in, sizeof in, buffer, sizeof buffer), c.expected) << c.name;
    EXPECT_EQ(sync.GetBytesReturned(), c.bytes) << c.name;
    if (c.bytes != 0) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), out) << c.name;
    }
    EXPECT_EQ(traces.Lines(), c.traces) << c.name;
    // Must hold after failures too, because the next row starts a new call on the same transfer.
    EXPECT_FALSE(sync.GetTransfer().IsPending()) << c.name;
  }
  const auto calls = device->Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  // The input is sent as it lies in memory, so 0x11223344 arrives lowest byte first.
  EXPECT_EQ(calls[0].input, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(calls[0].outputLength, 6u);
}

TEST_F(DeviceTest, PendingCallIsWaitedForWithoutLimit) {
  auto device = AddDevice(kPath, kInstance);
  // The device keeps the request until the test completes it, so the call cannot return by itself.
  device->SetReply(kCode, {Kind::kPend, ERROR_SUCCESS, {}, 0});
  CvsWinDeviceInterfaceSync sync;
  OpenSync(sync);
  std::thread completer([&] {
    // There is nothing to complete until the request has arrived, so the thread waits for it
    // first. The sleep then gives the caller time to be really waiting.
    ASSERT_TRUE(device->WaitForPending(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    device->CompleteOldestPending(ERROR_SUCCESS, {9, 8});
  });
  uint8_t out[4] = {};
  EXPECT_EQ(sync.ExecuteIoControl(kCode, nullptr, 0, out, sizeof out), CVSSTATUS_SUCCESS);
  completer.join();
  // The device filled 2 of the 4 bytes, and the count must say so instead of giving the buffer
  // size.
  EXPECT_EQ(sync.GetBytesReturned(), 2u);
  EXPECT_EQ(out[0], 9);
  EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(DeviceTest, CallsOnOneHandleAreNeverInFlightTogether) {
  auto device = AddDevice(kPath, kInstance);
  // Completes after a delay, which leaves a gap in which another thread's call could overlap. The
  // other code answers at once, so both kinds of completion get mixed.
  device->SetReply(kCode, {Kind::kLater, ERROR_SUCCESS, {7}, 2});
  device->SetReply(kOther, {Kind::kAtOnce, ERROR_SUCCESS, {8}, 0});
  CvsWinDeviceInterfaceSync sync;
  OpenSync(sync);
  constexpr int kThreads = 6;
  constexpr int kCalls = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        uint8_t out = 0;
        // Each thread sends the other code for 5 of its 15 calls, at shifted positions, so
        // different codes compete at the same time.
        const DWORD code = (t + i) % 3 == 0 ? kOther : kCode;
        // The two codes answer 7 and 8, so a caller that received another call's reply is counted
        // as a failure.
        if (sync.ExecuteIoControl(code, &i, sizeof i, &out, 1) != CVSSTATUS_SUCCESS || out != (code == kCode ? 7 : 8))
          failures.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(device->Calls().size(), static_cast<size_t>(kThreads * kCalls));
  // The device saw all 90 calls but never two at once, so the wrapper itself puts callers in line.
  EXPECT_EQ(device->MaxInFlight(), 1);
}

// A device that breaks the caller's completion event while it keeps the
// request: every wait on that event fails from then on.
class EventBreakingDevice : public win32_standin::Device {
 public:
  // Takes a pointer to the handle because the device has to be registered before the sync object
  // can be opened, and the event is only known after that.
  explicit EventBreakingDevice(HANDLE* event) : event_(event) {}
  void IoControl(const std::shared_ptr<win32_standin::IoRequest>& request) override {
    ::CloseHandle(*event_);
    // Keeps the request without completing it, so no result can end the caller's wait.
    kept_ = request;
  }
  // Only counts. The request stays unfinished even when cancelled, so the caller cannot rely on a
  // completion arriving.
  void Cancel(const std::shared_ptr<win32_standin::IoRequest>&) override { cancels_.fetch_add(1); }
  int Cancels() const { return cancels_.load(); }

 private:
  HANDLE* event_;
  std::shared_ptr<win32_standin::IoRequest> kept_;
  std::atomic<int> cancels_{0};
};

TEST_F(DeviceTest, FailingWaitCancelsAndReturnsInsteadOfSpinning) {
  CvsWinDeviceInterfaceSync sync;
  HANDLE event = nullptr;
  auto device = std::make_shared<EventBreakingDevice>(&event);
  registered.push_back(win32_standin::RegisterDevice(interfaceClass, kInstance, kPath, device));
  OpenSync(sync);
  // Must be set before the control call, since the device closes whatever handle it finds here.
  event = sync.GetTransfer().GetEvent().GetHandle();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sync.ExecuteIoControl(kCode, nullptr, 0, nullptr, 0), CVSSTATUS_TIMEOUT);
  // A wide limit: it separates returning from looping forever and does not measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // returns at all
  EXPECT_EQ(device->Cancels(), 1);
  // The transfer is given up although the device never completed it.
  EXPECT_FALSE(sync.GetTransfer().IsPending());
  EXPECT_TRUE(traces.Contains("FATAL: corvash::CvsWinFileHandle::WaitForOverlappedCompletion: WaitForCompletion() failed, "
                              "st=0x00000006(ERROR_INVALID_HANDLE)"));
  // The lock was released: another caller gets through.
  EXPECT_EQ(sync.IsOpen(), true);
  // Without this the wrapper would still hold the dead handle and close it a second time when sync
  // is destroyed.
  sync.GetTransfer().GetEvent().Handle().Detach();  // already closed by the device
}

// ---- Transfers ----

TEST_F(DeviceTest, OverlappedTransferWaitsWithTimeout) {
  auto device = AddDevice(kPath, kInstance);
  device->SetReply(kCode, {Kind::kPend, ERROR_SUCCESS, {}, 0});
  CvsWinDeviceInterface dev;
  ASSERT_EQ(dev.OpenDevice(kPath, {}), CVSSTATUS_SUCCESS);
  CvsWinOverlappedTransferBuffer transfer;
  ASSERT_EQ(transfer.AllocateTransferBuffer(64), CVSSTATUS_SUCCESS);
  EXPECT_EQ(transfer.GetBuffer().GetCapacity(), 64u);
  CvsWinFileHandle& file = dev.GetDevice();
  // ERROR_IO_PENDING is the normal answer to a call the device has accepted but not finished, so
  // it is no failure and leaves no trace.
  EXPECT_EQ(file.DeviceIoControlOverlapped(kCode, nullptr, 0, transfer.GetBuffer().GetData(), 64, &transfer),
            static_cast<CVSSTATUS>(ERROR_IO_PENDING));
  EXPECT_TRUE(transfer.IsPending());
  // A pending transfer must not be set up again, because its structure and buffer are still in use
  // by the call in flight.
  EXPECT_EQ(transfer.InitTransfer(), CVSSTATUS_NOT_ALLOWED);
  // Running out of time changes nothing: the answer is again ERROR_IO_PENDING, the transfer stays
  // pending, and it can be waited for once more.
  EXPECT_EQ(file.WaitForOverlappedCompletion(&transfer, 10), static_cast<CVSSTATUS>(ERROR_IO_PENDING));
  EXPECT_TRUE(transfer.IsPending());
  ASSERT_TRUE(device->CompleteOldestPending(ERROR_SUCCESS, std::vector<uint8_t>(40, 0xAB)));
  EXPECT_EQ(file.WaitForOverlappedCompletion(&transfer, -1), CVSSTATUS_SUCCESS);
  // 40 of the 64 bytes were delivered, so index 39 is the last byte the device wrote.
  EXPECT_EQ(transfer.GetBytesTransferred(), 40u);
  EXPECT_EQ(transfer.GetBuffer().GetData()[39], 0xAB);
  // Settled: returned at once, also later.
  EXPECT_EQ(file.WaitForOverlappedCompletion(&transfer, 0), CVSSTATUS_SUCCESS);
  // Allowed now that the result is in. It sets the byte count back to 0, which makes the transfer
  // ready for the next call.
  EXPECT_EQ(transfer.InitTransfer(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(transfer.GetBytesTransferred(), 0u);

  // A cancelled transfer ends with ERROR_OPERATION_ABORTED.
  EXPECT_EQ(file.DeviceIoControlOverlapped(kCode, nullptr, 0, nullptr, 0, &transfer), static_cast<CVSSTATUS>(ERROR_IO_PENDING));
  // Success means only that cancelling was requested. The outcome still has to be collected with a
  // wait, and it is the wait that reports the abort.
  EXPECT_EQ(file.CancelOverlapped(&transfer), CVSSTATUS_SUCCESS);
  EXPECT_EQ(file.WaitForOverlappedCompletion(&transfer, -1), static_cast<CVSSTATUS>(ERROR_OPERATION_ABORTED));
  // Nothing is in flight any more, so there is nothing to cancel.
  EXPECT_EQ(file.CancelOverlapped(&transfer), static_cast<CVSSTATUS>(ERROR_NOT_FOUND));
  // Pending, timed out, cancelled and not found are all ordinary outcomes here and must not be
  // logged.
  EXPECT_TRUE(traces.Lines().empty());
}

}  // namespace
}  // namespace corvash
