/*
 * Answers a small subset of WMI queries through a chain of reference-counted objects: the
 * registered class factory makes a locator, which hands out a services object, whose query returns
 * an enumerator over rows, each wrapped as an object with readable properties. Rows come from the
 * installed query source or, without one, from the processor and firmware data of this machine.
 * The source is the one piece of shared mutable state and is guarded by a mutex. The BSTR and
 * VARIANT helpers that carry property values to callers are defined here too.
 */
#include "platform/system/Wmi.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace {

const IID kIID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID kIID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID kIID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

std::mutex gSourceMutex;
wmi_standin::QuerySource gSource;

// Characters outside ASCII become '?', and null becomes an empty string, so a null namespace fails
// the comparison in ConnectServer instead of crashing.
std::string Narrow(const wchar_t* w) {
  std::string s;
  if (!w) return s;
  for (; *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

// Lead bytes choose the sequence length and the low six bits of each following byte are appended.
// For example C3 A9 gives (3 << 6) | 0x29 = 0xE9. Continuation bytes are not validated, and a byte
// below 0xC0 is taken as a character by itself.
std::wstring Widen(const std::string& s) {
  // UTF-8 to code points; identifiers and firmware strings are nearly always ASCII.
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    w.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return w;
}

// Shared IUnknown part of the objects below. The count starts at 1, which is the creator's
// reference, and the object deletes itself when it reaches 0, so instances must be created with
// new. It answers to IUnknown and the one interface id given at construction.
template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject(const IID& iid) : mIid(iid) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == mIid) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    const ULONG n = --mRefs;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  IID mIid;
  std::atomic<ULONG> mRefs{1};
};

class ClassObject final : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(wmi_standin::Row row) : ComObject(kIID_IWbemClassObject), mRow(std::move(row)) {}
  // The first key that matches wins. When none does, `value` is left untouched. A found string is
  // a fresh allocation that the caller must release with VariantClear.
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name || !value) return E_INVALIDARG;
    // Property names compare without regard to case, as in WQL.
    const std::string wanted = Narrow(name);
    for (const auto& [key, v] : mRow) {
      if (key.size() != wanted.size() || !std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        continue;
      // Overwrites the caller's VARIANT without freeing what it held, so one reused between calls
      // must be cleared first.
      VariantInit(value);
      if (v) {
        value->vt = VT_BSTR_VARIANT;
        value->bstrVal = SysAllocString(Widen(*v).c_str());
      } else {
        value->vt = 1;  // VT_NULL
      }
      if (type) *type = 8;  // CIM_STRING
      if (flavor) *flavor = 0;
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  wmi_standin::Row mRow;
};

class RowEnumerator final : public ComObject<IEnumWbemClassObject> {
 public:
  explicit RowEnumerator(std::vector<wmi_standin::Row> rows) : ComObject(kIID_IEnumWbemClassObject), mRows(std::move(rows)) {}
  // Continues from where the previous call stopped and does not wait. Asking for 2 with one row
  // left stores one object, sets `returned` to 1 and answers WBEM_S_FALSE; array slots past
  // `returned` are not written. The caller owns one reference to each object stored.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && mNext < mRows.size()) objects[n++] = new ClassObject(mRows[mNext++]);
    *returned = n;
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::vector<wmi_standin::Row> mRows;
  size_t mNext = 0;
};

class Services final : public ComObject<IWbemServices> {
 public:
  Services() : ComObject(kIID_IWbemServices) {}
  HRESULT ExecQuery(BSTR language, BSTR query, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The language name must be exactly "WQL" in upper case, unlike the namespace and the query
    // keywords, which match in either case.
    if (!language || Narrow(language) != "WQL" || !query) return WBEM_E_INVALID_QUERY;
    wmi_standin::QuerySource source;
    {
      // Copies the source so that it runs without the lock; a slow source then blocks nobody, and
      // one that calls SetQuerySource does not deadlock.
      std::lock_guard<std::mutex> lock(gSourceMutex);
      source = gSource;
    }
    const std::string wql = Narrow(query);
    auto rows = source ? source(wql) : wmi_standin::MachineQuery(wql);
    // No value means the query failed, while an empty row list is a success whose enumerator ends
    // at once.
    if (!rows) return WBEM_E_INVALID_QUERY;
    *out = new RowEnumerator(std::move(*rows));
    return WBEM_S_NO_ERROR;
  }
};

class Locator final : public ComObject<IWbemLocator> {
 public:
  Locator() : ComObject(IID_IWbemLocator) {}
  HRESULT ConnectServer(BSTR resource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*, IWbemServices** services) override {
    if (!services) return E_POINTER;
    *services = nullptr;
    std::string ns = Narrow(resource);
    // The namespace compares without regard to case; user, password, locale and authority are
    // ignored.
    for (auto& c : ns) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ns != "ROOT\\CIMV2") return WBEM_E_INVALID_NAMESPACE;
    *services = new Services;
    return WBEM_S_NO_ERROR;
  }
};

// Registers the factory during static initialisation. The new locator holds one reference; a
// successful QueryInterface makes it two and Release leaves the caller's one. If the interface is
// refused, the same Release deletes the locator.
const bool kRegistered = com_standin::RegisterClassFactory(CLSID_WbemLocator, [](REFIID riid, void** ppv) -> HRESULT {
  auto* locator = new Locator;
  const HRESULT hr = locator->QueryInterface(riid, ppv);
  locator->Release();
  return hr;
});

// Gives the first line only. A file that is missing, unreadable or empty gives no value, which
// later reaches the caller as a null property.
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Returns the first match, so on a multiprocessor the value comes from the first processor listed.
// The key is padded before the colon: "vendor_id\t: abc" is trimmed to the key "vendor_id" and
// yields "abc".
std::optional<std::string> CpuInfoField(const std::string& field) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (key == field) {
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcessorId() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    char text[17];
    // EDX comes before EAX, each as eight digits: edx 1 and eax 2 give "0000000100000002". The
    // buffer holds those 16 digits and the terminator.
    std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
    return std::string(text);
  }
#endif
  return std::nullopt;
}

// Splits "SELECT a FROM b" into (a, b); false for anything else.
bool ParseSelect(const std::string& wql, std::string& property, std::string& cls) {
  std::istringstream in(wql);
  std::string select, from, rest;
  // Exactly four words are accepted. A WHERE clause leaves a fifth word and fails, as does "SELECT
  // a, b FROM c", where the list itself splits into two words. The outputs may have been changed
  // even when the answer is false.
  if (!(in >> select >> property >> from >> cls) || (in >> rest)) return false;
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  return upper(select) == "SELECT" && upper(from) == "FROM";
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  const size_t n = std::wcslen(text);
  // The block is two 32-bit words followed by the text and its terminator; the first word holds
  // the length in characters. With a 4-byte wchar_t, "abc" takes 8 + 16 = 24 bytes and the
  // returned pointer is 8 bytes into the block, so it must go to SysFreeString and not to free.
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 2 + (n + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  block[0] = static_cast<uint32_t>(n);
  auto* s = reinterpret_cast<OLECHAR*>(block + 2);
  std::wmemcpy(s, text, n + 1);
  return s;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint32_t*>(text) - 2);
}

// Reads the stored length instead of scanning, so `text` must be null or come from SysAllocString.
unsigned int SysStringLen(BSTR text) { return text ? (reinterpret_cast<uint32_t*>(text) - 2)[0] : 0; }

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Only strings own memory. Zeroing afterwards makes a second clear harmless.
  if (v->vt == VT_BSTR_VARIANT) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  return proxy ? S_OK : E_INVALIDARG;
}

namespace wmi_standin {

// A query already running holds its own copy, so the old source may still be called after this
// returns.
void SetQuerySource(QuerySource source) {
  (void)kRegistered;
  std::lock_guard<std::mutex> lock(gSourceMutex);
  gSource = std::move(source);
}

std::optional<std::vector<Row>> MachineQuery(const std::string& wql) {
  std::string property, cls;
  if (!ParseSelect(wql, property, cls)) return std::nullopt;
  Row row;
  // Class names are case-sensitive, unlike the keywords. The row carries the full set of
  // properties for its class whichever one was selected, and Get picks by name.
  if (cls == "Win32_Processor") {
    row["ProcessorId"] = ProcessorId();
    row["Manufacturer"] = CpuInfoField("vendor_id");
    row["Name"] = CpuInfoField("model name");
  } else if (cls == "Win32_BIOS") {
    row["Manufacturer"] = ReadLine("/sys/class/dmi/id/bios_vendor");
    row["SMBIOSBIOSVersion"] = ReadLine("/sys/class/dmi/id/bios_version");
    row["SerialNumber"] = ReadLine("/sys/class/dmi/id/product_serial");
  } else {
    return std::nullopt;
  }
  return std::vector<Row>{row};
}

}  // namespace wmi_standin
