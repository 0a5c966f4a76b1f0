/*
 * Maps folder ids and %NAME% references to paths taken from the process environment. The folder
 * calls go through GetSpecial, which resolves the id, creates the directory on request and leaves
 * the copying to them. Expansion goes through Expand, whose Lookup reuses the same folder mapping,
 * so %APPDATA% and CSIDL_APPDATA agree. The work is done in narrow strings, and the wide entry
 * points convert at the edges.
 */
#include "platform/win32/Shell.h"

#include "platform/win32/LastError.h"
#include "platform/win32/detail/Text.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace win32_standin::detail;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables look the same to callers, so both lead to their fallback.
  return v ? std::string(v) : std::string();
}

std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? std::string("/") : h;
}

std::string XdgOr(const char* name, const std::string& fallback) {
  std::string v = Env(name);
  // Only an absolute path counts; a relative value such as "cfg" gives the fallback.
  return (!v.empty() && v[0] == '/') ? v : fallback;
}

std::string TempFolder() {
  std::string t = Env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

bool SpecialFolder(int csidl, std::string& out) {
  // The create flag travels in the same integer and is masked off first: 0x801a selects
  // CSIDL_APPDATA.
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA:
      out = XdgOr("XDG_CONFIG_HOME", Home() + "/.config");
      return true;
    case CSIDL_LOCAL_APPDATA:
      out = XdgOr("XDG_DATA_HOME", Home() + "/.local/share");
      return true;
    case CSIDL_COMMON_APPDATA: {
      std::string dirs = Env("XDG_DATA_DIRS");
      // Without a colon, find returns npos and substr takes the whole string. "/a:/b" gives "/a",
      // and a leading colon gives an empty part and so the default.
      std::string first = dirs.substr(0, dirs.find(':'));
      out = (!first.empty() && first[0] == '/') ? first : std::string("/usr/local/share");
      return true;
    }
    case CSIDL_PROFILE:
      out = Home();
      return true;
    case CSIDL_PERSONAL:
      out = Home() + "/Documents";
      return true;
    case CSIDL_DESKTOPDIRECTORY:
      out = Home() + "/Desktop";
      return true;
    case CSIDL_MYMUSIC:
      out = Home() + "/Music";
      return true;
    default:
      return false;
  }
}

bool GetSpecial(int csidl, BOOL create, std::string& out) {
  if (!SpecialFolder(csidl, out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (create || (csidl & CSIDL_FLAG_CREATE)) {
    std::error_code ec;
    // Missing parents are created too, and an existing directory is no error. The error_code
    // overload reports filesystem errors without throwing.
    std::filesystem::create_directories(out, ec);
    if (ec) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool Lookup(const std::string& name, std::string& value) {
  const std::string upper = Upper(name);
  std::string folder;
  // The names handled here come before the general environment search, so a variable called
  // APPDATA does not override the mapping.
  if (upper == "TEMP" || upper == "TMP") {
    value = TempFolder();
    return true;
  }
  if (upper == "USERPROFILE") return SpecialFolder(CSIDL_PROFILE, value);
  if (upper == "APPDATA") return SpecialFolder(CSIDL_APPDATA, value);
  if (upper == "LOCALAPPDATA") return SpecialFolder(CSIDL_LOCAL_APPDATA, value);
  // The exact spelling wins over the upper-case one. A variable set to nothing counts as found and
  // expands to nothing.
  for (const std::string& n : {name, upper}) {
    const char* v = std::getenv(n.c_str());
    if (v) {
      value = v;
      return true;
    }
  }
  return false;
}

std::string Expand(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%') {
      size_t end = in.find('%', i + 1);
      if (end != std::string::npos) {
        std::string value;
        // An empty name, as in "%%", is not looked up and stays as two signs. The value is
        // appended without another scan, so percent signs inside it are not expanded.
        if (end > i + 1 && Lookup(in.substr(i + 1, end - i - 1), value)) {
          out += value;
          i = end + 1;
          continue;
        }
        // Not a known name: kept as written.
        out += in.substr(i, end - i + 1);
        // The closing sign is used up and cannot open another name: with NOPE unknown,
        // "%NOPE%TEMP%" stays entirely as written.
        i = end + 1;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

template <class Char>
DWORD Deliver(const std::basic_string<Char>& text, Char* out, DWORD size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  // A short buffer is left untouched and the result tells the caller what to allocate: "abc" with
  // size 3 copies nothing and returns 4.
  if (out != nullptr && size >= needed) std::memcpy(out, text.c_str(), needed * sizeof(Char));
  return needed;
}

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  std::string folder;
  if (path == nullptr || !GetSpecial(csidl, create, folder)) return FALSE;
  // The caller passes no buffer size, so MAX_PATH is the only bound, terminator included.
  if (folder.size() + 1 > MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
  std::string folder;
  if (path == nullptr || !GetSpecial(csidl, create, folder)) return FALSE;
  std::wstring wide = Utf8ToWide(folder);
  // Measured after conversion, because the limit is in wide characters: a two-byte UTF-8 letter
  // counts once here but twice in the narrow version.
  if (wide.size() + 1 > MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return TRUE;
}

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Deliver(Expand(source), destination, size);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Converted back before delivery, so the returned size counts wide characters, not UTF-8 bytes.
  return Deliver(Utf8ToWide(Expand(WideToUtf8(source))), destination, size);
}
