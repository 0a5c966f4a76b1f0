// Basic Windows types with their Windows widths (LP64 host: long is 64-bit,
// so DWORD/ULONG/LONG are spelled with fixed-width types).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using HRESULT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using UINT_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using CHAR = char;
using WCHAR = wchar_t;  // 32-bit here: text measured in UTF-16 units is counted explicitly
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PULONG = ULONG*;
using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using SHORT = int16_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using UINT32 = uint32_t;
using INT32 = int32_t;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using PSTR = char*;
using PCSTR = const char*;
using LSTATUS = LONG;
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
using ATOM = WORD;

// Opaque handle types of their own, as distinct pointer types.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// Left incomplete here, so HWND is a pointer type of its own: passing one where an HKEY is
// expected does not compile, though either converts silently to HANDLE, which is void*.
struct HWND__;
using HWND = HWND__*;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

// Calling-convention markers have no meaning on this target.
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef APIENTRY
#define APIENTRY
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// WaitOnObjects compares against exactly this value; one less, 0xFFFFFFFE, is an ordinary timeout
// of about 49.7 days.
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260
#define ANYSIZE_ARRAY 1

// The halves overlay QuadPart in little-endian order: LowPart 1 with HighPart 2 reads as
// 0x200000001.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    // Signed, because the upper half carries the sign: a QuadPart of -1 shows HighPart -1 and
    // LowPart 0xFFFFFFFF.
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
  // The full count is high * 2^32 + low, so high 1 with low 0 is 4294967296 intervals, about 429.5
  // seconds. The two DWORDs need only 4-byte alignment, so copy them into a ULARGE_INTEGER instead
  // of casting the pointer.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Generic access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define SYNCHRONIZE 0x00100000u

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Compares field by field; IID and CLSID are aliases of GUID, so this serves them too. It is
// inline because the header is included by several source files.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// The sign bit decides: 1 counts as success, while 0x80004005 turns negative and counts as
// failure. Without the cast an unsigned argument would pass this test whatever its value.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#include "platform/win32/WinError.h"
