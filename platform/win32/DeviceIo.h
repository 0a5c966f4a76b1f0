// Files on device paths and overlapped device I/O.
//
// CreateFileW opens a device registered with win32_standin::RegisterDevice
// (paths compare case-insensitively); other paths fail with
// ERROR_FILE_NOT_FOUND. DeviceIoControl hands each request to the device:
// - with an OVERLAPPED (handle opened with FILE_FLAG_OVERLAPPED), the
//   OVERLAPPED's event is reset and its status set pending at submission; the
//   call returns TRUE when the device completed the request at once with
//   success, FALSE with the device's error when it completed it at once with
//   an error, and FALSE with ERROR_IO_PENDING otherwise. On completion the
//   status and byte count are stored in the OVERLAPPED and its event (or,
//   without an event, the file handle) is signalled;
// - without an OVERLAPPED (handle opened without the flag) the call waits for
//   completion.
// GetOverlappedResult reads the result, waiting or not (ERROR_IO_INCOMPLETE
// while pending). CancelIoEx completes the handle's pending requests (one or
// all) with ERROR_OPERATION_ABORTED, or fails with ERROR_NOT_FOUND. Closing
// the last handle of an open cancels what it has pending.
//
// OVERLAPPED.Internal holds STATUS_PENDING while a request is in flight, 0
// after success and 0xC0070000 | error after a failure; InternalHigh holds
// the byte count. Both are written atomically.
#pragma once

#include "platform/win32/WinTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 0x0001u
#define FILE_WRITE_ACCESS 0x0002u
#define CTL_CODE(DeviceType, Function, Method, Access) \
  ((static_cast<DWORD>(DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

#define STATUS_PENDING 0x00000103u

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL CancelIo(HANDLE file);
bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped);

namespace win32_standin {

// One DeviceIoControl request as the device sees it. The caller's buffers are
// reached only through Complete/WithBuffers, which refuse once the request is
// completed (a cancelled request's buffers may already be gone).
class IoRequest {
 public:
  virtual ~IoRequest() = default;
  virtual DWORD ControlCode() const = 0;
  virtual DWORD InputLength() const = 0;
  virtual DWORD OutputLength() const = 0;
  // Identifies the open (one CreateFile) the request came through.
  virtual uint64_t OpenId() const = 0;
  // Runs `use` with the buffers while the request is pending; false when it
  // has already completed.
  virtual bool WithBuffers(const std::function<void(const void* in, void* out)>& use) = 0;
  // Completes the request once with a Win32 status and the bytes returned;
  // `fill` (optional) writes the output first and returns the byte count.
  // Returns false when the request had already completed (it is untouched).
  virtual bool Complete(DWORD status, DWORD bytes) = 0;
  virtual bool CompleteWith(DWORD status, const std::function<DWORD(const void* in, void* out)>& fill) = 0;
  // Only during Device::IoControl: fails the call itself with `error` as its
  // last error (even 0), without completing the OVERLAPPED.
  virtual void Reject(DWORD error) = 0;
  virtual bool Completed() const = 0;
};

// A device behind a device path.
class Device {
 public:
  virtual ~Device() = default;
  // CreateFile; a non-zero result fails the open with that error.
  virtual DWORD Open(uint64_t /*openId*/) { return ERROR_SUCCESS; }
  // The open's last handle was closed (its pending requests are cancelled first).
  virtual void Close(uint64_t /*openId*/) {}
  // One DeviceIoControl: complete the request now (the call returns its
  // result), or keep it and complete it later from any thread.
  virtual void IoControl(const std::shared_ptr<IoRequest>& request) = 0;
  // A pending request is being cancelled (CancelIoEx, or its open closed).
  // The device may complete it here; otherwise the stand-in completes it
  // with ERROR_OPERATION_ABORTED right after.
  virtual void Cancel(const std::shared_ptr<IoRequest>& /*request*/) {}
};

// Registers a present device under a device-interface class; returns its id.
uint64_t RegisterDevice(const GUID& interfaceClass, const std::wstring& instanceId, const std::wstring& devicePath,
                        std::shared_ptr<Device> device);
// Removes a device: it is no longer listed or opened; open handles keep working.
void UnregisterDevice(uint64_t id);

}  // namespace win32_standin
