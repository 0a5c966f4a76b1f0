// The management-query objects the machine identity reads: a locator that
// connects to "ROOT\CIMV2", WQL "SELECT <property> FROM <class>" queries and
// the rows' properties as strings.
//
// Classes answered by the default source: Win32_Processor (ProcessorId from
// the processor's identification, Manufacturer from /proc/cpuinfo) and
// Win32_BIOS (Manufacturer, SMBIOSBIOSVersion, SerialNumber from
// /sys/class/dmi/id; a value that cannot be read is null). Tests replace the
// source with wmi_standin::SetQuerySource.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/ComBase.h"

using OLECHAR = wchar_t;
using BSTR = OLECHAR*;
using CIMTYPE = LONG;

// Strings with a length prefix; SysFreeString(nullptr) does nothing.
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);
unsigned int SysStringLen(BSTR text);

#define VT_BSTR_VARIANT 8
struct VARIANT {
  uint16_t vt;  // VT_EMPTY 0, VT_NULL 1, VT_BSTR 8
  uint16_t reserved1, reserved2, reserved3;
  union {
    BSTR bstrVal;
    LONG lVal;
  };
};
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_INFINITE (-1)
#define WBEM_S_NO_ERROR 0
#define WBEM_S_FALSE 1
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100E)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017)

#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0

struct IWbemContext;

struct IWbemClassObject : IUnknown {
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;

 protected:
  ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** enumerator) = 0;

 protected:
  ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(BSTR networkResource, BSTR user, BSTR password, BSTR locale, LONG securityFlags,
                                BSTR authority, IWbemContext* context, IWbemServices** services) = 0;

 protected:
  ~IWbemLocator() = default;
};

extern const CLSID CLSID_WbemLocator;  // {4590F811-1D3A-11D0-891F-00AA004B2E24}
extern const IID IID_IWbemLocator;     // {DC12A687-737F-11CF-884D-00AA004B2E24}

// Accepted and not used: calls on this machine need no proxy security.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName, DWORD authnLevel,
                          DWORD impLevel, void* authInfo, DWORD capabilities);

namespace wmi_standin {

// One result row: property name -> value (nullopt: a null value).
using Row = std::map<std::string, std::optional<std::string>>;
// Answers a WQL text with its rows, or nullopt for a query that fails.
using QuerySource = std::function<std::optional<std::vector<Row>>(const std::string& wql)>;

// Replaces the source (an empty function restores the machine's own).
void SetQuerySource(QuerySource source);
// The machine's own source (processor and BIOS tables).
std::optional<std::vector<Row>> MachineQuery(const std::string& wql);

}  // namespace wmi_standin
