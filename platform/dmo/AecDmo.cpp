// The echo-cancelling voice-capture object: its class registration, the
// media-object calls, its property store, and the stand-in's control API.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/audio/MMDeviceApi.h"
#include "platform/dmo/AecControl.h"
#include "platform/dmo/AecEngine.h"
#include "platform/dmo/MediaObject.h"

// Serves an echo-cancelling microphone as a COM media object and lets a caller script its failures
// and read back what it received. A client sets properties, including source mode, and an output
// type, then allocates, which resolves the two endpoints and starts the engine; pulls then append
// audio to the client's buffer. Each object guards its own state with mu_, while the control
// functions and all objects share one Control behind its own mutex. Where both mutexes are held,
// mu_ is taken first, so code holding Ctl().mu must not go on to lock mu_.
extern const CLSID CLSID_CWMAudioAEC = {0x745057C7, 0xF353, 0x4F2D, {0xA7, 0xEE, 0x58, 0x43, 0x44, 0x77, 0x73, 0x0E}};

namespace dmo_standin::detail {

// The function-local static is built by the first call, under the language's thread-safe
// initialisation, so it works however early in start-up that call comes.
Control& Ctl() {
  static Control* c = new Control;  // never destroyed: objects may outlive main
  return *c;
}

// A positive count is used up one call at a time: with remaining = 2, two calls get f.hr and the
// third gets S_OK. A negative count is never changed, so it fails every call.
HRESULT TakeFailure(Injected& f) {
  if (f.remaining == 0) return S_OK;
  if (f.remaining > 0) --f.remaining;
  return f.hr;
}

namespace {

// 640 bytes are 320 mono 16-bit samples, 20 ms at the 16000 Hz that IsVoiceOutputType demands.
constexpr DWORD kMaxPullBytes = 640;

// The type each property takes; VT_EMPTY for keys the object does not know.
VARTYPE TypeOf(const PROPERTYKEY& key) {
  if (key.fmtid != MFPKEY_WMAAECMA_SET) return VT_EMPTY;
  switch (key.pid) {
    case 2: case 4: case 7: case 8: case 10: case 11: return VT_I4;
    case 3: case 5: case 9: case 12: case 13: case 21: return VT_BOOL;
    default: return VT_EMPTY;
  }
}

// The range each VT_I4 property accepts.
bool ValueAccepted(DWORD pid, const PROPVARIANT& v) {
  switch (pid) {
    case 2: return v.lVal == SINGLE_CHANNEL_AEC;
    case 3: return v.boolVal != VARIANT_FALSE;  // only source mode is served
    case 7: return v.lVal == 128 || v.lVal == 256 || v.lVal == 512 || v.lVal == 1024;
    case 8: return v.lVal == 0 || v.lVal == 1;
    case 10: return v.lVal >= 0 && v.lVal <= 2;
    case 11: return v.lVal >= 0 && v.lVal <= 3;
    // Pid 4 and the remaining booleans take any value of the right type. A device index that
    // matches no endpoint is therefore refused only by AllocateStreamingResources.
    default: return true;
  }
}

bool IsVoiceOutputType(const DMO_MEDIA_TYPE* mt) {
  if (mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM || mt->formattype != FORMAT_WaveFormatEx)
    return false;
  // cbFormat may exceed the structure, so a format with extra bytes behind it passes; only the
  // leading WAVEFORMATEX is checked.
  if (mt->cbFormat < sizeof(WAVEFORMATEX) || mt->pbFormat == nullptr) return false;
  WAVEFORMATEX wf;
  // Copied out because pbFormat is a byte pointer that need not be aligned for a WAVEFORMATEX.
  std::memcpy(&wf, mt->pbFormat, sizeof wf);
  return wf.wFormatTag == WAVE_FORMAT_PCM && wf.nChannels == 1 && wf.nSamplesPerSec == 16000 &&
         wf.nAvgBytesPerSec == 32000 && wf.nBlockAlign == 2 && wf.wBitsPerSample == 16;
}

// Active endpoint `index` of a flow, in the enumerator's order.
HRESULT EndpointAt(IMMDeviceEnumerator* en, EDataFlow flow, UINT index, IMMDevice** out, std::wstring* id) {
  IMMDeviceCollection* col = nullptr;
  HRESULT hr = en->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &col);
  if (hr != S_OK) return hr;
  UINT count = 0;
  hr = col->GetCount(&count);
  if (hr == S_OK && index >= count) hr = E_INVALIDARG;
  if (hr == S_OK) hr = col->Item(index, out);
  col->Release();
  if (hr != S_OK) return hr;
  LPWSTR s = nullptr;
  // The id is only informative: when it can't be read, *id stays as it was and the call still
  // succeeds.
  if ((*out)->GetId(&s) == S_OK && s) {
    *id = s;
    CoTaskMemFree(s);
  }
  return S_OK;
}

class AecDmo final : public IMediaObject, public IPropertyStore {
 public:
  AecDmo() {
    std::lock_guard<std::mutex> lock(Ctl().mu);
    ++Ctl().live;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases derive from IUnknown, so one of them has to answer for it each time: COM compares
    // IUnknown pointers to tell whether two interfaces belong to the same object.
    if (riid == IID_IUnknown || riid == IID_IMediaObject) {
      *ppv = static_cast<IMediaObject*>(this);
    } else if (riid == IID_IPropertyStore) {
      *ppv = static_cast<IPropertyStore*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    // fetch_sub returns the count before the subtraction, so exactly one thread sees zero and
    // deletes, even when several release at once.
    const ULONG r = refs_.fetch_sub(1) - 1;
    if (r == 0) delete this;
    return r;
  }

  // ---- IMediaObject ----
  HRESULT SetOutputType(DWORD index, const DMO_MEDIA_TYPE* mt, DWORD flags) override {
    if (index != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (flags & DMO_SET_TYPEF_CLEAR) {
      std::lock_guard<std::mutex> lock(mu_);
      // Clearing leaves the engine running and the recorded format bytes in place, but
      // ProcessOutput answers DMO_E_TYPE_NOT_SET until a type is set again.
      typeSet_ = false;
      return S_OK;
    }
    if (!mt) return E_POINTER;
    {
      std::lock_guard<std::mutex> lock(Ctl().mu);
      // Taken before the type is examined, so a test-only call or an unsuitable type also uses up
      // an injected failure; a clear does not.
      HRESULT hr = TakeFailure(Ctl().setOutputType);
      if (hr != S_OK) return hr;
    }
    if (!IsVoiceOutputType(mt)) return DMO_E_TYPE_NOT_ACCEPTED;
    if (flags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
    std::lock_guard<std::mutex> lock(mu_);
    typeSet_ = true;
    std::lock_guard<std::mutex> c(Ctl().mu);
    Ctl().outputType.assign(mt->pbFormat, mt->pbFormat + mt->cbFormat);
    return S_OK;
  }

  HRESULT AllocateStreamingResources() override {
    {
      std::lock_guard<std::mutex> lock(Ctl().mu);
      HRESULT hr = TakeFailure(Ctl().allocate);
      if (hr != S_OK) return hr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!typeSet_) return DMO_E_TYPE_NOT_SET;
    if (!sourceMode_ || systemMode_ != SINGLE_CHANNEL_AEC) return E_UNEXPECTED;
    // A repeated call succeeds without resolving the endpoints or starting the engine again, so
    // new device indexes count only after FreeStreamingResources.
    if (allocated_) return S_OK;
    IMMDeviceEnumerator* en = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&en));
    if (hr != S_OK) return hr;
    IMMDevice* mic = nullptr;
    IMMDevice* speaker = nullptr;
    ResolvedEndpoints ids;
    // The low 16 bits pick the microphone and the high 16 bits the speaker: 0x00010002 means
    // capture endpoint 2 and render endpoint 1. The cast to unsigned keeps the shift free of sign
    // extension.
    const UINT captureIndex = static_cast<UINT>(deviceIndexes_) & 0xFFFF;
    const UINT renderIndex = (static_cast<UINT>(deviceIndexes_) >> 16) & 0xFFFF;
    hr = EndpointAt(en, eCapture, captureIndex, &mic, &ids.capture);
    if (hr == S_OK) hr = EndpointAt(en, eRender, renderIndex, &speaker, &ids.render);
    if (hr == S_OK) hr = engine_.Start(mic, speaker, settings_);
    // Reached on success and failure alike; a device whose step was not reached is still null.
    if (speaker) speaker->Release();
    if (mic) mic->Release();
    en->Release();
    if (hr != S_OK) return hr;
    allocated_ = true;
    std::lock_guard<std::mutex> c(Ctl().mu);
    Ctl().resolved = ids;
    return S_OK;
  }

  HRESULT FreeStreamingResources() override {
    // Waits for a ProcessOutput in progress, which holds mu_ across its Pull, so the engine is not
    // stopped in the middle of a pull.
    std::lock_guard<std::mutex> lock(mu_);
    engine_.Stop();
    allocated_ = false;
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD flags, DWORD count, DMO_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    (void)flags;
    if (!buffers || !status) return E_POINTER;
    if (count != 1) return E_INVALIDARG;
    *status = 0;
    buffers[0].dwStatus = 0;
    buffers[0].rtTimestamp = 0;
    buffers[0].rtTimelength = 0;
    IMediaBuffer* mb = buffers[0].pBuffer;
    if (!mb) return E_POINTER;
    uint32_t cap = 0;
    {
      // The failure and the cap are read together, and the lock is dropped before mu_ is taken, so
      // control calls need not wait for a pull.
      std::lock_guard<std::mutex> lock(Ctl().mu);
      HRESULT hr = TakeFailure(Ctl().processOutput);
      if (hr != S_OK) return hr;
      cap = Ctl().maxBytesPerPull;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!typeSet_) return DMO_E_TYPE_NOT_SET;
    if (!allocated_) return E_UNEXPECTED;
    BYTE* data = nullptr;
    DWORD length = 0, maxLength = 0;
    if (mb->GetBufferAndLength(&data, &length) != S_OK || mb->GetMaxLength(&maxLength) != S_OK || !data)
      return E_POINTER;
    // New audio goes behind what the buffer already holds. With maxLength 1000, length 100 and a
    // cap of 101, room goes 900, 640, 101 and finally 100, because clearing the lowest bit keeps
    // 16-bit samples whole.
    DWORD room = maxLength > length ? maxLength - length : 0;
    room = std::min(room, kMaxPullBytes);
    if (cap) room = std::min<DWORD>(room, cap);
    room &= ~1u;
    bool more = false;
    const uint32_t n = engine_.Pull(data + length, room, &more);
    if (n) mb->SetLength(length + n);
    if (more) buffers[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    // S_FALSE tells the client that nothing was added; the buffer's length is then untouched.
    return n ? S_OK : S_FALSE;
  }

  // ---- IPropertyStore ----
  HRESULT GetCount(DWORD* n) override {
    if (!n) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    *n = static_cast<DWORD>(values_.size());
    return S_OK;
  }
  HRESULT GetAt(DWORD i, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    if (i >= values_.size()) return E_INVALIDARG;
    *key = values_[i].first;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& v : values_)
      if (v.first == key) return PropVariantCopy(pv, &v.second);
    return S_OK;  // unset: VT_EMPTY
  }
  HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT v) override {
    // Checked before any injected failure is looked up, so a value refused here does not use one
    // up.
    HRESULT hr = CheckValue(key, v);
    {
      std::lock_guard<std::mutex> lock(Ctl().mu);
      if (hr == S_OK)
        for (auto& f : Ctl().setValue)
          if (f.pid == key.pid && key.fmtid == MFPKEY_WMAAECMA_SET && (hr = TakeFailure(f)) != S_OK) break;
      // Refused values are logged too, with the result the caller gets. A value that is neither
      // VT_I4 nor VT_BOOL is logged with its type but a zero payload.
      Ctl().received.push_back({key, v.vt, v.vt == VT_I4 ? v.lVal : 0, v.vt == VT_BOOL ? v.boolVal : VARIANT_FALSE, hr});
    }
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    Apply(key.pid, v);
    // Replacing in place keeps one entry per key and its position, so GetAt lists keys in the
    // order they were first set.
    for (auto& e : values_)
      if (e.first == key) {
        e.second = v;  // VT_I4 and VT_BOOL own nothing
        return S_OK;
      }
    values_.emplace_back(key, v);
    return S_OK;
  }
  HRESULT Commit() override { return S_OK; }

 private:
  // Private, so that only Release can destroy the object. The engine is stopped before the count
  // drops, so LiveObjects no longer counts an object only once its Stop has returned.
  ~AecDmo() {
    engine_.Stop();
    std::lock_guard<std::mutex> lock(Ctl().mu);
    --Ctl().live;
  }

  static HRESULT CheckValue(REFPROPERTYKEY key, const PROPVARIANT& v) {
    const VARTYPE type = TypeOf(key);
    // The type is compared first because ValueAccepted reads the union member that the pid
    // implies.
    if (type == VT_EMPTY || v.vt != type) return E_INVALIDARG;
    if (!ValueAccepted(key.pid, v)) return E_INVALIDARG;
    return S_OK;
  }

  // Expects mu_ held. Pids 5, 12, 13 and 21 are recorded only.
  void Apply(DWORD pid, const PROPVARIANT& v) {
    switch (pid) {
      case 2: systemMode_ = v.lVal; break;
      case 3: sourceMode_ = v.boolVal != VARIANT_FALSE; break;
      case 4: deviceIndexes_ = v.lVal; break;
      case 7: settings_.echoLengthMs = v.lVal; break;
      case 8: settings_.ns = v.lVal; break;
      case 9: settings_.agc = v.boolVal != VARIANT_FALSE; break;
      case 10: settings_.aes = v.lVal; break;
      case 11: settings_.vad = v.lVal; break;
      default: break;
    }
  }

  std::atomic<ULONG> refs_{1};
  std::mutex mu_;  // before the engine's mutex
  std::vector<std::pair<PROPERTYKEY, PROPVARIANT>> values_;
  LONG systemMode_ = SINGLE_CHANNEL_AEC;
  // Starts false, and AllocateStreamingResources refuses to run without it, so a client must set
  // pid 3 to true first.
  bool sourceMode_ = false;
  LONG deviceIndexes_ = 0;
  AecSettings settings_;
  bool typeSet_ = false;
  bool allocated_ = false;
  AecEngine engine_;
};

// The constant exists for its initialiser, which registers the factory during static
// initialisation.
const bool kRegistered = com_standin::RegisterClassFactory(CLSID_CWMAudioAEC, [](REFIID riid, void** ppv) -> HRESULT {
  {
    std::lock_guard<std::mutex> lock(Ctl().mu);
    HRESULT hr = TakeFailure(Ctl().creation);
    if (hr != S_OK) return hr;
  }
  auto* dmo = new AecDmo;
  HRESULT hr = dmo->QueryInterface(riid, ppv);
  // Drops the reference the object was born with. After a successful query the caller holds the
  // only one; after a failed query this deletes the object.
  dmo->Release();
  return hr;
});

}  // namespace
}  // namespace dmo_standin::detail

// ---- control API ------------------------------------------------------------

namespace dmo_standin {

using detail::Ctl;

// The live count is kept because it describes objects that still exist; their own properties and
// streams are not touched either.
void Reset() {
  auto& c = Ctl();
  std::lock_guard<std::mutex> lock(c.mu);
  c.creation = c.setOutputType = c.allocate = c.processOutput = {};
  c.setValue.clear();
  c.maxBytesPerPull = 0;
  c.received.clear();
  c.outputType.clear();
  c.resolved = {};
  c.counters = {};
}

void FailCreation(HRESULT hr, int times) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  Ctl().creation = {hr, times, 0};
}
void FailSetValue(DWORD pid, HRESULT hr, int times) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  // Entries add up, unlike the other injections, which replace the previous one. Two single
  // failures for the same pid are handed out in the order they were added, one per SetValue.
  Ctl().setValue.push_back({hr, times, pid});
}
void FailSetOutputType(HRESULT hr, int times) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  Ctl().setOutputType = {hr, times, 0};
}
void FailAllocate(HRESULT hr, int times) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  Ctl().allocate = {hr, times, 0};
}
void FailProcessOutput(HRESULT hr, int times) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  Ctl().processOutput = {hr, times, 0};
}
void SetMaxBytesPerPull(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  Ctl().maxBytesPerPull = bytes;
}
std::vector<ReceivedProperty> ReceivedProperties() {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  return Ctl().received;
}
std::vector<uint8_t> OutputTypeBytes() {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  return Ctl().outputType;
}
// Changes only when an allocation starts the engine, so after a failed one it still names the
// endpoints of the last success, or is empty after Reset.
ResolvedEndpoints LastResolvedEndpoints() {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  return Ctl().resolved;
}
int LiveObjects() {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  return Ctl().live;
}
Counters GetCounters() {
  std::lock_guard<std::mutex> lock(Ctl().mu);
  return Ctl().counters;
}

}  // namespace dmo_standin
