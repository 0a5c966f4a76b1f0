#include "platform/win32/ComInit.h"

namespace {
thread_local int tDepth = 0;
thread_local DWORD tModel = 0;
}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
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

void CoUninitialize() {
  if (tDepth > 0) --tDepth;
}

namespace win32_standin {
int ComInitDepth() { return tDepth; }
}  // namespace win32_standin
