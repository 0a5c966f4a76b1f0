/*
 * Wraps the Windows Core Audio interfaces so that calls return a CVSSTATUS and failures are
 * logged. The path starts at the enumerator, which yields a collection or a default device; a
 * device yields its property store or an audio client, and an initialised client yields the
 * capture or render service that moves the frames. Returned interfaces pass to a wrapper on
 * success and are released otherwise. The notification client logs endpoint events and forwards
 * them to an optional callback, and the last functions adapt a wave format towards mono at 16 kHz.
 */
#include "support/CvsWinCoreAudio.h"

#include <cstring>

#include "support/CvsLog.h"

// Sits at global scope, outside the namespace. Create has to succeed before its endpoint calls can
// reach an interface.
corvash::CvsWinCoreAudioDeviceEnumerator gEnumerator;

namespace corvash {

namespace {

// HRESULTs travel unchanged inside CVSSTATUS, so a caller can compare a returned status with a
// cast HRESULT.
constexpr CVSSTATUS kFail = static_cast<CVSSTATUS>(E_FAIL);

CVSSTATUS AsStatus(HRESULT hr) { return static_cast<CVSSTATUS>(hr); }

// Common exit for a call on a wrapper with nothing attached: the null pointer is never
// dereferenced, and the log names the calling method.
CVSSTATUS InterfaceInvalid(const char* function) {
  CvsLog(CVS_LOG_ERROR, function, "mInterface invalid");
  return kFail;
}

// Only S_OK is success; anything else is traced with the operation's text.
CVSSTATUS Checked(HRESULT hr, const char* function, const char* text) {
  // Success codes such as S_FALSE count as failures here. A method that expects one must handle it
  // before calling Checked, as Stop and the property store do.
  if (hr == S_OK) return CVSSTATUS_SUCCESS;
  CvsLog(CVS_LOG_ERROR, function, text, CvsStatusArg{AsStatus(hr)});
  return AsStatus(hr);
}

// For log arguments only. Windows passes a null id when no default device is left, and the
// callback still receives that null.
const wchar_t* Printable(LPCWSTR id) { return id ? id : L""; }

// Hands an interface a call returned to its wrapper when the call succeeded,
// and drops it otherwise.
template <class T>
CVSSTATUS AttachOnSuccess(CVSSTATUS st, T* p, CvsWinCoreAudioInterfaceT<T>& target) {
  // The reference the call returned is handed on without AddRef. On failure a non-null pointer is
  // released here, so callers need no cleanup of their own.
  if (st == CVSSTATUS_SUCCESS) target.Attach(p);
  else if (p) p->Release();
  return st;
}

// Opens the device's property store for reading into `store`; a failure is
// traced under `function`.
CVSSTATUS OpenStoreForRead(IMMDevice* device, const char* function, CvsWinShellPropertyStore& store) {
  // Dropped before the open, so after a failure the caller does not go on reading the previous
  // device's properties.
  store.Release();
  IPropertyStore* s = nullptr;
  const CVSSTATUS st =
      Checked(device->OpenPropertyStore(STGM_READ, &s), function, "OpenPropertyStore failed with hr={}");
  return AttachOnSuccess(st, s, store);
}

}  // namespace

// ---- enumerator -----------------------------------------------------------------

CVSSTATUS CvsWinCoreAudioDeviceEnumerator::Create() {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceEnumerator::Create";
  // A failed Create therefore leaves no old enumerator in use.
  Release();
  IMMDeviceEnumerator* e = nullptr;
  // Needs COM initialised on the calling thread, which CvsWinComInit does.
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&e));
  CVSSTATUS st = Checked(hr, kFn, "CoCreateInstance failed with hr={}");
  return AttachOnSuccess(st, e, *this);
}

CVSSTATUS CvsWinCoreAudioDeviceEnumerator::EnumAudioEndpoints(EDataFlow flow,
                                                              CvsWinCoreAudioDeviceCollection& collection) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceEnumerator::EnumAudioEndpoints";
  // Tested before the Release below, so without an enumerator the caller's collection stays as it
  // was. The other methods that fill a wrapper from mInterface keep the same order, except the
  // GetService overloads.
  if (!mInterface) return InterfaceInvalid(kFn);
  collection.Release();
  IMMDeviceCollection* c = nullptr;
  // Only active endpoints are listed; disabled, unplugged or absent ones do not count in GetCount
  // and cannot be reached through Item.
  CVSSTATUS st = Checked(mInterface->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &c), kFn,
                         "EnumAudioEndpoints failed with hr={}");
  return AttachOnSuccess(st, c, collection);
}

CVSSTATUS CvsWinCoreAudioDeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow flow, CvsWinCoreAudioDevice& device) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceEnumerator::GetDefaultAudioEndpoint";
  if (!mInterface) return InterfaceInvalid(kFn);
  device.Release();
  IMMDevice* d = nullptr;
  // Asks for the multimedia role only. The default for communications may be another device, and
  // having no default device at all is logged as a failure.
  CVSSTATUS st = Checked(mInterface->GetDefaultAudioEndpoint(flow, eMultimedia, &d), kFn,
                         "GetDefaultAudioEndpoint failed with hr={}");
  return AttachOnSuccess(st, d, device);
}

CVSSTATUS CvsWinCoreAudioDeviceEnumerator::RegisterEndpointNotification(IMMNotificationClient* client) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceEnumerator::RegisterEndpointNotification";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Pair with UnregisterEndpointNotification, using the same client pointer on this same
  // enumerator.
  return Checked(mInterface->RegisterEndpointNotificationCallback(client), kFn,
                 "RegisterEndpointNotificationCallback failed with hr={}");
}

// Call this before Release or a second Create: once mInterface is gone it returns success without
// reaching the enumerator that holds the registration.
CVSSTATUS CvsWinCoreAudioDeviceEnumerator::UnregisterEndpointNotification(IMMNotificationClient* client) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceEnumerator::UnregisterEndpointNotification";
  if (!mInterface) return CVSSTATUS_SUCCESS;  // nothing was registered through us
  return Checked(mInterface->UnregisterEndpointNotificationCallback(client), kFn,
                 "UnregisterEndpointNotificationCallback failed with hr={}");
}

// ---- collection -----------------------------------------------------------------

CVSSTATUS CvsWinCoreAudioDeviceCollection::GetCount(UINT* count) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceCollection::GetCount";
  if (!mInterface) return InterfaceInvalid(kFn);
  return Checked(mInterface->GetCount(count), kFn, "GetCount failed with hr={}");
}

// Valid indexes run from 0 to the count minus 1. A bad index is logged and leaves device without
// an interface.
CVSSTATUS CvsWinCoreAudioDeviceCollection::Item(UINT index, CvsWinCoreAudioDevice& device) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDeviceCollection::Item";
  if (!mInterface) return InterfaceInvalid(kFn);
  device.Release();
  IMMDevice* d = nullptr;
  CVSSTATUS st = Checked(mInterface->Item(index, &d), kFn, "Item failed with hr={}");
  return AttachOnSuccess(st, d, device);
}

// ---- property store ---------------------------------------------------------------

CVSSTATUS CvsWinShellPropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
  static const char* const kFn = "corvash::CvsWinShellPropertyStore::GetValue";
  if (!mInterface) {
    CvsLog(CVS_LOG_ERROR, kFn, "No property store attached.");
    return kFail;
  }
  HRESULT hr = mInterface->GetValue(key, value);
  // A success code other than S_OK, which Checked would turn into an error. The value is usable,
  // so it is logged as information and reported as success.
  if (hr == INPLACE_S_TRUNCATED) {
    CvsLog(CVS_LOG_INFO, kFn, "GetValue returned with INPLACE_S_TRUNCATED.");
    return CVSSTATUS_SUCCESS;
  }
  return Checked(hr, kFn, "GetValue failed with hr={}");
}

CVSSTATUS CvsWinShellPropertyStore::SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) {
  static const char* const kFn = "corvash::CvsWinShellPropertyStore::SetValue";
  if (!mInterface) {
    CvsLog(CVS_LOG_ERROR, kFn, "No property store attached.");
    return kFail;
  }
  HRESULT hr = mInterface->SetValue(key, value);
  // Same treatment as in GetValue: a truncated value still counts as stored.
  if (hr == INPLACE_S_TRUNCATED) {
    CvsLog(CVS_LOG_INFO, kFn, "SetValue returned with INPLACE_S_TRUNCATED.");
    return CVSSTATUS_SUCCESS;
  }
  return Checked(hr, kFn, "SetValue failed with hr={}");
}

// ---- device ---------------------------------------------------------------------

CVSSTATUS CvsWinCoreAudioDevice::Activate(REFIID iid, void** out) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::Activate";
  if (!mInterface) return InterfaceInvalid(kFn);
  // On success the caller owns the reference in out and has to release it. The iid must match the
  // pointer type behind out, as nothing checks it here.
  return Checked(mInterface->Activate(iid, CLSCTX_ALL, nullptr, out), kFn, "Activate failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioDevice::ActivateInterface(CvsWinCoreAudioClient& client) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::ActivateInterface";
  if (!mInterface) return InterfaceInvalid(kFn);
  client.Release();
  IAudioClient* c = nullptr;
  // A failure gets logged twice, first by Activate with its own name and then below with this one.
  CVSSTATUS st = Activate(IID_IAudioClient, reinterpret_cast<void**>(&c));
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kFn, "Activate failed with hr={}", CvsStatusArg{st});
    if (c) c->Release();
    return st;
  }
  client.Attach(c);
  return CVSSTATUS_SUCCESS;
}

// Writes id only on success; on any failure the caller's string keeps its old content.
CVSSTATUS CvsWinCoreAudioDevice::GetId(std::wstring& id) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::GetId";
  if (!mInterface) return InterfaceInvalid(kFn);
  LPWSTR text = nullptr;
  CVSSTATUS st = Checked(mInterface->GetId(&text), kFn, "GetId failed with hr={}");
  if (st == CVSSTATUS_SUCCESS) {
    // Guards the assignment below, since building a std::wstring from a null pointer is undefined.
    if (text == nullptr) {
      CvsLog(CVS_LOG_ERROR, kFn, "GetId returned no string.");
      st = kFail;
    } else {
      id = text;
    }
  }
  // The string was allocated by the callee and belongs to this method. It is freed after the copy,
  // on the error paths as well.
  if (text) CoTaskMemFree(text);
  return st;
}

CVSSTATUS CvsWinCoreAudioDevice::OpenPropertyStore(CvsWinShellPropertyStore& store) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::OpenPropertyStore";
  if (!mInterface) return InterfaceInvalid(kFn);
  return OpenStoreForRead(mInterface, kFn, store);
}

// Reads the device's friendly name through a temporary property store. As in GetId, value changes
// only on success.
CVSSTATUS CvsWinCoreAudioDevice::GetPropertyValue(std::wstring& value) {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::GetPropertyValue";
  if (!mInterface) return InterfaceInvalid(kFn);
  CvsWinShellPropertyStore store;
  const CVSSTATUS opened = OpenStoreForRead(mInterface, kFn, store);
  if (opened != CVSSTATUS_SUCCESS) return opened;
  PROPVARIANT pv;
  // Makes pv a valid empty variant, so the PropVariantClear at the end is correct even when
  // GetValue fails without writing to it.
  PropVariantInit(&pv);
  CVSSTATUS st = store.GetValue(PKEY_Device_FriendlyName, &pv);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kFn, "GetValue failed with hr={}", CvsStatusArg{st});
  } else if (pv.vt == VT_EMPTY) {
    CvsLog(CVS_LOG_ERROR, kFn, "Property value is empty");
    st = kFail;
  } else if (pv.vt == VT_LPWSTR) {
    // A null string pointer is taken as an empty name and still counts as success.
    value = pv.pwszVal ? pv.pwszVal : L"";
  } else {
    CvsLog(CVS_LOG_ERROR, kFn, "Property value has not the expected format.");
    st = kFail;
  }
  // Frees the string pv points to, so it must come after the copy into value.
  PropVariantClear(&pv);
  return st;
}

CVSSTATUS CvsWinCoreAudioDevice::SetPropertyValue() {
  static const char* const kFn = "corvash::CvsWinCoreAudioDevice::SetPropertyValue";
  if (!mInterface) return InterfaceInvalid(kFn);
  CvsWinShellPropertyStore store;
  const CVSSTATUS opened = OpenStoreForRead(mInterface, kFn, store);
  if (opened != CVSSTATUS_SUCCESS) return opened;
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_UI4;
  pv.ulVal = 0;
  CVSSTATUS st = store.SetValue(PKEY_AudioEndpoint_Disable_SysFx, pv);
  if (st != CVSSTATUS_SUCCESS) CvsLog(CVS_LOG_ERROR, kFn, "SetValue failed with hr={}", CvsStatusArg{st});
  return st;
}

// ---- audio client -----------------------------------------------------------------

CVSSTATUS CvsWinCoreAudioClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                            REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                            const WAVEFORMATEX* format) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::Initialize";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Both times are in units of 100 ns, so 10 ms is 100000. The final null selects the default
  // audio session. Buffer size, padding, services and Start all require this call to have
  // succeeded.
  return Checked(mInterface->Initialize(shareMode, streamFlags, bufferDuration, periodicity, format, nullptr), kFn,
                 "Initialize failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::GetBufferSize(UINT32* frames) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::GetBufferSize";
  if (!mInterface) return InterfaceInvalid(kFn);
  // A caller that ignores the status then sees a buffer of 0 frames instead of an old or
  // uninitialised number.
  if (frames) *frames = 0;
  return Checked(mInterface->GetBufferSize(frames), kFn, "GetBufferSize failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::Start() {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::Start";
  if (!mInterface) return InterfaceInvalid(kFn);
  // A stream initialised for event-driven buffering needs SetEventHandle first, or Start fails.
  return Checked(mInterface->Start(), kFn, "Start failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::Stop() {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::Stop";
  if (!mInterface) return InterfaceInvalid(kFn);
  HRESULT hr = mInterface->Stop();
  // Stopping a stream that is already stopped gives S_FALSE. Taking it as success makes Stop
  // repeatable without error logs.
  if (hr == S_FALSE) {
    CvsLog(CVS_LOG_INFO, kFn, "Stream was not running.");
    return CVSSTATUS_SUCCESS;
  }
  return Checked(hr, kFn, "Stop failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::GetCurrentPadding(UINT32* frames) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::GetCurrentPadding";
  if (!mInterface) return InterfaceInvalid(kFn);
  // For rendering, this is the number of frames still waiting to be played; the room left is the
  // buffer size minus it, for example 480 - 160 = 320 frames.
  return Checked(mInterface->GetCurrentPadding(frames), kFn, "GetCurrentPadding failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::GetMixFormat(WAVEFORMATEXTENSIBLE* format) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::GetMixFormat";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Clears the fields a shorter format does not fill, so SubFormat and the channel mask read as
  // zero instead of leftovers.
  if (format) std::memset(format, 0, sizeof *format);
  WAVEFORMATEX* mix = nullptr;
  CVSSTATUS st = Checked(mInterface->GetMixFormat(&mix), kFn, "GetMixFormat failed with hr={}");
  if (st == CVSSTATUS_SUCCESS && mix != nullptr && format != nullptr) {
    // cbSize counts the bytes after the basic header. In the usual packed layout an extensible
    // format gives 18 + 22 = 40, the full structure, and plain PCM with cbSize 0 gives 18. The cap
    // stops a larger extension from overrunning format.
    size_t n = sizeof(WAVEFORMATEX) + mix->cbSize;
    if (n > sizeof(WAVEFORMATEXTENSIBLE)) n = sizeof(WAVEFORMATEXTENSIBLE);
    std::memcpy(format, mix, n);
  }
  // The mix format is allocated by the callee, so it is freed here whether or not it was copied. A
  // null format skips the copy but still returns the call's status.
  if (mix) CoTaskMemFree(mix);
  return st;
}

// Logs under the name GetService, so both typed overloads appear in the log as one function.
CVSSTATUS CvsWinCoreAudioClient::GetServiceRaw(REFIID iid, void** out) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::GetService";
  if (!mInterface) return InterfaceInvalid(kFn);
  return Checked(mInterface->GetService(iid, out), kFn, "GetService failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioClient::GetService(REFIID iid, CvsWinCoreAudioCaptureClient& service) {
  // Here the release comes before the interface test inside GetServiceRaw, so service ends up
  // empty even if this client has no interface.
  service.Release();
  IAudioCaptureClient* p = nullptr;
  // The iid must name the capture interface: the result is stored through a cast pointer, and a
  // different iid would put a wrong interface type into the wrapper.
  const CVSSTATUS st = GetServiceRaw(iid, reinterpret_cast<void**>(&p));
  return AttachOnSuccess(st, p, service);
}

CVSSTATUS CvsWinCoreAudioClient::GetService(REFIID iid, CvsWinCoreAudioRenderClient& service) {
  service.Release();
  IAudioRenderClient* p = nullptr;
  // As in the capture overload, the iid has to match, here the render interface.
  const CVSSTATUS st = GetServiceRaw(iid, reinterpret_cast<void**>(&p));
  return AttachOnSuccess(st, p, service);
}

CVSSTATUS CvsWinCoreAudioClient::SetEventHandle(HANDLE event) {
  static const char* const kFn = "corvash::CvsWinCoreAudioClient::SetEventHandle";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Meant for streams initialised with the event-callback flag, and to be called before Start. The
  // event is signalled each time a buffer is ready to be processed.
  return Checked(mInterface->SetEventHandle(event), kFn, "SetEventHandle failed with hr={}");
}

// ---- capture and render services ------------------------------------------------------

CVSSTATUS CvsWinCoreAudioCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                                  UINT64* qpcPosition) {
  static const char* const kFn = "corvash::CvsWinCoreAudioCaptureClient::GetBuffer";
  if (!mInterface) return InterfaceInvalid(kFn);
  HRESULT hr = mInterface->GetBuffer(data, frames, flags, devicePosition, qpcPosition);
  // Returned without a log entry, yet it differs from CVSSTATUS_SUCCESS. A read loop has to tell
  // it apart from real errors, and there is no packet to release after it.
  if (hr == AUDCLNT_S_BUFFER_EMPTY) return AsStatus(hr);  // drained: the normal end of a wake-up
  return Checked(hr, kFn, "GetBuffer failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioCaptureClient::ReleaseBuffer(UINT32 frames) {
  static const char* const kFn = "corvash::CvsWinCoreAudioCaptureClient::ReleaseBuffer";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Pass the full frame count GetBuffer returned to consume the packet, or 0 to leave it for the
  // next GetBuffer.
  return Checked(mInterface->ReleaseBuffer(frames), kFn, "ReleaseBuffert failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioRenderClient::GetBuffer(UINT32 frames, BYTE** data) {
  static const char* const kFn = "corvash::CvsWinCoreAudioRenderClient::GetBuffer";
  if (!mInterface) return InterfaceInvalid(kFn);
  // Request no more than the buffer size minus the current padding, or the call fails. Each
  // successful call must be followed by ReleaseBuffer before the next one.
  return Checked(mInterface->GetBuffer(frames, data), kFn, "GetBuffer failed with hr={}");
}

CVSSTATUS CvsWinCoreAudioRenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
  static const char* const kFn = "corvash::CvsWinCoreAudioRenderClient::ReleaseBuffer";
  if (!mInterface) return InterfaceInvalid(kFn);
  // frames is the number actually written and may be lower than requested. With the silent flag
  // the device treats the data as silence whatever the buffer holds.
  return Checked(mInterface->ReleaseBuffer(frames, flags), kFn, "ReleaseBuffer failed with hr={}");
}

// ---- notification client ----------------------------------------------------------------

const char* CvsDataFlowName(int flow) {
  // The argument is a plain int, so values outside the enumeration are allowed and give "unknown".
  // The returned literals live for the whole program.
  switch (flow) {
    case eRender: return "eRender";
    case eCapture: return "eCapture";
    case eAll: return "eAll";
    default: return "unknown";
  }
}

const char* CvsRoleName(int role) {
  switch (role) {
    case eConsole: return "eConsole";
    case eMultimedia: return "eMultimedia";
    case eCommunications: return "eCommunications";
    default: return "unknown";
  }
}

// Names exactly one state. A combined mask, such as ACTIVE | DISABLED (1 | 2 = 3), gives
// "unknown".
const char* CvsDeviceStateName(DWORD state) {
  switch (state) {
    case DEVICE_STATE_ACTIVE: return "ACTIVE";
    case DEVICE_STATE_DISABLED: return "DISABLED";
    case DEVICE_STATE_NOTPRESENT: return "NOT PRESENT";
    case DEVICE_STATE_UNPLUGGED: return "UNPLUGGED";
    default: return "unknown";
  }
}

HRESULT CvsWinCoreAudioNotificationClient::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
    *ppv = static_cast<IMMNotificationClient*>(this);
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// fetch_add returns the value before the addition, so 1 is added to report the new count.
ULONG CvsWinCoreAudioNotificationClient::AddRef() { return mRefCount.fetch_add(1) + 1; }

ULONG CvsWinCoreAudioNotificationClient::Release() {
  ULONG r = mRefCount.fetch_sub(1) - 1;
  // The object must come from new, and nothing may touch a member after this line; the result is
  // returned from the local copy for that reason.
  if (r == 0) delete this;
  return r;
}

// Like the other event methods, it logs first and then returns the callback's own result, or S_OK
// without a callback. The id is forwarded as received, so the callback must cope with null.
HRESULT CvsWinCoreAudioNotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) {
  CvsLog(CVS_LOG_INFO, "corvash::CvsWinCoreAudioNotificationClient::OnDefaultDeviceChanged",
         "default Device({}) changed flow={} role={}", Printable(id), CvsDataFlowName(flow), CvsRoleName(role));
  return mCallback ? mCallback->OnDefaultDeviceChanged(flow, role, id) : S_OK;
}

HRESULT CvsWinCoreAudioNotificationClient::OnDeviceAdded(LPCWSTR id) {
  CvsLog(CVS_LOG_INFO, "corvash::CvsWinCoreAudioNotificationClient::OnDeviceAdded", "Device({}) added",
         Printable(id));
  return mCallback ? mCallback->OnDeviceAdded(id) : S_OK;
}

HRESULT CvsWinCoreAudioNotificationClient::OnDeviceRemoved(LPCWSTR id) {
  CvsLog(CVS_LOG_INFO, "corvash::CvsWinCoreAudioNotificationClient::OnDeviceRemoved", "Device({}) removed",
         Printable(id));
  return mCallback ? mCallback->OnDeviceRemoved(id) : S_OK;
}

// newState is forwarded as a number; the name is used only in the log.
HRESULT CvsWinCoreAudioNotificationClient::OnDeviceStateChanged(LPCWSTR id, DWORD newState) {
  CvsLog(CVS_LOG_INFO, "corvash::CvsWinCoreAudioNotificationClient::OnDeviceStateChanged", "Device({}) changed to {}",
         Printable(id), CvsDeviceStateName(newState));
  return mCallback ? mCallback->OnDeviceStateChanged(id, newState) : S_OK;
}

// Logged at verbose level, unlike the other events, which use the information level.
HRESULT CvsWinCoreAudioNotificationClient::OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) {
  CvsLog(CVS_LOG_VERBOSE, "corvash::CvsWinCoreAudioNotificationClient::OnPropertyValueChanged",
         "Device({}) property changed pid={} guid={}", Printable(id), key.pid, key.fmtid);
  return mCallback ? mCallback->OnPropertyValueChanged(id, key) : S_OK;
}

// ---- wave formats ----------------------------------------------------------------------

namespace {
// Accepts plain PCM, or an extensible format whose subtype is PCM or float. SubFormat is read only
// for the extensible tag, because a plain format does not define it. Float given by a plain tag is
// refused.
bool IsAdaptable(const WAVEFORMATEXTENSIBLE* f) {
  if (f == nullptr) return false;
  if (f->Format.wFormatTag == WAVE_FORMAT_PCM) return true;
  return f->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
         (f->SubFormat == KSDATAFORMAT_SUBTYPE_PCM || f->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}
}  // namespace

bool CvsWinWaveFormat::AdaptChannels(WAVEFORMATEXTENSIBLE* f) {
  if (!IsAdaptable(f)) {
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinWaveFormat::AdaptChannels", "Not implemented.");
    return false;
  }
  // Block size and byte rate depend on the channel count and must change with it. Stereo 32-bit at
  // 48000 Hz goes from block 8 and 384000 bytes per second to block 4 and 192000.
  f->Format.nChannels = 1;
  f->Format.nBlockAlign = static_cast<WORD>(f->Format.wBitsPerSample / 8);
  f->Format.nAvgBytesPerSec = f->Format.nBlockAlign * f->Format.nSamplesPerSec;
  return true;
}

bool CvsWinWaveFormat::AdaptSampleRate(WAVEFORMATEXTENSIBLE* f) {
  if (!IsAdaptable(f)) {
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinWaveFormat::AdaptSampleRate", "Not implemented.");
    return false;
  }
  f->Format.nSamplesPerSec = 16000;
  // Uses the block size as it stands, so the two functions can run in either order: mono 32-bit
  // ends at 4 * 16000 = 64000 bytes per second both ways.
  f->Format.nAvgBytesPerSec = f->Format.nBlockAlign * 16000u;
  return true;
}

bool CvsWinWaveFormat::AdaptChannelMask(WAVEFORMATEXTENSIBLE* f) {
  // Stricter than the other two: plain PCM is refused because only the extensible format has a
  // channel mask.
  if (f == nullptr || f->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || !IsAdaptable(f)) {
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinWaveFormat::AdaptChannelMask", "Not implemented.");
    return false;
  }
  // Zero assigns the channels to no particular speakers. The channel count is left alone;
  // AdaptChannels sets that.
  f->dwChannelMask = 0;
  return true;
}

}  // namespace corvash
