// Audio streams on an endpoint: IAudioClient with its capture and render
// services, the stream flags and the audio-client result codes.
#pragma once

#include "platform/audio/WaveFormat.h"
#include "platform/com/ComBase.h"

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Stream flags are single bits, combined with OR into the StreamFlags argument of Initialize.
constexpr DWORD AUDCLNT_STREAMFLAGS_CROSSPROCESS = 0x00010000;
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
constexpr DWORD AUDCLNT_STREAMFLAGS_RATEADJUST = 0x00100000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Capture reports these bits through pdwFlags and render takes them in dwFlags. They can be
// combined, so test each with AND: 0x3 is a discontinuity and silence at once.
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// The set top bit makes the HRESULT negative, so FAILED() holds: 0x004 becomes 0x88890004. The
// macro is undefined after the table to keep it out of including files.
#define AUDCLNT_ERR_VALUE(n) ((HRESULT)(0x88890000u | (n)))
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = AUDCLNT_ERR_VALUE(0x001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = AUDCLNT_ERR_VALUE(0x002);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = AUDCLNT_ERR_VALUE(0x003);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = AUDCLNT_ERR_VALUE(0x004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = AUDCLNT_ERR_VALUE(0x005);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = AUDCLNT_ERR_VALUE(0x006);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = AUDCLNT_ERR_VALUE(0x007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = AUDCLNT_ERR_VALUE(0x008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = AUDCLNT_ERR_VALUE(0x009);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = AUDCLNT_ERR_VALUE(0x00A);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = AUDCLNT_ERR_VALUE(0x00E);
constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = AUDCLNT_ERR_VALUE(0x00F);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = AUDCLNT_ERR_VALUE(0x010);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = AUDCLNT_ERR_VALUE(0x011);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = AUDCLNT_ERR_VALUE(0x014);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = AUDCLNT_ERR_VALUE(0x016);
constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = AUDCLNT_ERR_VALUE(0x018);
// The top bit is clear here, so SUCCEEDED() accepts these codes. A capture loop has to compare
// with AUDCLNT_S_BUFFER_EMPTY itself, or it takes an empty buffer for a packet.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = (HRESULT)0x08890001;
constexpr HRESULT AUDCLNT_S_THREAD_ALREADY_REGISTERED = (HRESULT)0x08890002;
constexpr HRESULT AUDCLNT_S_POSITION_STALLED = (HRESULT)0x08890003;
#undef AUDCLNT_ERR_VALUE

inline constexpr IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
inline constexpr IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

// Initialize comes before Start and GetService; the mix format, format support and device period
// can be queried earlier, to choose its arguments.
struct IAudioClient : IUnknown {
  // REFERENCE_TIME counts 100 ns units, so 10 ms is 100000.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                             REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* pNumBufferFrames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* phnsLatency) = 0;
  // Counts frames, not bytes or samples. For a shared render stream the writable room is the
  // buffer size less this padding: 480 frames with 160 queued leave 320.
  virtual HRESULT GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
  // S_FALSE means unsupported with a near match offered, so SUCCEEDED() alone doesn't prove
  // support. The match is freed with CoTaskMemFree.
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                    WAVEFORMATEX** ppClosestMatch) = 0;
  virtual HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;  // freed with CoTaskMemFree
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod, REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  // Belongs to streams initialised with AUDCLNT_STREAMFLAGS_EVENTCALLBACK, and is called before
  // Start.
  virtual HRESULT SetEventHandle(HANDLE eventHandle) = 0;
  // The requested service must suit the stream's direction, capture or render. The caller releases
  // the returned interface.
  virtual HRESULT GetService(REFIID riid, void** ppv) = 0;
};

struct IAudioCaptureClient : IUnknown {
  // Each successful GetBuffer is paired with a ReleaseBuffer before the next one; the data pointer
  // is not used after that release.
  virtual HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                            UINT64* pu64QPCPosition) = 0;
  // Takes the whole packet's frame count, or 0 to leave the packet for the next GetBuffer.
  virtual HRESULT ReleaseBuffer(UINT32 NumFramesRead) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};

struct IAudioRenderClient : IUnknown {
  virtual HRESULT GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) = 0;
  // May be fewer frames than requested, never more. With AUDCLNT_BUFFERFLAGS_SILENT the frames
  // count as silence, whatever the buffer holds.
  virtual HRESULT ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) = 0;
};
