// Opening processes by id and reading their executable's path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Modules.h"
#include "platform/win32/Processes.h"
#include "platform/win32/WinError.h"

namespace {

constexpr DWORD kAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// The size goes in as the buffer's capacity and must come back as the path's length without its
// terminator. A failure returns a text that is no path, so a comparison with OwnImage fails and
// shows it.
std::string ImageOf(HANDLE process) {
  char buffer[4096];
  DWORD size = sizeof buffer;
  if (!QueryFullProcessImageNameA(process, 0, buffer, &size)) return "<failed>";
  EXPECT_EQ(size, std::string(buffer).size());
  return std::string(buffer);
}

std::string OwnImage() {
  char buffer[4096];
  EXPECT_GT(GetModuleFileNameA(nullptr, buffer, sizeof buffer), 0u);
  return buffer;
}

TEST(Processes, OwnProcessByIdAndPseudoHandle) {
  HANDLE self = OpenProcess(kAccess, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ImageOf(self), OwnImage());
  EXPECT_TRUE(CloseHandle(self));
  EXPECT_EQ(ImageOf(GetCurrentProcess()), OwnImage());
}

TEST(Processes, NoSuchProcessOrNoAccessAskedFor) {
  struct Case {
    DWORD access;
    DWORD id;
    DWORD error;
  };
  // The last row names this very process, so its error comes from asking for no access and not
  // from the id.
  const Case cases[] = {{kAccess, 0, ERROR_INVALID_PARAMETER},
                        {kAccess, 2147483000u, ERROR_INVALID_PARAMETER},
                        {kAccess, 0xFFFFFFFFu, ERROR_INVALID_PARAMETER},
                        {0, GetCurrentProcessId(), ERROR_ACCESS_DENIED}};
  for (const Case& c : cases) {
    // Clears the thread's error code, so that one left by an earlier row cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(OpenProcess(c.access, FALSE, c.id), nullptr) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.id;
  }
}

TEST(Processes, AHandleOutlivesItsProcessAndAnEndedProcessCannotBeOpened) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the child alive until the kill; the _exit after it stops the child from running on
    // into the remaining tests.
    pause();
    _exit(0);
  }
  HANDLE process = OpenProcess(kAccess, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  kill(child, SIGKILL);
  int status = 0;
  // Until it is reaped, a killed child stays a zombie that still holds its id, which the last
  // OpenProcess needs gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ImageOf(process), OwnImage()) << "a forked child runs the same program";
  CloseHandle(process);
  EXPECT_EQ(OpenProcess(kAccess, FALSE, static_cast<DWORD>(child)), nullptr);
}

TEST(Processes, QueryRules) {
  HANDLE self = OpenProcess(kAccess, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  const std::string image = OwnImage();
  char buffer[4096] = "untouched";
  DWORD size = static_cast<DWORD>(image.size());  // no room for the terminator
  SetLastError(0);
  EXPECT_FALSE(QueryFullProcessImageNameA(self, 0, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(buffer, "untouched");
  // A path of 20 characters needs 21 with its terminator: 20 is refused and leaves the buffer as
  // it was, 21 succeeds and reports 20.
  size = static_cast<DWORD>(image.size() + 1);
  EXPECT_TRUE(QueryFullProcessImageNameA(self, 0, buffer, &size));
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(std::string(buffer), image);
  CloseHandle(self);
  // The call before stored the path's length here; the full capacity rules out a failure for lack
  // of room.
  size = sizeof buffer;
  EXPECT_FALSE(QueryFullProcessImageNameA(self, 0, buffer, &size)) << "closed handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
