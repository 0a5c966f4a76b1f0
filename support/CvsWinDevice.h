// Device-interface lookup (SetupAPI) and overlapped control access to a
// device opened as a file.
//
// Lock order: a CvsWinDeviceInterfaceSync's critical section is held only
// around its own open and control calls and is never held while calling out
// to anything but the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/CvsBuffer.h"
#include "support/CvsStatus.h"
#include "support/CvsWinSync.h"

namespace corvash {

// A device information set; INVALID_HANDLE_VALUE when empty.
class CvsWinDeviceInfoSet {
 public:
  CvsWinDeviceInfoSet() = default;
  ~CvsWinDeviceInfoSet() { DestroyDeviceInfoList(); }
  CvsWinDeviceInfoSet(const CvsWinDeviceInfoSet&) = delete;
  CvsWinDeviceInfoSet& operator=(const CvsWinDeviceInfoSet&) = delete;

  // Destroys a held set, then lists the present devices of the interface class.
  CVSSTATUS GetClassDevs(const GUID& interfaceClass);
  CVSSTATUS DestroyDeviceInfoList();
  // ERROR_NO_MORE_ITEMS (not traced) past the last device.
  CVSSTATUS EnumDeviceInfo(uint32_t index, SP_DEVINFO_DATA* data) const;
  CVSSTATUS GetElementCount(uint32_t* count) const;
  CVSSTATUS GetDeviceInstanceId(SP_DEVINFO_DATA* data, std::wstring* id) const;
  CVSSTATUS EnumDeviceInterfaces(const GUID& interfaceClass, uint32_t memberIndex, SP_DEVICE_INTERFACE_DATA* data) const;
  CVSSTATUS GetDeviceInterfaceDevicePath(SP_DEVICE_INTERFACE_DATA* data, std::wstring* path) const;

  HDEVINFO GetHandle() const { return mSet; }
  bool IsValid() const { return mSet != INVALID_HANDLE_VALUE; }

 private:
  friend class CvsWinDeviceInterfaceDetailData;
  HDEVINFO mSet = INVALID_HANDLE_VALUE;
};

// One SP_DEVICE_INTERFACE_DETAIL_DATA_W in a growable buffer.
class CvsWinDeviceInterfaceDetailData {
 public:
  CVSSTATUS AllocateDetailData(uint32_t bytes);
  SP_DEVICE_INTERFACE_DETAIL_DATA_W* Get() const {
    return reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(mBuffer.GetData());
  }
  uint32_t GetSize() const { return static_cast<uint32_t>(mBuffer.GetCapacity()); }
  void Free() { mBuffer.FreeBuffer(); }

 private:
  CvsBuffer mBuffer;
};

// Accepts or refuses one device while a list is filled; a null callback
// accepts every device.
class CvsWinDeviceInfoList;
struct CvsWinDeviceFilter {
  bool (*callback)(void* user, const CvsWinDeviceInfoList& list, const SP_DEVINFO_DATA& data) = nullptr;
  void* user = nullptr;
};

class CvsWinDeviceInfoList {
 public:
  struct Entry {
    SP_DEVINFO_DATA devInfo;
    uint32_t memberIndex;  // position in the set's enumeration
  };

  CvsWinDeviceInfoList() = default;
  ~CvsWinDeviceInfoList() { Clear(); }
  CvsWinDeviceInfoList(const CvsWinDeviceInfoList&) = delete;
  CvsWinDeviceInfoList& operator=(const CvsWinDeviceInfoList&) = delete;

  // Lists the present devices of the class. On failure the list is emptied
  // and the set destroyed.
  CVSSTATUS EnumerateByDeviceInterfaceClass(const GUID& interfaceClass);
  CVSSTATUS FillDevInfoVector(const CvsWinDeviceFilter* filter = nullptr);
  // The device path and instance id of the first listed device.
  CVSSTATUS GetDeviceInterfaceDevicePath(std::wstring* path);
  CVSSTATUS GetDeviceInstanceId(std::wstring* id);

  void Clear();
  size_t GetCount() const { return mEntries.size(); }
  const std::vector<Entry>& GetEntries() const { return mEntries; }
  CvsWinDeviceInfoSet& GetSet() { return mSet; }
  const GUID& GetInterfaceClass() const { return mInterfaceClass; }

 private:
  std::vector<Entry> mEntries;
  CvsWinDeviceInfoSet mSet;
  GUID mInterfaceClass{};
};

// An overlapped operation: the OVERLAPPED, its final status (ERROR_IO_PENDING
// while in flight), the bytes transferred and the (manual-reset) event that is
// the OVERLAPPED's event.
class CvsWinOverlapped {
 public:
  CvsWinOverlapped() : mEvent(true) {}
  CvsWinOverlapped(const CvsWinOverlapped&) = delete;
  CvsWinOverlapped& operator=(const CvsWinOverlapped&) = delete;

  // Zeroes the OVERLAPPED, status and count, creates the event and puts it
  // into the OVERLAPPED.
  CVSSTATUS InitOverlapped();

  OVERLAPPED* GetOverlapped() { return &mOverlapped; }
  uint32_t GetStatus() const { return mStatus; }
  void SetStatus(uint32_t status) { mStatus = status; }
  uint32_t GetBytesTransferred() const { return mBytesTransferred; }
  void SetBytesTransferred(uint32_t bytes) { mBytesTransferred = bytes; }
  CvsWinEvent& GetEvent() { return mEvent; }
  bool IsPending() const { return mStatus == ERROR_IO_PENDING; }

 protected:
  OVERLAPPED mOverlapped{};
  uint32_t mStatus = 0;
  uint32_t mBytesTransferred = 0;
  CvsWinEvent mEvent;
};

class CvsWinOverlappedTransfer : public CvsWinOverlapped {
 public:
  // CVSSTATUS_NOT_ALLOWED while the transfer is in flight; else closes its
  // event and runs InitOverlapped.
  CVSSTATUS InitTransfer();
};

// A transfer with its data buffer and an intrusive list link; the unit of
// the driver data path's buffer pools.
class CvsWinOverlappedTransferBuffer : public CvsWinOverlappedTransfer {
 public:
  CVSSTATUS AllocateTransferBuffer(uint32_t bytes);
  CvsBuffer& GetBuffer() { return mData; }
  CvsWinOverlappedTransferBuffer* mNext = nullptr;

 private:
  CvsBuffer mData;
};

// A file or device handle opened for overlapped I/O.
class CvsWinFileHandle : public CvsWinHandle {
 public:
  CVSSTATUS CreateFileHandle(const wchar_t* path, uint32_t desiredAccess, uint32_t shareMode,
                             SECURITY_ATTRIBUTES* security, uint32_t disposition, uint32_t flags);

  // Submits a control request on the transfer. Stores and returns the status:
  // 0 when it completed at once (bytes stored), ERROR_IO_PENDING, or the error.
  CVSSTATUS DeviceIoControlOverlapped(uint32_t code, const void* in, uint32_t inLength, void* out,
                                      uint32_t outLength, CvsWinOverlapped* transfer);
  // A settled transfer's status at once; else waits for its event (negative
  // timeout = infinite) and stores the final status and byte count. Returns
  // ERROR_IO_PENDING when the transfer is still in flight (time-out, or a
  // failing wait, which is traced at level 1).
  CVSSTATUS WaitForOverlappedCompletion(CvsWinOverlapped* transfer, int32_t timeoutMs);
  CVSSTATUS CancelOverlapped(CvsWinOverlapped* transfer);
  // Submit, wait without limit, and after a failing wait cancel and wait a
  // bounded time for the cancelled request. Returns 0, the driver's error, or
  // CVSSTATUS_TIMEOUT after a cancellation.
  CVSSTATUS DeviceIoControlOverlappedSync(uint32_t code, const void* in, uint32_t inLength, void* out,
                                          uint32_t outLength, CvsWinOverlapped* transfer);

  // After a cancellation, the number of 1000 ms slices waited for the request
  // before the handle is closed to end it.
  static constexpr int kCancelWaitSlices = 5;

 private:
  // Asks the request's state without waiting; true when it is settled.
  bool PollOverlapped(CvsWinOverlapped* transfer);
};

struct CvsWinDeviceOpenParameters {
  uint32_t desiredAccess = GENERIC_READ | GENERIC_WRITE;
  uint32_t shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
  SECURITY_ATTRIBUTES* securityAttributes = nullptr;
  bool useMutex = false;
  const wchar_t* mutexNameSuffix = nullptr;
};

// A named mutex held while a device is open.
class CvsWinMutex {
 public:
  CVSSTATUS CreateMutexObj(const wchar_t* name);
  void Close() { mHandle.Close(); }
  CvsWinHandle& Handle() { return mHandle; }

 private:
  CvsWinHandle mHandle;
};

class CvsWinDeviceInterface {
 public:
  // Closes what is held, optionally takes the device's named mutex (refused
  // with CVSSTATUS_IN_USE when another opener holds it), then opens the path.
  CVSSTATUS OpenDevice(const std::wstring& path, const CvsWinDeviceOpenParameters& parameters);
  void CloseDevice();
  bool IsOpen() const { return mDevice.IsValid(); }
  CvsWinFileHandle& GetDevice() { return mDevice; }
  HANDLE GetMutexHandle() const { return mMutex.GetHandle(); }

 private:
  CvsWinFileHandle mDevice;
  CvsWinHandle mMutex;
};

// One open device whose control calls are serialised: never two requests in
// flight on the handle.
class CvsWinDeviceInterfaceSync {
 public:
  CvsWinDeviceInterfaceSync() = default;
  CvsWinDeviceInterfaceSync(const CvsWinDeviceInterfaceSync&) = delete;
  CvsWinDeviceInterfaceSync& operator=(const CvsWinDeviceInterfaceSync&) = delete;

  // Opens the first device of the list (closing what is open first).
  CVSSTATUS OpenDevice(CvsWinDeviceInfoList& list, const CvsWinDeviceOpenParameters& parameters);
  void CloseDevice();
  // Sends one control code and waits for its completion. The transfer's byte
  // count afterwards is what the device returned.
  CVSSTATUS ExecuteIoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength);

  bool IsOpen();
  uint32_t GetBytesReturned() const { return mTransfer.GetBytesTransferred(); }
  CvsWinDeviceInterface& GetDeviceInterface() { return mDeviceInterface; }
  CvsWinCriticalSection& GetCriticalSection() { return mSection; }
  CvsWinOverlappedTransfer& GetTransfer() { return mTransfer; }

 private:
  CvsWinDeviceInterface mDeviceInterface;
  CvsWinCriticalSection mSection;
  CvsWinOverlappedTransfer mTransfer;
};

}  // namespace corvash
