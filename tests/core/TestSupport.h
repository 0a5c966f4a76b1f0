// Shared pieces of the core tests: captured log lines and a temporary
// working directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<uint32_t, std::string>> Lines() const;
  bool Has(uint32_t level, const std::string& text) const;
  int Count(uint32_t level, const std::string& text) const;
  void Clear();

 private:
  mutable std::mutex mMutex;
  std::vector<std::pair<uint32_t, std::string>> mLines;
};

// Makes a fresh folder the working directory; restores the old one after.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mOld, mPath;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
