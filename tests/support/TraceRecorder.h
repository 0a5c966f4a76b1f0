// Records the support library's trace lines for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/CvsLog.h"
#include "support/CvsLogTarget.h"

// Attached from construction to destruction. Writers and readers share mLines under mMutex, so
// lines may arrive from other threads while a test reads.
class TraceRecorder : public corvash::CvsLogTarget {
 public:
  struct Line {
    int32_t level;
    std::string text;
  };
  explicit TraceRecorder(int32_t level = corvash::CVS_LOG_INFO)
      : CvsLogTarget("TraceRecorder", 0), mOldLevel(corvash::CvsGlobalLogger().GetLevel()) {
    // The old level is already saved by the initializer list. Attaching comes last, when the mutex
    // and the list exist, because Write may be called from then on.
    corvash::CvsGlobalLogger().SetLevel(level);
    corvash::CvsAttachLogTargetToAllLoggers(this);
  }
  ~TraceRecorder() override {
    // Detaches before the members are destroyed. Nested recorders must end in reverse order, or
    // the wrong level is restored.
    corvash::CvsDetachLogTargetFromAllLoggers(this);
    corvash::CvsGlobalLogger().SetLevel(mOldLevel);
  }
  void Write(corvash::CvsLogMessage* message, const corvash::CvsLogger*,
             const corvash::CvsLogTimeStamp& stamp) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back({stamp.level, message->text});
  }
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy, so the caller can loop over it without the lock.
    return mLines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
  }
  // Lines containing the text (at the level, when given).
  int Count(const std::string& text, int32_t level = 0) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Level 0 matches any level, and a line holding the text twice counts once.
    int n = 0;
    for (const Line& l : mLines)
      if (l.text.find(text) != std::string::npos && (level == 0 || l.level == level)) ++n;
    return n;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string s;
    for (const Line& l : mLines) s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
  }

 private:
  int32_t mOldLevel;
  mutable std::mutex mMutex;
  std::vector<Line> mLines;
};
