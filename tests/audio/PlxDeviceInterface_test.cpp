// The device interface against the virtual-device stand-in (and, for replies
// the stand-in never gives, a scripted device).
#include "audio/driver/PlxDeviceInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "DriverTestSupport.h"
#include "audio/driver/BufferPool.h"
#include "tests/streaming/StreamingTestSupport.h"
#include "tests/support/TraceRecorder.h"

namespace {

using streaming_test::LogCapture;

// The driver's status lines in the log ("Driver opened.", "CAPTURE: ...",
// "RENDER: ..."), each with its level, one line end after each.
std::string StatusLines(const LogCapture& log) {
  // Other lines are dropped, so unrelated logging can't break a comparison. rfind(prefix, 0) looks
  // at position 0 alone, which makes it a starts-with test. Level 1 with the text "Driver opened."
  // becomes "1 Driver opened." and a line end.
  std::string out;
  for (const auto& [level, text] : log.Lines())
    if (text == "Driver opened." || text.rfind("CAPTURE: ", 0) == 0 || text.rfind("RENDER: ", 0) == 0)
      out += std::to_string(level) + " " + text + "\n";
  return out;
}

// Opens the first device of the driver's class without registering for notifications.
CVSSTATUS OpenWithoutNotifications(Pelmor::PlxDeviceInterface& dev) {
  corvash::CvsWinDeviceInfoList list;
  // No registration means no notification thread, so a test can register its own callback or call
  // the handler itself. A failed enumeration is returned as it is, without an attempt to open.
  const CVSSTATUS st = list.EnumerateByDeviceInterfaceClass(driver_standin::kInterfaceClass);
  return st != CVSSTATUS_SUCCESS ? st : dev.Open(list);
}

// Runs on the notification thread while the test reads the count, hence the atomic. The user
// pointer must be the address of a std::atomic<int>, as the cast checks nothing.
void Count(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

using PlxDeviceInterfaceTest = DriverTest;

// The status lines go to the log (information), not to the console.
TEST_F(PlxDeviceInterfaceTest, OpeningLogsDriverOpenedAndTheHandlerLogsTheStreamStates) {
  PlxConsDeviceInterface dev;
  LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(dev.IsNotificationRegistered());
  EXPECT_EQ(dev.GetDeviceInstanceId(), L"ROOT\\MEDIA\\0000");
  // The wait must have reached the driver before the filter is created, or the order of codes
  // expected below would not be fixed.
  ASSERT_TRUE(driver_standin::WaitForRequests(IOCTL_PLX_WAIT_NOTIFICATION, 1, 5000));
  ASSERT_EQ(dev.CreateFilter(PlxMakeCaptureFilterDescriptor(0)), CVSSTATUS_SUCCESS);
  // The thread asks again once the handler has printed.
  ASSERT_TRUE(driver_standin::WaitForRequests(IOCTL_PLX_WAIT_NOTIFICATION, 2, 5000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(StatusLines(log),
            "1 Driver opened.\n"
            "1 CAPTURE: streamState=PlxStreamState::FilterCreated sampleBlocksPerPacket=160 userBufferUnderflow=0 "
            "currentSampleRate=16000\n");
  EXPECT_EQ(LoggedCodes(), (std::vector<uint32_t>{IOCTL_PLX_SET_INTERFACE_VERSION, IOCTL_PLX_REGISTER_NOTIFICATION,
                                                  IOCTL_PLX_WAIT_NOTIFICATION, IOCTL_PLX_CREATE_FILTER,
                                                  IOCTL_PLX_WAIT_NOTIFICATION}));
  EXPECT_EQ(dev.Close(), CVSSTATUS_SUCCESS);
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(dev.GetDeviceInstanceId(), L"");
  EXPECT_EQ(driver_standin::OpenHandleCount(), 0);
}

TEST_F(PlxDeviceInterfaceTest, WithoutTheDriverOpeningFindsNoDevice) {
  ASSERT_TRUE(driver_standin::Remove());
  TraceRecorder traces;
  PlxConsDeviceInterface dev;
  EXPECT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_NOT_FOUND);
  EXPECT_EQ(traces.Count("No device found.", corvash::CVS_LOG_ERROR), 1);
  EXPECT_FALSE(dev.IsOpen());
}

TEST_F(PlxDeviceInterfaceTest, ARefusedInterfaceVersionClosesTheHandleAndReturnsTheStatus) {
  driver_standin::RefuseCode(IOCTL_PLX_SET_INTERFACE_VERSION, ERROR_NOT_SUPPORTED, 1);
  TraceRecorder traces;
  PlxConsDeviceInterface dev;
  EXPECT_EQ(dev.OpenDeviceInterface(), static_cast<CVSSTATUS>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(driver_standin::OpenHandleCount(), 0);
  // One refusal leaves three traces, from the request up to the open, because the callers on the
  // way add their own lines.
  EXPECT_EQ(traces.Count("mDeviceInterface.ExecuteIoControl(IOCTL_PLX_SET_INTERFACE_VERSION) failed"), 1);
  EXPECT_EQ(traces.Count("SetInterfaceVersion() failed"), 1);
  EXPECT_EQ(traces.Count("devIntf.Open() failed"), 1);
  // The version is settled before the registration, so nothing was registered that would need
  // undoing.
  EXPECT_EQ(CountRequests(IOCTL_PLX_REGISTER_NOTIFICATION), 0u);
}

TEST_F(PlxDeviceInterfaceTest, ASecondRegistrationIsRejectedAndTheFirstKeepsDelivering) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(OpenWithoutNotifications(dev), CVSSTATUS_SUCCESS);
  std::atomic<int> first{0}, second{0};
  ASSERT_EQ(dev.RegisterNotification(&Count, &first), CVSSTATUS_SUCCESS);
  TraceRecorder traces;
  EXPECT_EQ(dev.RegisterNotification(&Count, &second), CVSSTATUS_REJECTED);
  EXPECT_EQ(traces.Count("notification already registered"), 1);
  // Still the one request from the first call: the second was turned down before reaching the
  // driver.
  EXPECT_EQ(CountRequests(IOCTL_PLX_REGISTER_NOTIFICATION), 1u);
  ASSERT_EQ(dev.EnableDataPath(PLX_DIRECTION_RENDER), CVSSTATUS_SUCCESS);
  // Waiting for the first call before disabling keeps the two events apart, so the count can be
  // checked at 1 and then at 2.
  EXPECT_TRUE(WaitUntil([&] { return first.load() == 1; }));
  ASSERT_EQ(dev.DisableDataPath(PLX_DIRECTION_RENDER), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return first.load() == 2; }));
  EXPECT_EQ(second.load(), 0);
}

TEST_F(PlxDeviceInterfaceTest, UnregisteringWithoutARegistrationStillSendsTheCode) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(OpenWithoutNotifications(dev), CVSSTATUS_SUCCESS);
  // With nothing registered there is no thread to end, yet the request goes out and succeeds.
  EXPECT_EQ(dev.UnregisterNotification_internal(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(CountRequests(IOCTL_PLX_UNREGISTER_NOTIFICATION), 1u);
  // And a registration afterwards works as the first one.
  std::atomic<int> calls{0};
  ASSERT_EQ(dev.RegisterNotification(&Count, &calls), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.EnableDataPath(PLX_DIRECTION_CAPTURE), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
}

// The notification thread's next wait arrives only after the unregister
// request (it had checked the stop flag just before). The driver keeps that
// wait pending; Close must still end the thread.
TEST_F(PlxDeviceInterfaceTest, CloseReturnsWhenTheNextWaitArrivesAfterTheUnregisterRequest) {
  auto* dev = new PlxConsDeviceInterface;  // left alive if Close hangs: the thread still uses it
  ASSERT_EQ(OpenWithoutNotifications(*dev), CVSSTATUS_SUCCESS);
  std::atomic<int> calls{0};
  ASSERT_EQ(dev->RegisterNotification(&Count, &calls), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(driver_standin::WaitForRequests(IOCTL_PLX_WAIT_NOTIFICATION, 1, 5000));
  // Starts at 1 for the wait already with the driver, which the hook did not see. The next wait
  // makes it 2 and is held; later ones pass.
  std::atomic<int> waits{1};
  // The second wait is held back until the driver has handled the unregister request.
  driver_standin::SetRequestHook([&](DWORD code, uint64_t openId) {
    if (code == IOCTL_PLX_WAIT_NOTIFICATION && ++waits == 2) {
      driver_standin::WaitForRequests(IOCTL_PLX_UNREGISTER_NOTIFICATION, 1, 10000);
      // A request that has been seen need not have been handled yet, so the hook also waits until
      // the registration is gone.
      WaitUntil([&] { return !driver_standin::NotificationsRegistered(openId); }, 10000);
    }
  });
  ASSERT_EQ(dev->EnableDataPath(PLX_DIRECTION_RENDER), CVSSTATUS_SUCCESS);  // completes the first wait
  ASSERT_TRUE(driver_standin::WaitForRequests(IOCTL_PLX_WAIT_NOTIFICATION, 2, 5000));

  // Shared ownership lets the detached thread set the flag even after a failed test has returned.
  // Joining the thread instead would hang the whole run if Close hung.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread([dev, closed] {
    dev->Close();
    closed->store(true);
  }).detach();
  ASSERT_TRUE(WaitUntil([&] { return closed->load(); }, 10000)) << "Close did not return";
  // The enabling is the one event here; the unregister request and the ended wait must not reach
  // the callback.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(dev->IsNotificationRegistered());
  EXPECT_EQ(driver_standin::PendingCount(IOCTL_PLX_WAIT_NOTIFICATION), 0u);
  // The hook refers to this function's locals, so it is taken out before they go.
  driver_standin::SetRequestHook(nullptr);
  delete dev;
}

// The handler's log lines for every filter flag combination, with a
// stream state the driver names and one it does not.
TEST(PlxNotificationCallback, LogsOneLinePerFlaggedStream) {
  // Stands in for the driver with fixed replies, since a state without a name has to be fed to the
  // handler.
  auto device = std::make_shared<win32_standin::ScriptedDevice>();
  const uint64_t id = win32_standin::RegisterDevice(driver_standin::kInterfaceClass, L"ROOT\\TEST\\0000",
                                                     L"\\\\?\\ROOT#TEST#0000#scripted", device);
  // The thread's wait stays open, so the handler runs only where the loop below calls it, and the
  // log holds that call's lines alone.
  win32_standin::ScriptedReply pend;
  pend.kind = win32_standin::ScriptedReply::Kind::kPend;
  device->SetReply(IOCTL_PLX_WAIT_NOTIFICATION, pend);
  {
    // The inner scope destroys the interface before the pending count is checked; its end has to
    // cancel the wait.
    PlxConsDeviceInterface dev;
    LogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(StatusLines(log), "1 Driver opened.\n");
    // This driver keeps the wait pending on unregistering too: closing must cancel it.
    ASSERT_TRUE(device->WaitForPending(1, 5000));
    // Bit 0 of the flags stands for capture and bit 1 for render, so 0 logs nothing and 3 logs two
    // lines, capture first.
    for (uint32_t flags = 0; flags < 4; ++flags) {
      for (uint32_t state : {5u, 7u}) {
        // Laid out as the wire structures: the filter state's 12 bytes carry the rate at offset 4
        // and the flags at 8; the stream status's 16 bytes carry the state at 0, the 160 blocks at
        // 4 and the underflow count 3 at 12.
        const uint32_t filter[3] = {0, 16000, flags};
        const uint32_t status[4] = {state, 160, 0, 3};
        win32_standin::ScriptedReply f, s;
        f.output.assign(reinterpret_cast<const uint8_t*>(filter), reinterpret_cast<const uint8_t*>(filter) + 12);
        s.output.assign(reinterpret_cast<const uint8_t*>(status), reinterpret_cast<const uint8_t*>(status) + 16);
        device->SetReply(IOCTL_PLX_GET_FILTER_STATE, f);
        device->SetReply(IOCTL_PLX_GET_STREAM_STATE, s);
        const std::string name = state == 5 ? "PlxStreamState::Streaming" : "unknown";
        std::string expected;
        if (flags & 1)
          expected += "1 CAPTURE: streamState=" + name +
                      " sampleBlocksPerPacket=160 userBufferUnderflow=3 currentSampleRate=16000\n";
        if (flags & 2)
          expected += "1 RENDER: streamState=" + name +
                      " sampleBlocksPerPacket=160 userBufferUnderflow=3 currentSampleRate=16000\n";
        log.Clear();
        testing::internal::CaptureStdout();
        PlxConsDeviceInterface::NotificationCallback(&dev);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "flags " << flags << " state " << state;
        EXPECT_EQ(StatusLines(log), expected) << "flags " << flags << " state " << state;
      }
    }
  }
  EXPECT_EQ(device->PendingCount(), 0u);
  win32_standin::UnregisterDevice(id);
}

TEST_F(PlxDeviceInterfaceTest, AFailedStateQueryOnlyTraces) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(OpenWithoutNotifications(dev), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.CreateFilter(PlxMakeCaptureFilterDescriptor(0)), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)), CVSSTATUS_SUCCESS);
  // Only the capture query fails; the render line must still be logged, so one stream's failure
  // does not stop the other.
  driver_standin::FailStreamState(PLX_DIRECTION_CAPTURE, ERROR_GEN_FAILURE, 1);
  TraceRecorder traces;
  LogCapture log;
  PlxConsDeviceInterface::NotificationCallback(&dev);
  EXPECT_EQ(StatusLines(log),
            "1 RENDER: streamState=PlxStreamState::FilterCreated sampleBlocksPerPacket=160 userBufferUnderflow=0 "
            "currentSampleRate=16000\n");
  EXPECT_EQ(traces.Count("mDeviceInterface.ExecuteIoControl(IOCTL_PLX_GET_STREAM_STATE) failed"), 1);
  EXPECT_EQ(traces.Count("GetCaptureStreamState() failed"), 1);

  // Without the filter state the handler can't tell which streams exist, so it logs none.
  driver_standin::RefuseCode(IOCTL_PLX_GET_FILTER_STATE, ERROR_GEN_FAILURE, 1);
  log.Clear();
  PlxConsDeviceInterface::NotificationCallback(&dev);
  EXPECT_EQ(StatusLines(log), "");
  EXPECT_EQ(traces.Count("GetFilterState() failed"), 1);
}

TEST_F(PlxDeviceInterfaceTest, WaitingForADataTransfer) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(OpenWithoutNotifications(dev), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)), CVSSTATUS_SUCCESS);
  // One buffer of 1 channel x 4 bytes x 160 frames, 640 bytes in all.
  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(1), CVSSTATUS_SUCCESS);
  TransferEntry* entry = pool.GetBuffer();
  entry->SetWholeBufferRange();
  // The entry serves as the OVERLAPPED of the read, so it must stay alive and lent out until the
  // read has completed. Nothing supplies data here, so the read stays pending.
  ASSERT_EQ(dev.GetFileHandle().DeviceIoControlOverlapped(IOCTL_PLX_READ_DATA, nullptr, 0, entry->GetRangeData(),
                                                          entry->GetRangeLength(), entry),
            static_cast<CVSSTATUS>(ERROR_IO_PENDING));
  {
    TraceRecorder traces;
    // Still pending when the wait ends: the idle state of a data path, not a failure.
    EXPECT_EQ(dev.WaitForDataBufferCompletion(entry, 10), static_cast<CVSSTATUS>(ERROR_IO_PENDING));
    EXPECT_EQ(traces.Lines().size(), 0u) << traces.All();
  }
  TransferEntry unprepared;  // no completion event
  {
    TraceRecorder traces;
    EXPECT_EQ(dev.WaitForDataBufferCompletion(&unprepared, 10), CVSSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(traces.Count("buffer not valid", corvash::CVS_LOG_ERROR), 1) << traces.All();
  }
  // Aborting completes the pending read as a success with 0 bytes, so a caller must look at the
  // byte count to tell it from real data.
  ASSERT_EQ(dev.AbortDataPath(PLX_DIRECTION_RENDER), CVSSTATUS_SUCCESS);
  EXPECT_EQ(dev.WaitForDataBufferCompletion(entry, 1000), CVSSTATUS_SUCCESS);
  EXPECT_EQ(entry->GetBytesTransferred(), 0u);
  dev.Close();
  // The closed state is reported even for an entry whose transfer has finished.
  EXPECT_EQ(dev.WaitForDataBufferCompletion(entry, 10), CVSSTATUS_NOT_OPENED);
  pool.ReturnBuffer(entry);
}

}  // namespace
