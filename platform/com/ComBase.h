// Component-object basics: IUnknown, HRESULT values, GUID helpers, task
// memory and object creation over a class table.
//
// The declarations carry the Windows names and values so that code written
// against COM reads the same here. Classes become creatable by registering a
// factory with com_standin::RegisterClassFactory; a stand-in that serves a
// class does this from the translation unit that defines its CLSID, so any
// program naming the CLSID links the registration too.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/WinError.h"
#include "platform/win32/WinTypes.h"

// ---- HRESULT values ---------------------------------------------------------
// Macros, as Windows spells them; the common ones come with WinError.h and the
// guards keep whichever definition came first.
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003L)
#endif
#ifndef E_ABORT
#define E_ABORT ((HRESULT)0x80004004L)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef E_NOTFOUND
#define E_NOTFOUND ((HRESULT)0x80070490L)  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
#endif
#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#endif
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#endif
#ifndef STG_E_ACCESSDENIED
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005L)
#endif
#ifndef STG_E_INVALIDPARAMETER
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057L)
#endif
#ifndef INPLACE_S_TRUNCATED
#define INPLACE_S_TRUNCATED ((HRESULT)0x000401A0L)
#endif

// ---- Class contexts and storage modes ---------------------------------------
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;

// ---- IUnknown ---------------------------------------------------------------
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// ---- Task memory ------------------------------------------------------------
LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// ---- Object creation --------------------------------------------------------
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

namespace com_standin {

// Creates an object of a registered class and answers the interface asked for
// (as QueryInterface would: *ppv set and one reference taken, or an error).
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Adds or replaces the factory of a class. Returns true when the class was new.
bool RegisterClassFactory(REFCLSID clsid, ClassFactory factory);
// Removes a class; CoCreateInstance then answers REGDB_E_CLASSNOTREG.
bool UnregisterClassFactory(REFCLSID clsid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as Windows prints GUIDs.
std::string GuidToString(REFGUID guid);
// Parses the form above (braces optional, either case). False on malformed text.
bool GuidFromString(const std::string& text, GUID* out);

}  // namespace com_standin
