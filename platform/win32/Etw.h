// Event tracing: providers register and write events; nothing consumes them
// here except a test hook, which receives every event written while
// registered.
#pragma once

#include "platform/win32/WinTypes.h"

#include <functional>
#include <string>
#include <vector>

using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;

struct EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
};
using PCEVENT_DESCRIPTOR = const EVENT_DESCRIPTOR*;

struct EVENT_DATA_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Reserved;
};
using PEVENT_DATA_DESCRIPTOR = EVENT_DATA_DESCRIPTOR*;

using PENABLECALLBACK = void (*)(LPCGUID sourceId, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                                 ULONGLONG matchAllKeyword, PVOID filterData, PVOID callbackContext);

inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR descriptor, const void* data, ULONG size) {
  descriptor->Ptr = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(data));
  descriptor->Size = size;
  descriptor->Reserved = 0;
}

// Results are Win32 error codes.
ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle);
ULONG EventUnregister(REGHANDLE regHandle);
ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData);

namespace win32_standin {
// Receives each written event: the provider, the descriptor, and every data
// item's bytes. An empty hook removes it.
using EtwHook =
    std::function<void(const GUID& provider, const EVENT_DESCRIPTOR& descriptor, const std::vector<std::string>& data)>;
void SetEtwHook(EtwHook hook);
// Makes EventRegister fail with `error` (0 lets it succeed).
void SetEtwRegisterFailure(ULONG error);
}  // namespace win32_standin
