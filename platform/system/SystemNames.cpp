/*
 * Answers Windows-style queries for the computer name, user name and region from the host name,
 * the password database and the locale variables, and keeps a count of Winsock start-ups. Both
 * name calls take an override if one is set, else the real name, and then follow the same
 * buffer-size protocol. The overrides are guarded by gMutex; the start-up count and the injected
 * error are atomics.
 */
#include "platform/system/SystemNames.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/LastError.h"

namespace {
constexpr DWORD kErrorBufferOverflow = 111;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorNotFound = 1168;
}  // namespace

namespace {

std::mutex gMutex;
std::optional<std::string> gComputerName;
std::optional<std::string> gUserName;
std::atomic<int> gStartups{0};
std::atomic<int> gFailNext{0};
// Kept per thread, so a failure is seen only by the thread whose call failed. A later success does
// not clear it.
thread_local int tWsaError = 0;

std::string RealComputerName() {
  // The array is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even if it was cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name(host);
  // Without a dot, find gives npos and the whole name is kept. "box.lan" becomes "BOX"; only ASCII
  // letters are raised.
  name = name.substr(0, name.find('.'));
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string RealUserName() {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* result = nullptr;
  // pw_name points into `buf`, so it must be copied into the returned string before `buf` goes.
  // USER serves only when the effective user has no usable entry.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
    return result->pw_name;
  if (const char* u = std::getenv("USER")) return u;
  return {};
}

}  // namespace

namespace system_names_standin {
void SetComputerName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(gMutex);
  gComputerName = std::move(name);
}
void SetUserName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(gMutex);
  gUserName = std::move(name);
}
}  // namespace system_names_standin

namespace winsock_standin {
int StartupCount() { return gStartups.load(); }
void FailNextStartup(int error) { gFailNext.store(error); }
}  // namespace winsock_standin

BOOL GetComputerNameA(LPSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    name = gComputerName ? *gComputerName : RealComputerName();
  }
  if (name.empty()) {
    SetLastError(kErrorNotFound);
    return FALSE;
  }
  // For "HOST", a size of 4 fails and becomes 5; a size of 5 succeeds and becomes 4, as the
  // terminator is not counted on success.
  if (!buffer || name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(kErrorBufferOverflow);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

// Unlike GetComputerNameA, success counts the terminator too: "bob" reports 4. The error for a
// short buffer also differs.
BOOL GetUserNameA(LPSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    name = gUserName ? *gUserName : RealUserName();
  }
  if (name.empty()) {
    SetLastError(kErrorNotFound);
    return FALSE;
  }
  if (!buffer || name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

int GetUserDefaultGeoName(LPWSTR geoName, int count) {
  const char* locale = nullptr;
  // The first variable that is not empty decides alone: with LC_ALL=C the result is 0 even if LANG
  // names a region.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (!locale) return 0;
  // language[_territory][.codeset][@modifier]
  const char* us = std::strchr(locale, '_');
  if (!us) return 0;
  std::wstring region;
  for (const char* p = us + 1; *p && *p != '.' && *p != '@'; ++p) {
    if (!std::isalpha(static_cast<unsigned char>(*p))) return 0;
    region.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(*p))));
  }
  if (region.size() != 2) return 0;
  const int needed = static_cast<int>(region.size()) + 1;
  if (count == 0) return needed;
  if (!geoName || count < needed) return 0;
  std::wmemcpy(geoName, region.c_str(), region.size() + 1);
  return needed;
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  // The exchange takes the injected error and clears it in one step, so exactly one call fails.
  const int fail = gFailNext.exchange(0);
  if (fail) {
    tWsaError = fail;
    return fail;
  }
  // The low byte is the major version: 0x0101 gives 1 and is refused. A refused call is not
  // counted, yet still reports 2.2 in `data`.
  const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  if (major < 2) {
    if (data) {
      std::memset(data, 0, sizeof *data);
      data->wVersion = MAKEWORD(2, 2);
      data->wHighVersion = MAKEWORD(2, 2);
    }
    return WSAVERNOTSUPPORTED;
  }
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "Sockets 2.2");
    std::strcpy(data->szSystemStatus, "Running");
  }
  gStartups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int n = gStartups.load();
  // A failed exchange reloads `n`, so the loop retries with the current count and can never take
  // it below zero.
  while (n > 0) {
    if (gStartups.compare_exchange_weak(n, n - 1)) return 0;
  }
  tWsaError = WSANOTINITIALISED;
  return SOCKET_ERROR;
}

int WSAGetLastError() { return tWsaError; }
