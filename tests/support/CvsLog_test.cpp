/*
 * Follows a trace from CvsLog through level filtering and message building to the targets, then
 * tests the prefix and time helpers on their own. RecordingTarget ends that path and stores
 * finished lines under a mutex. TraceTest attaches one to all loggers and resets their levels
 * around each test, because the loggers are shared by the whole process. PrefixTest needs no
 * attached target and calls CreatePrefix with a fixed stamp. Loggers keep plain pointers to their
 * targets, so a local target must be detached before it is destroyed.
 */
#include "support/CvsLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/DebugOutput.h"
#include "support/CvsDebug.h"
#include "support/CvsLogTarget.h"

namespace corvash {
namespace {

// Records every line (prefix and text) it receives.
class RecordingTarget : public CvsLogTarget {
 public:
  // The default prefix is the level name alone. Without times or ids in it, whole lines can be
  // compared exactly.
  explicit RecordingTarget(uint32_t flags = CVS_LOG_PREFIX_LEVEL_NAME) : CvsLogTarget("Recording", flags) {}
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override {
    // Done outside the lock because it changes only the caller's message; the vectors are what the
    // threads share.
    CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(message->prefix) + message->text);
    levels.push_back(stamp.level);
    // Measured with textEnd rather than strlen, so the tests also check that the pointer is kept
    // right when a text is cut.
    textLengths.push_back(static_cast<size_t>(message->textEnd - message->text));
  }
  // Returns a copy made under the lock. Tests that trace from a single thread read the vectors
  // directly.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<int32_t> levels;
  std::vector<size_t> textLengths;
};

// Attaches a recording target to the loggers for one test and restores the
// levels afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CvsSetAllLoggerLevels(CVS_LOG_INFO);
    CvsAttachLogTargetToAllLoggers(&target);
  }
  void TearDown() override {
    CvsDetachLogTargetFromAllLoggers(&target);
    CvsSetAllLoggerLevels(CVS_LOG_INFO);
  }
  RecordingTarget target;
};

TEST(LoggerList, GlobalThenLogFileBothAtInfo) {
  CvsLogger* first = CvsLogger::GetFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetName(), "Global");
  ASSERT_NE(first->GetNext(), nullptr);
  EXPECT_STREQ(first->GetNext()->GetName(), "LogFile");
  EXPECT_EQ(first->GetNext()->GetNext(), nullptr);
  EXPECT_EQ(&CvsGlobalLogger(), first);
  EXPECT_EQ(CvsGlobalLogger().GetLevel(), CVS_LOG_INFO);
  EXPECT_EQ(CvsLogFileLogger().GetLevel(), CVS_LOG_INFO);
}

TEST(LoggerList, AttachFillsFirstFreeSlotOnce) {
  CvsLogger& logger = CvsLogFileLogger();
  // One more than the logger has slots, so at least one target is refused.
  RecordingTarget targets[CvsLogger::kTargetSlots + 1];
  // Whatever is attached already (nothing in tests) stays in front.
  int before = 0;
  while (before < CvsLogger::kTargetSlots && logger.GetTarget(before) != nullptr) ++before;
  for (auto& t : targets) logger.AttachTarget(&t);
  // Succeeds although the logger is full by now: a target that is already held needs no free slot.
  EXPECT_TRUE(logger.AttachTarget(&targets[0]));  // already held: unchanged
  int held = 0;
  for (int i = 0; i < CvsLogger::kTargetSlots; ++i) {
    for (auto& t : targets)
      if (logger.GetTarget(i) == &t) ++held;
  }
  EXPECT_EQ(held, CvsLogger::kTargetSlots - before);
  EXPECT_FALSE(logger.AttachTarget(&targets[CvsLogger::kTargetSlots]));
  // The array is local, so its pointers must leave the logger here. The loop also covers targets
  // that never got a slot.
  for (auto& t : targets) CvsDetachLogTargetFromAllLoggers(&t);
  EXPECT_EQ(logger.GetTarget(before), nullptr);
}

// A line is written when its level number is not above the logger's. A logger at 4 takes 1 to 4,
// and a logger at 0 takes nothing.
TEST_F(TraceTest, LevelFiltering) {
  struct Case {
    int32_t loggerLevel;
    int32_t traceLevel;
    bool written;
  };
  const Case cases[] = {
      {4, 1, true},  {4, 2, true},  {4, 3, true},  {4, 4, true},  {4, 5, false}, {4, 6, false},
      {5, 5, true},  {5, 6, false}, {6, 6, true},  {1, 1, true},  {1, 2, false}, {0, 1, false},
  };
  for (const Case& c : cases) {
    target.lines.clear();
    CvsSetAllLoggerLevels(c.loggerLevel);
    // The cheap check must give the same answer as the real trace, as callers may use it to skip
    // building arguments.
    EXPECT_EQ(CvsLogIsEnabled(c.traceLevel), c.written);
    CvsLog(c.traceLevel, "corvash::Test::Level", "level {}", c.traceLevel);
    EXPECT_EQ(target.lines.size(), c.written ? 1u : 0u) << "logger " << c.loggerLevel << " trace " << c.traceLevel;
  }
}

TEST_F(TraceTest, LevelNames) {
  // Indexed by level, so entry 0 is just a filler. Levels above 4 have no name of their own and
  // also show as INFO.
  const char* expected[] = {"", "FATAL: ", "ERROR: ", "WARN: ", "INFO: ", "INFO: ", "INFO: "};
  // Raises the loggers far enough that levels 5 and 6 are written too.
  CvsSetAllLoggerLevels(CVS_LOG_SCOPE);
  for (int32_t level = 1; level <= 6; ++level) {
    target.lines.clear();
    CvsLog(level, "corvash::Test::Names", "x");
    ASSERT_EQ(target.lines.size(), 1u);
    EXPECT_EQ(target.lines[0], std::string(expected[level]) + "corvash::Test::Names: x");
  }
}

TEST_F(TraceTest, HeaderAndArguments) {
  // A status argument prints as eight hexadecimal digits followed by its symbolic name.
  CvsLog(CVS_LOG_ERROR, "corvash::CvsWinEvent::SetEvent", "SetEvent() failed, err={}", CvsStatusArg{6});
  CvsLog(CVS_LOG_WARN, "corvash::Test::Args", "{} {} {} {}", std::string("a"), -3, 7u, "lit");
  CvsLogger& logger = CvsGlobalLogger();
  CvsLogContext(&logger, CVS_LOG_INFO, nullptr, "Ctx").WriteText("only context");
  // Name and context are joined by a colon without a blank; the blank comes only after the whole
  // header.
  CvsLogContext(&logger, CVS_LOG_INFO, "corvash::F", "Ctx").WriteText("both");
  CvsLogContext(&logger, CVS_LOG_INFO, nullptr).WriteText("");
  ASSERT_EQ(target.lines.size(), 5u);
  EXPECT_EQ(target.lines[0], "ERROR: corvash::CvsWinEvent::SetEvent: SetEvent() failed, err=0x00000006(ERROR_INVALID_HANDLE)");
  EXPECT_EQ(target.lines[1], "WARN: corvash::Test::Args: a -3 7 lit");
  EXPECT_EQ(target.lines[2], "INFO: Ctx: only context");
  EXPECT_EQ(target.lines[3], "INFO: corvash::F:Ctx: both");
  // No header and no text: no level-name part either.
  EXPECT_EQ(target.lines[4], "");
}

TEST_F(TraceTest, MessageCutAt511Characters) {
  const std::string header = "corvash::Test::Cut: ";
  struct Case {
    size_t argLength;
    size_t textLength;
  };
  // The limit covers header and arguments together, while the level name sits in the separate
  // prefix and does not count. The header has 20 characters, so 491 are left: an argument of 490
  // gives 510, 491 gives exactly 511, and 492 loses its last character.
  const size_t fit = 511 - header.size();
  for (const Case c : {Case{0, header.size()}, Case{fit - 1, 510}, Case{fit, 511}, Case{fit + 1, 511}, Case{2000, 511}}) {
    target.lines.clear();
    target.textLengths.clear();
    const std::string arg(c.argLength, 'y');
    CvsLog(CVS_LOG_ERROR, "corvash::Test::Cut", "{}", arg);
    ASSERT_EQ(target.lines.size(), 1u);
    EXPECT_EQ(target.textLengths[0], c.textLength) << c.argLength;
    EXPECT_EQ(target.lines[0], "ERROR: " + (header + arg).substr(0, c.textLength));
  }
  // A header longer than the text area is cut too.
  target.lines.clear();
  const std::string longName(700, 'n');
  CvsLog(CVS_LOG_ERROR, longName.c_str(), "tail");
  ASSERT_EQ(target.lines.size(), 1u);
  // The header alone uses up the text area, so nothing of "tail" remains.
  EXPECT_EQ(target.lines[0], "ERROR: " + longName.substr(0, 511));
}

TEST_F(TraceTest, ScopeLines) {
  CvsSetAllLoggerLevels(CVS_LOG_SCOPE);
  {
    // The inner scope closes first, so the order is open, open, close, close. A closing line
    // leaves out the step name, which makes the last two lines identical.
    CvsLogScope scope("DataWriter::ThreadRoutine");
    { CvsLogScope step("DataWriter::ThreadRoutine", "EnableCaptureStream"); }
  }
  ASSERT_EQ(target.lines.size(), 4u);
  EXPECT_EQ(target.lines[0], "INFO: DataWriter::ThreadRoutine: [ ");
  EXPECT_EQ(target.lines[1], "INFO: DataWriter::ThreadRoutine: [ EnableCaptureStream");
  EXPECT_EQ(target.lines[2], "INFO: DataWriter::ThreadRoutine: ] ");
  EXPECT_EQ(target.lines[3], "INFO: DataWriter::ThreadRoutine: ] ");
  EXPECT_EQ(target.levels[0], CVS_LOG_SCOPE);
  // At the verbose level scopes write nothing.
  target.lines.clear();
  CvsSetAllLoggerLevels(CVS_LOG_VERBOSE);
  { CvsLogScope scope("BufferPool::BufferPool"); }
  EXPECT_TRUE(target.lines.empty());
}

TEST_F(TraceTest, ConcurrentTracesAllArriveWhole) {
  // Also the first-use read of the counter frequency from many threads at once.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Holds the threads back until all are created, so that their traces really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) CvsLog(CVS_LOG_INFO, "corvash::Test::Threads", "thread {} line {}", t, i);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  const auto lines = target.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    // A line mixed with another one would not parse into both numbers.
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO: corvash::Test::Threads: thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's own lines must arrive in rising order; the order between threads is left open.
    EXPECT_EQ(i, perThread[t]++);  // in order per thread
  }
}

// The counter frequency is read on first use; threads that trace for the first
// time together must not race on it. The threadsafe style runs this in a fresh
// process, so the first use really happens here (a ThreadSanitizer build ends
// the child with a non-zero code on a race).
TEST(TraceFirstUseDeathTest, ConcurrentFirstTracesDoNotRace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when all eight lines arrived, otherwise 1. The
  // threads are joined and the target detached before the lines are counted.
  EXPECT_EXIT(
      {
        RecordingTarget target;
        CvsAttachLogTargetToAllLoggers(&target);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            CvsLog(CVS_LOG_ERROR, "corvash::Test::First", "first");
          });
        go = true;
        for (auto& th : threads) th.join();
        CvsDetachLogTargetFromAllLoggers(&target);
        std::exit(target.Lines().size() == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Prefixes ----

class PrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = CvsGetProgramName();
    CvsSetProgramName("quorvel_ai_app");
    // Printed as seconds with six decimals: 12345.678901.
    stamp.counterMicroseconds = 12345678901;
    stamp.processId = 4321;
    stamp.threadId = 77;
    stamp.utcTime = CvsPackUtcTime({2025, 1, 31, 9, 5, 7, 123});
    stamp.level = CVS_LOG_WARN;
    stamp.valid = true;
    std::memset(&message, 0, sizeof message);
    // The text must not be empty, or the logger and level parts would be missing from the prefix.
    std::strcpy(message.text, "text");
    message.textEnd = message.text + 4;
  }
  void TearDown() override {
    CvsSetProgramName(saved.c_str());
    debug_output::SetHook(nullptr);
  }
  std::string saved;
  CvsLogTimeStamp stamp;
  CvsLogMessage message;
};

TEST_F(PrefixTest, FlagsGiveExactPrefix) {
  struct Case {
    uint32_t flags;
    int32_t level;
    const char* expected;
  };
  // Flags add up and the parts appear in rising bit order, whatever the combination. For example,
  // 0x33 is 0x01 + 0x02 + 0x10 + 0x20: date, time, process id, thread id.
  const Case cases[] = {
      {0, 3, ""},
      {0x01, 3, "2025-01-31 "},
      {0x02, 3, "09:05:07.123 "},
      {0x03, 3, "2025-01-31 09:05:07.123 "},
      {0x08, 3, "12345.678901 "},
      {0x10, 3, "[4321] "},
      {0x20, 3, "(77) "},
      {0x100, 3, "quorvel_ai_app: "},
      {0x200, 3, "Global: "},
      {0x400, 1, "FATAL: "},
      {0x400, 2, "ERROR: "},
      {0x400, 3, "WARN: "},
      {0x400, 4, "INFO: "},
      {0x400, 6, "INFO: "},
      {0x500, 3, "quorvel_ai_app: WARN: "},
      {0x33, 3, "2025-01-31 09:05:07.123 [4321] (77) "},
      {0x733, 2, "2025-01-31 09:05:07.123 [4321] (77) quorvel_ai_app: Global: ERROR: "},
      {0x40, 3, ""},  // no such part
  };
  for (const Case& c : cases) {
    stamp.level = c.level;
    // The same message serves all cases, so each call must replace the previous prefix, even when
    // no part is selected.
    const size_t n = CvsLogMessage::CreatePrefix(&message, c.flags, &CvsGlobalLogger(), stamp);
    EXPECT_STREQ(message.prefix, c.expected) << std::hex << c.flags;
    EXPECT_EQ(n, std::strlen(c.expected));
  }
}

TEST_F(PrefixTest, SmallValuesArePadded) {
  // Year 987 is padded to four digits, and 42 microseconds become 0.000042. The logger may be null
  // here because 0x0B (0x08 + 0x02 + 0x01) does not ask for its name.
  stamp.utcTime = CvsPackUtcTime({987, 2, 3, 0, 0, 9, 5});
  stamp.counterMicroseconds = 42;
  CvsLogMessage::CreatePrefix(&message, 0x0B, nullptr, stamp);
  EXPECT_STREQ(message.prefix, "0987-02-03 00:00:09.005 0.000042 ");
}

TEST_F(PrefixTest, EmptyTextHasNoLoggerOrLevelPart) {
  // Only the first character changes and textEnd stays at 4, so the text itself decides whether it
  // is empty. Of 0x701, the date and the program name remain.
  message.text[0] = '\0';
  CvsLogMessage::CreatePrefix(&message, 0x701, &CvsGlobalLogger(), stamp);
  EXPECT_STREQ(message.prefix, "2025-01-31 quorvel_ai_app: ");
}

TEST_F(PrefixTest, InvalidStampGivesEmptyPrefix) {
  stamp.valid = false;
  // Leaves no null in the buffer, so a call that returned without writing to it would be noticed.
  std::memset(message.prefix, 'z', sizeof message.prefix);
  CvsLogMessage::CreatePrefix(&message, 0x7FF, &CvsGlobalLogger(), stamp);
  EXPECT_STREQ(message.prefix, "");
}

TEST_F(PrefixTest, OverlongPrefixIsCutAndReported) {
  std::vector<std::string> reports;
  debug_output::SetHook([&](const std::string& text) { reports.push_back(text); });
  CvsSetProgramName("abcdefghijklmnopqrstuvwxyz01234");  // 31 characters
  const size_t n = CvsLogMessage::CreatePrefix(&message, 0x73B, &CvsGlobalLogger(), stamp);
  const std::string full = "2025-01-31 09:05:07.123 12345.678901 [4321] (77) abcdefghijklmnopqrstuvwxyz01234: Global: WARN: ";
  // The result is the full length, not the stored one: 49 characters up to the thread id, 33 for
  // the program name, 8 for the logger and 6 for the level make 96. The stored prefix stops at 79,
  // after 30 characters of the program name.
  EXPECT_EQ(n, full.size());
  EXPECT_EQ(std::string(message.prefix), full.substr(0, 79));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "abcdefghijklmnopqrstuvwxyz01234: ERROR: corvash::CvsLogMessage::CreatePrefix: prefix length " +
                            std::to_string(full.size()) + " exceeds 79\n");
}

TEST(UtcTime, PacksIntoFields) {
  const CvsLogUtcTime t{2025, 12, 31, 23, 59, 58, 999};
  const uint64_t p = CvsPackUtcTime(t);
  // Milliseconds take the lowest 10 bits, then come seconds, minutes, hours, day and month, with
  // the year from bit 36 up. Month to milliseconds are at their largest here, so a field that is
  // too narrow would show. With the year on top, packed values also sort by time.
  EXPECT_EQ(p & 0x3FF, 999u);
  EXPECT_EQ((p >> 10) & 0x3F, 58u);
  EXPECT_EQ((p >> 16) & 0x3F, 59u);
  EXPECT_EQ((p >> 22) & 0x1F, 23u);
  EXPECT_EQ((p >> 27) & 0x1F, 31u);
  EXPECT_EQ((p >> 32) & 0xF, 12u);
  EXPECT_EQ(p >> 36, 2025u);
  const CvsLogUtcTime u = CvsUnpackUtcTime(p);
  EXPECT_EQ(u.year, 2025u);
  EXPECT_EQ(u.milliseconds, 999u);
}

TEST_F(TraceTest, StampIsCurrentUtcAndThread) {
  class StampTarget : public CvsLogTarget {
   public:
    StampTarget() : CvsLogTarget("Stamp", 0) {}
    // Write runs on the tracing thread before CvsLog returns, so the test can read the stamp
    // without a lock.
    void Write(CvsLogMessage*, const CvsLogger*, const CvsLogTimeStamp& s) override { stamp = s; }
    CvsLogTimeStamp stamp;
  } stampTarget;
  CvsAttachLogTargetToAllLoggers(&stampTarget);
  // Taken on both sides of the trace, so the year check also holds when the year changes in
  // between.
  const time_t before = time(nullptr);
  CvsLog(CVS_LOG_INFO, "corvash::Test::Stamp", "x");
  const time_t after = time(nullptr);
  CvsDetachLogTargetFromAllLoggers(&stampTarget);
  ASSERT_TRUE(stampTarget.stamp.valid);
  EXPECT_EQ(stampTarget.stamp.level, CVS_LOG_INFO);
  EXPECT_EQ(stampTarget.stamp.processId, static_cast<uint32_t>(getpid()));
  EXPECT_NE(stampTarget.stamp.threadId, 0u);
  const CvsLogUtcTime t = CvsUnpackUtcTime(stampTarget.stamp.utcTime);
  struct tm tb, ta;
  gmtime_r(&before, &tb);
  gmtime_r(&after, &ta);
  EXPECT_GE(t.year, static_cast<uint32_t>(tb.tm_year + 1900));
  EXPECT_LE(t.year, static_cast<uint32_t>(ta.tm_year + 1900));
  EXPECT_GE(t.month, 1u);
  EXPECT_LE(t.month, 12u);
  EXPECT_GT(stampTarget.stamp.counterMicroseconds, 0);
}

}  // namespace
}  // namespace corvash
