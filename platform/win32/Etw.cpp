/*
 * Keeps a table of registered providers and forwards events written through a live handle to one
 * optional hook. Registering stores the provider's GUID under a fresh handle, writing finds the
 * GUID by that handle, and unregistering erases it. One mutex guards the table, the handle
 * counter, the hook and the forced registration error.
 */
#include "platform/win32/Etw.h"

#include <map>
#include <mutex>

namespace {

struct State {
  std::mutex mutex;
  std::map<REGHANDLE, GUID> providers;
  REGHANDLE next = 1;
  win32_standin::EtwHook hook;
  ULONG registerFailure = 0;
};

State& S() {
  static auto* state = new State;  // never destroyed: providers unregister during exit
  return *state;
}

}  // namespace

ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK, PVOID, PREGHANDLE regHandle) {
  if (providerId == nullptr || regHandle == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.registerFailure != 0) {
    *regHandle = 0;
    return s.registerFailure;
  }
  // Counting up from 1 keeps the 0 stored on a forced failure from naming a provider, and an
  // unregistered handle is not handed out again.
  REGHANDLE h = s.next++;
  s.providers[h] = *providerId;
  *regHandle = h;
  return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE regHandle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.providers.erase(regHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData) {
  if (eventDescriptor == nullptr || (userDataCount > 0 && userData == nullptr)) return ERROR_INVALID_PARAMETER;
  // Provider and hook are copied under the lock and the hook runs after its release, so a hook
  // that writes events or replaces itself does not deadlock on the mutex.
  win32_standin::EtwHook hook;
  GUID provider;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.providers.find(regHandle);
    if (it == s.providers.end()) return ERROR_INVALID_HANDLE;
    provider = it->second;
    hook = s.hook;
  }
  if (!hook) return ERROR_SUCCESS;
  std::vector<std::string> data;
  data.reserve(userDataCount);
  for (ULONG i = 0; i < userDataCount; ++i) {
    const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(userData[i].Ptr));
    data.emplace_back(p ? std::string(p, userData[i].Size) : std::string());
  }
  hook(provider, *eventDescriptor, data);
  return ERROR_SUCCESS;
}

namespace win32_standin {
void SetEtwHook(EtwHook hook) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().hook = std::move(hook);
}
void SetEtwRegisterFailure(ULONG error) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().registerFailure = error;
}
}  // namespace win32_standin
