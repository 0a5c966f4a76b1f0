/*
 * Tracks COM start-up as a nesting depth and an apartment model per thread, and security set-up as
 * process-wide atomics. The outermost CoInitializeEx fixes the model until CoUninitialize brings
 * the depth back to 0.
 */
#include "platform/win32/ComInit.h"

#include <atomic>

namespace {
thread_local int tDepth = 0;
thread_local DWORD tModel = 0;
std::atomic<bool> gSecuritySet{false};
std::atomic<HRESULT> gForcedSecurityFailure{0};
}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only the apartment bit counts: 0x6 and 0x2 both give 0x2.
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (tDepth > 0) {
    if (model != tModel) return RPC_E_CHANGED_MODE;
    ++tDepth;
    return S_FALSE;
  }
  tModel = model;
  tDepth = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeSecurity(LPVOID, LONG, LPVOID, LPVOID, DWORD, DWORD, LPVOID, DWORD, LPVOID) {
  // The exchange consumes the forced failure, so one call reports it and gSecuritySet stays
  // unchanged.
  if (const HRESULT forced = gForcedSecurityFailure.exchange(0); forced != 0) return forced;
  return gSecuritySet.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

void CoUninitialize() {
  if (tDepth > 0) --tDepth;
}

namespace win32_standin {
int ComInitDepth() { return tDepth; }
void ForceComSecurityFailure(HRESULT hr) { gForcedSecurityFailure = hr; }
void ResetComSecurity() { gSecuritySet = false; }
}  // namespace win32_standin
