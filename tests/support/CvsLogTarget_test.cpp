/*
 * Checks the file and console log targets, the list of registered targets, and logging during
 * start-up and process exit. File tests usually place files of chosen sizes and times in a
 * temporary folder, start a target there, and compare its index and the bytes on disk. Many lines
 * come from Line, whose fixed stamp makes the prefix constant; others go through CvsLog and the
 * attached loggers. A file target must be started before its lines are kept, and a local target
 * must be detached from the loggers before its scope ends.
 */
#include "support/CvsLogTarget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CvsDebug.h"
#include "support/CvsLog.h"

namespace corvash {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable, null-terminated
    // buffer rather than a constant string.
    std::string pattern = (fs::temp_directory_path() / "cvslogXXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // Owner permissions are restored first because a folder without write access cannot be
    // emptied. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file(unsigned i) const { return path_ / ("log" + std::to_string(i) + ".log"); }

 private:
  fs::path path_;
};

// Writes whole 64 KiB chunks and then the rest: 2000000 bytes are 30 chunks (1966080) plus 33920.
// A size of zero still creates an empty file.
void WriteFileOfSize(const fs::path& p, uintmax_t size, char fill = 'o') {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  const std::string chunk(64 * 1024, fill);
  uintmax_t left = size;
  while (left > 0) {
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Builds a message with a text and a fixed stamp, as the logger would.
struct Line {
  explicit Line(const std::string& text, int32_t level = CVS_LOG_INFO) {
    // strncpy adds no null when the text fills the whole limit, so the terminator has to come from
    // this zeroing.
    std::memset(&message, 0, sizeof message);
    std::strncpy(message.text, text.c_str(), CvsLogMessage::kTextMaxChars);
    message.textEnd = message.text + std::strlen(message.text);
    stamp.utcTime = CvsPackUtcTime({2025, 1, 31, 9, 5, 7, 123});
    stamp.level = level;
    stamp.valid = true;
  }
  void WriteTo(CvsLogTarget& target) {
    // Write takes a message it may change, so each call gets its own copy and one Line can be
    // written many times. textEnd points into the message itself; after the copy it still refers
    // to the original, so it is rebuilt from its offset.
    CvsLogMessage copy = message;
    copy.textEnd = copy.text + (message.textEnd - message.text);
    target.Write(&copy, &CvsGlobalLogger(), stamp);
  }
  CvsLogMessage message;
  CvsLogTimeStamp stamp;
};

// The stamp from Line as text. Its 24 characters, with the trailing blank, enter the file size
// sums below.
constexpr const char* kPrefix = "2025-01-31 09:05:07.123 ";

TEST(FileTarget, NamesAndDefaults) {
  CvsLogTargetFile target;
  EXPECT_STREQ(target.GetName(), "File");
  EXPECT_EQ(target.GetPrefixFlags(), 0x03u);
  EXPECT_EQ(target.GetLevel(), 1000);
  EXPECT_EQ(target.GetFileName(1), "log1.log");
  EXPECT_EQ(target.GetFileName(10), "log10.log");
  EXPECT_EQ(target.GetCurrentIndex(), 1u);
  EXPECT_FALSE(target.IsStarted());
}

TEST(FileTarget, LineIsDateTimeTextCrLf) {
  TempFolder dir;
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  Line("first line").WriteTo(target);
  Line("").WriteTo(target);
  EXPECT_EQ(ReadAll(dir.file(1)), std::string(kPrefix) + "first line\r\n" + kPrefix + "\r\n");
}

// A start appends to the first file that is missing or smaller than 2000000 bytes. When all ten
// are full, it takes the one after the most recently written, wrapping from 10 to 1, and empties
// it.
TEST(FileTarget, StartRules) {
  // Sizes of log1..log10 before the start (-1: missing), the newest file when
  // all are full, and what the start must choose.
  constexpr long long kFull = 2000000;
  struct Case {
    const char* name;
    std::vector<long long> sizes;
    // Zero leaves the file times as they are, because they matter only when every file is full.
    int newest;
    unsigned expectedIndex;
    bool truncated;
  };
  const std::vector<long long> allFull(10, kFull);
  const Case cases[] = {
      {"no files", std::vector<long long>(10, -1), 0, 1, false},
      {"log1 below the limit", {1999999, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 0, 1, false},
      {"log1 full, log2 missing", {kFull, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 0, 2, false},
      {"three full, log4 small", {kFull, kFull, kFull + 5, 10, -1, -1, -1, -1, -1, -1}, 0, 4, false},
      {"log1..9 full, log10 missing", {kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, -1}, 0, 10, false},
      {"all full, log4 newest", allFull, 4, 5, true},
      {"all full, log10 newest", allFull, 10, 1, true},
      {"all full, log1 newest", allFull, 1, 2, true},
      {"all full, log9 newest", allFull, 9, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (unsigned i = 1; i <= 10; ++i) {
      if (c.sizes[i - 1] < 0) continue;
      WriteFileOfSize(dir.file(i), static_cast<uintmax_t>(c.sizes[i - 1]));
      // Written in rotation: log(newest) is the newest, the one after it the oldest.
      if (c.newest != 0) {
        // Adding 10 keeps the remainder from going negative. With newest 4, log4 gets age 0, log3
        // gets 1, log10 gets (4 - 10 + 10) % 10 = 4, and log5 gets 9, which makes it the oldest
        // and the one to be reused.
        const int age = (c.newest - static_cast<int>(i) + 10) % 10;  // 0 for the newest
        fs::last_write_time(dir.file(i), base - std::chrono::minutes(age));
      }
    }
    // A missing file counts as zero; casting its -1 to an unsigned size would give a huge number.
    const uintmax_t sizeBefore = c.sizes[c.expectedIndex - 1] < 0 ? 0 : static_cast<uintmax_t>(c.sizes[c.expectedIndex - 1]);
    CvsLogTargetFile target(dir.path().string());
    ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
    EXPECT_EQ(target.GetCurrentIndex(), c.expectedIndex);
    EXPECT_TRUE(target.IsStarted());
    Line("x").WriteTo(target);
    const std::string line = std::string(kPrefix) + "x\r\n";
    // The line takes 24 + 1 + 2 = 27 bytes. A log1 of 1999999 bytes therefore grows to 2000026,
    // while a truncated file holds just the 27.
    const uintmax_t expected = (c.truncated ? 0 : sizeBefore) + line.size();
    EXPECT_EQ(fs::file_size(dir.file(c.expectedIndex)), expected);
  }
}

TEST(FileTarget, RollsOverAtTheLimitIntoTruncatedNextFile) {
  TempFolder dir;
  WriteFileOfSize(dir.file(1), 1999999);
  WriteFileOfSize(dir.file(2), 5000, 'p');  // stale content, truncated at roll-over
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  EXPECT_EQ(target.GetCurrentIndex(), 1u);
  Line("pushes over").WriteTo(target);  // appended to log1, which is now full
  // The size is checked after the write, so a line is never split and the index moves on before
  // the next line arrives. The line has 24 + 11 + 2 = 37 bytes and leaves log1 at 2000036.
  EXPECT_EQ(target.GetCurrentIndex(), 2u);
  Line("next").WriteTo(target);
  EXPECT_EQ(fs::file_size(dir.file(1)), 1999999 + std::strlen(kPrefix) + std::strlen("pushes over") + 2);
  EXPECT_EQ(ReadAll(dir.file(2)), std::string(kPrefix) + "next\r\n");
}

TEST(FileTarget, AfterLog10ComesTruncatedLog1) {
  TempFolder dir;
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (unsigned i = 1; i <= 9; ++i) {
    WriteFileOfSize(dir.file(i), 2000000);
    fs::last_write_time(dir.file(i), base + std::chrono::seconds(i));
  }
  // This is the only file with room, so the start picks it whatever the file times say. The 37
  // bytes of the next line take it to 2000027, past the limit.
  WriteFileOfSize(dir.file(10), 1999990);
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  EXPECT_EQ(target.GetCurrentIndex(), 10u);
  Line("fills log10").WriteTo(target);
  EXPECT_EQ(target.GetCurrentIndex(), 1u);
  Line("in log1").WriteTo(target);
  EXPECT_EQ(ReadAll(dir.file(1)), std::string(kPrefix) + "in log1\r\n");
}

TEST(FileTarget, RotatesThroughAllTenFiles) {
  TempFolder dir;
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  // 511-character texts: 537 bytes a line, 3725 lines fill a file.
  Line big(std::string(511, 'z'));
  const size_t lineSize = std::strlen(kPrefix) + 511 + 2;
  // Rounds up, because a file closes on the line that reaches the limit: 3724 lines give 1999788
  // bytes, still below it, and one more gives 2000325.
  const size_t linesPerFile = (2000000 + lineSize - 1) / lineSize;
  for (unsigned file = 1; file <= 10; ++file) {
    // Checked before this round writes anything, so the last line of the previous round must
    // already have switched files.
    EXPECT_EQ(target.GetCurrentIndex(), file);
    for (size_t i = 0; i < linesPerFile; ++i) big.WriteTo(target);
    EXPECT_EQ(fs::file_size(dir.file(file)), linesPerFile * lineSize);
  }
  EXPECT_EQ(target.GetCurrentIndex(), 1u);
  Line("again").WriteTo(target);
  EXPECT_EQ(ReadAll(dir.file(1)), std::string(kPrefix) + "again\r\n");
}

TEST(FileTarget, SecondStartKeepsTheOpenFile) {
  TempFolder dir;
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  Line("one").WriteTo(target);
  // The second start must not reopen or truncate the file, or "one" would be lost. The file target
  // reports this with its own status, while the ETW target answers a repeated start with plain
  // success.
  EXPECT_EQ(target.StartTarget(nullptr), CVSSTATUS_ALREADY_DONE);
  Line("two").WriteTo(target);
  EXPECT_EQ(ReadAll(dir.file(1)), std::string(kPrefix) + "one\r\n" + kPrefix + "two\r\n");
  target.StopTarget();
  EXPECT_FALSE(target.IsStarted());
  Line("dropped").WriteTo(target);
  // The 5 is three letters plus CR LF, so two lines make 2 * 29 = 58 bytes and the line written
  // after the stop adds nothing.
  EXPECT_EQ(fs::file_size(dir.file(1)), 2 * (std::strlen(kPrefix) + 5));
}

TEST(FileTarget, LinesBeforeStartAreDropped) {
  TempFolder dir;
  CvsLogTargetFile target(dir.path().string());
  // A write does not start the target: the line is dropped and no file is created.
  Line("early").WriteTo(target);
  EXPECT_FALSE(fs::exists(dir.file(1)));
}

TEST(FileTarget, StartFailsWhenTheFileCannotBeOpened) {
  TempFolder dir;
  // Neither folder exists, and the target does not create them. A failed open at the start leaves
  // the target stopped, unlike a failed open during rotation.
  CvsLogTargetFile target((dir.path() / "missing" / "folder").string());
  EXPECT_EQ(target.StartTarget(nullptr), CVSSTATUS_OPEN_FILE_FAILED);
  EXPECT_FALSE(target.IsStarted());
}

TEST(FileTarget, FailedOpenAtRotationIsRetriedOnTheNextWrite) {
  TempFolder dir;
  WriteFileOfSize(dir.file(1), 1999999);
  fs::create_directory(dir.file(2));  // log2.log cannot be opened as a file
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  Line("fills log1").WriteTo(target);
  // Being started and having an open file are separate states. After a failed rotation the target
  // stays started, and later writes try log2 again instead of skipping to log3.
  EXPECT_FALSE(target.HasOpenFile());
  EXPECT_TRUE(target.IsStarted());
  Line("lost while log2 cannot be opened").WriteTo(target);
  fs::remove(dir.file(2));
  Line("after the retry").WriteTo(target);
  EXPECT_TRUE(target.HasOpenFile());
  EXPECT_EQ(target.GetCurrentIndex(), 2u);
  // Lines written while the open fails are lost rather than queued, so only the third one is here.
  EXPECT_EQ(ReadAll(dir.file(2)), std::string(kPrefix) + "after the retry\r\n");
}

TEST(FileTarget, ConcurrentWritersThroughALogger) {
  TempFolder dir;
  CvsLogTargetFile target(dir.path().string());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  // Attached before the threads start and detached after they are joined, so no thread can reach
  // the local target once it is destroyed.
  CvsAttachLogTargetToAllLoggers(&target);
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) CvsLog(CVS_LOG_ERROR, "corvash::Test::File", "t{} i{}", t, i);
    });
  for (auto& th : threads) th.join();
  CvsDetachLogTargetFromAllLoggers(&target);
  const std::string all = ReadAll(dir.file(1));
  size_t lines = 0;
  size_t pos = 0;
  while ((pos = all.find("\r\n", pos)) != std::string::npos) {
    ++lines;
    pos += 2;
  }
  // Six threads with 300 lines each give 1800. At no more than 54 bytes a line that is under
  // 100000 bytes, so no rotation happens and log1 holds them all.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  EXPECT_NE(all.find("corvash::Test::File: t5 i299\r\n"), std::string::npos);
}

TEST(ConsoleTarget, InfoAndDetailToStdoutTheRestToStderr) {
  CvsLogTargetConsole target;
  EXPECT_STREQ(target.GetName(), "Console");
  struct Case {
    int32_t level;
    bool toStdout;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{4, true}, Case{5, true}, Case{6, true}}) {
    // Both streams are captured, so a line sent to the wrong one, or to both, is noticed as well.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Line("console text", c.level).WriteTo(target);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Console lines carry no date or time and end in a single newline, not the CR LF of the file
    // target.
    EXPECT_EQ(c.toStdout ? out : err, "console text\n") << c.level;
    EXPECT_EQ(c.toStdout ? err : out, "") << c.level;
  }
}

TEST(TargetList, DefaultTargetsInStartOrder) {
  CvsLogTarget* t = CvsLogTarget::GetFirst();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->GetName(), "EventTracing");
  // 0x500 joins 0x100, the program name, and 0x400, the level name.
  EXPECT_EQ(t->GetPrefixFlags(), 0x500u);
  ASSERT_NE(t->GetNext(), nullptr);
  EXPECT_STREQ(t->GetNext()->GetName(), "File");
  ASSERT_NE(t->GetNext()->GetNext(), nullptr);
  EXPECT_STREQ(t->GetNext()->GetNext()->GetName(), "Console");
  EXPECT_EQ(t->GetNext()->GetNext()->GetNext(), nullptr);
  EXPECT_EQ(CvsFindLogTarget("File"), t->GetNext());
  EXPECT_EQ(CvsFindLogTarget("nothing"), nullptr);
}

// Threads that still trace while the process exits must not reach destroyed
// loggers or targets.
TEST(TargetLifetimeDeathTest, TracingDuringExitDoesNotCrash) {
  // The block runs in a child process, so exit ends only that child. The new target is
  // deliberately never deleted, and the registered File target is attached too, so that both kinds
  // are in use while static destructors run.
  EXPECT_EXIT(
      {
        TempFolder dir;
        auto* file = new CvsLogTargetFile(dir.path().string());
        file->StartTarget(nullptr);
        CvsAttachLogTargetToAllLoggers(file);
        CvsAttachLogTargetToAllLoggers(CvsFindLogTarget("File"));
        std::atomic<int> running{0};
        for (int t = 0; t < 4; ++t) {
          // The detached threads refer to a local counter. That holds because std::exit does not
          // unwind this stack frame, and the wait below ensures all four are running before the
          // exit begins.
          std::thread([&running] {
            running.fetch_add(1);
            for (;;) CvsLog(CVS_LOG_ERROR, "corvash::Test::Exit", "still tracing {}", 1);
          }).detach();
        }
        while (running.load() < 4) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Starts the registered targets in a scratch working directory.
TEST(StartLogging, StartsOnceAndOpensLog1InTheWorkingDirectory) {
  TempFolder dir;
  const fs::path previous = fs::current_path();
  // The registered File target uses names relative to the working directory, so this must come
  // before the start. The old directory is restored before the scratch folder is removed.
  fs::current_path(dir.path());
  const CVSSTATUS first = CvsStartLogging();
  const CVSSTATUS second = CvsStartLogging();
  CvsLogTarget* file = CvsFindLogTarget("File");
  CvsAttachLogTargetToAllLoggers(file);
  CvsLog(CVS_LOG_ERROR, "corvash::Test::Start", "started");
  CvsDetachLogTargetFromAllLoggers(file);
  fs::current_path(previous);
  EXPECT_EQ(first, CVSSTATUS_SUCCESS);
  EXPECT_EQ(second, CVSSTATUS_SUCCESS);
  const std::string text = ReadAll(dir.file(1));
  // These lines carry the real time, so the prefix is skipped by its length, which is the same for
  // any four-digit year.
  EXPECT_EQ(text.substr(std::strlen(kPrefix)), "corvash::Test::Start: started\r\n");
  // The registered target outlives this test, so it is stopped here and does not keep writing to a
  // file in the removed folder.
  file->StopTarget();
}

}  // namespace
}  // namespace corvash
