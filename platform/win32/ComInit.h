// Per-thread COM start-up. The first CoInitializeEx of a thread returns S_OK,
// further ones with the same apartment model S_FALSE, one with the other
// model RPC_E_CHANGED_MODE (not counted). Each successful call (S_OK or
// S_FALSE) is balanced by one CoUninitialize.
//
// Process-wide security: the first CoInitializeSecurity returns S_OK, every
// later one RPC_E_TOO_LATE (its arguments are accepted as they come; nothing
// here checks callers).
#pragma once

#include "platform/win32/WinTypes.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define EOAC_NONE 0u

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitializeSecurity(LPVOID securityDescriptor, LONG authServiceCount, LPVOID authServices,
                             LPVOID reserved1, DWORD authnLevel, DWORD impLevel, LPVOID authList,
                             DWORD capabilities, LPVOID reserved3);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

namespace win32_standin {
// How many unbalanced successful initialisations the calling thread holds.
int ComInitDepth();
// The next CoInitializeSecurity fails with `hr` (0: no forced failure).
void ForceComSecurityFailure(HRESULT hr);
// Forgets that security was set up (tests).
void ResetComSecurity();
}  // namespace win32_standin
