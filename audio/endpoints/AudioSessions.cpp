/*
 * Searches the active endpoints for a name and logs the processes that have audio sessions on a
 * device. The two public functions meet in an IMMDevice pointer: the search hands over one
 * reference, and the logger only borrows it and accepts the null of a failed search. Interfaces
 * obtained on the way sit in Held objects, so early returns and skipped loop passes release them.
 * The calling thread must have COM initialised, as CoCreateInstance requires.
 */
#include "audio/endpoints/AudioSessions.h"

#include "audio/endpoints/EndpointText.h"
#include "platform/audio/AudioPolicy.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Processes.h"
#include "support/LogPrintf.h"

namespace {

// Buffer size in characters, terminating null included; a longer path makes the query fail and the
// name become "Unknown".
constexpr DWORD kMaxImageName = 260;

// Releases a COM interface when it goes out of scope.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  // For COM calls that return an interface through void**. It overwrites p without releasing it,
  // so use it only while p is null.
  void** out() { return reinterpret_cast<void**>(&p); }
};

std::string ProcessImageName(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  if (process == nullptr) return "Unknown";
  char image[kMaxImageName];
  DWORD size = kMaxImageName;
  // On input size is the buffer's capacity; on success it is the path's length without the null,
  // which gives the string its exact length.
  std::string name = QueryFullProcessImageNameA(process, 0, image, &size) ? std::string(image, size) : "Unknown";
  CloseHandle(process);
  return name;
}

}  // namespace

IMMDevice* FindEndpointByFriendlyName(EDataFlow flow, const std::string& name) {
  Held<IMMDeviceEnumerator> enumerator;
  if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.out()) !=
      S_OK) {
    LogPrintf(3, "Failed to create device enumerator");
    return nullptr;
  }
  Held<IMMDeviceCollection> collection;
  if (enumerator.p->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection.p) != S_OK) {
    LogPrintf(3, "Failed to enumerate audio endpoints");
    return nullptr;
  }
  UINT count = 0;
  if (collection.p->GetCount(&count) != S_OK) return nullptr;
  for (UINT i = 0; i < count; ++i) {
    Held<IMMDevice> device;
    if (collection.p->Item(i, &device.p) != S_OK || device.p == nullptr) continue;
    Held<IPropertyStore> store;
    if (device.p->OpenPropertyStore(STGM_READ, &store.p) != S_OK || store.p == nullptr) continue;
    PROPVARIANT value;
    PropVariantInit(&value);
    // pwszVal is the valid union member only for VT_LPWSTR, so the type is checked before the text
    // is read.
    const bool read = store.p->GetValue(PKEY_Device_FriendlyName, &value) == S_OK && value.vt == VT_LPWSTR;
    const bool match = read && endpoint_text::Narrow(CP_ACP, value.pwszVal) == name;
    // Frees the string that pwszVal points to, so it has to come after the comparison.
    PropVariantClear(&value);
    if (match) {
      IMMDevice* found = device.p;
      // Without this, the Held destructor would release the reference being returned.
      device.p = nullptr;  // handed to the caller
      return found;
    }
  }
  return nullptr;
}

void LogAudioSessions(IMMDevice* device, const std::string& name) {
  if (device == nullptr) {
    LogPrintf(1, "Could not find any applications using %s", name.c_str());
    return;
  }
  Held<IAudioSessionManager2> manager;
  if (device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.out()) != S_OK) {
    LogPrintf(3, "Failed to activate session manager");
    return;
  }
  Held<IAudioSessionEnumerator> sessions;
  if (manager.p->GetSessionEnumerator(&sessions.p) != S_OK) {
    LogPrintf(3, "Failed to get session enumerator");
    return;
  }
  int count = 0;
  if (sessions.p->GetCount(&count) != S_OK) {
    LogPrintf(3, "Failed to get session count");
    return;
  }
  for (int i = 0; i < count; ++i) {
    Held<IAudioSessionControl> control;
    // A session that cannot be read is skipped but still counted in i, so the logged session
    // numbers can have gaps.
    if (sessions.p->GetSession(i, &control.p) != S_OK || control.p == nullptr) continue;
    Held<IAudioSessionControl2> control2;
    if (control.p->QueryInterface(IID_IAudioSessionControl2, control2.out()) != S_OK) continue;
    DWORD processId = 0;
    // A session shared by several processes answers with a success code other than S_OK, and is
    // therefore skipped too.
    if (control2.p->GetProcessId(&processId) != S_OK) continue;
    const std::string image = ProcessImageName(processId);
    LogPrintf(1, "Device: %s, Session %d -> PID: %lu, Process: %s", name.c_str(), i,
              static_cast<unsigned long>(processId), image.c_str());
  }
}
