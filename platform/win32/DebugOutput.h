// The debugger-output channel. Text goes to standard error unless a test hook
// takes it.
#pragma once

#include <functional>
#include <string>

void OutputDebugStringA(const char* text);

namespace debug_output {
// Replaces where debugger output goes; an empty hook restores standard error.
using Hook = std::function<void(const std::string& text)>;
void SetHook(Hook hook);
}  // namespace debug_output
