// Loggers, trace calls and log messages of the support library.
//
// A trace carries a level, the qualified name of the function that writes it
// and a "{}" message. It is formatted into a 600-byte message on the caller's
// stack, time-stamped, and handed to every target attached to the logger.
//
// Levels: 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 verbose, 6 trace scopes. The
// "Global" logger (level 4 at start) is the logger of every trace; "LogFile"
// is configured like it and receives nothing.
//
// Loggers and targets are created on first use and never destroyed, so a
// thread that traces during process exit never reaches a destroyed object.
// The logger list and target slots change only during start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/CvsFormatter.h"
#include "support/CvsStatus.h"

namespace corvash {

enum : int32_t {
  CVS_LOG_FATAL = 1,
  CVS_LOG_ERROR = 2,
  CVS_LOG_WARN = 3,
  CVS_LOG_INFO = 4,
  CVS_LOG_VERBOSE = 5,
  CVS_LOG_SCOPE = 6,
};

// Prefix flags of a target; parts are written in this order.
enum : uint32_t {
  CVS_LOG_PREFIX_DATE = 0x01,
  CVS_LOG_PREFIX_TIME = 0x02,
  CVS_LOG_PREFIX_COUNTER = 0x08,
  CVS_LOG_PREFIX_PROCESS_ID = 0x10,
  CVS_LOG_PREFIX_THREAD_ID = 0x20,
  CVS_LOG_PREFIX_PROGRAM_NAME = 0x100,
  CVS_LOG_PREFIX_LOGGER_NAME = 0x200,
  CVS_LOG_PREFIX_LEVEL_NAME = 0x400,
};

// UTC time packed into 64 bits: bits 0-9 milliseconds, 10-15 seconds, 16-21
// minutes, 22-26 hours, 27-31 day, 32-35 month, from bit 36 the year.
struct CvsLogUtcTime {
  uint32_t year, month, day, hours, minutes, seconds, milliseconds;
};
uint64_t CvsPackUtcTime(const CvsLogUtcTime& t);
CvsLogUtcTime CvsUnpackUtcTime(uint64_t packed);

struct CvsLogTimeStamp {
  int64_t counterMicroseconds = 0;  // of the high-resolution performance counter
  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint64_t utcTime = 0;  // packed as above
  int32_t level = 0;
  bool valid = false;
};

class CvsLogger;
class CvsLogTarget;

// One message: bytes 0-79 prefix area, bytes 80-591 text (at most 511
// characters and a null), then a pointer to the end of the text.
struct CvsLogMessage {
  static constexpr size_t kPrefixSize = 80;
  static constexpr size_t kPrefixMaxChars = 79;
  static constexpr size_t kTextSize = 512;
  static constexpr size_t kTextMaxChars = 511;

  char prefix[kPrefixSize];
  char text[kTextSize];
  char* textEnd;

  // Builds the prefix for the target's flags into the prefix area. Returns the
  // length the full prefix needed (more than 79 means it was cut, which is
  // reported through the debugger output).
  static size_t CreatePrefix(CvsLogMessage* message, uint32_t prefixFlags, const CvsLogger* logger,
                             const CvsLogTimeStamp& stamp);
};
static_assert(sizeof(CvsLogMessage) == 600, "a log message is 600 bytes");

// The object handed to each target's start and used to configure each logger.
// The default answers CVSSTATUS_NOT_AVAILABLE to every request.
class CvsLogConfiguration {
 public:
  virtual ~CvsLogConfiguration() = default;
  virtual CVSSTATUS ConfigureLogger(const char* loggerName, CvsLogger* logger);
};

class CvsLogger {
 public:
  static constexpr int kTargetSlots = 4;

  // Links the logger in front of the process-wide list.
  CvsLogger(const char* name, int32_t level);
  CvsLogger(const CvsLogger&) = delete;
  CvsLogger& operator=(const CvsLogger&) = delete;

  int32_t GetLevel() const { return mLevel.load(std::memory_order_relaxed); }
  void SetLevel(int32_t level) { mLevel.store(level, std::memory_order_relaxed); }
  bool IsEnabled(int32_t level) const { return level <= GetLevel(); }
  const char* GetName() const { return mName; }
  CvsLogger* GetNext() const { return mNext; }

  // Puts the target into the first free slot; a logger that already holds it,
  // or has no free slot, stays unchanged. True when the target is attached.
  bool AttachTarget(CvsLogTarget* target);
  CvsLogTarget* GetTarget(int slot) const;

  // Stamps the message and passes it to the targets in slot order, up to the
  // first empty slot. Nothing happens when the level is above the logger's.
  static void Dispatch(CvsLogger* logger, int32_t level, CvsLogMessage* message);

  // Head of the process-wide list ("Global", then "LogFile").
  static CvsLogger* GetFirst();

 private:
  // Detaches the given target from every slot; used by tests that attach
  // short-lived targets.
  friend void CvsDetachLogTargetFromAllLoggers(CvsLogTarget* target);

  std::atomic<int32_t> mLevel;
  const char* mName;
  std::atomic<CvsLogTarget*> mTargets[kTargetSlots];
  CvsLogger* mNext = nullptr;
};

// The two loggers of the process.
CvsLogger& CvsGlobalLogger();
CvsLogger& CvsLogFileLogger();

inline bool CvsLogIsEnabled(int32_t level) { return CvsGlobalLogger().IsEnabled(level); }

// Start-up operations on the logger list.
void CvsSetAllLoggerLevels(int32_t level);
void CvsAttachLogTargetToAllLoggers(CvsLogTarget* target);
void CvsDetachLogTargetFromAllLoggers(CvsLogTarget* target);

// One trace call's context, on the caller's stack.
class CvsLogContext {
 public:
  CvsLogContext(CvsLogger* logger, int32_t level, const char* functionName, const char* contextName = nullptr,
                const char* scopeMarker = nullptr)
      : mLogger(logger), mLevel(level), mFunctionName(functionName), mContextName(contextName), mScopeMarker(scopeMarker) {}

  void Write(const char* format, const CvsFormatArg* args, unsigned count);
  void WriteText(const char* text) { Write(text, nullptr, 0); }

  // Trace scopes: EnterScope writes "<function>: [ <step>" and LeaveScope
  // "<function>: ] " when the logger admits the context's level.
  void EnterScope(const char* functionName, const char* stepName = nullptr);
  void LeaveScope();

  bool IsEnabled() const { return mLogger != nullptr && mLogger->IsEnabled(mLevel); }

 private:
  // Writes the header (function and context name, scope marker); returns the
  // new cursor.
  char* FormatHeader(char* cursor, char* end) const;

  CvsLogger* mLogger;
  int32_t mLevel;
  const char* mFunctionName;
  const char* mContextName;
  const char* mScopeMarker;
};

// A level-6 trace scope: writes the entry line on construction and the exit
// line on every exit from the enclosing block.
class CvsLogScope {
 public:
  explicit CvsLogScope(const char* functionName, const char* stepName = nullptr);
  ~CvsLogScope();
  CvsLogScope(const CvsLogScope&) = delete;
  CvsLogScope& operator=(const CvsLogScope&) = delete;

 private:
  CvsLogContext mContext;
};

// The library's trace call on the "Global" logger. Callers test
// CvsLogIsEnabled(level) first so that a filtered trace costs one comparison.
template <typename... Args>
void CvsLog(int32_t level, const char* functionName, const char* format, const Args&... args) {
  CvsLogger& logger = CvsGlobalLogger();
  if (!logger.IsEnabled(level)) return;
  CvsLogContext context(&logger, level, functionName);
  if constexpr (sizeof...(Args) == 0) {
    context.Write(format, nullptr, 0);
  } else {
    const CvsFormatArg argv[] = {CvsFormatArg(args)...};
    context.Write(format, argv, static_cast<unsigned>(sizeof...(Args)));
  }
}

// The library's start-up: reads the module file name into the program name
// used by diagnostics. Called first in the application's start-up.
CVSSTATUS CvsWinInitLoggingFacility();
// The program name made from a file name without folder and extension: at most
// 31 characters, characters above 255 as "?", null-terminated.
void CvsMakeProgramName(const std::wstring& fileName, char (&name)[32]);

// Starts all registered targets once (later calls return success at once).
CVSSTATUS CvsStartLogging(CvsLogConfiguration* configuration = nullptr);

// The level name written by the level prefix part.
const char* CvsLogLevelName(int32_t level);

}  // namespace corvash
