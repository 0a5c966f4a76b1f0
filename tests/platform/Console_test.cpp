/*
 * Puts test descriptors behind the standard handles and checks what the console calls make of
 * them. A test attaches a descriptor, fetches its handle with GetStdHandle and then reads or sets
 * the mode, which works for the terminal and fails for the pipe. The attachment is state outside
 * the fixture, so TearDown resets it. The last error is zeroed before a call whose error code is
 * checked, so an older code cannot pass for the new one.
 */
#include "platform/win32/Console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win32/LastError.h"
#include "platform/win32/WinError.h"

namespace {

// A pseudo-terminal (the "console") and a pipe (a redirected stream).
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(pipe(pipeFds), 0);
  }
  void TearDown() override {
    // Detached before the closes, since the system may give the same descriptor numbers to later
    // files.
    console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, -1);
    console_standin::SetStdDescriptor(STD_ERROR_HANDLE, -1);
    close(terminal);
    close(master);
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  // TearDown runs even when SetUp stops halfway; closing -1 then merely fails.
  int master = -1, terminal = -1;
  int pipeFds[2] = {-1, -1};
};

TEST_F(ConsoleTest, ModesOnATerminal) {
  console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, terminal);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, nullptr);
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(out, &mode));
  EXPECT_EQ(mode, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  ASSERT_TRUE(SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN));
  ASSERT_TRUE(GetConsoleMode(out, &mode));
  // The four flags are 1, 2, 4 and 8, which add up to 0x0F.
  EXPECT_EQ(mode, 0x0Fu);
  SetLastError(0);
  EXPECT_FALSE(GetConsoleMode(out, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ConsoleTest, RedirectedHandleHasNoConsoleMode) {
  console_standin::SetStdDescriptor(STD_ERROR_HANDLE, pipeFds[1]);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);  // the handle exists, it is just not a console
  // A recognisable value, to show that a failed call leaves the output untouched.
  DWORD mode = 1234;
  SetLastError(0);
  EXPECT_FALSE(GetConsoleMode(err, &mode));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(mode, 1234u);
  SetLastError(0);
  EXPECT_FALSE(SetConsoleMode(err, 0x0F));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ConsoleTest, BadSelectorsAndHandles) {
  SetLastError(0);
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Duplicating and closing yields a descriptor number that was valid but is no longer open.
  const int closed = dup(pipeFds[0]);
  close(closed);
  console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, closed);
  SetLastError(0);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  DWORD mode = 0;
  EXPECT_FALSE(GetConsoleMode(INVALID_HANDLE_VALUE, &mode));
  EXPECT_FALSE(GetConsoleMode(nullptr, &mode));
  EXPECT_FALSE(SetConsoleMode(reinterpret_cast<HANDLE>(0x11), 0));
}

}  // namespace
