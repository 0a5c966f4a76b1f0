/*
 * Uses dlopen handles directly as module handles. Each successful load adds one to a per-handle
 * count, and FreeLibrary takes one off before it calls dlclose, so a caller can release only loads
 * made here. Symbol lookup and file names also accept the running program's handle, which is
 * opened once and kept outside the counts. A mutex guards the count map.
 */
#include "platform/win32/Modules.h"

#include "platform/win32/LastError.h"
#include "platform/win32/detail/Text.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace win32_standin::detail;

namespace {

std::mutex gMutex;
// Loads per handle that FreeLibrary may still release.
std::map<void*, int>& Loaded() {
  // Allocated once and not deleted, so the map stays usable while static destructors run at exit.
  static auto* loaded = new std::map<void*, int>;
  return *loaded;
}

void* MainProgram() {
  static void* self = ::dlopen(nullptr, RTLD_NOW);
  return self;
}

bool Known(void* handle) {
  if (handle == nullptr) return false;
  if (handle == MainProgram()) return true;
  std::lock_guard<std::mutex> lock(gMutex);
  return Loaded().count(handle) != 0;
}

bool ModulePath(HMODULE module, std::string& path) {
  void* handle = reinterpret_cast<void*>(module);
  if (handle == nullptr || handle == MainProgram()) {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the returned length is what bounds the path when it is
    // assigned.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    path.assign(buffer, static_cast<size_t>(n));
    return true;
  }
  if (!Known(handle)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  path = map->l_name;
  return true;
}

template <class Char>
DWORD CopyOut(const std::basic_string<Char>& text, Char* out, DWORD size) {
  if (out == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator must fit too. "abc" in a buffer of 3 is cut to "ab" plus the terminator and
  // returns 3; in a buffer of 4 it fits and also returns 3. A result equal to the size is
  // therefore what marks a cut path.
  if (text.size() + 1 > size) {
    std::memcpy(out, text.data(), (size - 1) * sizeof(Char));
    out[size - 1] = Char(0);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(Char));
  return static_cast<DWORD>(text.size());
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  // dlopen returns the same handle for a library that is already open, so loading it twice gives a
  // count of 2 and takes two FreeLibrary calls to undo.
  ++Loaded()[handle];
  return reinterpret_cast<HMODULE>(handle);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(WideToUtf8(fileName).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  void* handle = reinterpret_cast<void*>(module);
  if (!Known(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (procName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A symbol whose address is null is reported as missing, because only the pointer is checked.
  void* symbol = ::dlsym(handle, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  // The lock covers the count alone. dlclose can run the library's destructors, and if one called
  // back into these functions with gMutex held, it would deadlock.
  void* handle = reinterpret_cast<void*>(module);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = Loaded().find(handle);
    if (it == Loaded().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Dropping the entry at zero makes a further FreeLibrary fail with ERROR_INVALID_HANDLE
    // instead of closing the handle once too often.
    if (--it->second == 0) Loaded().erase(it);
  }
  ::dlclose(handle);
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(MainProgram());
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(MainProgram());
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  if (!ModulePath(module, path)) return 0;
  return CopyOut(path, fileName, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (!ModulePath(module, path)) return 0;
  return CopyOut(Utf8ToWide(path), fileName, size);
}
