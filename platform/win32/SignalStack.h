// Signal stacks for the program's own threads. The crash handlers run on an
// alternate signal stack, so that a thread whose stack overflowed can still
// be reported; the kernel keeps one such stack per thread and a new thread
// starts without one. Every thread the program starts (CreateThread and
// StartThread below) runs its body with a SignalStack.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace win32_standin {

// Gives the calling thread a signal stack of its own while the object lives;
// the destructor puts back the one the thread had before (often none) and
// frees it. Best effort: without memory the thread keeps what it had.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  // Usable bytes of the stack (the crash handlers' frames fit with room).
  static constexpr size_t kSize = 64 * 1024;

 private:
  void* memory_ = nullptr;  // guard page + kSize bytes, or null
  stack_t previous_{};
};

// std::thread(f, args...) whose body runs with a SignalStack.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [](std::decay_t<F> body, std::decay_t<Args>... bodyArgs) {
        SignalStack stack;
        std::invoke(std::move(body), std::move(bodyArgs)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace win32_standin
