/*
 * Creates objects through a process-wide table of factories keyed by class GUID, converts GUIDs to
 * and from text, and builds, copies and clears tagged property values. A factory has to be
 * registered before CoCreateInstance can find its class; the table's mutex guards lookup and
 * changes, but is released before a factory runs. The property functions share no state: they
 * switch on the type tag to decide whether a value holds a heap buffer. Those buffers come from
 * and return to the task allocator here, a thin layer over malloc and free.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/com/ComBase.h"
#include "platform/com/PropVariant.h"

namespace {

// Strict ordering that std::map needs for its keys. The first differing field decides, and two
// GUIDs count as the same class only when all four fields match.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
  }
};

struct ClassTable {
  std::mutex mu;
  std::map<GUID, com_standin::ClassFactory, GuidLess> classes;
};

// Never destroyed: classes register from static initialisers of other
// translation units and objects may be created until the process ends.
ClassTable& Table() {
  // Built on the first call, so a registration that runs during static initialisation finds a
  // ready table whatever the order of translation units. The language makes this first
  // construction thread-safe.
  static ClassTable* table = new ClassTable;
  return *table;
}

}  // namespace

// A zero-byte request still gets one byte, so a null result means that memory ran out.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  // One known context bit is enough to pass; the factory is not told which context was asked for.
  if ((dwClsContext & CLSCTX_ALL) == 0) return E_INVALIDARG;
  com_standin::ClassFactory factory;
  {
    ClassTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.classes.find(rclsid);
    if (it == t.classes.end()) return REGDB_E_CLASSNOTREG;
    // Copying the callable keeps it usable after the lock is dropped, even if another thread
    // replaces or unregisters the class meanwhile.
    factory = it->second;
  }
  // The factory runs without the table lock so that it may create other objects.
  HRESULT hr = factory(riid, ppv);
  // A factory that fails after storing a pointer must not leave it visible to the caller.
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

namespace com_standin {

bool RegisterClassFactory(REFCLSID clsid, ClassFactory factory) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto [it, inserted] = t.classes.insert_or_assign(clsid, std::move(factory));
  (void)it;
  return inserted;
}

bool UnregisterClassFactory(REFCLSID clsid) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.classes.erase(clsid) > 0;
}

std::string GuidToString(REFGUID g) {
  // The text takes 38 characters with braces and dashes, plus the terminator, so 40 bytes hold it.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(const std::string& text, GUID* out) {
  std::string s = text;
  // Braces are stripped only as a pair around 36 characters; a single brace leaves a wrong length
  // and is rejected below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  // The length test comes first, which keeps these indexes and all later reads inside the string.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Reads len digits from pos, shifting four bits for each: "1aF" goes 0x1, 0x1A, 0x1AF. It stops
  // with false at the first non-hex character.
  auto hex = [&](size_t pos, size_t len, uint64_t* v) {
    *v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      *v = (*v << 4) | static_cast<uint64_t>(d);
    }
    return true;
  };
  GUID g{};
  uint64_t v;
  if (!hex(0, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!hex(9, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!hex(14, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Start of each byte pair; the jump from 21 to 24 steps over the dash at 23.
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  // Written only after every field has parsed, so a failure leaves the target untouched. A null
  // target turns the call into a plain validity check.
  if (out) *out = g;
  return true;
}

}  // namespace com_standin

// ---- PROPVARIANT ------------------------------------------------------------

void PropVariantInit(PROPVARIANT* pvar) {
  if (pvar) std::memset(pvar, 0, sizeof *pvar);
}

HRESULT PropVariantClear(PROPVARIANT* pvar) {
  if (pvar == nullptr) return S_OK;
  switch (pvar->vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR:
      break;
    case VT_LPWSTR:
      CoTaskMemFree(pvar->pwszVal);
      break;
    case VT_LPSTR:
      CoTaskMemFree(pvar->pszVal);
      break;
    case VT_BLOB:
      CoTaskMemFree(pvar->blob.pBlobData);
      break;
    case VT_CLSID:
      CoTaskMemFree(pvar->puuid);
      break;
    default:
      return E_INVALIDARG;
  }
  // Zeroing also drops the freed pointer and sets the tag to VT_EMPTY, so clearing the same value
  // twice frees nothing the second time.
  std::memset(pvar, 0, sizeof *pvar);
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
  if (dst == nullptr || src == nullptr) return E_POINTER;
  // Starts as a shallow copy, which is enough for plain numbers; the cases below replace owned
  // pointers with fresh buffers. The destination is assigned last, so an error leaves it
  // unchanged.
  PROPVARIANT tmp = *src;
  switch (src->vt) {
    case VT_LPWSTR:
      if (src->pwszVal) {
        // Counts the terminator too: "abc" gives 4 characters, copied as 4 * sizeof(wchar_t)
        // bytes.
        size_t n = std::wcslen(src->pwszVal) + 1;
        tmp.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
        if (!tmp.pwszVal) return E_OUTOFMEMORY;
        std::memcpy(tmp.pwszVal, src->pwszVal, n * sizeof(wchar_t));
      }
      break;
    case VT_LPSTR:
      if (src->pszVal) {
        size_t n = std::strlen(src->pszVal) + 1;
        tmp.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(n));
        if (!tmp.pszVal) return E_OUTOFMEMORY;
        std::memcpy(tmp.pszVal, src->pszVal, n);
      }
      break;
    case VT_BLOB:
      if (src->blob.pBlobData && src->blob.cbSize) {
        tmp.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(src->blob.cbSize));
        if (!tmp.blob.pBlobData) return E_OUTOFMEMORY;
        std::memcpy(tmp.blob.pBlobData, src->blob.pBlobData, src->blob.cbSize);
      } else {
        // Without this, a zero-size blob with a non-null pointer would share that pointer with its
        // source, and both would free it.
        tmp.blob.pBlobData = nullptr;
      }
      break;
    case VT_CLSID:
      if (src->puuid) {
        tmp.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!tmp.puuid) return E_OUTOFMEMORY;
        *tmp.puuid = *src->puuid;
      }
      break;
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR:
      break;
    default:
      return E_INVALIDARG;
  }
  *dst = tmp;
  return S_OK;
}

HRESULT InitPropVariantFromString(LPCWSTR psz, PROPVARIANT* p) {
  if (p == nullptr || psz == nullptr) return E_INVALIDARG;
  PropVariantInit(p);
  size_t n = std::wcslen(psz) + 1;
  p->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
  if (!p->pwszVal) return E_OUTOFMEMORY;
  std::memcpy(p->pwszVal, psz, n * sizeof(wchar_t));
  // Tagged only once the buffer exists, so a failed allocation leaves the value VT_EMPTY.
  p->vt = VT_LPWSTR;
  return S_OK;
}

HRESULT InitPropVariantFromUInt32(ULONG v, PROPVARIANT* p) {
  if (p == nullptr) return E_INVALIDARG;
  PropVariantInit(p);
  p->vt = VT_UI4;
  p->ulVal = v;
  return S_OK;
}

HRESULT InitPropVariantFromInt32(LONG v, PROPVARIANT* p) {
  if (p == nullptr) return E_INVALIDARG;
  PropVariantInit(p);
  p->vt = VT_I4;
  p->lVal = v;
  return S_OK;
}

HRESULT InitPropVariantFromBoolean(BOOL v, PROPVARIANT* p) {
  if (p == nullptr) return E_INVALIDARG;
  PropVariantInit(p);
  p->vt = VT_BOOL;
  // Any nonzero input is normalised to VARIANT_TRUE: 2 is stored as -1.
  p->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT InitPropVariantFromBuffer(const void* pv, UINT cb, PROPVARIANT* p) {
  if (p == nullptr || (pv == nullptr && cb != 0)) return E_INVALIDARG;
  PropVariantInit(p);
  p->vt = VT_BLOB;
  p->blob.cbSize = cb;
  // An empty buffer is a valid blob with size 0 and a null pointer, with nothing allocated.
  if (cb) {
    p->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(cb));
    if (!p->blob.pBlobData) return E_OUTOFMEMORY;
    std::memcpy(p->blob.pBlobData, pv, cb);
  }
  return S_OK;
}
