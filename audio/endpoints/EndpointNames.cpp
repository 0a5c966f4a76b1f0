#include <mutex>

#include "audio/endpoints/AudioEndpoints.h"
#include "audio/endpoints/EndpointText.h"

namespace {

// The enumerator of GetEndpointFriendlyName, separate from gEnumerator and
// created on first use. A creation that fails is tried again on the next
// call, so the pointer lives under a mutex rather than in a static's
// one-time initialisation. Once created it is kept for the process's life.
IMMDeviceEnumerator* NameEnumerator() {
  static std::mutex mutex;
  static IMMDeviceEnumerator* enumerator = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (enumerator == nullptr) {
    IMMDeviceEnumerator* e = nullptr;
    if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(&e)) == S_OK)
      enumerator = e;
    else if (e)
      e->Release();
  }
  return enumerator;
}

}  // namespace

std::string GetEndpointFriendlyName(const wchar_t* id) {
  if (id == nullptr) return {};
  IMMDeviceEnumerator* enumerator = NameEnumerator();
  if (enumerator == nullptr) return {};
  IMMDevice* device = nullptr;
  if (enumerator->GetDevice(id, &device) != S_OK || device == nullptr) {
    if (device) device->Release();
    return {};
  }
  std::string name;
  IPropertyStore* store = nullptr;
  if (device->OpenPropertyStore(STGM_READ, &store) == S_OK && store != nullptr) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (store->GetValue(PKEY_Device_FriendlyName, &value) == S_OK && value.vt == VT_LPWSTR)
      name = endpoint_text::Narrow(CP_UTF8, value.pwszVal);
    PropVariantClear(&value);
  }
  if (store) store->Release();
  device->Release();
  return name;
}
