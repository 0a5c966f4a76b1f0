/*
 * Finds an audio endpoint by comparing friendly names and holds the COM references through which
 * its master volume is read, set and watched. The lookup gathers name and id pairs, then hands the
 * chosen id to InitializeDeviceById, which has to succeed before volume calls or a registration
 * are accepted. A registered callback reads the level again on each notification and passes it to
 * the change function. COM pointers are raw here, so failure paths release what they hold before
 * they throw.
 */
#include "audio/volume/AudioVolumeNotifier.h"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/endpoints/EndpointText.h"
#include "support/LogPrintf.h"

namespace {

// The suffix takes 14 characters, 8 hex digits and the terminator, 23 bytes of the 32. E_POINTER,
// for example, gives " - HRESULT: 0x80004003".
std::string WithHresult(const std::string& text, HRESULT hr) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " - HRESULT: 0x%08X", static_cast<unsigned>(hr));
  return text + suffix;
}

[[noreturn]] void Throw(const std::string& text, HRESULT hr) { throw std::runtime_error(WithHresult(text, hr)); }

// Logging before the throw keeps the HRESULT on record even where a caller swallows the exception,
// as VolumePinning::EnforceVolume does.
[[noreturn]] void LogAndThrow(const std::string& text, HRESULT hr) {
  const std::string message = WithHresult(text, hr);
  LogPrintf(3, "%s", message.c_str());
  throw std::runtime_error(message);
}

// Takes the pointer by reference, so the caller's own variable becomes null and a second call on
// it does nothing. Failure paths and the destructor rely on that.
template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The friendly name of an endpoint in UTF-8, as the name lookup sees it.
std::string LookupName(IMMDevice* device) {
  IPropertyStore* store = nullptr;
  if (device->OpenPropertyStore(STGM_READ, &store) != S_OK || store == nullptr) {
    if (store) store->Release();
    // A placeholder instead of an exception: one endpoint that cannot be read does not end the
    // search through the others.
    return "Device (ID retrieval error or no props)";
  }
  std::string name = "Unknown Device";
  PROPVARIANT value;
  PropVariantInit(&value);
  // pwszVal is a member of a union and holds a string only when the type is VT_LPWSTR, so the type
  // is tested before it is read.
  if (store->GetValue(PKEY_Device_FriendlyName, &value) == S_OK && value.vt == VT_LPWSTR)
    name = endpoint_text::Narrow(CP_UTF8, value.pwszVal);
  // Frees the string inside the value, which is why the UTF-8 copy is made first.
  PropVariantClear(&value);
  store->Release();
  return name;
}

}  // namespace

// ---- callback ------------------------------------------------------------------

AudioVolumeNotifier::VolumeChangeCallback::VolumeChangeCallback(ChangeFunction function, std::string friendlyName,
                                                                IAudioEndpointVolume* volume)
    : mFunction(std::move(function)), mFriendlyName(std::move(friendlyName)), mVolume(volume) {
  // This extra reference keeps the endpoint volume alive for OnNotify, whatever the notifier does
  // with its own.
  if (mVolume)
    mVolume->AddRef();
  else
    LogPrintf(3, "VolumeChangeCallback created with null IAudioEndpointVolume!");
}

// Private, so the object can be destroyed only through Release, not by a plain delete from
// outside.
AudioVolumeNotifier::VolumeChangeCallback::~VolumeChangeCallback() { ReleaseAndClear(mVolume); }

HRESULT AudioVolumeNotifier::VolumeChangeCallback::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioEndpointVolumeCallback) {
    *ppv = static_cast<IAudioEndpointVolumeCallback*>(this);
    // The caller receives a counted pointer and has to release it.
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG AudioVolumeNotifier::VolumeChangeCallback::AddRef() { return mRefCount.fetch_add(1) + 1; }

// The decrement is atomic, so just one thread sees the count reach 0 and deletes. The result sits
// in a local because no member may be read after the delete.
ULONG AudioVolumeNotifier::VolumeChangeCallback::Release() {
  const ULONG count = mRefCount.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT AudioVolumeNotifier::VolumeChangeCallback::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) {
  if (!mFunction || mVolume == nullptr) return S_OK;
  float level = 0.0f;
  if (mVolume->GetMasterVolumeLevelScalar(&level) != S_OK) {
    LogPrintf(3, "OnNotify: Failed to get master volume scalar for endpoint %s", mFriendlyName.c_str());
    return S_OK;
  }
  // The caller is the system's notification thread, so an exception from the change function is
  // logged and stopped here instead of crossing the COM boundary.
  try {
    mFunction(mFriendlyName, level);
  } catch (const std::exception& e) {
    LogPrintf(3, "Exception in user volume callback for endpoint %s: %s", mFriendlyName.c_str(), e.what());
  } catch (...) {
    LogPrintf(3, "Unknown exception in user volume callback for endpoint %s", mFriendlyName.c_str());
  }
  return S_OK;
}

// ---- notifier ------------------------------------------------------------------

AudioVolumeNotifier::AudioVolumeNotifier(EDataFlow flow) : mFlow(flow) {}

// Unregistering comes first because it still needs mEndpointVolume. The interfaces are then
// released in the reverse order of their creation.
AudioVolumeNotifier::~AudioVolumeNotifier() {
  UnregisterVolumeCallback();
  mFunction = nullptr;
  ReleaseAndClear(mEndpointVolume);
  ReleaseAndClear(mDevice);
  ReleaseAndClear(mEnumerator);
}

std::unique_ptr<AudioVolumeNotifier> AudioVolumeNotifier::EnumerateAudioEndpointsInternal(
    const std::string& friendlyName, bool strict, EDataFlow flow) {
  // The notifier owns the enumerator from the start, so each later throw releases it through the
  // destructor.
  auto notifier = std::make_unique<AudioVolumeNotifier>(flow);
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&notifier->mEnumerator));
  if (hr != S_OK) {
    ReleaseAndClear(notifier->mEnumerator);
    LogAndThrow("CoCreateInstance(MMDeviceEnumerator) for friendly name lookup failed", hr);
  }

  // Copies of names and ids, so that no device has to stay open while the names are compared.
  std::vector<std::pair<std::string, std::wstring>> candidates;  // (name, id)
  IMMDeviceCollection* collection = nullptr;
  hr = notifier->mEnumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, &collection);
  if (hr != S_OK) {
    // A failed enumeration is only logged. The candidate list stays empty and the lookup ends in
    // the "not found" exception below.
    LogPrintf(3, "EnumerateAudioEndpointsInternal: EnumAudioEndpoints failed%s", WithHresult("", hr).c_str());
  } else {
    UINT count = 0;
    if (collection->GetCount(&count) != S_OK) count = 0;
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* device = nullptr;
      if (collection->Item(i, &device) != S_OK || device == nullptr) {
        ReleaseAndClear(device);
        continue;
      }
      LPWSTR id = nullptr;
      // The id is copied into the list before CoTaskMemFree releases the system's string.
      if (device->GetId(&id) == S_OK && id != nullptr) candidates.emplace_back(LookupName(device), id);
      if (id) CoTaskMemFree(id);
      device->Release();
    }
  }
  ReleaseAndClear(collection);

  const std::wstring* found = nullptr;
  size_t matches = 0;
  // With endpoints named A, B, A and a search for A, matches ends at 2 and found points to the
  // first A; strict then throws, otherwise that first one is opened. The pointer stays valid
  // because the list no longer grows.
  for (const auto& c : candidates) {
    if (c.first != friendlyName) continue;
    if (matches++ == 0) found = &c.second;
  }
  if (matches == 0) throw std::runtime_error("Audio device with friendly name '" + friendlyName + "' not found.");
  if (matches > 1 && strict)
    throw std::runtime_error("Multiple audio devices found with friendly name '" + friendlyName +
                             "'. Please use device ID for precision.");
  notifier->InitializeDeviceById(*found);
  return notifier;
}

// Uses the enumerator left by the name lookup, or creates one when called on a fresh notifier. The
// endpoint volume is activated last, so a non-null mEndpointVolume means that id and name were
// read too.
void AudioVolumeNotifier::InitializeDeviceById(const std::wstring& id) {
  HRESULT hr;
  if (mEnumerator == nullptr) {
    hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(&mEnumerator));
    if (hr != S_OK) {
      ReleaseAndClear(mEnumerator);
      Throw("CoCreateInstance(MMDeviceEnumerator) failed in InitializeDeviceById", hr);
    }
  }
  ReleaseAndClear(mEndpointVolume);
  ReleaseAndClear(mDevice);
  hr = mEnumerator->GetDevice(id.c_str(), &mDevice);
  if (hr != S_OK) {
    ReleaseAndClear(mDevice);
    Throw("GetDevice for specific ID failed", hr);
  }
  LPWSTR text = nullptr;
  hr = mDevice->GetId(&text);
  if (hr != S_OK || text == nullptr) {
    if (text) CoTaskMemFree(text);
    Throw("GetId failed", hr);
  }
  mId = text;
  CoTaskMemFree(text);

  IPropertyStore* store = nullptr;
  hr = mDevice->OpenPropertyStore(STGM_READ, &store);
  if (hr != S_OK || store == nullptr) {
    ReleaseAndClear(store);
    Throw("OpenPropertyStore failed", hr);
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  // Unlike the lookup's placeholder, the fallback name carries the id, so mId has to be filled
  // before this step.
  if (store->GetValue(PKEY_Device_FriendlyName, &value) == S_OK && value.vt == VT_LPWSTR)
    mFriendlyName = endpoint_text::Narrow(CP_UTF8, value.pwszVal);
  else
    mFriendlyName = "Unknown Device (ID: " + endpoint_text::Narrow(CP_UTF8, mId.c_str()) + ")";
  PropVariantClear(&value);
  store->Release();

  hr = mDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&mEndpointVolume));
  if (hr != S_OK) {
    ReleaseAndClear(mEndpointVolume);
    Throw("Activate(IAudioEndpointVolume) failed", hr);
  }
}

void AudioVolumeNotifier::RegisterVolumeCallback(ChangeFunction function) {
  if (mEndpointVolume == nullptr)
    throw std::runtime_error("EndpointVolume not initialized. Cannot register callback.");
  // The old callback goes before the new one is tried, so a failed registration leaves none
  // registered.
  UnregisterVolumeCallback();
  mFunction = std::move(function);
  // Created with a count of 1, which belongs to this method: a failed registration releases it and
  // so deletes the callback, a successful one passes it to mCallback.
  auto* callback = new VolumeChangeCallback(mFunction, mFriendlyName, mEndpointVolume);
  const HRESULT hr = mEndpointVolume->RegisterControlChangeNotify(callback);
  if (hr != S_OK) {
    callback->Release();
    LogAndThrow("RegisterControlChangeNotify failed", hr);
  }
  mCallback = callback;
}

void AudioVolumeNotifier::UnregisterVolumeCallback() {
  // Clearing the member first makes a repeated call return at the null test, so the reference is
  // dropped once.
  VolumeChangeCallback* callback = std::exchange(mCallback, nullptr);
  if (callback == nullptr) return;
  if (mEndpointVolume) mEndpointVolume->UnregisterControlChangeNotify(callback);
  callback->Release();
}

void AudioVolumeNotifier::SetVolume(float level) {
  if (mEndpointVolume == nullptr) throw std::runtime_error("EndpointVolume not initialized for SetVolume.");
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // as well.
  if (!(level >= 0.0f && level <= 1.0f)) throw std::out_of_range("Volume level must be between 0.0 and 1.0.");
  // No event context is passed, so nothing marks the resulting notification as this program's own.
  const HRESULT hr = mEndpointVolume->SetMasterVolumeLevelScalar(level, nullptr);
  if (hr != S_OK) LogAndThrow("SetMasterVolumeLevelScalar failed", hr);
}

// Throws when the level cannot be read, so a returned 0.0 is a real level.
float AudioVolumeNotifier::GetCurrentVolume() {
  if (mEndpointVolume == nullptr) throw std::runtime_error("EndpointVolume not initialized for GetCurrentVolume.");
  float level = 0.0f;
  const HRESULT hr = mEndpointVolume->GetMasterVolumeLevelScalar(&level);
  if (hr != S_OK) LogAndThrow("GetMasterVolumeLevelScalar failed", hr);
  return level;
}
