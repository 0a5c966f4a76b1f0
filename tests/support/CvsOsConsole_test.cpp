/*
 * Checks which bytes CvsOsConsole puts on its two streams and which log lines it emits while
 * setting the console mode. Free helpers write one fixed line per style, on temporary files and
 * then on pseudo-terminals, and return both streams as strings to compare. The fixture supplies
 * files, a pipe and a recording log target. The descriptor behind STD_OUTPUT_HANDLE is set apart
 * from those streams and outlives a test, so it has to be put back.
 */
#include "support/CvsOsConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/Console.h"
#include "support/CvsLog.h"
#include "support/CvsLogTarget.h"

namespace corvash {
namespace {

class RecordingTarget : public CvsLogTarget {
 public:
  RecordingTarget() : CvsLogTarget("Recording", CVS_LOG_PREFIX_LEVEL_NAME) {}
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override {
    // Must come before the push_back below, which reads message->prefix.
    CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(message->prefix) + message->text);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::string ReadAll(FILE* f) {
  fflush(f);
  // A stream that was just written needs a flush or a reposition before it can be read; going back
  // to byte 0 also makes the result the whole content.
  rewind(f);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

class ConsoleOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tmpfile();
    err = tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    ASSERT_EQ(pipe(pipeFds), 0);
    CvsSetAllLoggerLevels(CVS_LOG_INFO);
    CvsAttachLogTargetToAllLoggers(&traces);
  }
  void TearDown() override {
    // The loggers hold a pointer to a member of this fixture, so it has to be detached before the
    // fixture is destroyed.
    CvsDetachLogTargetFromAllLoggers(&traces);
    // Reset before the pipe closes, or the handle would keep a descriptor number that a later open
    // can reuse.
    console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, -1);
    fclose(out);
    fclose(err);
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  FILE* out = nullptr;
  FILE* err = nullptr;
  int pipeFds[2] = {-1, -1};
  RecordingTarget traces;
};

// What a console writes for one style, on files or on terminals.
struct Written {
  std::string out, err;
};

Written WriteOnFiles(const CvsConsoleStyle& style) {
  FILE* o = tmpfile();
  FILE* e = tmpfile();
  {
    // The inner scope destroys the console before the files are read. The streams are still used
    // afterwards, so the console must not close them.
    CvsOsConsole console(o, e);
    console.WriteLine(style, "Unknown option -x.");
  }
  Written w{ReadAll(o), ReadAll(e)};
  fclose(o);
  fclose(e);
  return w;
}

// A pseudo-terminal: what the program writes on its slave side is read back
// from the master (the line discipline turns "\n" into "\r\n").
struct Terminal {
  Terminal() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios mode{};
    tcgetattr(slave, &mode);
    // With OPOST left on, "\n" would come back as "\r\n" and the exact comparison with the
    // expected bytes would fail.
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes pass unchanged
    tcsetattr(slave, TCSANOW, &mode);
    stream = fdopen(slave, "w");
  }
  ~Terminal() {
    // After fdopen the stream owns slave, so fclose closes both; the direct close is for a
    // descriptor that never got a stream.
    if (stream) fclose(stream);
    else if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  std::string Read() {
    fflush(stream);
    std::string s;
    pollfd p{master, POLLIN, 0};
    char buf[256];
    // The slave side is still open, so a bare read would block once the data is used up. 100 ms of
    // silence counts as the end, which means an empty stream costs one such wait.
    while (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  int master = -1, slave = -1;
  FILE* stream = nullptr;
};

Written WriteOnTerminals(const CvsConsoleStyle& style) {
  Terminal o, e;
  // The text matches no expected value, not even the empty ones, so a missing terminal fails the
  // test instead of passing unnoticed.
  if (!o.stream || !e.stream) return {"no terminal", "no terminal"};
  {
    CvsOsConsole console(o.stream, e.stream);
    console.WriteLine(style, "Unknown option -x.");
  }
  return {o.Read(), e.Read()};
}

TEST_F(ConsoleOutputTest, StylesWriteExactBytesOnTheirStreamColouredOnlyOnATerminal) {
  struct Case {
    const CvsConsoleStyle* style;
    std::string stdoutBytes;
    std::string stderrBytes;
    std::string terminalStderrBytes;  // standard error on a terminal
  };
  const Case cases[] = {
      {&kCvsConsoleError, "", "ERROR: Unknown option -x.\n", "\x1b[91mERROR: Unknown option -x.\n\x1b[0m"},
      {&kCvsConsoleWarning, "", "WARNING: Unknown option -x.\n", "\x1b[93mWARNING: Unknown option -x.\n\x1b[0m"},
      {&kCvsConsolePlain1, "Unknown option -x.\n", "", ""},
      {&kCvsConsolePlain3, "Unknown option -x.\n", "", ""},
      {&kCvsConsolePlain4, "", "", ""},  // above the verbosity 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdoutBytes + c.stderrBytes);
    const Written files = WriteOnFiles(*c.style);
    EXPECT_EQ(files.out, c.stdoutBytes);
    EXPECT_EQ(files.err, c.stderrBytes);
    const Written terminals = WriteOnTerminals(*c.style);
    EXPECT_EQ(terminals.out, c.stdoutBytes);
    EXPECT_EQ(terminals.err, c.terminalStderrBytes);
  }
}

TEST_F(ConsoleOutputTest, WithoutAConsoleTheModeFailureIsTracedOnce) {
  // A pipe end is a valid descriptor but no terminal, so GetConsoleMode fails with 6, and the
  // caller's trace shows the same code as 0x00000006.
  console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, pipeFds[1]);
  CvsOsConsole console(out, err);
  console.WriteLine(kCvsConsolePlain3, "Driver opened.");
  console.WriteLine(kCvsConsolePlain3, "Driver opened.");
  console.WriteLine(kCvsConsoleError, "again");
  EXPECT_EQ(ReadAll(out), "Driver opened.\nDriver opened.\n");  // the lines are written all the same
  // ElementsAre wants exactly these two entries in this order, inner function first; another
  // attempt for the second or third line would add more.
  EXPECT_THAT(traces.lines,
              ::testing::ElementsAre(
                  ::testing::AllOf(::testing::HasSubstr("corvash::CvsWinSetConsoleModeFlags"),
                                   ::testing::HasSubstr("GetConsoleMode failed, err=6")),
                  ::testing::AllOf(::testing::HasSubstr("corvash::CvsOsConsole::InitConsoleMode"),
                                   ::testing::HasSubstr("CvsWinEnableVirtualTerminalProcessing failed, "
                                                        "st=0x00000006(ERROR_INVALID_HANDLE)"))));
}

TEST_F(ConsoleOutputTest, OnATerminalVirtualTerminalProcessingIsSwitchedOn) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt have to succeed before the slave side can be opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, terminal);

  CvsOsConsole console(out, err);
  console.WriteLine(kCvsConsolePlain1, "x");
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode));
  // Both bits of the mask are required: a mode with only 0x04 set would yield 0x04 and fail.
  EXPECT_EQ(mode & 0x0Cu, 0x0Cu);
  EXPECT_THAT(traces.lines, ::testing::IsEmpty());
  console_standin::SetStdDescriptor(STD_OUTPUT_HANDLE, -1);
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace corvash
