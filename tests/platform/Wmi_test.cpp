/*
 * Runs WQL queries through the WMI COM interfaces and checks the HRESULT and the values of the
 * rows. Connection makes the calls in the order they depend on: create the locator, connect to the
 * namespace, set the proxy blanket, then query and step through the enumerator. One test answers
 * the queries from a fake source, which it removes at its end; another takes the machine's own
 * answers.
 */
#include "platform/system/Wmi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Connection {
  // The steps use EXPECT because a fatal ASSERT returns from its function, which a constructor
  // does not allow.
  Connection() {
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    EXPECT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    SysFreeString(ns);
    EXPECT_EQ(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
  }
  // Releases the services before the locator that they came from.
  ~Connection() {
    if (services) services->Release();
    if (locator) locator->Release();
  }
  // Runs a query; returns the HRESULT and every row's value text ("<null>").
  HRESULT Query(const wchar_t* wql, const wchar_t* property, std::vector<std::string>& values) {
    BSTR lang = SysAllocString(L"WQL");
    BSTR q = SysAllocString(wql);
    IEnumWbemClassObject* e = nullptr;
    // Forward-only: the rows can be walked once, which is all that the loop below needs.
    const HRESULT hr = services->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
    SysFreeString(lang);
    SysFreeString(q);
    // values stays untouched on failure, so the caller's empty vector is what the error cases
    // expect.
    if (FAILED(hr)) return hr;
    IWbemClassObject* row = nullptr;
    ULONG n = 0;
    // Asks for one row at a time; when the rows run out, the status or the count ends the loop. A
    // query without rows thus gives success and no values.
    while (e->Next(WBEM_INFINITE, 1, &row, &n) == WBEM_S_NO_ERROR && n == 1) {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(row->Get(property, 0, &v, nullptr, nullptr))) {
        std::string text;
        // Whatever is not text is reported as null. Each wide character is cut to one char, which
        // suits ASCII values.
        if (v.vt == VT_BSTR_VARIANT)
          for (const wchar_t* p = v.bstrVal; *p; ++p) text.push_back(static_cast<char>(*p));
        else
          text = "<null>";
        values.push_back(text);
      } else {
        // A marker in place of an early return keeps one entry per row and lets the cleanup below
        // run.
        values.push_back("<get failed>");
      }
      // Both belong to this turn: the variant holds the value that Get stored, and Next handed out
      // the row with a reference of its own.
      VariantClear(&v);
      row->Release();
    }
    e->Release();
    return hr;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
};

TEST(WmiTest, FakeSourceRowsAndNulls) {
  // The fake tells two cases apart: an empty vector is a valid query without rows, while nullopt
  // makes ExecQuery fail with WBEM_E_INVALID_QUERY.
  wmi_standin::SetQuerySource([](const std::string& wql) -> std::optional<std::vector<wmi_standin::Row>> {
    if (wql == "SELECT SerialNumber FROM Win32_BIOS") return std::vector<wmi_standin::Row>{{{"SerialNumber", std::nullopt}}};
    if (wql == "SELECT Name FROM Win32_Processor")
      return std::vector<wmi_standin::Row>{{{"Name", "cpu0"}}, {{"Name", "cpu1"}}};
    if (wql == "SELECT Nothing FROM Win32_BIOS") return std::vector<wmi_standin::Row>{};
    return std::nullopt;
  });
  Connection c;
  struct Case {
    const wchar_t* wql;
    const wchar_t* property;
    HRESULT hr;
    std::vector<std::string> values;
  };
  // The lower-case "name" finds the column Name, so property names ignore case; "Other" fails once
  // for each of the two rows, not for the query.
  const Case cases[] = {
      {L"SELECT SerialNumber FROM Win32_BIOS", L"SerialNumber", S_OK, {"<null>"}},
      {L"SELECT Name FROM Win32_Processor", L"name", S_OK, {"cpu0", "cpu1"}},
      {L"SELECT Name FROM Win32_Processor", L"Other", S_OK, {"<get failed>", "<get failed>"}},
      {L"SELECT Nothing FROM Win32_BIOS", L"Nothing", S_OK, {}},
      {L"SELECT * FROM Bogus", L"X", WBEM_E_INVALID_QUERY, {}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> values;
    EXPECT_EQ(c.Query(k.wql, k.property, values), k.hr);
    EXPECT_EQ(values, k.values);
  }
  // The fake must not outlast this test, as the next one wants the machine's own answers.
  wmi_standin::SetQuerySource(nullptr);
}

TEST(WmiTest, MachineSourceAnswersIdentityQueries) {
  Connection c;
  for (const auto& q : {std::pair{L"SELECT Manufacturer FROM Win32_BIOS", L"Manufacturer"},
                        std::pair{L"SELECT SMBIOSBIOSVersion FROM Win32_BIOS", L"SMBIOSBIOSVersion"},
                        std::pair{L"SELECT SerialNumber FROM Win32_BIOS", L"SerialNumber"},
                        std::pair{L"SELECT ProcessorId FROM Win32_Processor", L"ProcessorId"},
                        std::pair{L"SELECT Manufacturer FROM Win32_Processor", L"Manufacturer"}}) {
    std::vector<std::string> values;
    EXPECT_EQ(c.Query(q.first, q.second, values), S_OK);
    EXPECT_EQ(values.size(), 1u);  // one row; its value may be null where the machine hides it
  }
  std::vector<std::string> values;
  // A query that the machine source does not answer is an error, not an empty result.
  EXPECT_EQ(c.Query(L"SELECT Caption FROM Win32_OperatingSystem", L"Caption", values), WBEM_E_INVALID_QUERY);
}

TEST(WmiTest, OnlyTheCimv2NamespaceConnects) {
  IWbemLocator* locator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)),
            S_OK);
  BSTR ns = SysAllocString(L"ROOT\\DEFAULT");
  IWbemServices* services = nullptr;
  EXPECT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), WBEM_E_INVALID_NAMESPACE);
  // The refused connection hands out nothing, so the locator alone has to be released.
  EXPECT_EQ(services, nullptr);
  SysFreeString(ns);
  locator->Release();
}

}  // namespace
