// The device interface: opening, control codes, and the waits on data transfers.
#include "audio/driver/PlxDeviceInterface.h"

#include <cstring>

#include "audio/driver/BufferPool.h"
#include "support/CvsLog.h"

namespace Pelmor {

using corvash::CvsLog;
using corvash::CvsLogIsEnabled;
using corvash::CvsStatusArg;
using corvash::CVS_LOG_ERROR;

PlxDeviceInterface::PlxDeviceInterface() = default;

// The unregister request needs an open handle, so it is sent before the handle goes. Close
// unregisters once more and then finds no thread left to join.
PlxDeviceInterface::~PlxDeviceInterface() {
  UnregisterNotification_internal();
  Close();
}

// A failure is traced here under the caller's name, so callers need no trace of their own, and
// they get the status unchanged. Lengths are in bytes; an absent input or output is a null pointer
// with length 0.
CVSSTATUS PlxDeviceInterface::Execute(const char* function, uint32_t code, const void* in, uint32_t inLength, void* out,
                                      uint32_t outLength) {
  const CVSSTATUS st = mDeviceInterface.ExecuteIoControl(code, in, inLength, out, outLength);
  if (st != CVSSTATUS_SUCCESS && CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, function, "mDeviceInterface.ExecuteIoControl({}) failed, st={}", PlxControlCodeName(code),
           CvsStatusArg(st));
  return st;
}

// Call this only while no notification is registered: the failure paths call Close with the
// section still held, and joining a notification thread whose callback waits for that section
// would never end. Holding the section throughout keeps other threads' control codes out until the
// version is set.
CVSSTATUS PlxDeviceInterface::Open(corvash::CvsWinDeviceInfoList& list) {
  static constexpr const char* kName = "Pelmor::PlxDeviceInterface::Open";
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  corvash::CvsWinDeviceOpenParameters parameters;  // read and write, shared read and write, no mutex
  CVSSTATUS st = mDeviceInterface.OpenDevice(list, parameters);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "mDeviceInterface.OpenDevice() failed, st={}", CvsStatusArg(st));
    return st;
  }
  st = list.GetDeviceInstanceId(&mDeviceInstanceId);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "GetDriverInfo() failed, st={}", CvsStatusArg(st));
    // OpenDevice has succeeded by now, so from here on a failure must close the handle; otherwise
    // IsOpen would report true after a failed Open.
    Close();
    return st;
  }
  st = SetInterfaceVersion();
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "SetInterfaceVersion() failed, st={}", CvsStatusArg(st));
    Close();
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS PlxDeviceInterface::Close() {
  // This comes before the section is taken: it joins a thread whose callback may be waiting for
  // that same section.
  UnregisterNotification_internal();
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  mDeviceInterface.CloseDevice();
  // Cleared only once the handle is closed, so that no old event or result fields are left in the
  // structure for the next Open.
  std::memset(mDeviceInterface.GetTransfer().GetOverlapped(), 0, sizeof(OVERLAPPED));
  mDeviceInstanceId.clear();
  return CVSSTATUS_SUCCESS;
}

bool PlxDeviceInterface::IsOpen() { return mDeviceInterface.IsOpen(); }

std::wstring PlxDeviceInterface::GetDeviceInstanceId() {
  // Close clears the string under the same section, and the returned copy is made before the lock
  // is released, so a caller gets either the whole id or an empty string.
  corvash::CvsWinCriticalSectionLock lock(&mDeviceInterface.GetCriticalSection());
  return mDeviceInstanceId;
}

CVSSTATUS PlxDeviceInterface::SetInterfaceVersion() {
  const uint64_t version = PLX_INTERFACE_VERSION;
  return Execute("Pelmor::PlxDeviceInterface::SetInterfaceVersion", IOCTL_PLX_SET_INTERFACE_VERSION, &version,
                 sizeof version, nullptr, 0);
}

CVSSTATUS PlxDeviceInterface::CreateFilter(const PlxFilterDescriptor& descriptor) {
  return Execute("Pelmor::PlxDeviceInterface::CreateFilter", IOCTL_PLX_CREATE_FILTER, &descriptor, sizeof descriptor,
                 nullptr, 0);
}

CVSSTATUS PlxDeviceInterface::EnableDataPath(uint32_t direction) {
  return Execute("Pelmor::PlxDeviceInterface::EnableDataPath", IOCTL_PLX_ENABLE_DATA_PATH, &direction,
                 sizeof direction, nullptr, 0);
}

CVSSTATUS PlxDeviceInterface::DisableDataPath(uint32_t direction) {
  return Execute("Pelmor::PlxDeviceInterface::DisableDataPath", IOCTL_PLX_DISABLE_DATA_PATH, &direction,
                 sizeof direction, nullptr, 0);
}

CVSSTATUS PlxDeviceInterface::AbortDataPath(uint32_t direction) {
  return Execute("Pelmor::PlxDeviceInterface::AbortDataPath", IOCTL_PLX_ABORT_DATA_PATH, &direction,
                 sizeof direction, nullptr, 0);
}

CVSSTATUS PlxDeviceInterface::GetFilterState(PlxFilterState* state) {
  // Zeroed before the request, so a field that is not written reads as 0 instead of leftover stack
  // contents. The pointer must not be null.
  std::memset(state, 0, sizeof *state);
  return Execute("Pelmor::PlxDeviceInterface::GetFilterState", IOCTL_PLX_GET_FILTER_STATE, nullptr, 0, state,
                 sizeof *state);
}

CVSSTATUS PlxDeviceInterface::GetStreamState(uint32_t direction, PlxStreamStatus* status) {
  std::memset(status, 0, sizeof *status);
  return Execute("Pelmor::PlxDeviceInterface::GetStreamState", IOCTL_PLX_GET_STREAM_STATE, &direction,
                 sizeof direction, status, sizeof *status);
}

CVSSTATUS PlxDeviceInterface::WaitForDataBufferCompletion(TransferEntry* entry, int32_t timeoutMs) {
  static constexpr const char* kName = "Pelmor::PlxDeviceInterface::WaitForDataBufferCompletion";
  // The null test has to stand first, because the second operand dereferences the entry.
  if (entry == nullptr || !entry->GetEvent().IsValid()) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "buffer not valid");
    return CVSSTATUS_INVALID_PARAMETER;
  }
  if (!IsOpen()) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "not opened");
    return CVSSTATUS_NOT_OPENED;
  }
  // No lock is held during the wait, so even an infinite one leaves control codes free to run.
  // After ERROR_IO_PENDING the transfer still uses the entry's OVERLAPPED and buffer, so the entry
  // must not be reused or freed until it has completed.
  const CVSSTATUS st = GetFileHandle().WaitForOverlappedCompletion(entry, timeoutMs);
  // A transfer still pending when the wait ends is no failure: it is how an
  // idle data path waits, and the path traces its idle spells itself.
  if (st != CVSSTATUS_SUCCESS && st != ERROR_IO_PENDING && CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, kName, "mDeviceInterface.WaitForOverlappedCompletion failed, st={}", CvsStatusArg(st));
  return st;
}

}  // namespace Pelmor
