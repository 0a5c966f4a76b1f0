/*
 * Opens owner-only files for writing and returns them as stdio streams. Both functions pass their
 * descriptor to WriterOf, which owns it from then on and closes it if no stream can be made.
 */
#include "platform/win32/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

FILE* WriterOf(int fd) {
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // close may overwrite errno, so the cause is saved around it.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

}  // namespace

FILE* OpenPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A file made earlier under a wider umask keeps its mode through O_TRUNC.
  struct stat st {};
  // The mode is changed on regular files only, so a path such as /dev/null keeps its own.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return WriterOf(fd);
}

FILE* CreatePrivateTemporaryFile(const std::string& path, std::string& temporaryPath) {
  std::string name = path + ".XXXXXX";
  // mkostemp replaces the X characters in place, so name then holds the real path.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // a new file, mode 0600
  if (fd < 0) return nullptr;
  FILE* file = WriterOf(fd);
  if (!file) {
    ::unlink(name.c_str());
    return nullptr;
  }
  temporaryPath = std::move(name);
  return file;
}
