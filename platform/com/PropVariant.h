// Property keys and property values (PROPVARIANT) with the value types that
// device property stores and processing-object properties use.
#pragma once

#include "platform/com/ComBase.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using FLOAT = float;
using DOUBLE = double;
using SHORT = int16_t;
using USHORT = uint16_t;
using UCHAR = unsigned char;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_BLOB = 65,
  VT_CLSID = 72,
};

struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }
inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) { return a == b; }

// Strings (VT_LPWSTR, VT_LPSTR), blobs and CLSIDs are owned by the value and
// allocated with CoTaskMemAlloc; PropVariantClear frees them.
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    LPSTR pszVal;
    LPWSTR pwszVal;
    BLOB blob;
    CLSID* puuid;
  };
};
using REFPROPVARIANT = const PROPVARIANT&;

void PropVariantInit(PROPVARIANT* pvar);
// Frees what the value owns and leaves it VT_EMPTY. E_INVALIDARG for a type
// this implementation does not know (the value is left as it was).
HRESULT PropVariantClear(PROPVARIANT* pvar);
// Deep copy; the destination is overwritten without being cleared first.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

// Helpers that fill a value (the destination is overwritten, not cleared).
HRESULT InitPropVariantFromString(LPCWSTR psz, PROPVARIANT* ppropvar);
HRESULT InitPropVariantFromUInt32(ULONG ulVal, PROPVARIANT* ppropvar);
HRESULT InitPropVariantFromInt32(LONG lVal, PROPVARIANT* ppropvar);
HRESULT InitPropVariantFromBoolean(BOOL fVal, PROPVARIANT* ppropvar);
HRESULT InitPropVariantFromBuffer(const void* pv, UINT cb, PROPVARIANT* ppropvar);
