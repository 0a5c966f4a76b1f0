/*
 * Writes levelled log lines to stderr, to a size-rotated file and to an optional capture hook. All
 * settings and the open stream live in one shared State behind one mutex, which the public
 * functions take before calling the helpers. A line passes the level check in writeLog, gets its
 * time prefix in WriteLine and goes to the enabled outputs; the hook runs last, after the mutex is
 * released. The file is opened by the first line that needs it, so changing options only has to
 * close it.
 */
#include "platform/logging/QuorvelLogging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace {

constexpr std::size_t kDefaultMaxBytes = 5 * 1024 * 1024;
constexpr int kDefaultKeepFiles = 3;

// The helpers that take a State& expect the caller to hold `mutex`; it is not recursive, so they
// must not call the public functions.
struct State {
  std::mutex mutex;
  int level = 0;
  bool console = false;
  bool file = false;
  std::string folder = "logs";
  std::size_t maxBytes = kDefaultMaxBytes;
  int keepFiles = kDefaultKeepFiles;
  std::FILE* stream = nullptr;
  std::size_t written = 0;
  logging_standin::Labels labels;
  logging_standin::CaptureHook hook;
};

// Never destroyed: detached threads may still log while the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

const char* LevelName(uint32_t level) {
  switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    default: return "LEVEL";
  }
}

std::string FilePath(const State& s) { return s.folder + "/quorvel.log"; }

void CloseFile(State& s) {
  if (s.stream != nullptr) {
    std::fclose(s.stream);
    s.stream = nullptr;
  }
}

// quorvel.log -> quorvel.1.log -> ... -> quorvel.<keep>.log (the oldest is dropped).
void Rotate(State& s) {
  CloseFile(s);
  std::error_code ec;
  const std::string base = s.folder + "/quorvel";
  if (s.keepFiles > 0) {
    std::filesystem::remove(base + "." + std::to_string(s.keepFiles) + ".log", ec);
    // Renamed from the highest number down so that no file lands on one not yet moved. With 3
    // kept: 3 is removed, 2 becomes 3, 1 becomes 2, and the current file becomes 1. Errors are
    // ignored, since early on the numbered files do not exist yet.
    for (int i = s.keepFiles - 1; i >= 1; --i)
      std::filesystem::rename(base + "." + std::to_string(i) + ".log",
                              base + "." + std::to_string(i + 1) + ".log", ec);
    std::filesystem::rename(FilePath(s), base + ".1.log", ec);
  } else {
    std::filesystem::remove(FilePath(s), ec);
  }
}

// Opens the file lazily; a failed open is retried at the next line.
bool EnsureFile(State& s) {
  if (s.stream != nullptr) return true;
  std::error_code ec;
  std::filesystem::create_directories(s.folder, ec);
  s.stream = std::fopen(FilePath(s).c_str(), "ab");
  if (s.stream == nullptr) return false;
  // Appending continues an existing file, so its present size counts towards the limit.
  s.written = static_cast<std::size_t>(std::ftell(s.stream));
  return true;
}

void FormatPrefix(char* out, std::size_t size, uint32_t level) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Milliseconds are padded to three digits and names to five characters, so 42 ms gives ".042"
  // and the texts line up.
  std::snprintf(out, size, "%s.%03d %-5s ", stamp, static_cast<int>(ms), LevelName(level));
}

void WriteLine(State& s, uint32_t level, const char* text) {
  char prefix[64];
  FormatPrefix(prefix, sizeof prefix, level);
  if (s.console) {
    std::fprintf(stderr, "%s%s\n", prefix, text);
  }
  if (s.file) {
    // Checked before the write, so a file may pass the limit by its last line but no line is split
    // between files.
    if (s.written >= s.maxBytes) Rotate(s);
    if (EnsureFile(s)) {
      const int n = std::fprintf(s.stream, "%s%s\n", prefix, text);
      if (n > 0) s.written += static_cast<std::size_t>(n);
      // Written through: the last lines before a crash or a kill are the
      // ones that tell what happened.
      std::fflush(s.stream);
    }
  }
}

void SetLabel(std::string logging_standin::Labels::*field, const char* what, const char* value) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.labels.*field = value != nullptr ? value : "";
  if (s.console || s.file) {
    std::string line = std::string(what) + ": " + s.labels.*field;
    // Calls WriteLine directly because writeLog would lock the held mutex again. Label lines
    // therefore skip the level threshold and the hook.
    WriteLine(s, 1, line.c_str());
  }
}

}  // namespace

void writeLog(uint32_t level, const char* text) {
  if (text == nullptr) return;
  State& s = S();
  logging_standin::CaptureHook hook;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Compared as signed 64-bit: a threshold of -1 lets every level through, whereas an unsigned
    // comparison would turn it into 4294967295.
    if (static_cast<int64_t>(level) < s.level) return;
    WriteLine(s, level, text);
    // Copied under the lock and called outside it, so a hook may itself use these functions
    // without a deadlock. A hook replaced meanwhile can still get this line.
    hook = s.hook;
  }
  if (hook) hook(level, text);
}

void setLogLevel(int level) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level = level;
}

void enableConsoleLogging(bool enable) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.console = enable;
}

void enableFileLogging(bool enable) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file = enable;
  // Enabling opens nothing; the next line that passes the threshold does.
  if (!enable) CloseFile(s);
}

void setCountry(const char* country) { SetLabel(&logging_standin::Labels::country, "country", country); }
void setModelName(const char* modelName) { SetLabel(&logging_standin::Labels::modelName, "model", modelName); }
void setServer(const char* server) { SetLabel(&logging_standin::Labels::server, "server", server); }

void flushLogs() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stream != nullptr) std::fflush(s.stream);
  std::fflush(stderr);
}

namespace logging_standin {

void SetCaptureHook(CaptureHook hook) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hook = std::move(hook);
}

void SetFileOptions(const std::string& folder, std::size_t maxBytes, int keepFiles) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseFile(s);
  s.folder = folder;
  s.maxBytes = maxBytes;
  // With 0 kept, Rotate deletes the full file instead of renaming it.
  s.keepFiles = keepFiles < 0 ? 0 : keepFiles;
}

std::string CurrentFilePath() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return FilePath(s);
}

Labels CurrentLabels() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.labels;
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseFile(s);
  // These values repeat the initialisers in State and must change together with them. Log files on
  // disk stay.
  s.level = 0;
  s.console = false;
  s.file = false;
  s.folder = "logs";
  s.maxBytes = kDefaultMaxBytes;
  s.keepFiles = kDefaultKeepFiles;
  s.labels = {};
  s.hook = nullptr;
}

}  // namespace logging_standin
