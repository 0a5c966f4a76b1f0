// Log targets: where the support library's trace lines end up.
//
// Three targets are registered on first use of the target list: "Console",
// "File" (ten rotating files log1.log .. log10.log of up to 2,000,000 bytes in
// the working directory) and "EventTracing" (an ETW provider). The list reads
// EventTracing, File, Console. Registered targets are never destroyed: loggers
// keep pointing at them until the process ends.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "support/CvsLog.h"
#include "support/CvsStatus.h"

namespace corvash {

class CvsLogTarget {
 public:
  static constexpr int32_t kDefaultLevel = 1000;  // targets here never filter

  CvsLogTarget(const char* name, uint32_t prefixFlags) : mName(name), mPrefixFlags(prefixFlags) {}
  virtual ~CvsLogTarget() = default;
  CvsLogTarget(const CvsLogTarget&) = delete;
  CvsLogTarget& operator=(const CvsLogTarget&) = delete;

  virtual CVSSTATUS StartTarget(CvsLogConfiguration* configuration);
  virtual void StopTarget() {}
  virtual void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp);

  const char* GetName() const { return mName; }
  int32_t GetLevel() const { return mLevel; }
  uint32_t GetPrefixFlags() const { return mPrefixFlags; }
  void SetPrefixFlags(uint32_t flags) { mPrefixFlags = flags; }
  CvsLogTarget* GetNext() const { return mNext; }

  // Head of the process-wide target list; registers the default targets on
  // first use.
  static CvsLogTarget* GetFirst();

 protected:
  int32_t mLevel = kDefaultLevel;
  const char* mName;
  uint32_t mPrefixFlags;

 private:
  friend void CvsRegisterDefaultLogTargets();
  CvsLogTarget* mNext = nullptr;
};

// Console: "<prefix><text>\n" to standard output for levels above 3 (INFO and
// more detailed), to standard error otherwise.
class CvsLogTargetConsole : public CvsLogTarget {
 public:
  static constexpr int32_t kSplitLevel = 3;
  CvsLogTargetConsole() : CvsLogTarget("Console", 0) {}
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override;
};

// File: "<date> <time> <text>\r\n" into log<N>.log, N from 1 to 10, each up to
// 2,000,000 bytes, in rotation. Start, stop, write and rotation are serialised
// by the target's mutex.
//
// When a file cannot be opened while rotating, the line is lost and the open
// is tried again on each later write, so one failure does not end file logging.
class CvsLogTargetFile : public CvsLogTarget {
 public:
  static constexpr uint64_t kMaxFileSize = 2000000;
  static constexpr unsigned kFileCount = 10;

  // folder: where the files are; empty means the working directory.
  explicit CvsLogTargetFile(std::string folder = {});
  ~CvsLogTargetFile() override;

  CVSSTATUS StartTarget(CvsLogConfiguration* configuration) override;
  void StopTarget() override;
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override;
  virtual std::string GetFileName(unsigned index) const;

  unsigned GetCurrentIndex() const;
  bool IsStarted() const;
  bool HasOpenFile() const;

 private:
  std::string PathOf(unsigned index) const;
  bool OpenIndex(unsigned index, bool truncate);  // mutex held
  unsigned ChooseStartIndex(bool* truncate) const;  // mutex held

  const std::string mFolder;
  mutable std::mutex mMutex;
  bool mStarted = false;
  std::ofstream mStream;
  unsigned mIndex = 1;
  // A file that could not be opened during rotation: opened on the next write.
  bool mOpenPending = false;
};

// ETW: registers provider {21D614F9-E307-4819-8C4E-44B6DD51A5C3} and writes
// each line (prefix and text as one string with its null) as one event.
class CvsLogTargetEtw : public CvsLogTarget {
 public:
  CvsLogTargetEtw() : CvsLogTarget("EventTracing", CVS_LOG_PREFIX_PROGRAM_NAME | CVS_LOG_PREFIX_LEVEL_NAME) {}
  ~CvsLogTargetEtw() override;
  CVSSTATUS StartTarget(CvsLogConfiguration* configuration) override;
  void StopTarget() override;
  void Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) override;
  bool IsRegistered() const { return mRegHandle.load() != 0; }

 private:
  std::atomic<uint64_t> mRegHandle{0};
};

// Constructs the three default targets and puts each in front of the list.
// Runs once; later calls do nothing.
void CvsRegisterDefaultLogTargets();

// A registered target by name ("Console", "File", "EventTracing"), or null.
CvsLogTarget* CvsFindLogTarget(const char* name);

}  // namespace corvash
