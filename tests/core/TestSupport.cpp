/*
 * Records log lines for assertions, gives a test its own working directory, and reads and writes
 * whole files as bytes. The capture hook and the current directory belong to the whole process, so
 * the destructors undo them.
 */
#include "tests/core/TestSupport.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/logging/QuorvelLogging.h"

LogCapture::LogCapture() {
  logging_standin::Reset();
  logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) {
    // Lines may arrive from another thread while the test reads them.
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.emplace_back(level, text);
  });
}
LogCapture::~LogCapture() { logging_standin::Reset(); }
std::vector<std::pair<uint32_t, std::string>> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}
bool LogCapture::Has(uint32_t level, const std::string& text) const { return Count(level, text) > 0; }
// The level and the whole text must be equal; a partial match does not count.
int LogCapture::Count(uint32_t level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mMutex);
  int n = 0;
  for (const auto& l : mLines)
    if (l.first == level && l.second == text) ++n;
  return n;
}
void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

ScopedWorkDir::ScopedWorkDir() {
  // The pid separates parallel processes and the counter separates objects within one process.
  static std::atomic<int> counter{0};
  mOld = std::filesystem::current_path();
  mPath = std::filesystem::temp_directory_path() /
          ("qv_core_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(mPath);
  std::filesystem::current_path(mPath);
}
ScopedWorkDir::~ScopedWorkDir() {
  // Leaves the folder before it is deleted.
  std::filesystem::current_path(mOld);
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
