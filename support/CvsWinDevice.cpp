/*
 * Finds devices through SetupAPI and exchanges control requests with one of them over an
 * overlapped file handle. A list enumerates the present devices of an interface class and yields
 * the path of its first entry; opening that path gives the handle that control codes are sent on.
 * Each request is tracked by a transfer whose stored status drives everything: ERROR_IO_PENDING
 * means the driver still owns the OVERLAPPED and the buffers, other values mean it is settled.
 * CvsWinDeviceInterfaceSync puts one transfer and one device behind a critical section, and must
 * be opened before it executes control codes.
 */
#include "support/CvsWinDevice.h"

#include <cstring>

#include "support/CvsLog.h"
#include "support/CvsString.h"

namespace corvash {

namespace {

bool Traces(int32_t level) { return CvsLogIsEnabled(level); }

}  // namespace

// ---- CvsWinDeviceInfoSet ----

CVSSTATUS CvsWinDeviceInfoSet::GetClassDevs(const GUID& interfaceClass) {
  // The old set goes first, so a failed lookup leaves this object empty rather than holding the
  // devices of an earlier class.
  DestroyDeviceInfoList();
  // DIGCF_PRESENT leaves out devices that are installed but not connected now. With
  // DIGCF_DEVICEINTERFACE the GUID is read as an interface class, not a setup class.
  HDEVINFO h = ::SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (h == INVALID_HANDLE_VALUE) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::GetClassDevs", "SetupDiGetClassDevs() failed, err={} h={}",
             CvsStatusArg(st), static_cast<void*>(h));
    return st;
  }
  mSet = h;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinDeviceInfoSet::DestroyDeviceInfoList() {
  if (mSet == INVALID_HANDLE_VALUE) return CVSSTATUS_SUCCESS;
  HDEVINFO h = mSet;
  // The member is reset before the call, so the handle is given to SetupAPI once even when
  // destroying it fails, and the destructor then finds nothing to do.
  mSet = INVALID_HANDLE_VALUE;
  if (::SetupDiDestroyDeviceInfoList(h)) return CVSSTATUS_SUCCESS;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::DestroyDeviceInfoList", "SetupDiDestroyDeviceInfoList() failed, err={}",
           CvsStatusArg(st));
  return st;
}

CVSSTATUS CvsWinDeviceInfoSet::EnumDeviceInfo(uint32_t index, SP_DEVINFO_DATA* data) const {
  std::memset(data, 0, sizeof *data);
  // SetupAPI checks cbSize to tell the structure's version and refuses the call when it is not
  // set, so it must be filled in again after the memset.
  data->cbSize = sizeof(SP_DEVINFO_DATA);
  if (::SetupDiEnumDeviceInfo(mSet, index, data)) return CVSSTATUS_SUCCESS;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  // Running past the last device is how callers find the end of the set, so that code is returned
  // without being logged as an error.
  if (st != ERROR_NO_MORE_ITEMS && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::EnumDeviceInfo", "SetupDiEnumDeviceInfo() failed, err={}", CvsStatusArg(st));
  return st;
}

// Counts by walking the set until ERROR_NO_MORE_ITEMS. With three devices, indexes 0, 1 and 2
// succeed and leave count at 3, then index 3 ends the loop with success. On another error, count
// keeps the number of devices seen so far.
CVSSTATUS CvsWinDeviceInfoSet::GetElementCount(uint32_t* count) const {
  *count = 0;
  for (uint32_t i = 0;; ++i) {
    SP_DEVINFO_DATA data;
    const CVSSTATUS st = EnumDeviceInfo(i, &data);
    if (st == ERROR_NO_MORE_ITEMS) return CVSSTATUS_SUCCESS;
    if (st != CVSSTATUS_SUCCESS) {
      if (Traces(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::GetElementCount", "EnumDeviceInfo() failed, st={}", CvsStatusArg(st));
      return st;
    }
    *count = i + 1;
  }
}

// Works with a fixed buffer: an id that does not fit in 511 characters with its terminator fails
// with ERROR_INSUFFICIENT_BUFFER, and id stays empty. The devinfo data must come from this same
// set.
CVSSTATUS CvsWinDeviceInfoSet::GetDeviceInstanceId(SP_DEVINFO_DATA* data, std::wstring* id) const {
  id->clear();
  wchar_t buffer[512] = {};
  DWORD required = 0;
  if (::SetupDiGetDeviceInstanceIdW(mSet, data, buffer, 511, &required)) {
    buffer[511] = L'\0';
    *id = buffer;
    return CVSSTATUS_SUCCESS;
  }
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (st != ERROR_INSUFFICIENT_BUFFER && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::GetDeviceInstanceId", "SetupDiGetDeviceInstanceId() failed, err={}",
           CvsStatusArg(st));
  if (Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::GetDeviceInstanceId", "GetDeviceInstanceId() failed, st={}", CvsStatusArg(st));
  return st;
}

// No device is passed to SetupAPI, so memberIndex counts through the interfaces of this class
// across the whole set.
CVSSTATUS CvsWinDeviceInfoSet::EnumDeviceInterfaces(const GUID& interfaceClass, uint32_t memberIndex,
                                                    SP_DEVICE_INTERFACE_DATA* data) const {
  std::memset(data, 0, sizeof *data);
  data->cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  if (::SetupDiEnumDeviceInterfaces(mSet, nullptr, &interfaceClass, memberIndex, data)) return CVSSTATUS_SUCCESS;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (st != ERROR_NO_MORE_ITEMS && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::EnumDeviceInterfaces", "SetupDiEnumDeviceInterfaces() failed, err={}",
           CvsStatusArg(st));
  return st;
}

// The byte count comes from SetupAPI's size query, as the path after the fixed header has a
// variable length. The full capacity is zeroed, so no old bytes can be read as part of a path.
CVSSTATUS CvsWinDeviceInterfaceDetailData::AllocateDetailData(uint32_t bytes) {
  const CVSSTATUS st = mBuffer.AllocateBuffer(bytes);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInterfaceDetailData::AllocateDetailData", "AllocateBuffer() failed, err={}",
             CvsStatusArg(st));
    return st;
  }
  std::memset(mBuffer.GetData(), 0, mBuffer.GetCapacity());
  return CVSSTATUS_SUCCESS;
}

// Asks for the size, allocates that much, then asks again for the data. The arms of the if chain
// run in that order and each one relies on the earlier ones having passed, with st carrying the
// outcome to the common check below. On failure path is left empty.
CVSSTATUS CvsWinDeviceInfoSet::GetDeviceInterfaceDevicePath(SP_DEVICE_INTERFACE_DATA* data, std::wstring* path) const {
  static constexpr const char* kDetail = "corvash::CvsWinDeviceInfoSet::GetDeviceInterfaceDetail";
  path->clear();
  CvsWinDeviceInterfaceDetailData detail;
  CVSSTATUS st = CVSSTATUS_SUCCESS;
  DWORD required = 0;
  // First call: the size. It must fail with ERROR_INSUFFICIENT_BUFFER.
  if (::SetupDiGetDeviceInterfaceDetailW(mSet, data, nullptr, 0, &required, nullptr)) {
    // Success with no buffer would mean there is no size to work with, so it is turned into an
    // error instead of being carried on to the allocation.
    st = CVSSTATUS_UNEXPECTED_RESULT;
  } else {
    st = CvsWinLastErrorStatus();
    if (st == ERROR_INSUFFICIENT_BUFFER) {
      st = CVSSTATUS_SUCCESS;
    } else if (Traces(CVS_LOG_ERROR)) {
      CvsLog(CVS_LOG_ERROR, kDetail, "SetupDiGetDeviceInterfaceDetail() failed, err={}", CvsStatusArg(st));
    }
  }
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kDetail, "GetDeviceInterfaceDetail() 1 failed, st={}", CvsStatusArg(st));
  } else if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    st = CVSSTATUS_INVALID_DEVICE_RESPONSE;
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kDetail, "GetDeviceInterfaceDetail() 1 failed, st={}", CvsStatusArg(st));
  } else if ((st = detail.AllocateDetailData(required)) != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kDetail, "AllocateDetailData() failed, st={}", CvsStatusArg(st));
  } else {
    // cbSize is the size of the fixed structure, not of the allocated buffer. SetupAPI rejects the
    // call if it is given the buffer's length here; that length goes in the separate size
    // argument.
    detail.Get()->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!::SetupDiGetDeviceInterfaceDetailW(mSet, data, detail.Get(), required, nullptr, nullptr)) {
      st = CvsWinLastErrorStatus();
      if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kDetail, "GetDeviceInterfaceDetail() 2 failed, st={}", CvsStatusArg(st));
    }
  }
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoSet::GetDeviceInterfaceDevicePath", "GetDeviceInterfaceDetail() failed, st={}",
             CvsStatusArg(st));
    return st;
  }
  // The path ends within the buffer at the latest.
  const wchar_t* text = detail.Get()->DevicePath;
  // required is in bytes and includes the header before DevicePath. With a 4-byte header and
  // required at 104, the path may take (104 - 4) / 2 = 50 wide characters, terminator included.
  // The earlier size check keeps this subtraction from wrapping below zero.
  const size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
  size_t n = 0;
  while (n < maxChars && text[n] != L'\0') ++n;
  path->assign(text, n);
  return CVSSTATUS_SUCCESS;
}

// ---- CvsWinDeviceInfoList ----

void CvsWinDeviceInfoList::Clear() {
  // The entries' SP_DEVINFO_DATA only have meaning together with the set they were read from, so
  // both are dropped together.
  mEntries.clear();
  mEntries.shrink_to_fit();
  mSet.DestroyDeviceInfoList();
}

// Rebuilds the list from nothing: old entries go before GetClassDevs destroys the set they belong
// to. A class with no present devices still succeeds and gives an empty list, so callers have to
// check the count or the status of the later lookups.
CVSSTATUS CvsWinDeviceInfoList::EnumerateByDeviceInterfaceClass(const GUID& interfaceClass) {
  static constexpr const char* kName = "corvash::CvsWinDeviceInfoList::EnumerateByDeviceInterfaceClass";
  mEntries.clear();
  CVSSTATUS st = mSet.GetClassDevs(interfaceClass);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "GetClassDevs() failed, st={}", CvsStatusArg(st));
    Clear();
    return st;
  }
  // Kept because GetDeviceInterfaceDevicePath enumerates the interfaces with this same class later
  // on.
  mInterfaceClass = interfaceClass;
  st = FillDevInfoVector(nullptr);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "FillDevInfoVector() failed, st={}", CvsStatusArg(st));
    Clear();
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

// Appends to the list and does not clear it, so a second call on the same set would add the same
// devices again. On failure the entries added so far remain; EnumerateByDeviceInterfaceClass
// clears them itself, other callers must decide.
CVSSTATUS CvsWinDeviceInfoList::FillDevInfoVector(const CvsWinDeviceFilter* filter) {
  const bool filtered = filter != nullptr && filter->callback != nullptr;
  if (!filtered) {
    uint32_t count = 0;
    // The count only sizes the reservation, so its status is not needed: a short count costs some
    // regrowth, and the loop below meets enumeration errors itself. With a filter the number of
    // accepted devices is unknown, so nothing is reserved.
    mSet.GetElementCount(&count);
    mEntries.reserve(mEntries.size() + count);
  }
  for (uint32_t i = 0;; ++i) {
    SP_DEVINFO_DATA data;
    const CVSSTATUS st = mSet.EnumDeviceInfo(i, &data);
    if (st == ERROR_NO_MORE_ITEMS) return CVSSTATUS_SUCCESS;
    if (st != CVSSTATUS_SUCCESS) {
      if (Traces(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoList::FillDevInfoVector", "EnumDeviceInfo() failed, st={}", CvsStatusArg(st));
      return st;
    }
    // The stored index is the position in the set, not in mEntries. If the filter refuses device 0
    // and accepts device 1, the first entry carries memberIndex 1. The callback sees this list
    // half filled, holding just the devices accepted before.
    if (!filtered || filter->callback(filter->user, *this, data)) mEntries.push_back({data, i});
  }
}

CVSSTATUS CvsWinDeviceInfoList::GetDeviceInterfaceDevicePath(std::wstring* path) {
  static constexpr const char* kName = "corvash::CvsWinDeviceInfoList::GetDeviceInterfaceDevicePath";
  path->clear();
  // An empty list is reported as an invalid index 0, which is also what callers get after Clear or
  // a failed enumeration.
  if (mEntries.empty()) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "deviceIndex={} is invalid", 0u);
    return CVSSTATUS_INVALID_INDEX;
  }
  SP_DEVICE_INTERFACE_DATA interfaceData;
  CVSSTATUS st = mSet.EnumDeviceInterfaces(mInterfaceClass, mEntries[0].memberIndex, &interfaceData);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "EnumDeviceInterfaces() failed, st={}", CvsStatusArg(st));
    return st;
  }
  st = mSet.GetDeviceInterfaceDevicePath(&interfaceData, path);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "GetDeviceInterfaceDevicePath() failed, st={}", CvsStatusArg(st));
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinDeviceInfoList::GetDeviceInstanceId(std::wstring* id) {
  id->clear();
  if (mEntries.empty()) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInfoList::GetDeviceInstanceId", "deviceIndex={} is invalid", 0u);
    return CVSSTATUS_INVALID_INDEX;
  }
  return mSet.GetDeviceInstanceId(&mEntries[0].devInfo, id);
}

// ---- Overlapped transfers ----

CVSSTATUS CvsWinOverlapped::InitOverlapped() {
  // Setting the status to 0 marks the transfer as settled, so this must not run while a request is
  // in flight: the driver would still be using the OVERLAPPED being wiped. InitTransfer checks for
  // that; direct callers must make sure of it themselves.
  std::memset(&mOverlapped, 0, sizeof mOverlapped);
  mStatus = 0;
  mBytesTransferred = 0;
  const CVSSTATUS st = mEvent.CreateEventObj();
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinOverlapped::InitOverlapped", "CreateEventObj() failed, err={}", CvsStatusArg(st));
    return st;
  }
  // Comes after the memset, which would wipe it. This handle ties the two together: the system
  // signals it on completion, and WaitForOverlappedCompletion waits on it.
  mOverlapped.hEvent = mEvent.GetHandle();
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinOverlappedTransfer::InitTransfer() {
  if (IsPending()) return CVSSTATUS_NOT_ALLOWED;
  mEvent.Close();
  const CVSSTATUS st = InitOverlapped();
  if (st != CVSSTATUS_SUCCESS && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinOverlappedTransfer::InitTransfer", "InitOverlapped() failed, err={}", CvsStatusArg(st));
  return st;
}

// InitTransfer runs first because it refuses a transfer in flight. The data buffer is then left
// untouched while the driver may still be reading or writing it.
CVSSTATUS CvsWinOverlappedTransferBuffer::AllocateTransferBuffer(uint32_t bytes) {
  static constexpr const char* kName = "corvash::CvsWinOverlappedTransferBuffer::AllocateTransferBuffer";
  CVSSTATUS st = InitTransfer();
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "InitTransfer() failed, err={}", CvsStatusArg(st));
    return st;
  }
  st = mData.AllocateBuffer(bytes);
  if (st != CVSSTATUS_SUCCESS && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, kName, "AllocateBuffer() failed, err={}", CvsStatusArg(st));
  return st;
}

// ---- CvsWinFileHandle ----

CVSSTATUS CvsWinFileHandle::CreateFileHandle(const wchar_t* path, uint32_t desiredAccess, uint32_t shareMode,
                                             SECURITY_ATTRIBUTES* security, uint32_t disposition, uint32_t flags) {
  // The old handle is closed before the new open is tried, so a failure leaves the object closed
  // and not on its former file. FILE_FLAG_OVERLAPPED is not added here; the caller has to pass it
  // for the overlapped calls to work as such.
  Close();
  HANDLE h = ::CreateFileW(path, desiredAccess, shareMode, security, disposition, flags, nullptr);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinFileHandle::CreateFileHandle", "CreateFile() failed, err={} handle={}", CvsStatusArg(st), h);
    return st;
  }
  Attach(h);
  return CVSSTATUS_SUCCESS;
}

// The in and out buffers and the transfer must stay alive until the transfer is settled, not just
// until this returns, because after ERROR_IO_PENDING the driver goes on using them.
CVSSTATUS CvsWinFileHandle::DeviceIoControlOverlapped(uint32_t code, const void* in, uint32_t inLength, void* out,
                                                      uint32_t outLength, CvsWinOverlapped* transfer) {
  // Cleared up front so that a request that fails or is still pending does not show the byte count
  // of the one before.
  transfer->SetBytesTransferred(0);
  DWORD bytes = 0;
  if (::DeviceIoControl(GetHandle(), code, const_cast<void*>(in), inLength, out, outLength, &bytes, transfer->GetOverlapped())) {
    transfer->SetBytesTransferred(bytes);
    transfer->SetStatus(0);
    return CVSSTATUS_SUCCESS;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_IO_PENDING) {
    // This stored value is what makes IsPending true, and with it the later waits and polls ask
    // the system about the request.
    transfer->SetStatus(ERROR_IO_PENDING);
    return ERROR_IO_PENDING;
  }
  if (err != 0 && Traces(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinFileHandle::DeviceIoControlOverlapped", "DeviceIoControl() failed, err={}", CvsStatusArg(err));
  // A failure that left no error code is still a failure.
  const CVSSTATUS st = err != 0 ? static_cast<CVSSTATUS>(err) : CVSSTATUS_FAILED;
  transfer->SetStatus(st);
  return st;
}

namespace {
// The overlapped result without waiting; false while the request is still
// in flight.
bool ReadOverlappedResult(HANDLE file, CvsWinOverlapped* transfer) {
  DWORD bytes = 0;
  if (::GetOverlappedResult(file, transfer->GetOverlapped(), &bytes, FALSE)) {
    transfer->SetBytesTransferred(bytes);
    transfer->SetStatus(0);
    return true;
  }
  const DWORD err = ::GetLastError();
  // Still in flight: the transfer is left as it is and stays pending, so the caller can ask again.
  // Other errors are the request's own final result and settle it.
  if (err == ERROR_IO_INCOMPLETE || err == ERROR_IO_PENDING) return false;
  transfer->SetBytesTransferred(bytes);
  transfer->SetStatus(err != 0 ? static_cast<CVSSTATUS>(err) : CVSSTATUS_FAILED);
  return true;
}
}  // namespace

// A settled transfer is not queried again, so its stored status and byte count stay as they were
// first recorded.
bool CvsWinFileHandle::PollOverlapped(CvsWinOverlapped* transfer) {
  if (!transfer->IsPending()) return true;
  return ReadOverlappedResult(GetHandle(), transfer);
}

// Tells the request's result apart from the wait's: the stored status is returned once the request
// is settled, while a time-out or failed wait gives ERROR_IO_PENDING and leaves the buffers with
// the driver. The caller must then wait again or cancel.
CVSSTATUS CvsWinFileHandle::WaitForOverlappedCompletion(CvsWinOverlapped* transfer, int32_t timeoutMs) {
  if (!transfer->IsPending()) return transfer->GetStatus();
  const CVSSTATUS st = transfer->GetEvent().WaitForSingleObject(timeoutMs);
  if (st == CVSSTATUS_SUCCESS) {
    if (!ReadOverlappedResult(GetHandle(), transfer)) {
      // Signalled but not complete: an event set by someone else.
      return ERROR_IO_PENDING;
    }
    return transfer->GetStatus();
  }
  if (st != CVSSTATUS_TIMEOUT && Traces(CVS_LOG_FATAL))
    CvsLog(CVS_LOG_FATAL, "corvash::CvsWinFileHandle::WaitForOverlappedCompletion", "WaitForCompletion() failed, st={}", CvsStatusArg(st));
  return ERROR_IO_PENDING;
}

// Only asks for cancellation. The request stays pending until its completion is read, so buffers
// may not be released on return. When there is nothing left to cancel, Windows reports
// ERROR_NOT_FOUND, which may just mean that the request has finished meanwhile.
CVSSTATUS CvsWinFileHandle::CancelOverlapped(CvsWinOverlapped* transfer) {
  if (::CancelIoEx(GetHandle(), transfer->GetOverlapped())) return CVSSTATUS_SUCCESS;
  return CvsWinLastErrorStatus();
}

CVSSTATUS CvsWinFileHandle::DeviceIoControlOverlappedSync(uint32_t code, const void* in, uint32_t inLength, void* out,
                                                          uint32_t outLength, CvsWinOverlapped* transfer) {
  // The return value is not needed, as the status is also stored in the transfer. If the request
  // completed or failed at once, the wait below returns that status without waiting.
  DeviceIoControlOverlapped(code, in, inLength, out, outLength, transfer);
  CVSSTATUS result = WaitForOverlappedCompletion(transfer, -1);
  if (result != ERROR_IO_PENDING) return result;
  // The wait itself failed. Cancel and wait for the cancelled request, a
  // bounded number of slices: a wait that keeps failing must not spin here
  // forever while the caller holds its lock.
  CancelOverlapped(transfer);
  // From here the caller gets a time-out whatever the request ends with, even if it finished
  // before the cancellation reached it. The real outcome is still stored in the transfer by
  // PollOverlapped.
  result = CVSSTATUS_TIMEOUT;
  for (int slice = 0; slice < kCancelWaitSlices; ++slice) {
    if (slice > 0 && Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinFileHandle::DeviceIoControlOverlappedSync", "TIMED OUT after CancelOverlapped. Trying again.");
    const CVSSTATUS st = transfer->GetEvent().WaitForSingleObject(1000);
    // The request's state decides, not the wait's result, so a broken event cannot hide a
    // completion. Five slices that time out take about five seconds; five that fail at once take
    // about half a second through the Sleep.
    if (PollOverlapped(transfer)) return result;
    if (st != CVSSTATUS_SUCCESS && st != CVSSTATUS_TIMEOUT) ::Sleep(100);  // the event is unusable: poll
  }
  // The request is still in flight. Close the handle, which ends what it has
  // pending, so that the transfer is never reused while in flight.
  if (Traces(CVS_LOG_FATAL))
    CvsLog(CVS_LOG_FATAL, "corvash::CvsWinFileHandle::DeviceIoControlOverlappedSync",
           "request still pending after CancelOverlapped, closing the handle");
  // Closes the file handle only. A device mutex held by the owning CvsWinDeviceInterface stays
  // held until its CloseDevice, and control calls report CVSSTATUS_NOT_OPENED until the device is
  // opened again.
  Close();
  // With the handle gone no later poll could settle the transfer, so it is taken out of the
  // pending state by hand.
  transfer->SetStatus(ERROR_OPERATION_ABORTED);
  return result;
}

// ---- CvsWinMutex, CvsWinDeviceInterface ----

CVSSTATUS CvsWinMutex::CreateMutexObj(const wchar_t* name) {
  mHandle.Close();
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name);
  // Read at once and also on success, since CreateMutexW reports an existing name through
  // ERROR_ALREADY_EXISTS together with a valid handle.
  const DWORD err = ::GetLastError();
  if (h == nullptr) {
    const CVSSTATUS st = err != 0 ? static_cast<CVSSTATUS>(err) : CVSSTATUS_FAILED;
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinMutex::CreateMutexObj", "OpenSemaphoreW failed, err={}", CvsStatusArg(st));
    return st;
  }
  // Attached before the check for an existing name, so on ERROR_ALREADY_EXISTS this object still
  // holds a handle. The caller has to close it, or it would keep the name alive after the other
  // opener has gone.
  mHandle.Attach(h);
  if (err == ERROR_ALREADY_EXISTS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinMutex::CreateMutexObj", "OpenSemaphoreW failed, err={}", CvsStatusArg(err));
    return ERROR_ALREADY_EXISTS;
  }
  return CVSSTATUS_SUCCESS;
}

void CvsWinDeviceInterface::CloseDevice() {
  // The device goes before the mutex. The other way round, another opener could take the mutex and
  // find the device still open here.
  mDevice.Close();
  mMutex.Close();
}

CVSSTATUS CvsWinDeviceInterface::OpenDevice(const std::wstring& path, const CvsWinDeviceOpenParameters& parameters) {
  static constexpr const char* kName = "corvash::CvsWinDeviceInterface::OpenDevice";
  CloseDevice();
  // The mutex is taken before the file is opened, so a second opener that also uses one is refused
  // without touching the device. Openers agree on the name only if they pass the same path and
  // suffix.
  if (parameters.useMutex) {
    wchar_t name[260];
    CVSSTATUS st = CvsStringPrintf(name, 260, L"CvsWnDevMtx-%ls%ls", path.c_str(),
                                   parameters.mutexNameSuffix != nullptr ? parameters.mutexNameSuffix : L"");
    if (st != CVSSTATUS_SUCCESS) {
      if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "CvsStringPrintf() failed, err={}", CvsStatusArg(st));
      return st;
    }
    for (wchar_t* p = name; *p != L'\0'; ++p)
      if (*p == L'\\') *p = L'_';
    CvsWinMutex mutex;
    st = mutex.CreateMutexObj(name);
    if (st != CVSSTATUS_SUCCESS) {
      if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "CreateMutexObj() failed, err={}", CvsStatusArg(st));
      mutex.Close();
      CloseDevice();
      // Every failure to get the mutex is reported as in use; the underlying code appears in the
      // log alone.
      return CVSSTATUS_IN_USE;
    }
    // Ownership moves from the local object to mMutex, which then holds the name until
    // CloseDevice.
    mMutex.Attach(mutex.Handle().Detach());
  }
  const CVSSTATUS st = mDevice.CreateFileHandle(path.c_str(), parameters.desiredAccess, parameters.shareMode,
                                                parameters.securityAttributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kName, "CreateFileHandle({}) failed, err={}", path, CvsStatusArg(st));
    // Also gives back the mutex taken above, so a failed open does not block other openers.
    CloseDevice();
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

// ---- CvsWinDeviceInterfaceSync ----

bool CvsWinDeviceInterfaceSync::IsOpen() {
  CvsWinCriticalSectionLock lock(&mSection);
  return mDeviceInterface.IsOpen();
}

void CvsWinDeviceInterfaceSync::CloseDevice() {
  // ExecuteIoControl holds this section for its whole request, so closing waits for a running one
  // to end and does not pull the handle away from it.
  CvsWinCriticalSectionLock lock(&mSection);
  mDeviceInterface.CloseDevice();
  mTransfer.GetEvent().Close();
  mTransfer.SetStatus(0);
}

// Everything held is closed first, so after a failure at any step the object is not open, even if
// it was before. InitOverlapped can be called directly because the event has been closed and the
// status reset just above.
CVSSTATUS CvsWinDeviceInterfaceSync::OpenDevice(CvsWinDeviceInfoList& list, const CvsWinDeviceOpenParameters& parameters) {
  CvsWinCriticalSectionLock lock(&mSection);
  mDeviceInterface.CloseDevice();
  mTransfer.GetEvent().Close();
  mTransfer.SetStatus(0);
  CVSSTATUS st = mTransfer.InitOverlapped();
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInterfaceSync::OpenDevice", "InitOverlapped() failed, err={}", CvsStatusArg(st));
    return st;
  }
  std::wstring path;
  st = list.GetDeviceInterfaceDevicePath(&path);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInterface::OpenDevice", "GetDeviceInterfaceDevicePath() failed, err={}",
             CvsStatusArg(st));
    return st;
  }
  st = mDeviceInterface.OpenDevice(path, parameters);
  if (st != CVSSTATUS_SUCCESS) {
    if (Traces(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInterface::OpenDevice", "OpenDevice() failed, err={}", CvsStatusArg(st));
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinDeviceInterfaceSync::ExecuteIoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                                                      uint32_t outLength) {
  CvsWinCriticalSectionLock lock(&mSection);
  if (!mDeviceInterface.IsOpen()) {
    if (Traces(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsWinDeviceInterfaceSync::ExecuteIoControl", "not opened");
    return CVSSTATUS_NOT_OPENED;
  }
  // The section stays held until the request is settled or given up, which keeps the single
  // mTransfer from being used twice at a time. The submit waits without limit, so a device that
  // does not answer also blocks IsOpen, OpenDevice and CloseDevice on other threads.
  // GetBytesReturned reflects the latest call, whichever thread made it.
  return mDeviceInterface.GetDevice().DeviceIoControlOverlappedSync(code, in, inLength, out, outLength, &mTransfer);
}

}  // namespace corvash
