// Crashes for the crash handlers' tests, each made in a forked child.
#pragma once

#include <sys/mman.h>

#include <csignal>
#include <cstdlib>

namespace crashtest {

// A page that can be neither read nor written, while the object lives.
class UnreadablePage {
 public:
  UnreadablePage() : mAddress(mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~UnreadablePage() {
    if (mAddress != MAP_FAILED) munmap(mAddress, kSize);
  }
  UnreadablePage(const UnreadablePage&) = delete;
  UnreadablePage& operator=(const UnreadablePage&) = delete;

  bool Mapped() const { return mAddress != MAP_FAILED; }
  char* Address() const { return static_cast<char*>(mAddress); }
  // Faults (SIGSEGV); unlike a write through a null pointer, the sanitizers
  // do not stop it first.
  void Write() const { *reinterpret_cast<volatile int*>(mAddress) = 42; }

 private:
  static constexpr size_t kSize = 4096;
  void* mAddress;
};

struct Crash {
  const char* name;
  int signal;
  void (*make)(const UnreadablePage& page);
};

// A write to the unreadable page, and an abort.
inline constexpr Crash kCrashes[] = {
    {"SIGSEGV", SIGSEGV, [](const UnreadablePage& page) { page.Write(); }},
    {"SIGABRT", SIGABRT, [](const UnreadablePage&) { abort(); }},
};

}  // namespace crashtest
