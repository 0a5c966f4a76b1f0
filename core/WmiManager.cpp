/*
 * Connects once to the local ROOT\CIMV2 namespace, then runs WQL queries over that connection and
 * hands back one property as trimmed ANSI text. The constructor makes the locator, the services
 * pointer and the proxy security in that order and throws if a step fails, so a constructed object
 * holds both pointers until the destructor releases them. Each query converts its texts to wide
 * strings, walks the rows forward once and keeps the last string value it meets.
 */
#include "core/WmiManager.h"

#include <stdexcept>

#include "platform/system/Wmi.h"
#include "platform/win32/TextConv.h"

namespace {

// The caller frees the result with SysFreeString. A failed conversion gives an empty BSTR, and
// text after an embedded NUL is dropped.
BSTR ToBstr(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return SysAllocString(L"");
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
  return SysAllocString(wide.c_str());
}

std::string ToAnsi(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // n counts the terminator: "abc" gives 4 and is cut back to 3 below, while 1 means empty text
  // and 0 a failed conversion.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

WmiManager::WmiManager() {
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&mLocator));
  if (FAILED(hr) || !mLocator) throw std::runtime_error("Failed to create IWbemLocator object.");
  BSTR ns = SysAllocString(L"ROOT\\CIMV2");
  hr = mLocator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &mServices);
  SysFreeString(ns);
  if (FAILED(hr) || !mServices) {
    // The destructor does not run when a constructor throws, so what was acquired so far is
    // released here.
    mLocator->Release();
    mLocator = nullptr;
    throw std::runtime_error("Could not connect.");
  }
  hr = CoSetProxyBlanket(mServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    mServices->Release();
    mLocator->Release();
    mServices = nullptr;
    mLocator = nullptr;
    throw std::runtime_error("Could not set proxy blanket.");
  }
}

WmiManager::~WmiManager() {
  if (mServices) mServices->Release();
  if (mLocator) mLocator->Release();
}

std::string WmiManager::query(const std::string& queryText, const std::string& property) {
  std::string result;
  wchar_t name[255];
  if (MultiByteToWideChar(CP_ACP, 0, property.c_str(), -1, name, 255) == 0)
    throw std::runtime_error("Invalid WMI property name.");

  BSTR language = SysAllocString(L"WQL");
  BSTR text = ToBstr(queryText);
  IEnumWbemClassObject* rows = nullptr;
  const HRESULT hr =
      mServices->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
  SysFreeString(language);
  SysFreeString(text);
  if (FAILED(hr) || !rows) throw std::runtime_error("WMI query failed (#1).");

  bool anyRow = false;
  bool getFailed = false;
  for (;;) {
    IWbemClassObject* row = nullptr;
    ULONG returned = 0;
    const HRESULT next = rows->Next(WBEM_INFINITE, 1, &row, &returned);
    // With WBEM_FLAG_RETURN_IMMEDIATELY a bad query may show up only here; if no row came before
    // it, it ends as (#2).
    if (FAILED(next) || returned == 0 || !row) break;
    anyRow = true;
    VARIANT value;
    VariantInit(&value);
    if (FAILED(row->Get(name, 0, &value, nullptr, nullptr))) {
      // Reading goes on, but one failed Get makes the whole query throw once the rows are
      // released.
      getFailed = true;
    } else if (value.vt == VT_BSTR_VARIANT && value.bstrVal) {
      result = ToAnsi(value.bstrVal);
    }
    VariantClear(&value);
    row->Release();
  }
  rows->Release();
  if (!anyRow || getFailed) throw std::runtime_error("WMI query failed (#2).");

  size_t first = 0, last = result.size();
  while (first < last && IsSpace(result[first])) ++first;
  while (last > first && IsSpace(result[last - 1])) --last;
  if (first == last) return result;  // only white space: unchanged
  return result.substr(first, last - first);
}
