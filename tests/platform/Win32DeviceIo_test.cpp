/*
 * Exercises device discovery, opening and control calls of the Win32 layer against a scripted
 * device. The fixture registers one ScriptedDevice under a class GUID, an instance id and an
 * interface path; a test then opens handles by path, sets one reply per control code, issues calls
 * and compares return value, last error, event state and the device's own counters. The reply kind
 * decides whether a request ends at once, later, only on outside action, or is refused. A last
 * error holds only until another API call replaces it, so it is read before the next one.
 */
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using win32_standin::ScriptedDevice;
using win32_standin::ScriptedReply;
using Kind = ScriptedReply::Kind;

// {87E05A05-CAB1-4BDB-B8E5-C310759C551A}
const GUID kClass = {0x87E05A05, 0xCAB1, 0x4BDB, {0xB8, 0xE5, 0xC3, 0x10, 0x75, 0x9C, 0x55, 0x1A}};
// No test registers a device under this class, so it gives the empty enumeration.
const GUID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const wchar_t* const kPath = L"\\\\?\\ROOT#MEDIA#0000#{87e05a05-cab1-4bdb-b8e5-c310759c551a}\\wave";
const wchar_t* const kInstance = L"ROOT\\MEDIA\\0000";
// CTL_CODE packs type, access, function and method into one number: 0xCCB5 << 16, 1 << 14, 0x843
// << 2 and 0 give 0xCCB5610C. kOtherCode differs only in the function part and becomes 0xCCB56088,
// so the two can carry different replies on one device.
const DWORD kCode = CTL_CODE(0xCCB5, 0x843, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD kOtherCode = CTL_CODE(0xCCB5, 0x822, METHOD_BUFFERED, FILE_READ_ACCESS);

// Gives each test its own registered device and undoes the process-wide registration afterwards,
// so that devices and injected failures do not leak into the next test.
class Win32DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    device = std::make_shared<ScriptedDevice>();
    id = win32_standin::RegisterDevice(kClass, kInstance, kPath, device);
  }
  // Handles are closed while the device is still registered. A test may already have unregistered
  // id itself, so unregistering it again has to be harmless. Injected failures are cleared here
  // because a test can end with one still set.
  void TearDown() override {
    for (HANDLE h : opened) CloseHandle(h);
    win32_standin::UnregisterDevice(id);
    win32_standin::ClearSetupApiFailures();
  }
  // The fixture owns the returned handle, so a test must not close it. A failed open is only
  // recorded as a failure, since the ASSERT macros cannot be used in a function that returns a
  // value.
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    HANDLE h = CreateFileW(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    opened.push_back(h);
    return h;
  }
  // An OVERLAPPED with its own manual-reset event.
  struct Ov {
    OVERLAPPED ov{};
    // Manual reset lets a test look at the event, fetch the result and look again without the
    // first wait consuming the signal.
    Ov() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // No request may still be in flight here, because its completion would use this event and this
    // OVERLAPPED.
    ~Ov() { CloseHandle(ov.hEvent); }
  };
  // The same object is handed to RegisterDevice, so a test can change replies and read counters
  // while handles are open.
  std::shared_ptr<ScriptedDevice> device;
  uint64_t id = 0;
  std::vector<HANDLE> opened;
};

// ---- SetupAPI ----

TEST_F(Win32DeviceIo, EnumeratesTheClassAndGivesPathAndInstanceId) {
  HDEVINFO set = SetupDiGetClassDevsW(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // Registered after the snapshot: not in this set.
  auto later = win32_standin::RegisterDevice(kClass, L"ROOT\\MEDIA\\0001", L"\\\\?\\later", device);

  SP_DEVINFO_DATA info{};
  // SetupAPI checks cbSize on entry, so it must be filled in before the call; the zero size below
  // shows the refusal.
  info.cbSize = sizeof(info);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_TRUE(info.ClassGuid == kClass);
  // Index 1 is past the end because the set still holds one device. ERROR_NO_MORE_ITEMS is the
  // normal end of an enumeration loop.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  info.cbSize = 0;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  info.cbSize = sizeof(info);
  // Filled again after the failed calls, since info selects the device in the interface and
  // instance id calls below.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));

  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof(itf);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &itf));
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 1, &itf));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // With info the search is limited to that one device; the null above searched the whole set.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &kClass, 0, &itf));

  // Two-call detail: size first, then the data.
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size is in bytes: a 4-byte cbSize field, then the path and its terminator. The path has 63
  // characters, so a 2-byte wchar_t gives 4 + 64 * 2 = 132, and a 4-byte one gives 260.
  EXPECT_EQ(needed, 4 + (std::wcslen(kPath) + 1) * sizeof(wchar_t));
  std::vector<uint8_t> buffer(needed);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  // This is the size of the structure's fixed part, not of the buffer. With 64-bit Windows packing
  // that is 8, however long the path is.
  detail->cbSize = 8;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, needed - 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, needed, nullptr, nullptr));
  EXPECT_EQ(std::wstring(detail->DevicePath), kPath);

  // Instance ids are measured in characters, not bytes: 15 plus the terminator makes 16, so 4 is
  // too small and 16 is reported back.
  wchar_t small[4];
  DWORD chars = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &info, small, 4, &chars));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(chars, std::wcslen(kInstance) + 1);
  wchar_t instance[511];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &info, instance, 511, nullptr));
  EXPECT_EQ(std::wstring(instance), kInstance);

  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first call ended the set, so its handle no longer counts as valid.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // TearDown knows only id, so this extra registration has to be removed here.
  win32_standin::UnregisterDevice(later);
}

// An empty class still gives a valid set; the caller finds out only when the first enumeration
// call fails.
TEST_F(Win32DeviceIo, ClassWithoutDevicesGivesAnEmptySet) {
  HDEVINFO set = SetupDiGetClassDevsW(&kOtherClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SetupDiDestroyDeviceInfoList(set);
  // An unregistered device disappears from new sets.
  win32_standin::UnregisterDevice(id);
  set = SetupDiGetClassDevsW(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  SetupDiDestroyDeviceInfoList(set);
  // Opening depends on the registration too, so the path stops working together with the
  // enumeration.
  EXPECT_EQ(CreateFileW(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(Win32DeviceIo, InjectedSetupApiFailures) {
  win32_standin::SetSetupApiFailure("SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SetupDiGetClassDevsW(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Code 0 withdraws the failure for that function, so the enumeration failure below is tested on
  // a valid set.
  win32_standin::SetSetupApiFailure("SetupDiGetClassDevsW", 0);
  win32_standin::SetSetupApiFailure("SetupDiEnumDeviceInfo", ERROR_INVALID_DATA);
  HDEVINFO set = SetupDiGetClassDevsW(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  SetupDiDestroyDeviceInfoList(set);
}

// ---- opening ----

TEST_F(Win32DeviceIo, OpenMatchesThePathCaseInsensitivelyAndHonoursDeviceRefusal) {
  SetLastError(0);
  EXPECT_EQ(CreateFileW(L"\\\\?\\nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The narrow call with the letter case swapped in both the names and the GUID must still reach
  // the device registered under kPath.
  HANDLE h = CreateFileA("\\\\?\\root#media#0000#{87E05A05-CAB1-4BDB-B8E5-C310759C551A}\\WAVE", GENERIC_READ, 0,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  device->SetOpenError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFileW(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // One open is counted: the unknown path belongs to no device, and the open refused by
  // SetOpenError does not count.
  EXPECT_EQ(device->OpenCount(), 1);
  EXPECT_EQ(device->CloseCount(), 1);
}

// ---- overlapped control calls ----

TEST_F(Win32DeviceIo, OverlappedOutcomes) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    BOOL returned;
    // Compared only when the call returns FALSE. For delayed rows it is ERROR_IO_PENDING, while
    // the real outcome stands in finalStatus.
    DWORD lastError;
    bool eventSetAfterCall;
    DWORD finalStatus;
    DWORD finalBytes;
  };
  const std::vector<uint8_t> twelve(12, 0xAB);
  // The last row offers 40 bytes to a 16-byte buffer and expects plain success with a count of 16.
  const Case cases[] = {
      {"at once, success", {Kind::kAtOnce, 0, twelve, 0}, TRUE, 0, true, 0, 12},
      {"at once, failure", {Kind::kAtOnce, ERROR_NOT_READY, {}, 0}, FALSE, ERROR_NOT_READY, true, ERROR_NOT_READY, 0},
      {"later, success", {Kind::kLater, 0, twelve, 30}, FALSE, ERROR_IO_PENDING, false, 0, 12},
      {"later, failure", {Kind::kLater, ERROR_GEN_FAILURE, {}, 30}, FALSE, ERROR_IO_PENDING, false, ERROR_GEN_FAILURE,
       0},
      {"output longer than the buffer is cut", {Kind::kAtOnce, 0, std::vector<uint8_t>(40, 1), 0}, TRUE, 0, true, 0,
       16},
  };
  HANDLE h = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device->SetReply(kCode, c.reply);
    Ov o;
    SetEvent(o.ov.hEvent);  // submission must reset it
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[16] = {};
    // 999 and the planted last error 12345 are values no row expects, so a call that leaves them
    // untouched fails the checks.
    DWORD bytes = 999;
    SetLastError(12345);
    BOOL r = DeviceIoControl(h, kCode, in, sizeof(in), out, sizeof(out), &bytes, &o.ov);
    EXPECT_EQ(r, c.returned);
    if (!r) {
      EXPECT_EQ(GetLastError(), c.lastError);
    } else {
      // The direct byte count is checked only on immediate success; a pending request reports its
      // count through GetOverlappedResult.
      EXPECT_EQ(bytes, c.finalBytes);
    }
    // A zero timeout samples the event without waiting. Delayed rows rely on their reply not
    // having arrived yet.
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0) == WAIT_OBJECT_0, c.eventSetAfterCall);
    DWORD got = 0;
    if (!c.eventSetAfterCall) {
      EXPECT_FALSE(HasOverlappedIoCompleted(&o.ov));
      // Without waiting, an unfinished request gives FALSE and ERROR_IO_INCOMPLETE, which means
      // ask again and not that the request failed.
      EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &got, FALSE));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    }
    BOOL fin = GetOverlappedResult(h, &o.ov, &got, TRUE);
    EXPECT_EQ(fin, c.finalStatus == 0 ? TRUE : FALSE);
    if (!fin) {
      EXPECT_EQ(GetLastError(), c.finalStatus);
    }
    EXPECT_EQ(got, c.finalBytes);
    EXPECT_TRUE(HasOverlappedIoCompleted(&o.ov));
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_OBJECT_0);
    if (c.finalBytes) {
      EXPECT_EQ(out[0], c.reply.output[0]);
    }
  }
  auto calls = device->Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].input, (std::vector<uint8_t>{1, 2, 3, 4}));
  // The device sees the size of the buffer offered, 16, and not the 12 bytes it answered with.
  EXPECT_EQ(calls[0].outputLength, 16u);
}

// A refusal at submission never signals the event, so a caller that waited on it after such a
// failure would wait forever.
TEST_F(Win32DeviceIo, RejectedCallFailsWithoutCompletingTheOverlapped) {
  HANDLE h = Open();
  device->SetReply(kCode, {Kind::kReject, 0, {}, 0});
  Ov o;
  // 77 is planted so that the 0 read below must come from the call.
  SetLastError(77);
  EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, nullptr, &o.ov));
  EXPECT_EQ(GetLastError(), 0u);  // a failure whose last error reads 0
  EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(CancelIoEx(h, &o.ov));  // nothing left in flight
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(Win32DeviceIo, PendingRequestWaitsForTheDeviceAndCanBeCancelled) {
  HANDLE h = Open();
  device->SetReply(kOtherCode, {Kind::kPend, 0, {}, 0});
  // Both requests use the same handle and code and are told apart by the address of their
  // OVERLAPPED.
  Ov a, b;
  EXPECT_FALSE(DeviceIoControl(h, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &a.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(DeviceIoControl(h, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &b.ov));
  EXPECT_EQ(device->PendingCount(), 2u);
  EXPECT_EQ(WaitForSingleObject(a.ov.hEvent, 20), WAIT_TIMEOUT);

  // The device completes the oldest from another thread.
  std::thread completer([&] { device->CompleteOldestPending(ERROR_SUCCESS); });
  DWORD bytes = 5;
  // Works whether the completer runs before or after the wait begins, because the manual-reset
  // event stays set.
  EXPECT_TRUE(GetOverlappedResult(h, &a.ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 0u);
  completer.join();

  // Cancelling the other one completes it as aborted; a second cancel finds nothing.
  EXPECT_TRUE(CancelIoEx(h, &b.ov));
  // The result is fetched without waiting, so the request must already be finished when CancelIoEx
  // returns.
  EXPECT_FALSE(GetOverlappedResult(h, &b.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(h, &b.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Two cancels were aimed at b, but only the one that found a request is counted.
  EXPECT_EQ(device->CancelCount(), 1);
  EXPECT_EQ(device->PendingCount(), 0u);
  EXPECT_FALSE(device->CompleteOldestPending(ERROR_SUCCESS));
}

TEST_F(Win32DeviceIo, CancelAllTouchesOnlyThatHandle) {
  HANDLE h1 = Open();
  HANDLE h2 = Open();
  device->SetReply(kOtherCode, {Kind::kPend, 0, {}, 0});
  Ov a, b, c;
  DeviceIoControl(h1, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &a.ov);
  DeviceIoControl(h1, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &b.ov);
  DeviceIoControl(h2, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &c.ov);
  // A null OVERLAPPED selects all requests issued through this handle, so a and b end while c
  // stays pending.
  EXPECT_TRUE(CancelIoEx(h1, nullptr));
  EXPECT_TRUE(HasOverlappedIoCompleted(&a.ov));
  EXPECT_TRUE(HasOverlappedIoCompleted(&b.ov));
  EXPECT_FALSE(HasOverlappedIoCompleted(&c.ov));
  EXPECT_FALSE(CancelIoEx(h1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Ends c before its OVERLAPPED and event leave the scope.
  EXPECT_TRUE(CancelIoEx(h2, nullptr));
}

TEST_F(Win32DeviceIo, ClosingTheHandleCancelsWhatItHasPending) {
  // Opened directly and not through Open, because the test closes the handle itself and TearDown
  // would close it again.
  HANDLE h = CreateFileW(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  device->SetReply(kOtherCode, {Kind::kPend, 0, {}, 0});
  // The long delay keeps b pending until the handles are closed.
  device->SetReply(kCode, {Kind::kLater, 0, {}, 10000});
  Ov a, b;
  DeviceIoControl(h, kOtherCode, nullptr, 0, nullptr, 0, nullptr, &a.ov);
  DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, nullptr, &b.ov);
  // Another thread is waiting for the first when the handle goes.
  std::atomic<DWORD> waited{0};
  std::thread waiter([&] {
    DWORD bytes;
    // The error is read inside the waiter because last errors are kept per thread.
    waited = GetOverlappedResult(dup, &a.ov, &bytes, TRUE) ? 0u : GetLastError();
  });
  EXPECT_TRUE(CloseHandle(h));  // the duplicate still holds the open
  EXPECT_FALSE(HasOverlappedIoCompleted(&a.ov));
  // This was the last handle to the open, so both pending requests are aborted and the waiter is
  // released.
  EXPECT_TRUE(CloseHandle(dup));
  waiter.join();
  EXPECT_EQ(waited.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(WaitForSingleObject(b.ov.hEvent, 0), WAIT_OBJECT_0);
  DWORD bytes;
  // h is closed by now, yet the outcome is still readable, since the finished request left it in
  // the OVERLAPPED.
  EXPECT_FALSE(GetOverlappedResult(h, &b.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(device->CancelCount(), 2);
  // Two handles were closed, but they shared one open, so the device sees one close.
  EXPECT_EQ(device->CloseCount(), 1);
  EXPECT_EQ(DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, nullptr, &a.ov), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// With a null hEvent the wait falls back on the file handle. That is clear only while a single
// request is in flight on it, as here.
TEST_F(Win32DeviceIo, WithoutAnEventTheFileHandleSignalsCompletion) {
  HANDLE h = Open();
  device->SetReply(kCode, {Kind::kLater, 0, {9, 9}, 20});
  OVERLAPPED ov{};
  uint8_t out[2];
  EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, 2, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(out[1], 9);
}

TEST_F(Win32DeviceIo, SynchronousHandleWaitsInsideTheCall) {
  // Without FILE_FLAG_OVERLAPPED the call blocks until the delayed reply is in, and returns TRUE
  // with the final count instead of ERROR_IO_PENDING.
  HANDLE h = Open(0);
  device->SetReply(kCode, {Kind::kLater, 0, {1, 2, 3}, 20});
  uint8_t out[8];
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof(out), &bytes, nullptr));
  EXPECT_EQ(bytes, 3u);
  device->SetReply(kCode, {Kind::kAtOnce, ERROR_NOT_SUPPORTED, {}, 0});
  EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof(out), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // An overlapped handle needs an OVERLAPPED.
  HANDLE ho = Open();
  EXPECT_FALSE(DeviceIoControl(ho, kCode, nullptr, 0, out, sizeof(out), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Four threads share one handle, each with its own OVERLAPPED reused for 200 requests. Submission
// must reset the event, or a wait would end on the previous round's signal.
TEST_F(Win32DeviceIo, ManyThreadsReusingTheirOverlappedGetTheirOwnResults) {
  HANDLE h = Open();
  device->SetReply(kCode, {Kind::kLater, 0, {}, 0});
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      Ov o;
      for (int i = 0; i < 200; ++i) {
        uint32_t value = static_cast<uint32_t>(t * 1000 + i);
        uint32_t echo = 0;
        BOOL r = DeviceIoControl(h, kCode, &value, 4, &echo, 4, nullptr, &o.ov);
        // FALSE with ERROR_IO_PENDING is the normal start of a delayed request; other errors count
        // as wrong.
        if (!r && GetLastError() != ERROR_IO_PENDING) wrong.fetch_add(1);
        if (WaitForSingleObject(o.ov.hEvent, INFINITE) != WAIT_OBJECT_0) wrong.fetch_add(1);
        // Starts at 1 so that the expected 0, from a reply without output, has to be written by
        // the call.
        DWORD bytes = 1;
        if (!GetOverlappedResult(h, &o.ov, &bytes, FALSE) || bytes != 0) wrong.fetch_add(1);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(device->Calls().size(), 800u);
  // How far requests overlap depends on scheduling, so only the certain minimum is checked.
  EXPECT_GE(device->MaxInFlight(), 1);
}

TEST_F(Win32DeviceIo, BadHandlesAndBuffers) {
  OVERLAPPED ov{};
  EXPECT_FALSE(DeviceIoControl(nullptr, kCode, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(e, kCode, nullptr, 0, nullptr, 0, nullptr, &ov));  // not a file
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE h = Open();
  // Not an event handle, so the call must be refused although the file handle is good.
  ov.hEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4440));
  EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ov.hEvent = e;
  // A null input with a length of 8 is refused as unreadable memory.
  EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 8, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
  // All of the calls above were turned down before the device saw them.
  EXPECT_TRUE(device->Calls().empty());
  CloseHandle(e);
}

}  // namespace
