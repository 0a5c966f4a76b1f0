/*
 * Passes debug text to the installed hook or else to standard error. The mutex stays held while
 * the hook runs, so a hook must not call OutputDebugStringA or SetHook itself.
 */
#include "platform/win32/DebugOutput.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex gHookMutex;
debug_output::Hook& HookSlot() {
  static auto* hook = new debug_output::Hook;  // never destroyed: threads may print during exit
  return *hook;
}
}  // namespace

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(gHookMutex);
  if (HookSlot()) {
    HookSlot()(text);
    return;
  }
  std::fputs(text, stderr);
}

namespace debug_output {
void SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  HookSlot() = std::move(hook);
}
}  // namespace debug_output
