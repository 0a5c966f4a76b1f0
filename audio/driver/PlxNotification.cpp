// The notification channel of a device interface: registration, the
// notification thread and the program's handler, which logs the stream states.
#include <cstring>
#include <exception>

#include "audio/driver/PlxDeviceInterface.h"
#include "support/CvsLog.h"
#include "support/LogPrintf.h"

namespace Pelmor {

using corvash::CvsLog;
using corvash::CvsLogIsEnabled;
using corvash::CvsStatusArg;
using corvash::CVS_LOG_ERROR;

namespace {
// How long one join attempt waits before the notification request is cancelled again.
constexpr int32_t kJoinSliceMs = 50;
}  // namespace

CVSSTATUS PlxDeviceInterface::RegisterNotification(NotificationCallbackFunction callback, void* user) {
  return RegisterNotification_impl(callback, user);
}

bool PlxDeviceInterface::IsNotificationRegistered() {
  // mRegistered is a plain bool, unlike the atomic members beside it, so it is read under the
  // section that its writers hold.
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  return mRegistered;
}

// The driver is told first, then the state the thread reads is prepared, then the thread starts,
// and mRegistered is set last. The section is held for the whole run, so two callers cannot both
// pass the check below; Execute enters it again on the same thread.
CVSSTATUS PlxDeviceInterface::RegisterNotification_impl(NotificationCallbackFunction callback, void* user) {
  static constexpr const char* kName = "Pelmor::PlxDeviceInterface::RegisterNotification_impl";
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  if (mRegistered) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "notification already registered");
    return CVSSTATUS_REJECTED;
  }
  const uint32_t zero = 0;
  CVSSTATUS st = Execute(kName, IOCTL_PLX_REGISTER_NOTIFICATION, &zero, sizeof zero, nullptr, 0);
  // Nothing has been changed yet, so there is nothing to undo, and Execute has already traced the
  // failure.
  if (st != CVSSTATUS_SUCCESS) return st;
  mCallback = callback;
  mCallbackUser = user;
  // An earlier unregistration or Close leaves the flag true, and the new thread would then leave
  // its loop without a single wait. Like the callback and its argument, it must be set before the
  // thread is created.
  mStop = false;
  st = mNotificationTransfer.InitOverlapped();  // zeroes the OVERLAPPED and puts the new event into it
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "InitOverlapped() failed, st={}", CvsStatusArg(st));
    // The driver already holds the registration, so it has to be withdrawn. Calling this with the
    // section held works here because no thread exists yet and the join returns at once.
    UnregisterNotification_internal();
    return st;
  }
  // The thread may issue its wait request before this function returns. If its callback then sends
  // a control code, that code waits until the section is released here.
  st = mNotificationThread.CreateThread(&PlxDeviceInterface::NotificationThreadRoutine, this);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, kName, "mNotificationThread.CreateThread failed, st={}", CvsStatusArg(st));
    UnregisterNotification_internal();
    return st;
  }
  mRegistered = true;
  return CVSSTATUS_SUCCESS;
}

// The order matters: stop flag, unregister request, join, and only then the cleanup. A wait
// completed by the request still leads to one more callback, because the loop tests the flag only
// at its top, so the callback's argument must stay alive until this returns. A failed request is
// traced but does not stop the cleanup.
CVSSTATUS PlxDeviceInterface::UnregisterNotification_internal() {
  mStop = true;
  // The driver completes the pending wait request when it receives this one.
  // A closed handle has nothing to unregister.
  if (IsOpen())
    Execute("Pelmor::PlxDeviceInterface::UnregisterNotification_internal", IOCTL_PLX_UNREGISTER_NOTIFICATION, nullptr,
            0, nullptr, 0);
  // Joined without the section: the callback may be inside a control code waiting for it, and
  // holding it here would deadlock.
  EndNotificationThread();
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  mCallback = nullptr;
  mCallbackUser = nullptr;
  // The thread waits on this event, so it is closed only after the join. Zeroing the OVERLAPPED
  // then removes the stale handle, and InitOverlapped supplies a new event for the next
  // registration.
  mNotificationTransfer.GetEvent().Close();
  std::memset(mNotificationTransfer.GetOverlapped(), 0, sizeof(OVERLAPPED));
  mNotificationTransfer.SetStatus(0);
  mNotificationTransfer.SetBytesTransferred(0);
  mRegistered = false;
  return CVSSTATUS_SUCCESS;
}

void PlxDeviceInterface::EndNotificationThread() {
  if (!mNotificationThread.IsCreated()) return;
  // A wait request issued after the unregister request (the thread had
  // checked the stop flag just before) is not completed by it and would keep
  // the thread waiting: cancel the notification request before each join
  // attempt until the thread has ended.
  for (;;) {
    // If the thread has passed the stop test but not yet issued its request, the first cancel
    // finds nothing. The join attempt then times out after 50 ms, the next cancel hits the
    // request, and the loop ends with ERROR_OPERATION_ABORTED.
    if (IsOpen()) GetFileHandle().CancelOverlapped(&mNotificationTransfer);
    if (::WaitForSingleObject(mNotificationThread.GetHandle(), kJoinSliceMs) != WAIT_TIMEOUT) break;
  }
  mNotificationThread.JoinAndDestroy();
}

// An exception leaving a thread routine would terminate the process, so a standard exception is
// traced here and ends only this thread.
unsigned PlxDeviceInterface::NotificationThreadRoutine(void* argument) {
  try {
    static_cast<PlxDeviceInterface*>(argument)->NotificationLoop();
  } catch (const std::exception& e) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "Pelmor::PlxDeviceInterface::NotificationThreadRoutine", "exception: {}", e.what());
  }
  return 0;
}

// One request is outstanding at a time, since every round reuses the same transfer. A failed wait
// ends the thread without a retry and leaves mRegistered set, so a new registration needs an
// unregistration first.
void PlxDeviceInterface::NotificationLoop() {
  corvash::CvsWinFileHandle& file = GetFileHandle();
  while (!mStop) {
    file.DeviceIoControlOverlapped(IOCTL_PLX_WAIT_NOTIFICATION, nullptr, 0, nullptr, 0, &mNotificationTransfer);
    const CVSSTATUS st = file.WaitForOverlappedCompletion(&mNotificationTransfer, -1);
    if (st != CVSSTATUS_SUCCESS) {
      // A request cancelled while unregistering is the expected end.
      if (!(mStop && st == ERROR_OPERATION_ABORTED) && CvsLogIsEnabled(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "Pelmor::PlxDeviceInterface::NotificationThreadRoutine",
               "mDeviceInterface.WaitForOverlappedCompletion failed, st={}", CvsStatusArg(st));
      return;
    }
    // Read once into a local, so the null test and the call use the same pointer.
    NotificationCallbackFunction callback = mCallback;
    if (callback != nullptr) callback(mCallbackUser);
  }
}

}  // namespace Pelmor

// ---- PlxConsDeviceInterface --------------------------------------------------------------

namespace {

// The device-interface class of the driver, initialised once.
const GUID& DriverInterfaceClass() {
  static const GUID guid = {0x87E05A05, 0xCAB1, 0x4BDB, {0xB8, 0xE5, 0xC3, 0x10, 0x75, 0x9C, 0x55, 0x1A}};
  return guid;
}

}  // namespace

namespace Pelmor {

// Lists the present devices of the driver's interface class.
class PlxEnumerator {
 public:
  // Success does not mean that a device was found; the caller checks the count.
  static CVSSTATUS Enumerate(corvash::CvsWinDeviceInfoList& list, const GUID& interfaceClass) {
    const CVSSTATUS st = list.EnumerateByDeviceInterfaceClass(interfaceClass);
    if (st != CVSSTATUS_SUCCESS && CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "Pelmor::PlxEnumerator::Enumerate", "enumerator.EnumerateDevices({}) failed, st={}",
             interfaceClass, CvsStatusArg(st));
    return st;
  }
};

}  // namespace Pelmor

using corvash::CvsLog;
using corvash::CvsLogIsEnabled;
using corvash::CvsStatusArg;
using corvash::CVS_LOG_ERROR;

PlxConsDeviceInterface::~PlxConsDeviceInterface() {
  // End the notification thread while this object is whole: its callback gets this object.
  UnregisterNotification_internal();
  // This also closes the handle; the base destructor repeats both steps and, with the handle
  // closed, sends no further request.
  Close();
}

// Registration comes last because it needs the open handle. If it fails, the device stays open
// until Close or the destructor runs.
CVSSTATUS PlxConsDeviceInterface::OpenDeviceInterface() {
  static constexpr const char* kName = "PlxConsDeviceInterface::OpenDeviceInterface";
  const GUID& interfaceClass = DriverInterfaceClass();
  corvash::CvsWinDeviceInfoList list;  // the set is destroyed on every return
  CVSSTATUS st = Pelmor::PlxEnumerator::Enumerate(list, interfaceClass);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "enumerator.Enumerate() failed, st={}", CvsStatusArg(st));
    return st;
  }
  // Checked before Open, which takes the first device of the list.
  if (list.GetCount() == 0) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "No device found.");
    return CVSSTATUS_NOT_FOUND;
  }
  st = Open(list);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "devIntf.Open() failed, st={}", CvsStatusArg(st));
    return st;
  }
  LogPrintf(1, "Driver opened.");
  st = RegisterNotification(&PlxConsDeviceInterface::NotificationCallback, this);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "RegisterNotification() failed, st={}", CvsStatusArg(st));
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

// Runs on the notification thread without the section. The filter state and each stream state come
// from separate requests, so a logged line can combine values from slightly different moments.
void PlxConsDeviceInterface::NotificationCallback(void* user) {
  static constexpr const char* kName = "PlxConsDeviceInterface::NotificationCallback";
  auto* self = static_cast<PlxConsDeviceInterface*>(user);
  PlxFilterState filter;
  CVSSTATUS st = self->GetFilterState(&filter);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "GetFilterState() failed, st={}", CvsStatusArg(st));
    return;
  }
  struct Stream {
    uint32_t flag;
    uint32_t direction;
    const char* format;
    const char* failure;
  };
  static constexpr Stream kStreams[] = {
      {PLX_STREAM_FLAG_CAPTURE, PLX_DIRECTION_CAPTURE,
       "CAPTURE: streamState={} sampleBlocksPerPacket={} userBufferUnderflow={} currentSampleRate={}",
       "GetCaptureStreamState() failed, st={}"},
      {PLX_STREAM_FLAG_RENDER, PLX_DIRECTION_RENDER,
       "RENDER: streamState={} sampleBlocksPerPacket={} userBufferUnderflow={} currentSampleRate={}",
       "GetRenderStreamState() failed, st={}"},
  };
  for (const Stream& s : kStreams) {
    // With streamFlags 2, the capture row gives 2 & 1 = 0 and is skipped, while the render row
    // gives 2 & 2 = 2 and is queried.
    if ((filter.streamFlags & s.flag) == 0) continue;
    PlxStreamStatus status;
    st = self->GetStreamState(s.direction, &status);
    if (st != CVSSTATUS_SUCCESS) {
      if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, s.failure, CvsStatusArg(st));
      // A failure of one stream must not suppress the line of the other.
      continue;
    }
    const std::string line =
        corvash::CvsFormatToString(s.format, PlxStreamStateName(status.streamState), status.sampleBlocksPerPacket,
                                   status.userBufferUnderflow, filter.currentSampleRate);
    // The finished text goes in as an argument, so a percent sign in it is not taken as a format
    // directive.
    LogPrintf(1, "%s", line.c_str());
  }
}
