/*
 * Formats trace lines on the caller's stack and delivers them to the attached targets.
 * CvsLogContext::Write joins header and text, then Dispatch filters by level, stamps the message
 * and calls the targets in turn; those that want a prefix build it with CreatePrefix inside the
 * same message. The loggers form one global list, built during static initialisation.
 * CvsWinInitLoggingFacility belongs before CvsStartLogging, so that diagnostics carry the program
 * name. CvsStartLogging starts targets but attaches none: until a target is attached to a logger,
 * Dispatch delivers nothing.
 */
#include "support/CvsLog.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "support/CvsWinApi.h"
#include "support/CvsDebug.h"
#include "support/CvsLogTarget.h"
#include "support/CvsWinModule.h"

namespace corvash {

namespace {

// Formats one part into base[len..cap) (the buffer has cap + 1 bytes for the
// terminating null) or only measures it when the window is full; len grows by
// the part's full length.
template <typename... Args>
void AppendPart(char* base, size_t cap, size_t& len, const char* format, const Args&... args) {
  const CvsFormatArg argv[] = {CvsFormatArg(args)...};
  char* cursor = len < cap ? base + len : nullptr;
  char* end = len < cap ? base + cap : nullptr;
  CvsFormatterT<char> formatter(cursor, end);
  // With len 75 and cap 79, an 11-character date part gets 4 characters written and len becomes
  // 86; parts after it are only measured.
  len += static_cast<size_t>(FormatArgs(formatter, format, argv, static_cast<unsigned>(sizeof...(Args))));
}

// The performance-counter frequency, read once. Several threads may read it
// at the same time on first use; they all store the same value.
std::atomic<int64_t> gCounterFrequency{0};

int64_t CounterMicroseconds() {
  int64_t frequency = gCounterFrequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    LARGE_INTEGER f{};
    if (::QueryPerformanceFrequency(&f) && f.QuadPart > 0) {
      frequency = f.QuadPart;
      gCounterFrequency.store(frequency, std::memory_order_relaxed);
    }
  }
  // Also keeps the divisions below from dividing by zero; an unreadable frequency gives a counter
  // time of 0.
  if (frequency <= 0) return 0;
  LARGE_INTEGER c{};
  ::QueryPerformanceCounter(&c);
  const int64_t counter = c.QuadPart;
  // Whole seconds and remainder are scaled separately, because counter * 1000000 would overflow 64
  // bits after about eleven days at 10 MHz. At that frequency a counter of 25000005 gives 2000000
  // + 500000 = 2500000.
  return (counter / frequency) * 1000000 + (counter % frequency) * 1000000 / frequency;
}

// The system time (UTC) broken into its fields.
CvsLogUtcTime CurrentUtcTime() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;  // 100 ns since 1601
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  // A clock set before 1970 yields the epoch itself instead of wrapping to a huge unsigned value.
  const uint64_t sinceUnix = ticks > kUnixEpoch ? ticks - kUnixEpoch : 0;
  const time_t seconds = static_cast<time_t>(sinceUnix / 10000000);
  struct tm parts {};
  // Fills a caller-owned struct, so threads that trace at the same time do not share a result
  // buffer.
  gmtime_r(&seconds, &parts);
  return {static_cast<uint32_t>(parts.tm_year + 1900), static_cast<uint32_t>(parts.tm_mon + 1), static_cast<uint32_t>(parts.tm_mday),
          static_cast<uint32_t>(parts.tm_hour),        static_cast<uint32_t>(parts.tm_min),     static_cast<uint32_t>(parts.tm_sec),
          static_cast<uint32_t>((sinceUnix / 10000) % 1000)};
}

// Runs once per message, before the target loop, so all targets show the same time for a line.
void StampMessage(int32_t level, CvsLogTimeStamp* stamp) {
  stamp->counterMicroseconds = CounterMicroseconds();
  stamp->processId = ::GetCurrentProcessId();
  stamp->threadId = ::GetCurrentThreadId();
  stamp->utcTime = CvsPackUtcTime(CurrentUtcTime());
  stamp->level = level;
  stamp->valid = true;
}

CvsLogger* gFirstLogger = nullptr;

// Guards gLoggingStarted and is held for the whole start-up, so a second caller waits until the
// first has finished.
std::mutex gStartMutex;
bool gLoggingStarted = false;

}  // namespace

// Larger units sit in higher bits, so packed values compare in time order. The masks keep an
// oversized field out of its neighbour. 10 seconds and 250 milliseconds contribute 10 * 1024 + 250
// = 10490.
uint64_t CvsPackUtcTime(const CvsLogUtcTime& t) {
  return (static_cast<uint64_t>(t.milliseconds) & 0x3FF) | ((static_cast<uint64_t>(t.seconds) & 0x3F) << 10) |
         ((static_cast<uint64_t>(t.minutes) & 0x3F) << 16) | ((static_cast<uint64_t>(t.hours) & 0x1F) << 22) |
         ((static_cast<uint64_t>(t.day) & 0x1F) << 27) | ((static_cast<uint64_t>(t.month) & 0xF) << 32) |
         (static_cast<uint64_t>(t.year) << 36);
}

CvsLogUtcTime CvsUnpackUtcTime(uint64_t p) {
  CvsLogUtcTime t;
  t.milliseconds = static_cast<uint32_t>(p & 0x3FF);
  t.seconds = static_cast<uint32_t>((p >> 10) & 0x3F);
  t.minutes = static_cast<uint32_t>((p >> 16) & 0x3F);
  t.hours = static_cast<uint32_t>((p >> 22) & 0x1F);
  t.day = static_cast<uint32_t>((p >> 27) & 0x1F);
  t.month = static_cast<uint32_t>((p >> 32) & 0xF);
  t.year = static_cast<uint32_t>(p >> 36);
  return t;
}

// Verbose and scope messages, levels 5 and 6, also come out as INFO.
const char* CvsLogLevelName(int32_t level) {
  switch (level) {
    case CVS_LOG_FATAL:
      return "FATAL";
    case CVS_LOG_ERROR:
      return "ERROR";
    case CVS_LOG_WARN:
      return "WARN";
    default:
      return "INFO";
  }
}

size_t CvsLogMessage::CreatePrefix(CvsLogMessage* message, uint32_t flags, const CvsLogger* logger,
                                   const CvsLogTimeStamp& stamp) {
  char* const base = message->prefix;
  // Targets share one message, so the area may still hold the prefix of the previous target.
  std::memset(base, 0, kPrefixSize);
  if (!stamp.valid) return 0;
  size_t len = 0;
  const size_t cap = kPrefixMaxChars;
  const CvsLogUtcTime t = CvsUnpackUtcTime(stamp.utcTime);
  if (flags & CVS_LOG_PREFIX_DATE) AppendPart(base, cap, len, "{:04}-{:02}-{:02} ", t.year, t.month, t.day);
  if (flags & CVS_LOG_PREFIX_TIME)
    AppendPart(base, cap, len, "{:02}:{:02}:{:02}.{:03} ", t.hours, t.minutes, t.seconds, t.milliseconds);
  if (flags & CVS_LOG_PREFIX_COUNTER) {
    const int64_t us = stamp.counterMicroseconds;
    // 2500000 microseconds print as "2.500000"; the zero padding keeps 1000005 from reading as
    // "1.5".
    AppendPart(base, cap, len, "{}.{:06} ", static_cast<int64_t>(us / 1000000), static_cast<int64_t>(us % 1000000));
  }
  if (flags & CVS_LOG_PREFIX_PROCESS_ID) AppendPart(base, cap, len, "[{}] ", stamp.processId);
  if (flags & CVS_LOG_PREFIX_THREAD_ID) AppendPart(base, cap, len, "({}) ", stamp.threadId);
  if (flags & CVS_LOG_PREFIX_PROGRAM_NAME) AppendPart(base, cap, len, "{}: ", static_cast<const char*>(CvsGetProgramName()));
  // A message without text gets neither logger nor level name, whatever the flags say.
  if (message->text[0] != '\0') {
    if (flags & CVS_LOG_PREFIX_LOGGER_NAME) {
      const char* name = logger != nullptr && logger->GetName() != nullptr ? logger->GetName() : "";
      AppendPart(base, cap, len, "{}: ", name);
    }
    if (flags & CVS_LOG_PREFIX_LEVEL_NAME) AppendPart(base, cap, len, "{}: ", CvsLogLevelName(stamp.level));
  }
  base[len < cap ? len : cap] = '\0';
  if (len > cap) {
    CvsDebugPrint("%s: ERROR: %s: prefix length %u exceeds %u\n", CvsGetProgramName(),
                  "corvash::CvsLogMessage::CreatePrefix", static_cast<unsigned>(len), static_cast<unsigned>(cap));
  }
  // This is the uncut length, so a caller that uses it to address the prefix must first limit it
  // to kPrefixMaxChars.
  return len;
}

CVSSTATUS CvsLogConfiguration::ConfigureLogger(const char*, CvsLogger*) { return CVSSTATUS_NOT_AVAILABLE; }

// Only the name pointer is kept, so the string must outlive the logger. Linking takes no lock, so
// loggers must be constructed one at a time.
CvsLogger::CvsLogger(const char* name, int32_t level) : mLevel(level), mName(name) {
  for (auto& slot : mTargets) slot.store(nullptr, std::memory_order_relaxed);
  mNext = gFirstLogger;
  gFirstLogger = this;
}

bool CvsLogger::AttachTarget(CvsLogTarget* target) {
  if (target == nullptr) return false;
  for (auto& slot : mTargets) {
    CvsLogTarget* held = slot.load(std::memory_order_acquire);
    // Slots are filled from the front without gaps, so a target already held is found before the
    // first null slot.
    if (held == target) return true;
    if (held == nullptr) {
      // Pairs with the acquire load in Dispatch: a thread that sees the pointer also sees the
      // constructed target.
      slot.store(target, std::memory_order_release);
      return true;
    }
  }
  return false;
}

CvsLogTarget* CvsLogger::GetTarget(int slot) const {
  if (slot < 0 || slot >= kTargetSlots) return nullptr;
  return mTargets[slot].load(std::memory_order_acquire);
}

// Lower numbers are more severe: a logger at level 4 drops a level 6 scope line. The text is
// already formatted by this point, so testing the level earlier saves that work.
void CvsLogger::Dispatch(CvsLogger* logger, int32_t level, CvsLogMessage* message) {
  if (logger == nullptr || level > logger->GetLevel()) return;
  CvsLogTimeStamp stamp;
  StampMessage(level, &stamp);
  for (auto& slot : logger->mTargets) {
    CvsLogTarget* target = slot.load(std::memory_order_acquire);
    if (target == nullptr) break;
    // The message usually lives on the tracing thread's stack, so a target must finish with it
    // before returning.
    target->Write(message, logger, stamp);
  }
}

CvsLogger* CvsLogger::GetFirst() {
  // Forces both loggers into existence, so the list is complete even when another static
  // initialiser asks first.
  CvsGlobalLogger();
  return gFirstLogger;
}

// The loggers live in storage that is never destroyed; "LogFile" is linked
// first and "Global" in front of it.
CvsLogger& CvsLogFileLogger() {
  static CvsLogger* const logger = new CvsLogger("LogFile", CVS_LOG_INFO);
  return *logger;
}

CvsLogger& CvsGlobalLogger() {
  static CvsLogger* const logger = [] {
    // The constructor links in front, so creating this one first leaves "Global" at the head.
    CvsLogFileLogger();
    return new CvsLogger("Global", CVS_LOG_INFO);
  }();
  return *logger;
}

namespace {
// Builds the list during static initialisation, before any thread traces.
[[maybe_unused]] CvsLogger* const gLoggersAtStart = CvsLogger::GetFirst();
}  // namespace

void CvsSetAllLoggerLevels(int32_t level) {
  for (CvsLogger* l = CvsLogger::GetFirst(); l != nullptr; l = l->GetNext()) l->SetLevel(level);
}

void CvsAttachLogTargetToAllLoggers(CvsLogTarget* target) {
  // A logger whose slots are all taken is passed over without notice, as the result is not used.
  for (CvsLogger* l = CvsLogger::GetFirst(); l != nullptr; l = l->GetNext()) l->AttachTarget(target);
}

void CvsDetachLogTargetFromAllLoggers(CvsLogTarget* target) {
  for (CvsLogger* l = CvsLogger::GetFirst(); l != nullptr; l = l->GetNext()) {
    // Keep the slots packed from the first: a null slot ends the list.
    CvsLogTarget* kept[CvsLogger::kTargetSlots] = {};
    int n = 0;
    for (auto& slot : l->mTargets) {
      CvsLogTarget* t = slot.load(std::memory_order_acquire);
      if (t != nullptr && t != target) kept[n++] = t;
    }
    // Detaching B from A, B, C, null leaves A, C, null, null. Slots are stored one by one and a
    // running Dispatch may still hold the old pointer, so no thread may be tracing if the target
    // is then destroyed.
    for (int i = 0; i < CvsLogger::kTargetSlots; ++i) l->mTargets[i].store(kept[i], std::memory_order_release);
  }
}

// Function F, context C and marker "[ " give "F:C: [ "; without a context it is "F: [ ", without a
// function "C: [ ". Output stops at end, which the caller reserves for the null.
char* CvsLogContext::FormatHeader(char* cursor, char* end) const {
  auto put = [&](const char* s) {
    while (*s != '\0' && cursor < end) *cursor++ = *s++;
  };
  if (mFunctionName != nullptr) {
    put(mFunctionName);
    put(":");
    if (mContextName != nullptr) {
      put(mContextName);
      put(":");
    }
    put(" ");
  } else if (mContextName != nullptr) {
    put(mContextName);
    put(": ");
  }
  if (mScopeMarker != nullptr) put(mScopeMarker);
  return cursor;
}

void CvsLogContext::Write(const char* format, const CvsFormatArg* args, unsigned count) {
  CvsLogMessage message;
  std::memset(&message, 0, sizeof message);
  char* const end = message.text + CvsLogMessage::kTextMaxChars;  // byte 591
  char* cursor = FormatHeader(message.text, end);
  if (cursor < end) {
    CvsFormatterT<char> formatter(cursor, end);
    const uint64_t n = FormatArgs(formatter, format != nullptr ? format : "", args, count);
    const uint64_t room = static_cast<uint64_t>(end - cursor);
    // FormatArgs reports the full length even when the text was cut. After an 11-character header
    // 500 characters of room remain, so a 700-character text moves the cursor by 500, onto the
    // byte kept for the null.
    cursor += n < room ? n : room;
  }
  *cursor = '\0';
  // Points into this very message, so a byte copy of it would still refer to the original.
  message.textEnd = cursor;
  CvsLogger::Dispatch(mLogger, mLevel, &message);
}

void CvsLogContext::EnterScope(const char* functionName, const char* stepName) {
  // Marker and name are set before the level test, because LeaveScope needs the name even if the
  // level is raised inside the scope.
  mScopeMarker = "[ ";
  mFunctionName = functionName;
  if (!IsEnabled()) return;
  WriteText(stepName != nullptr ? stepName : "");
}

void CvsLogContext::LeaveScope() {
  mScopeMarker = "] ";
  // The level is tested afresh, so a change within the scope can leave an entry line without its
  // exit line, or the reverse.
  if (IsEnabled()) WriteText("");
}

// The name pointer is used again by the destructor, so the string must outlive the scope.
CvsLogScope::CvsLogScope(const char* functionName, const char* stepName)
    : mContext(&CvsGlobalLogger(), CVS_LOG_SCOPE, nullptr) {
  mContext.EnterScope(functionName, stepName);
}

CvsLogScope::~CvsLogScope() { mContext.LeaveScope(); }

void CvsMakeProgramName(const std::wstring& fileName, char (&name)[32]) {
  size_t n = 0;
  for (const wchar_t c : fileName) {
    if (n == sizeof name - 1) break;
    // The unsigned comparison also turns a negative wchar_t into "?". Code 233 is kept as one
    // byte, while 1046 becomes "?".
    name[n++] = static_cast<uint32_t>(c) > 255 ? '?' : static_cast<char>(c);
  }
  name[n] = '\0';
}

CVSSTATUS CvsWinInitLoggingFacility() {
  CvsWinModuleFileName moduleName;
  const CVSSTATUS st = moduleName.InitWithModuleHandle();
  if (st != CVSSTATUS_SUCCESS) {
    CvsDebugPrint("ERROR: %s: Cannot get module file name, st=0x%08x.\n", "corvash::CvsWinInitLoggingFacility",
                  static_cast<unsigned>(st));
    return st;
  }
  char name[32];
  CvsMakeProgramName(moduleName.GetFileName(), name);
  CvsSetProgramName(name);
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsStartLogging(CvsLogConfiguration* configuration) {
  // The mutex is not recursive, so neither StartTarget nor ConfigureLogger may call
  // CvsStartLogging.
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (gLoggingStarted) return CVSSTATUS_SUCCESS;
  CvsLogConfiguration defaultConfiguration;
  // The default object lives only for this call, so targets must not keep the pointer.
  if (configuration == nullptr) configuration = &defaultConfiguration;
  CvsLogTarget* const firstTarget = CvsLogTarget::GetFirst();
  CvsLogger* const firstLogger = CvsLogger::GetFirst();
  if (firstTarget == nullptr)
    CvsDebugPrint("%s: WARNING: %s: No log targets registered\n", CvsGetProgramName(), "corvash::CvsStartLogging");
  if (firstLogger == nullptr)
    CvsDebugPrint("%s: WARNING: %s: No loggers registered\n", CvsGetProgramName(), "corvash::CvsStartLogging");
  CVSSTATUS first = CVSSTATUS_SUCCESS;
  for (CvsLogTarget* t = firstTarget; t != nullptr; t = t->GetNext()) {
    const CVSSTATUS st = t->StartTarget(configuration);
    if (st != CVSSTATUS_SUCCESS) {
      CvsDebugPrint("%s: ERROR: %s: StartTarget '%s' failed, st=0x%08x\n", CvsGetProgramName(),
                    "corvash::CvsStartLogTargets", t->GetName() != nullptr ? t->GetName() : "", static_cast<unsigned>(st));
      // A failure does not stop the loop: the remaining targets are still started, and the
      // earliest error is the one returned.
      if (first == CVSSTATUS_SUCCESS) first = st;
    }
  }
  for (CvsLogger* l = firstLogger; l != nullptr; l = l->GetNext())
    configuration->ConfigureLogger(l->GetName() != nullptr ? l->GetName() : "", l);
  // Set even after a failure, so a later call returns success and does not retry the failed
  // target.
  gLoggingStarted = true;
  return first;
}

}  // namespace corvash
