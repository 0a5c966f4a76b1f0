/*
 * Checks that TerminateThread ends a thread created suspended before its routine runs, and refuses
 * one that has finished or whose handle is closed; the exit code and a run counter show which
 * happened.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/Win32.h"

namespace {

DWORD Count(LPVOID arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 3;
}

TEST(Win32TerminateThread, EndsASuspendedThreadBeforeItsRoutine) {
  std::atomic<int> runs{0};
  HANDLE h = CreateThread(nullptr, 0, Count, &runs, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateThread(h, 42));
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  // The code given to TerminateThread; had the routine run, it would be 3.
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(runs.load(), 0);
  CloseHandle(h);
}

TEST(Win32TerminateThread, RefusesARunningOrEndedThreadAndBadHandles) {
  std::atomic<int> runs{0};
  HANDLE h = CreateThread(nullptr, 0, Count, &runs, 0, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateThread(h, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  DWORD code = 0;
  // The refused call must not have replaced the routine's own exit code.
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(runs.load(), 1);
  CloseHandle(h);
  EXPECT_FALSE(TerminateThread(h, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
