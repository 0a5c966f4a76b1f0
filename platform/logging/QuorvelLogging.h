// The logging library's calls, as the program imports them, and the stand-in's
// own configuration and test seams.
//
// Thread-safe and callable at any time, also before any configuration: until
// an output is enabled, lines go nowhere (except to a capture hook). Strings
// are copied during the call. Lines whose level is below the set level are
// dropped. Outputs: the console (standard error) and a rotating file; each
// line reaches both before the call returns (the file is flushed per line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

void writeLog(uint32_t level, const char* text);
void setLogLevel(int level);
void enableConsoleLogging(bool enable);
void enableFileLogging(bool enable);
void setCountry(const char* country);
void setModelName(const char* modelName);
void setServer(const char* server);
void flushLogs();

namespace logging_standin {

// Receives every line that passes the level filter, whatever outputs are on.
using CaptureHook = std::function<void(uint32_t level, const std::string& text)>;
void SetCaptureHook(CaptureHook hook);  // an empty hook removes it

// The folder of the log file (default: "logs" in the working directory), the
// size at which the file rolls over, and how many old files are kept.
void SetFileOptions(const std::string& folder, std::size_t maxBytes, int keepFiles);

// Where the current file is written ("<folder>/quorvel.log").
std::string CurrentFilePath();

// The labels last set (for tests and the file's header lines).
struct Labels {
  std::string country;
  std::string modelName;
  std::string server;
};
Labels CurrentLabels();

// Restores the start-up state: level 0, outputs off, no hook, no labels.
void Reset();

}  // namespace logging_standin
