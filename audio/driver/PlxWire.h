// The virtual audio device's control protocol as the program sees it: the
// control codes, the direction values, the stream states and the three
// structures exchanged with the driver (little-endian, laid out exactly as on
// the wire), with the helpers that build a filter descriptor.
//
// Threads and locks: plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/WaveFormat.h"
#include "platform/win32/Win32.h"

// ---- control codes ----------------------------------------------------------------

inline constexpr uint32_t PLX_DEVICE_TYPE = 0xCCB5;

inline constexpr uint32_t IOCTL_PLX_SET_INTERFACE_VERSION = CTL_CODE(0xCCB5, 0x808, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_CREATE_FILTER = CTL_CODE(0xCCB5, 0x810, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_REGISTER_NOTIFICATION = CTL_CODE(0xCCB5, 0x820, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_UNREGISTER_NOTIFICATION = CTL_CODE(0xCCB5, 0x821, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr uint32_t IOCTL_PLX_WAIT_NOTIFICATION = CTL_CODE(0xCCB5, 0x822, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr uint32_t IOCTL_PLX_WRITE_DATA = CTL_CODE(0xCCB5, 0x830, METHOD_IN_DIRECT, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_READ_DATA = CTL_CODE(0xCCB5, 0x831, METHOD_OUT_DIRECT, FILE_READ_ACCESS);
inline constexpr uint32_t IOCTL_PLX_ENABLE_DATA_PATH = CTL_CODE(0xCCB5, 0x840, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_DISABLE_DATA_PATH = CTL_CODE(0xCCB5, 0x841, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_ABORT_DATA_PATH = CTL_CODE(0xCCB5, 0x842, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr uint32_t IOCTL_PLX_GET_FILTER_STATE = CTL_CODE(0xCCB5, 0x843, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr uint32_t IOCTL_PLX_GET_STREAM_STATE =
    CTL_CODE(0xCCB5, 0x844, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// The name of a control code ("IOCTL_PLX_ENABLE_DATA_PATH"), "unknown" for others.
const char* PlxControlCodeName(uint32_t code);

// ---- values -----------------------------------------------------------------------

// Directions, sent as a 32-bit unsigned integer.
inline constexpr uint32_t PLX_DIRECTION_CAPTURE = 1;  // the virtual microphone, written by the program
inline constexpr uint32_t PLX_DIRECTION_RENDER = 2;   // the virtual speakers, read by the program

// The interface version the program sets.
inline constexpr uint64_t PLX_INTERFACE_VERSION = 1;

// The format kind of every filter descriptor.
inline constexpr uint32_t PLX_FORMAT_KIND = 2;
// Bytes per sample on the data path (32-bit integer samples).
inline constexpr uint32_t PLX_BYTES_PER_SAMPLE = 4;

// Bits of PlxFilterState::streamFlags.
inline constexpr uint32_t PLX_STREAM_FLAG_CAPTURE = 0x1;
inline constexpr uint32_t PLX_STREAM_FLAG_RENDER = 0x2;

enum class PlxStreamState : uint32_t {
  FilterCreated = 1,
  StreamCreated = 2,
  BufferAllocated = 3,
  Acquired = 4,
  Streaming = 5,
  Paused = 6,
};

// "PlxStreamState::FilterCreated" ... "PlxStreamState::Paused"; "unknown" for other values.
const char* PlxStreamStateName(uint32_t state);

// Node types of the two filters.
inline constexpr GUID KSNODETYPE_MICROPHONE = {0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {
    0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Device and friendly names of the two filters.
inline constexpr const wchar_t* PLX_CAPTURE_DEVICE_NAME = L"QuorvelCaptureDevice";
inline constexpr const wchar_t* PLX_CAPTURE_FRIENDLY_NAME = L"Virtual Mic";
inline constexpr const wchar_t* PLX_RENDER_DEVICE_NAME = L"QuorvelRenderDevice";
inline constexpr const wchar_t* PLX_RENDER_FRIENDLY_NAME = L"Virtual Speakers";

// ---- structures -------------------------------------------------------------------

// Input of IOCTL_PLX_CREATE_FILTER (816 bytes).
struct PlxFilterDescriptor {
  static constexpr uint32_t kMaxSampleRates = 32;
  static constexpr uint32_t kDeviceNameUnits = 64;     // UTF-16 units, terminator included
  static constexpr uint32_t kFriendlyNameUnits = 256;  // UTF-16 units, terminator included

  uint32_t direction;
  uint32_t formatKind;
  uint32_t bytesPerSample;
  uint32_t sampleRates[kMaxSampleRates];
  uint32_t sampleRateCount;
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t channelMask;
  GUID nodeType;
  char16_t deviceName[kDeviceNameUnits];
  char16_t friendlyName[kFriendlyNameUnits];
  uint32_t reserved;
};
static_assert(sizeof(PlxFilterDescriptor) == 816, "the filter descriptor is 816 bytes");

// Output of IOCTL_PLX_GET_STREAM_STATE (16 bytes).
struct PlxStreamStatus {
  uint32_t streamState;  // PlxStreamState
  uint32_t sampleBlocksPerPacket;
  uint32_t reserved;  // not read
  uint32_t userBufferUnderflow;
};
static_assert(sizeof(PlxStreamStatus) == 16, "the stream status is 16 bytes");

// Output of IOCTL_PLX_GET_FILTER_STATE (12 bytes).
struct PlxFilterState {
  uint32_t reserved;  // not read
  uint32_t currentSampleRate;
  uint32_t streamFlags;  // PLX_STREAM_FLAG_CAPTURE | PLX_STREAM_FLAG_RENDER
};
static_assert(sizeof(PlxFilterState) == 12, "the filter state is 12 bytes");

// ---- descriptor helpers -------------------------------------------------------------

// Appends a rate to the descriptor's list unless it is listed already or the
// list is full.
void PlxAddSampleRate(PlxFilterDescriptor* descriptor, uint32_t rate);

// The channel mask a descriptor carries for an endpoint format: its mask when
// the format is WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE-float subformat,
// else 0 (also for a null format).
uint32_t PlxChannelMaskOf(const WAVEFORMATEX* format);

// A descriptor built zero-filled and then set: kind 2, 4 bytes per sample, the
// rate as the only list entry, the names cut to 63 and 255 UTF-16 units and
// terminated.
PlxFilterDescriptor PlxMakeFilterDescriptor(uint32_t direction, uint32_t sampleRate, uint32_t channels,
                                            uint32_t channelMask, const GUID& nodeType, const std::wstring& deviceName,
                                            const std::wstring& friendlyName);
// The two filters the program creates: the capture filter (16000 Hz mono,
// microphone node, "QuorvelCaptureDevice"/"Virtual Mic") and the render
// filter (line connector, "QuorvelRenderDevice"/"Virtual Speakers").
PlxFilterDescriptor PlxMakeCaptureFilterDescriptor(uint32_t channelMask);
PlxFilterDescriptor PlxMakeRenderFilterDescriptor(uint32_t sampleRate, uint32_t channels, uint32_t channelMask);
