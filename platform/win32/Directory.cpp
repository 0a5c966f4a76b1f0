/*
 * Converts the wide path to UTF-8 and passes it to chdir, turning each failure into a last-error
 * value and FALSE.
 */
#include "platform/win32/Directory.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/win32/LastError.h"
#include "platform/win32/TextConv.h"
#include "platform/win32/WinError.h"

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A length of -1 makes the count include the terminator: "/tmp" needs 5 bytes, so the vector
  // holds a complete C string for chdir.
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<char> narrow(static_cast<size_t>(needed));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, narrow.data(), needed, nullptr, nullptr);
  if (::chdir(narrow.data()) != 0) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
