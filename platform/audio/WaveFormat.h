// Wave formats as the audio interfaces exchange them: the packed 18-byte
// WAVEFORMATEX and the 40-byte WAVEFORMATEXTENSIBLE with its sub-format GUIDs.
#pragma once

#include "platform/win32/WinTypes.h"

using UINT32 = uint32_t;
using UINT64 = uint64_t;
using REFERENCE_TIME = LONGLONG;  // 100-nanosecond units
using LPCGUID = const GUID*;

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// One-byte packing holds the size at 18. With default alignment the DWORD members would pad it to
// 20 and the assertion below would fail.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of format data after these 18
};

// When this form is used, cbSize in Format is 22: 2 bytes of Samples, 4 of channel mask and 16 of
// GUID, so 18 + 22 = 40.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

using PWAVEFORMATEX = WAVEFORMATEX*;
using PWAVEFORMATEXTENSIBLE = WAVEFORMATEXTENSIBLE*;

// The first field repeats the plain format tag, 1 for PCM and 3 for float; the other fields are
// the same in both ids.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A layout is the OR of its speakers' bits: front left and front right give 0x3. The bits are not
// contiguous, as 0x40 to 0x100 lie between the back and side pairs.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;
constexpr DWORD SPEAKER_SIDE_LEFT = 0x200;
constexpr DWORD SPEAKER_SIDE_RIGHT = 0x400;
