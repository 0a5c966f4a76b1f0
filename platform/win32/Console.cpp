/*
 * Maps three pseudo handles to slots that hold a file descriptor and a console mode. Callers get a
 * handle from GetStdHandle, and the mode calls turn it back into a slot and check that its
 * descriptor is a terminal. One mutex guards the slots. Modes are only remembered here; they are
 * not applied to the terminal.
 */
#include "platform/win32/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/win32/LastError.h"
#include "platform/win32/WinError.h"

namespace {

// The three standard handles are fixed pseudo values below the range that
// kernel-object handles use.
constexpr uintptr_t kHandleBase = 0x10;

struct StdSlot {
  int fd;         // the descriptor the handle refers to
  DWORD mode;     // console mode while it is a terminal
};

std::mutex gMutex;
StdSlot gSlots[3] = {
    {0, 0x01F7u},  // input: the platform's usual defaults
    {1, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT},
    {2, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT},
};
constexpr DWORD kDefaultModes[3] = {0x01F7u, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT,
                                    ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT};

int IndexOfSelector(DWORD stdHandle) {
  switch (stdHandle) {
    case STD_INPUT_HANDLE:
      return 0;
    case STD_OUTPUT_HANDLE:
      return 1;
    case STD_ERROR_HANDLE:
      return 2;
    default:
      return -1;
  }
}

int IndexOfHandle(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  // Valid values are 0x10, 0x14 and 0x18, for slots 0, 1 and 2; 0x12 fails the step check and 0x1C
  // the range check.
  if (v < kHandleBase || v >= kHandleBase + 3 * 4 || (v - kHandleBase) % 4 != 0) return -1;
  return static_cast<int>((v - kHandleBase) / 4);
}

// The slot of a console handle, or -1 with the last error set.
int ConsoleSlot(HANDLE h) {
  // The caller must hold gMutex. The terminal test runs on every call because the descriptor can
  // be replaced.
  const int i = IndexOfHandle(h);
  if (i < 0 || !isatty(gSlots[i].fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return i;
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
  const int i = IndexOfSelector(stdHandle);
  if (i < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  // Reading the descriptor flags changes nothing and fails if the descriptor is closed.
  if (fcntl(gSlots[i].fd, F_GETFD) == -1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(kHandleBase + 4 * static_cast<uintptr_t>(i));
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
  std::lock_guard<std::mutex> lock(gMutex);
  const int i = ConsoleSlot(console);
  if (i < 0) return FALSE;
  if (mode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *mode = gSlots[i].mode;
  return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode) {
  std::lock_guard<std::mutex> lock(gMutex);
  const int i = ConsoleSlot(console);
  if (i < 0) return FALSE;
  gSlots[i].mode = mode;
  return TRUE;
}

namespace console_standin {
void SetStdDescriptor(DWORD stdHandle, int fd) {
  const int i = IndexOfSelector(stdHandle);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(gMutex);
  // A slot's index is also its usual descriptor, so -1 for standard output restores 1. Handle
  // values do not change, so handles obtained earlier follow the new descriptor.
  gSlots[i].fd = fd >= 0 ? fd : i;
  gSlots[i].mode = kDefaultModes[i];
}
}  // namespace console_standin
