/*
 * Builds the Windows echo-cancelling media object for a chosen microphone and speaker and pulls 16
 * kHz mono PCM from it. The constructor runs Initialize, which lists the devices, configures the
 * object, turns the two device IDs into list positions and fixes the output format; if a step
 * fails, what was built is released and the constructor throws. ProcessOutput then fills one
 * reused buffer and lends its bytes to the caller. COM must be initialized on the constructing
 * thread.
 */
#include "audio/dmo/VoiceDMO.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/win32/TextConv.h"
#include "support/LogPrintf.h"

namespace {

constexpr size_t kMaxIdLength = 260;

// Takes the pointer by reference and clears it, so a second release of the same member does
// nothing. VoiceDMO::Release relies on this.
template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// With a length of -1 the count includes the terminator: "abc" gives 4, and the string is cut back
// to 3 after the conversion. A failed count gives an empty string.
std::string ToAnsi(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

HRESULT SetLongProperty(IPropertyStore* store, const PROPERTYKEY& key, LONG value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  HRESULT hr = store->SetValue(key, v);
  PropVariantClear(&v);
  if (FAILED(hr)) LogPrintf(3, "Failed to set LONG property");
  return hr;
}

HRESULT SetBoolProperty(IPropertyStore* store, const PROPERTYKEY& key, bool value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the bool has to be mapped rather than assigned.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  HRESULT hr = store->SetValue(key, v);
  PropVariantClear(&v);
  if (FAILED(hr)) LogPrintf(3, "Failed to set boolean property");
  return hr;
}

}  // namespace

VoiceDMO::VoiceDMO(const std::wstring& microphoneId, const std::wstring& speakerId) {
  // The destructor does not run for an object whose constructor throws, so nothing may still be
  // held at the throw.
  if (FAILED(Initialize(microphoneId, speakerId))) {
    LogPrintf(3, "Failed to initialize DMO");
    Release();  // Initialize released what it built; this finds nothing left
    throw std::runtime_error("Failed to initialize DMO");
  }
}

VoiceDMO::~VoiceDMO() { Release(); }

// Returns S_OK only when the object is ready for ProcessOutput. Until store is released, each
// failure path must release it separately, since it is a local that Release() does not know.
HRESULT VoiceDMO::Initialize(const std::wstring& microphoneId, const std::wstring& speakerId) {
  mInitialized = false;
  HRESULT hr = CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                reinterpret_cast<void**>(&mDmo));
  if (FAILED(hr)) {
    mDmo = nullptr;
    LogPrintf(3, "Failed to create WMAudioAEC DMO instance");
    return hr;
  }
  hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                        reinterpret_cast<void**>(&mEnumerator));
  if (FAILED(hr)) {
    mEnumerator = nullptr;
    LogPrintf(3, "Failed to create MMDeviceEnumerator instance");
    Release();
    return hr;
  }
  // The media object takes its devices by position in the active-device lists, so both lists are
  // needed before the IDs can be looked up.
  if (RefreshDeviceCollection(eCapture) != 0) {
    LogPrintf(3, "Failed to refresh capture device list");
    Release();
    return E_FAIL;
  }
  if (RefreshDeviceCollection(eRender) != 0) {
    LogPrintf(3, "Failed to refresh render device list");
    Release();
    return E_FAIL;
  }
  IPropertyStore* store = nullptr;
  hr = mDmo->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  if (FAILED(hr)) {
    LogPrintf(3, "Failed to query property store interface");
    Release();
    return hr;
  }
  bool failed = false;
  SetDmoProperties(store, failed);
  if (failed) {
    LogPrintf(3, "Failed to set one or more DMO properties");
    store->Release();
    Release();
    return E_FAIL;
  }
  int captureIndex = -1;
  int renderIndex = -1;
  if (FindDeviceIndex(eCapture, microphoneId, captureIndex) != 0 ||
      FindDeviceIndex(eRender, speakerId, renderIndex) != 0) {
    LogPrintf(3, "Failed to get selected device index");
    store->Release();
    Release();
    return E_FAIL;
  }
  // The speaker goes in the upper 16 bits and the microphone in the lower: speaker 2 with
  // microphone 1 gives 0x00020001. The mask keeps the microphone's index out of the upper half.
  const LONG indexes = static_cast<LONG>((static_cast<uint32_t>(renderIndex) << 16) |
                                         (static_cast<uint32_t>(captureIndex) & 0xFFFF));
  if (FAILED(SetLongProperty(store, MFPKEY_WMAAECMA_DEVICE_INDEXES, indexes))) {
    LogPrintf(3, "Failed to set device indexes property");
    store->Release();
    Release();
    return E_FAIL;
  }
  store->Release();

  // The fields must agree: one channel of 16 bits makes 2 bytes a frame, and 16000 frames a second
  // make 32000 bytes.
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  DMO_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.bFixedSizeSamples = TRUE;
  type.bTemporalCompression = FALSE;
  type.lSampleSize = 0;
  type.formattype = FORMAT_WaveFormatEx;
  type.pUnk = nullptr;
  type.cbFormat = sizeof(WAVEFORMATEX);
  // The format block is a local lent for the call below, so the media type must not be given to
  // anything that frees it.
  type.pbFormat = reinterpret_cast<BYTE*>(&format);
  if (FAILED(mDmo->SetOutputType(0, &type, 0))) {
    LogPrintf(3, "Failed to set output type of DMO");
    Release();
    return E_FAIL;
  }
  // This object owns the buffer's first reference and drops it in Release().
  mMediaBuffer = new CMediaBuffer(kBufferBytes);
  if (FAILED(mDmo->AllocateStreamingResources())) {
    LogPrintf(3, "Failed to allocate streaming resources for DMO");
    Release();
    return E_FAIL;
  }
  // Set last, so that ProcessOutput turns away an object that is only partly built.
  mInitialized = true;
  return S_OK;
}

// Tries every property even after one fails, so that each failure is logged, and reports the
// outcome once through failed, which it sets but does not clear.
void VoiceDMO::SetDmoProperties(IPropertyStore* store, bool& failed) {
  auto note = [&](HRESULT hr) {
    if (FAILED(hr)) failed = true;
  };
  note(SetLongProperty(store, MFPKEY_WMAAECMA_SYSTEM_MODE, SINGLE_CHANNEL_AEC));
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_DMO_SOURCE_MODE, true));
  // Feature mode lets the FEATR properties below override the defaults, so it is set ahead of
  // them.
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_FEATURE_MODE, true));
  note(SetLongProperty(store, MFPKEY_WMAAECMA_FEATR_ECHO_LENGTH, 512));
  note(SetLongProperty(store, MFPKEY_WMAAECMA_FEATR_VAD, 1));
  note(SetLongProperty(store, MFPKEY_WMAAECMA_FEATR_AES, 2));
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER, false));
  note(SetLongProperty(store, MFPKEY_WMAAECMA_FEATR_NS, 1));
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_FEATR_AGC, false));
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_FEATR_CENTER_CLIP, true));
  note(SetBoolProperty(store, MFPKEY_WMAAECMA_FEATR_NOISE_FILL, true));
}

// The old list is released only after the new one was obtained, so a failed enumeration leaves the
// previous list usable. Returns 0 or -1.
int VoiceDMO::RefreshDeviceCollection(EDataFlow flow) {
  if (!mEnumerator) return -1;
  IMMDeviceCollection* collection = nullptr;
  if (FAILED(mEnumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection))) {
    LogPrintf(3, "Failed to enumerate audio endpoints");
    return -1;
  }
  IMMDeviceCollection*& slot = flow == eCapture ? mCaptureDevices : mRenderDevices;
  ReleaseAndClear(slot);
  slot = collection;
  return 0;
}

HRESULT VoiceDMO::GetDeviceFriendlyName(IMMDevice* device, std::wstring& name) {
  IPropertyStore* store = nullptr;
  HRESULT hr = device->OpenPropertyStore(STGM_READ, &store);
  if (FAILED(hr)) {
    LogPrintf(3, "Failed to open property store");
    return hr;
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = store->GetValue(PKEY_Device_FriendlyName, &value);
  // The value is a union, so its type is checked before the string pointer is read.
  if (SUCCEEDED(hr) && value.vt != VT_LPWSTR) hr = E_FAIL;
  if (FAILED(hr)) {
    LogPrintf(3, "Failed to get device name");
  } else {
    // Copied now, because PropVariantClear frees the string. On failure the caller's name is left
    // unchanged.
    name = value.pwszVal;
  }
  PropVariantClear(&value);
  store->Release();
  return hr;
}

// Returns 0 with the position of the device in its list, or -1. The loop goes on after a match,
// and a device whose ID or name cannot be read fails the whole search, even if the wanted one was
// already found.
int VoiceDMO::FindDeviceIndex(EDataFlow flow, const std::wstring& id, int& index) {
  if (win32_standin::Utf16Length(id) >= kMaxIdLength) {
    LogPrintf(3, "Length of selected device ID string is too long");
    return -1;
  }
  IMMDeviceCollection* collection = flow == eCapture ? mCaptureDevices : mRenderDevices;
  if (!collection) {
    LogPrintf(3, "Device collection is null");
    return -1;
  }
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) {
    LogPrintf(3, "Failed to get device count");
    return -1;
  }
  index = -1;
  // Narrow UTF-8: a wide write would fix standard output's orientation for good.
  std::printf("Iterating through %s devices:\n", flow == eCapture ? "capture" : "playback");
  std::fflush(stdout);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    if (FAILED(collection->Item(i, &device))) {
      LogPrintf(3, "Failed to get device item");
      return -1;
    }
    LPWSTR rawId = nullptr;
    HRESULT hr = device->GetId(&rawId);
    if (FAILED(hr)) {
      LogPrintf(3, "Failed to get device ID");
      device->Release();
      return -1;
    }
    // GetId hands over memory that the caller must free, so the text is copied first.
    // CoTaskMemFree accepts null.
    std::wstring itemId = rawId && rawId[0] ? rawId : L"<Device not available>";
    CoTaskMemFree(rawId);
    std::wstring name;
    hr = GetDeviceFriendlyName(device, name);
    device->Release();
    if (FAILED(hr)) {
      LogPrintf(3, "Failed to get device name");
      return -1;
    }
    // The wanted ID has at most 259 units by the check above, so an item cut to 260 cannot match
    // it by its beginning alone.
    if (itemId.substr(0, kMaxIdLength) == id) {
      index = static_cast<int>(i);
      LogPrintf(1, flow == eCapture ? "Selected DMO microphone: %s" : "Selected DMO speaker: %s",
                ToAnsi(name).c_str());
    }
  }
  if (index == -1) {
    LogPrintf(3, "Selected device index not found");
    return -1;
  }
  return 0;
}

// The returned pointer refers to mMediaBuffer and is not the caller's to free; the next call may
// overwrite the bytes and Release() may free them. Null and 0 mean that there is no data this
// time.
void VoiceDMO::ProcessOutput(BYTE*& data, DWORD& length) {
  data = nullptr;
  length = 0;
  if (!mInitialized || !mDmo) return;
  if (!mMediaBuffer) {
    LogPrintf(3, "DMO media buffer is null.");
    return;
  }
  DMO_OUTPUT_DATA_BUFFER output{};
  output.pBuffer = mMediaBuffer;
  // Holds a reference for the length of the call, matched by the Release after it.
  mMediaBuffer->AddRef();
  DWORD status = 0;
  const HRESULT hr = mDmo->ProcessOutput(0, 1, &output, &status);
  mMediaBuffer->Release();
  // Compared with S_OK rather than tested for success, since S_FALSE is also a success code but
  // means that no output was produced. It falls through with data still null and logs nothing.
  if (hr == S_OK) {
    mMediaBuffer->GetBufferAndLength(&data, &length);
    // Only the stored length is reset; the bytes and the length already handed out stay valid.
    mMediaBuffer->SetLength(0);  // the next pull fills the buffer from its start
  } else if (hr == E_FAIL) {
    LogPrintf(3, "Failed to get buffer data (E_FAIL)");
  } else if (hr == E_INVALIDARG) {
    LogPrintf(3, "Failed to get buffer data (E_INVALIDARG)");
  } else if (hr == E_POINTER) {
    LogPrintf(3, "Failed to get buffer data (E_POINTER)");
  }
}

// May be called repeatedly and on a partly built object. It takes no lock, so the caller must make
// sure that no ProcessOutput call is running.
void VoiceDMO::Release() {
  mInitialized = false;
  ReleaseAndClear(mDmo);
  ReleaseAndClear(mEnumerator);
  ReleaseAndClear(mRenderDevices);
  ReleaseAndClear(mCaptureDevices);
  ReleaseAndClear(mMediaBuffer);
}
