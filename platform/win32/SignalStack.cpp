#include "platform/win32/SignalStack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace win32_standin {

namespace {
size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
}  // namespace

SignalStack::SignalStack() {
  // One inaccessible page below the stack: a handler that ran out of room
  // faults there instead of writing over other memory.
  const size_t guard = PageSize();
  void* memory = mmap(nullptr, guard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  mprotect(memory, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + guard;
  stack.ss_size = kSize;
  if (sigaltstack(&stack, &previous_) != 0) {
    munmap(memory, guard + kSize);
    return;
  }
  memory_ = memory;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  // A thread that had none gets none again (SS_DISABLE in the flags).
  sigaltstack(&previous_, nullptr);
  munmap(memory_, PageSize() + kSize);
}

}  // namespace win32_standin
