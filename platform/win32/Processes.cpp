/*
 * Answers process queries from Linux's /proc. OpenProcess validates the id, checks that the
 * process is alive, reads its executable's path and stores both in a ProcessObject behind a new
 * handle. QueryFullProcessImageNameA later copies that stored path out, and goes to /proc only for
 * the calling process. Failures set the last error and return null or FALSE.
 */
#include "platform/win32/Processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WinError.h"
#include "platform/win32/detail/Kernel.h"

namespace {

using win32_standin::detail::KernelObject;

// Both members are const: a handle keeps describing the process it was opened on, even if the
// system gives the id to another one later.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(DWORD id, std::string image) : id_(id), image_(std::move(image)) {}
  DWORD Id() const { return id_; }
  const std::string& Image() const { return image_; }

 private:
  const DWORD id_;
  const std::string image_;
};

// A process that has ended but was not reaped yet counts as gone.
bool IsLive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program's name stands in parentheses and may itself contain ')', so the last one is
  // sought. In "42 (a) b) S 1" it is at index 8, which puts the state letter at 10.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// The executable's path; errno tells why when it cannot be read.
bool ReadImagePath(const std::string& link, std::string& path) {
  char buffer[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return false;
  buffer[n] = '\0';
  path.assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  // An id above INT32_MAX would turn negative as a pid_t.
  if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (desiredAccess == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(processId);
  if (!IsLive(pid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string image;
  if (!ReadImagePath("/proc/" + std::to_string(pid) + "/exe", image)) {
    // Another user's process, or one that ended meanwhile.
    SetLastError(errno == ENOENT ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return win32_standin::detail::InsertHandle(std::make_shared<ProcessObject>(processId, std::move(image)));
}

BOOL QueryFullProcessImageNameA(HANDLE process, DWORD /*flags*/, LPSTR exeName, PDWORD size) {
  if (exeName == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string image;
  if (process == GetCurrentProcess()) {
    if (!ReadImagePath("/proc/self/exe", image)) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
  } else {
    auto object = win32_standin::detail::LookupAs<ProcessObject>(process);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    image = object->Image();
  }
  // The terminator needs room too: "/usr/bin/cat" has 12 characters, so *size must be at least 13,
  // and 12 is returned.
  if (image.size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(exeName, image.c_str(), image.size() + 1);
  *size = static_cast<DWORD>(image.size());
  return TRUE;
}
