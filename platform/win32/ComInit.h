// Per-thread COM start-up. The first CoInitializeEx of a thread returns S_OK,
// further ones with the same apartment model S_FALSE, one with the other
// model RPC_E_CHANGED_MODE (not counted). Each successful call (S_OK or
// S_FALSE) is balanced by one CoUninitialize.
#pragma once

#include "platform/win32/WinTypes.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

namespace win32_standin {
// How many unbalanced successful initialisations the calling thread holds.
int ComInitDepth();
}  // namespace win32_standin
