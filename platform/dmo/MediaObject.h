// Media objects: IMediaObject and IMediaBuffer with their media types,
// output buffers and result codes, and the echo-cancelling voice-capture
// object (CLSID_CWMAudioAEC) with its property keys.
//
// The stand-in serves the voice-capture object in source mode only: it opens
// the microphone and the speaker's output itself (platform/audio) and
// delivers 16 kHz mono 16-bit PCM from ProcessOutput. Only the calls that mode
// needs are declared.
#pragma once

#include "platform/audio/WaveFormat.h"
#include "platform/com/ComBase.h"
#include "platform/com/PropVariant.h"

// ---- result codes and flags --------------------------------------------------
constexpr HRESULT DMO_E_INVALIDSTREAMINDEX = static_cast<HRESULT>(0x80040201);
constexpr HRESULT DMO_E_INVALIDTYPE = static_cast<HRESULT>(0x80040202);
constexpr HRESULT DMO_E_TYPE_NOT_SET = static_cast<HRESULT>(0x80040203);
constexpr HRESULT DMO_E_NOTACCEPTING = static_cast<HRESULT>(0x80040204);
constexpr HRESULT DMO_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x80040205);
constexpr HRESULT DMO_E_NO_MORE_ITEMS = static_cast<HRESULT>(0x80040206);

constexpr DWORD DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT = 0x00000001;
constexpr DWORD DMO_OUTPUT_DATA_BUFFERF_TIME = 0x00000002;
constexpr DWORD DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH = 0x00000004;
constexpr DWORD DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE = 0x01000000;

constexpr DWORD DMO_SET_TYPEF_TEST_ONLY = 0x1;
constexpr DWORD DMO_SET_TYPEF_CLEAR = 0x2;

// ---- interface and class ids -----------------------------------------------------
inline constexpr IID IID_IMediaObject = {0xD8AD0F58, 0x5494, 0x4102, {0x97, 0xC5, 0xEC, 0x79, 0x8E, 0x59, 0xBC, 0xF4}};
inline constexpr IID IID_IMediaBuffer = {0x59EFF8B9, 0x938C, 0x4A26, {0x82, 0xF2, 0x95, 0xCB, 0x84, 0xCD, 0xC8, 0x37}};

// Defined beside the stand-in's class registration (see ComBase.h).
extern const CLSID CLSID_CWMAudioAEC;  // {745057C7-F353-4F2D-A7EE-58434477730E}

inline constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// ---- voice-capture properties (MFPKEY_WMAAECMA set) ---------------------------------
inline constexpr GUID MFPKEY_WMAAECMA_SET = {0x6F52C567, 0x0360, 0x4BD2, {0x96, 0x17, 0xCC, 0xBF, 0x14, 0x21, 0xC9, 0x39}};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_SYSTEM_MODE = {MFPKEY_WMAAECMA_SET, 2};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DMO_SOURCE_MODE = {MFPKEY_WMAAECMA_SET, 3};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DEVICE_INDEXES = {MFPKEY_WMAAECMA_SET, 4};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATURE_MODE = {MFPKEY_WMAAECMA_SET, 5};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_ECHO_LENGTH = {MFPKEY_WMAAECMA_SET, 7};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_NS = {MFPKEY_WMAAECMA_SET, 8};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_AGC = {MFPKEY_WMAAECMA_SET, 9};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_AES = {MFPKEY_WMAAECMA_SET, 10};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_VAD = {MFPKEY_WMAAECMA_SET, 11};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_CENTER_CLIP = {MFPKEY_WMAAECMA_SET, 12};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_NOISE_FILL = {MFPKEY_WMAAECMA_SET, 13};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER = {MFPKEY_WMAAECMA_SET, 21};

// System mode 0: one microphone channel, echo cancellation only.
constexpr LONG SINGLE_CHANNEL_AEC = 0;

// ---- media type and buffers ----------------------------------------------------------
struct DMO_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

struct IMediaBuffer : IUnknown {
  virtual HRESULT SetLength(DWORD cbLength) = 0;
  virtual HRESULT GetMaxLength(DWORD* pcbMaxLength) = 0;
  virtual HRESULT GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) = 0;
};

struct DMO_OUTPUT_DATA_BUFFER {
  IMediaBuffer* pBuffer;
  DWORD dwStatus;
  REFERENCE_TIME rtTimestamp;
  REFERENCE_TIME rtTimelength;
};

struct IMediaObject : IUnknown {
  virtual HRESULT SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) = 0;
  virtual HRESULT AllocateStreamingResources() = 0;
  virtual HRESULT FreeStreamingResources() = 0;
  virtual HRESULT ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                DWORD* pdwStatus) = 0;
};
