/*
 * Keeps one process-wide list of pointers to embedded resource records and answers lookups over
 * it. RegisterResources appends to the list; a lookup turns name and type into keys, walks the
 * list under its mutex and returns the address of the matching record as an HRSRC. LoadResource
 * passes that same pointer on as the HGLOBAL, so locking and sizing just read the record's fields.
 * No resource bytes are copied and the handles carry no reference count.
 */
#include "platform/win32/Resources.h"

#include <mutex>

#include "platform/win32/LastError.h"
#include <string>
#include <vector>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const win32_standin::EmbeddedResource*> entries;
};

Registry& GetRegistry() {
  // Built on first use, so a table registering from another file's static initialiser finds a live
  // list whatever the initialisation order.
  static Registry registry;
  return registry;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const char* b) {
  if (!b) return false;
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0' || Upper(a[i]) != Upper(b[i])) return false;
  }
  // The loop only proves that a is a prefix of b, so b must end here too: "PNG" does not match
  // "PNGX".
  return b[i] == '\0';
}

// A name or type key: an integer id or a text.
struct Key {
  bool isId = false;
  uint16_t id = 0;
  std::string text;
  bool valid = true;
};

Key KeyFromWide(LPCWSTR p) {
  Key k;
  if (!p) {
    k.valid = false;
  } else if (IS_INTRESOURCE(p)) {
    k.isId = true;
    k.id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
  } else if (p[0] == L'#') {
    // "#123" names integer id 123.
    k.isId = true;
    uint32_t v = 0;
    for (const wchar_t* q = p + 1; *q; ++q) {
      // The range test comes before the multiply, so v is at most 65535 there and cannot overflow
      // 32 bits. An overshoot by the last digit is caught after the loop: "#65536" is invalid.
      if (*q < L'0' || *q > L'9' || v > 0xFFFF) return Key{false, 0, {}, false};
      v = v * 10 + static_cast<uint32_t>(*q - L'0');
    }
    if (v > 0xFFFF || p[1] == L'\0') return Key{false, 0, {}, false};
    k.id = static_cast<uint16_t>(v);
  } else {
    for (const wchar_t* q = p; *q; ++q) {
      if (*q > 0x7F) return Key{false, 0, {}, false};  // embedded names are ASCII
      k.text.push_back(static_cast<char>(*q));
    }
  }
  return k;
}

Key KeyFromNarrow(LPCSTR p) {
  if (!p) return Key{false, 0, {}, false};
  if (IS_INTRESOURCE(p)) return KeyFromWide(reinterpret_cast<LPCWSTR>(p));
  std::wstring w;
  // Going through unsigned char keeps bytes above 0x7F from turning into negative wide values, so
  // KeyFromWide can reject them.
  for (const char* q = p; *q; ++q) w.push_back(static_cast<unsigned char>(*q));
  return KeyFromWide(w.c_str());
}

// Standard resource types that the program names by id.
const char* TypeNameForId(uint16_t id) {
  switch (id) {
    case 10: return "RCDATA";
    case 14: return "GROUP_ICON";
    default: return nullptr;
  }
}

constexpr DWORD kErrorResourceNameNotFound = 1814;
constexpr DWORD kErrorInvalidParameter = 87;

HRSRC Find(const Key& name, const Key& type) {
  if (!name.valid || !type.valid) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // Records hold their type as text, so a numeric type is translated first: id 10 is searched as
  // "RCDATA".
  std::string typeText = type.text;
  if (type.isId) {
    const char* t = TypeNameForId(type.id);
    if (!t) {
      SetLastError(kErrorResourceNameNotFound);
      return nullptr;
    }
    typeText = t;
  }
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const auto* e : reg.entries) {
    if (!SameText(typeText, e->type)) continue;
    // An integer name matches only records without a text name. The text branch relies on SameText
    // returning false for a null name.
    const bool match = name.isId ? (e->name == nullptr && e->id == name.id) : SameText(name.text, e->name);
    if (match) return reinterpret_cast<HRSRC>(const_cast<win32_standin::EmbeddedResource*>(e));
  }
  SetLastError(kErrorResourceNameNotFound);
  return nullptr;
}

}  // namespace

namespace win32_standin {
void RegisterResources(const EmbeddedResource* table, size_t count) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Records go to the end, so when two share a type and name, the one registered first is found.
  for (size_t i = 0; i < count; ++i) reg.entries.push_back(&table[i]);
}
}  // namespace win32_standin

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type) { return Find(KeyFromWide(name), KeyFromWide(type)); }

HRSRC FindResourceA(HMODULE, LPCSTR name, LPCSTR type) { return Find(KeyFromNarrow(name), KeyFromNarrow(type)); }

HGLOBAL LoadResource(HMODULE, HRSRC resource) { return resource; }

LPVOID LockResource(HGLOBAL loaded) {
  if (!loaded) return nullptr;
  const auto* e = static_cast<const win32_standin::EmbeddedResource*>(loaded);
  return const_cast<unsigned char*>(e->data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (!resource) return 0;
  const auto* e = reinterpret_cast<const win32_standin::EmbeddedResource*>(resource);
  return static_cast<DWORD>(e->size);
}
