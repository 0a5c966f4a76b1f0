// Raw device I/O with the virtual audio device, as the driver's clients send it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver/VirtualDriver.h"
#include "platform/win32/Win32.h"

namespace driver_test {

// CTL_CODE packs device type, access, function number and transfer method into one value, so
// changing just the access or the method of a line makes a different request. kCreate works out as
// 0xCCB5 << 16 | 2 << 14 | 0x810 << 2 | 0 = 0xCCB5A040.
constexpr DWORD kVersion = CTL_CODE(0xCCB5, 0x808, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kCreate = CTL_CODE(0xCCB5, 0x810, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kRegister = CTL_CODE(0xCCB5, 0x820, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kUnregister = CTL_CODE(0xCCB5, 0x821, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr DWORD kWait = CTL_CODE(0xCCB5, 0x822, METHOD_BUFFERED, FILE_READ_ACCESS);
// With the direct methods the samples travel in the output buffer both ways: a write passes its
// samples there too, with no input buffer.
constexpr DWORD kWrite = CTL_CODE(0xCCB5, 0x830, METHOD_IN_DIRECT, FILE_WRITE_ACCESS);
constexpr DWORD kRead = CTL_CODE(0xCCB5, 0x831, METHOD_OUT_DIRECT, FILE_READ_ACCESS);
constexpr DWORD kEnable = CTL_CODE(0xCCB5, 0x840, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kDisable = CTL_CODE(0xCCB5, 0x841, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kAbort = CTL_CODE(0xCCB5, 0x842, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kFilterState = CTL_CODE(0xCCB5, 0x843, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr DWORD kStreamState = CTL_CODE(0xCCB5, 0x844, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// One overlapped request with its own event.
struct Io {
  OVERLAPPED ov{};
  // Manual reset, so a completed request stays signalled and Result can be called on it again.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD submitError = 0;  // 0 when DeviceIoControl succeeded at once
  std::vector<uint8_t> out;
  Io() { ov.hEvent = event; }
  ~Io() { CloseHandle(event); }
  // A pending request keeps using the addresses of ov and out, so an Io must not move; Submit
  // therefore hands it out by pointer.
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  bool Done() const { return HasOverlappedIoCompleted(&ov); }
  // The final status once done (waits up to 5 s); 997 while still pending.
  DWORD Result(DWORD* bytes = nullptr, DWORD timeoutMs = 5000) {
    // A request refused at submission has no completion to wait for, so its error is returned at
    // once. Immediate success and ERROR_IO_PENDING both go on to the wait.
    if (submitError != 0 && submitError != ERROR_IO_PENDING) return submitError;
    // On a timeout the request is still running and *bytes is left as it was; the caller may ask
    // again later.
    if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0) return ERROR_IO_PENDING;
    DWORD n = 0;
    const DWORD st = GetOverlappedResult(nullptr, &ov, &n, FALSE) ? 0 : GetLastError();
    if (bytes) *bytes = n;
    return st;
  }
};

// Starts a request without waiting for it. The output buffer gets its full, zeroed size before the
// call and belongs to the Io; an outLen of 0 passes a null buffer.
inline std::unique_ptr<Io> Submit(HANDLE h, DWORD code, const void* in, DWORD inLen, DWORD outLen) {
  auto io = std::make_unique<Io>();
  io->out.assign(outLen, 0);
  DWORD bytes = 0;
  io->submitError = DeviceIoControl(h, code, const_cast<void*>(in), inLen, outLen ? io->out.data() : nullptr, outLen,
                                    &bytes, &io->ov)
                        ? 0
                        : GetLastError();
  return io;
}

// Submits and waits for the result. The whole buffer of outLen bytes is copied out whatever the
// status, so after a failure the caller still gets that size.
inline DWORD Call(HANDLE h, DWORD code, const void* in = nullptr, DWORD inLen = 0, std::vector<uint8_t>* out = nullptr,
           DWORD outLen = 0) {
  auto io = Submit(h, code, in, inLen, outLen);
  const DWORD st = io->Result();
  if (out) *out = io->out;
  return st;
}

inline DWORD CallDirection(HANDLE h, DWORD code, uint32_t direction) { return Call(h, code, &direction, 4); }

// A filter descriptor as the program builds it.
inline std::vector<uint8_t> Descriptor(uint32_t direction, const std::u16string& friendly, uint32_t rate = 16000) {
  // Fields not set below stay zero, and the zeros also end both strings.
  std::vector<uint8_t> d(816, 0);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(&d[off], &v, 4); };
  put(0, direction);
  put(4, 2);
  put(8, 4);
  put(12, rate);
  put(140, 1);
  put(144, rate);
  put(148, 1);
  const std::u16string device = u"Dev";
  std::memcpy(&d[172], device.data(), device.size() * 2);
  // The name has the 516 bytes from offset 300 to the end, so it may hold at most 257 UTF-16 units
  // if a zero is to follow it. No length is checked here.
  std::memcpy(&d[300], friendly.data(), friendly.size() * 2);
  return d;
}

// The stream state of a direction (0 when the query fails; its status in `status`).
inline uint32_t QueryStreamState(HANDLE h, uint32_t direction, DWORD* status = nullptr) {
  std::vector<uint8_t> out;
  const DWORD st = Call(h, kStreamState, &direction, 4, &out, 16);
  if (status) *status = st;
  uint32_t state = 0;
  // Safe on failure too, as Call fills `out` with 16 bytes in either case.
  std::memcpy(&state, out.data(), 4);
  return st == 0 ? state : 0;
}

// Looks up the path of the first present interface of the driver's class, or returns an empty
// string if there is none.
inline std::wstring DevicePath() {
  HDEVINFO set = SetupDiGetClassDevsW(&driver_standin::kInterfaceClass, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return L"";
  std::wstring path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &driver_standin::kInterfaceClass, 0, &data)) {
    DWORD needed = 0;
    // This call is only there to learn the size: with no buffer it fails but fills in `needed`, so
    // its result is ignored.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<uint8_t> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize takes the size of the fixed structure, not of the longer buffer that also holds the
    // path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr)) path = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

}  // namespace driver_test
