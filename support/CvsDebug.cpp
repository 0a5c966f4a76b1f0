#include "support/CvsDebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32/DebugOutput.h"

namespace corvash {
namespace {
// Each name set is a copy that is never freed, so a reader on another thread
// can go on using the pointer it loaded.
std::atomic<const char*> gProgramName{""};
}  // namespace

void CvsDebugPrint(const char* format, ...) {
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n < 0) buffer[0] = '\0';  // an encoding failure leaves the contents unspecified
  buffer[sizeof buffer - 1] = '\0';
  OutputDebugStringA(buffer);
}

void CvsSetProgramName(const char* name) {
  if (name == nullptr) name = "";
  const size_t len = strlen(name);
  char* copy = new char[len + 1];
  memcpy(copy, name, len + 1);
  gProgramName.store(copy, std::memory_order_release);
}

const char* CvsGetProgramName() { return gProgramName.load(std::memory_order_acquire); }

}  // namespace corvash
