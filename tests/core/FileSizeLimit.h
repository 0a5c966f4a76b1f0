// A full disk for the span of a scope: the process may write files up to
// `bytes` long (RLIMIT_FSIZE); a longer write fails with EFBIG instead of
// raising SIGXFSZ, which is ignored meanwhile. The limit applies to every
// thread of the process, so keep the scope to the write under test.
#pragma once

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &mOld), 0);
    rlimit limited = mOld;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mOldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit mOld{};
  void (*mOldHandler)(int) = SIG_DFL;
};
