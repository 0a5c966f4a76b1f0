// URL download to a file with progress reports through a status callback,
// over libcurl. The file appears only when the download is complete (it is
// written to "<file>.part" and renamed).
#pragma once

#include "platform/com/ComBase.h"

// {79EAC9C1-BAF9-11CE-8C82-00AA004BA90B}
inline constexpr IID IID_IBindStatusCallback = {0x79EAC9C1, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

struct IBinding;
struct BINDINFO;
struct FORMATETC;
struct STGMEDIUM;

enum BINDSTATUS : ULONG {
  BINDSTATUS_FINDINGRESOURCE = 1,
  BINDSTATUS_CONNECTING = 2,
  BINDSTATUS_REDIRECTING = 3,
  BINDSTATUS_BEGINDOWNLOADDATA = 4,
  BINDSTATUS_DOWNLOADINGDATA = 5,
  BINDSTATUS_ENDDOWNLOADDATA = 6,
};

#define INET_E_CANNOT_CONNECT static_cast<HRESULT>(0x800C0004)
#define INET_E_RESOURCE_NOT_FOUND static_cast<HRESULT>(0x800C0005)
#define INET_E_OBJECT_NOT_FOUND static_cast<HRESULT>(0x800C0006)
#define INET_E_DOWNLOAD_FAILURE static_cast<HRESULT>(0x800C0008)
#define INET_E_CONNECTION_TIMEOUT static_cast<HRESULT>(0x800C000B)

struct IBindStatusCallback : IUnknown {
  virtual HRESULT OnStartBinding(DWORD reserved, IBinding* binding) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT OnLowResource(DWORD reserved) = 0;
  virtual HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) = 0;
  virtual HRESULT OnStopBinding(HRESULT result, LPCWSTR error) = 0;
  virtual HRESULT GetBindInfo(DWORD* bindFlags, BINDINFO* bindInfo) = 0;
  virtual HRESULT OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT OnObjectAvailable(REFIID riid, IUnknown* object) = 0;

 protected:
  ~IBindStatusCallback() = default;
};
using LPBINDSTATUSCALLBACK = IBindStatusCallback*;
using LPUNKNOWN = IUnknown*;

// Downloads `url` into `fileName`. Reports OnStartBinding, OnProgress
// (CONNECTING, BEGINDOWNLOADDATA, DOWNLOADINGDATA, and ENDDOWNLOADDATA with
// progress equal to its maximum once all data is in) and OnStopBinding with
// the result. An HTTP status of 400 or more fails; an OnProgress answer of
// E_ABORT stops the transfer. Sizes above 4 GiB report as 0xFFFFFFFF.
HRESULT URLDownloadToFileA(LPUNKNOWN caller, LPCSTR url, LPCSTR fileName, DWORD reserved, LPBINDSTATUSCALLBACK callback);

// HTTPS certificates are verified against the system store, plus the PEM
// bundle named by QV_HTTP_CA_FILE when set (local runs against test servers).
namespace urlmon_standin {
// Connect time-out, and how long a transfer may receive nothing before it
// is abandoned. Defaults: 10 s and 30 s.
void SetTimeouts(long connectMs, long stallSeconds);
}  // namespace urlmon_standin
