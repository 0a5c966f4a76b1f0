#include "support/CvsDebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/DebugOutput.h"

namespace corvash {
namespace {
// Each name set is a copy that is never freed, so a reader on another thread
// can go on using the pointer it loaded. The copies stay chained to the newest
// one, so they remain reachable rather than leaked.
struct NameNode {
  const NameNode* previous;
  std::string text;
};
std::atomic<const NameNode*> gNewestName{nullptr};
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
  auto* node = new NameNode{gNewestName.load(std::memory_order_relaxed), name};
  while (!gNewestName.compare_exchange_weak(node->previous, node, std::memory_order_acq_rel)) {
  }
  gProgramName.store(node->text.c_str(), std::memory_order_release);
}

const char* CvsGetProgramName() { return gProgramName.load(std::memory_order_acquire); }

}  // namespace corvash
