#include "platform/win32/SignalStack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace {

stack_t Current() {
  stack_t current{};
  sigaltstack(nullptr, &current);
  return current;
}

}  // namespace

// A thread that already had a signal stack (its own, or a sanitizer's, which
// the sanitizer frees when the thread ends) gets exactly that one back.
TEST(SignalStack, RunsTheThreadOnItsOwnStackAndPutsBackTheOneBefore) {
  std::thread([] {
    std::vector<char> mine(64 * 1024);
    stack_t own{};
    own.ss_sp = mine.data();
    own.ss_size = mine.size();
    stack_t first{};
    ASSERT_EQ(sigaltstack(&own, &first), 0);
    {
      win32_standin::SignalStack stack;
      const stack_t during = Current();
      EXPECT_FALSE(during.ss_flags & SS_DISABLE);
      EXPECT_NE(during.ss_sp, own.ss_sp);
      EXPECT_GE(during.ss_size, win32_standin::SignalStack::kSize);
    }
    const stack_t after = Current();
    EXPECT_FALSE(after.ss_flags & SS_DISABLE);
    EXPECT_EQ(after.ss_sp, own.ss_sp);
    EXPECT_EQ(after.ss_size, own.ss_size);
    sigaltstack(&first, nullptr);
  }).join();

  win32_standin::StartThread([](int value) {
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(Current().ss_flags & SS_DISABLE);
  }, 7).join();
}
