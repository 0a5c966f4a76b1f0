#include "support/LogPrintf.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/logging/QuorvelLogging.h"

namespace {
// "%ls" converts wide text through the current LC_CTYPE; in the "C" locale any
// non-ASCII endpoint name would fail the whole line. Set a UTF-8 character
// type once, before main and before any thread exists.
const bool gUtf8Ctype = [] {
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr || std::setlocale(LC_CTYPE, "C.utf8") != nullptr;
}();
}  // namespace

void LogPrintf(uint32_t level, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) {
    // A conversion failed (for example an unconvertible wide character): pass
    // the format itself so the line is not lost; it is text here, not a format.
    std::strncpy(buffer, format, sizeof buffer - 1);
  }
  buffer[sizeof buffer - 1] = '\0';
  writeLog(level, buffer);
}
