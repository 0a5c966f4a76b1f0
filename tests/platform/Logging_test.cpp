/*
 * Checks the logging calls through what they leave behind: lines handed to a capture hook, the
 * stored labels, and the files in a folder of the test's own. Logger state is shared by the whole
 * process, so the fixture resets it around each test. File tests set the folder and limits first,
 * then enable the file output, log, and read the files back. The last test forks children that die
 * by a signal, to see what reaches the file without an orderly exit.
 */
#include "platform/logging/QuorvelLogging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging_standin::Reset();
    // Process id and test name keep test processes running side by side out of each other's
    // folders.
    folder = fs::temp_directory_path() / ("qv_logging_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
  }
  void TearDown() override {
    logging_standin::Reset();
    fs::remove_all(folder);
  }
  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // needs a separate check that the file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path folder;
};

TEST_F(LoggingTest, DropsLinesBelowTheSetLevel) {
  std::vector<std::pair<uint32_t, std::string>> seen;
  // The hook refers to the local `seen`, so no line may reach it after the test body returns.
  logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) { seen.emplace_back(level, text); });
  setLogLevel(1);
  for (uint32_t level = 0; level < 4; ++level) writeLog(level, ("line " + std::to_string(level)).c_str());
  // Of levels 0 to 3 only 0 is below the set level 1, which leaves three lines.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.front().second, "line 1");
  EXPECT_EQ(seen.back().second, "line 3");
}

TEST_F(LoggingTest, CopiesStringsAndAcceptsCallsBeforeConfiguration) {
  writeLog(1, "before any output");  // no output enabled: nothing to check but no crash
  writeLog(1, nullptr);
  std::string model = "model-a";
  setModelName(model.c_str());
  // The new text is as long as the old and replaces it in place, so a logger that had kept the
  // pointer would now show "changed".
  model = "changed";
  setCountry(nullptr);
  EXPECT_EQ(logging_standin::CurrentLabels().modelName, "model-a");
  EXPECT_EQ(logging_standin::CurrentLabels().country, "");
}

TEST_F(LoggingTest, FileRollsOverAndKeepsTheNewestLines) {
  // The 40 lines take at least 950 bytes, more than the current file and two older ones can hold
  // at about 200 each, so the oldest lines must go.
  logging_standin::SetFileOptions(folder.string(), 200, 2);
  enableFileLogging(true);
  for (int i = 0; i < 40; ++i) writeLog(1, ("message number " + std::to_string(i)).c_str());
  flushLogs();
  enableFileLogging(false);
  EXPECT_TRUE(fs::exists(folder / "quorvel.log"));
  EXPECT_TRUE(fs::exists(folder / "quorvel.1.log"));
  EXPECT_TRUE(fs::exists(folder / "quorvel.2.log"));
  EXPECT_FALSE(fs::exists(folder / "quorvel.3.log"));
  // The 80 bytes allow for a line that carries the file past its limit.
  EXPECT_LE(fs::file_size(folder / "quorvel.1.log"), 200u + 80u);
  const std::string current = Read(folder / "quorvel.log");
  EXPECT_NE(current.find("INFO  message number 39\n"), std::string::npos) << current;
  EXPECT_EQ(Read(folder / "quorvel.2.log").find("message number 0\n"), std::string::npos);
}

TEST_F(LoggingTest, ConcurrentWritersLoseNoLine) {
  // Atomic because four threads log at once and the hook may run on any of them.
  std::atomic<int> count{0};
  logging_standin::SetCaptureHook([&](uint32_t, const std::string&) { count++; });
  // With 1 MiB the 2000 short lines stay in one file, so counting the newlines of quorvel.log
  // finds them all.
  logging_standin::SetFileOptions(folder.string(), 1 << 20, 1);
  enableFileLogging(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) writeLog(1, "concurrent line");
    });
  for (auto& th : threads) th.join();
  flushLogs();
  enableFileLogging(false);
  EXPECT_EQ(count.load(), 2000);
  const std::string text = Read(folder / "quorvel.log");
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2000u);
}

// A process that ends abruptly right after logging: the line is in the file
// all the same, since every line is written through as it is logged.
TEST_F(LoggingTest, TheLastLineIsInTheFileWhenTheProcessDiesRightAfterIt) {
  struct Case {
    const char* what;
    int signal;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"crashed", SIGSEGV}}) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case; otherwise the first case's "an earlier line" would still be
    // there and look like a line written twice.
    fs::remove_all(folder);
    logging_standin::SetFileOptions(folder.string(), 1 << 20, 1);
    enableFileLogging(true);
    // Logged before the fork: if it still sat in a buffer of the process, the child would inherit
    // a copy and both could write it.
    writeLog(1, "an earlier line");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The default action lets SIGSEGV end the child even if a handler was inherited. For SIGKILL
      // the call fails without effect, as that signal cannot be handled.
      signal(c.signal, SIG_DFL);
      writeLog(3, "the last line before the end");
      raise(c.signal);
      // Reached only if the signal did not end the child; the normal exit then fails the
      // WIFSIGNALED check.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string text = Read(folder / "quorvel.log");
    EXPECT_NE(text.find("INFO  an earlier line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR the last line before the end\n"), std::string::npos) << text;
    // First and last match at the same position means the line is there once.
    EXPECT_EQ(text.find("an earlier line"), text.rfind("an earlier line")) << "a line written twice: " << text;
    enableFileLogging(false);
  }
}

}  // namespace
