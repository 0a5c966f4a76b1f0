#include "support/CvsLogTarget.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/CvsDebug.h"
#include "support/CvsWinApi.h"

namespace corvash {

namespace {

CvsLogTarget* gFirstTarget = nullptr;

// {21D614F9-E307-4819-8C4E-44B6DD51A5C3}
constexpr GUID kEtwProviderGuid = {0x21D614F9, 0xE307, 0x4819, {0x8C, 0x4E, 0x44, 0xB6, 0xDD, 0x51, 0xA5, 0xC3}};

}  // namespace

CVSSTATUS CvsLogTarget::StartTarget(CvsLogConfiguration*) { return CVSSTATUS_SUCCESS; }

void CvsLogTarget::Write(CvsLogMessage*, const CvsLogger*, const CvsLogTimeStamp&) {}

void CvsRegisterDefaultLogTargets() {
  // Constructed once and never destroyed: loggers keep pointing at them while
  // detached threads trace during process exit.
  static const bool registered = [] {
    CvsLogTarget* const targets[] = {new CvsLogTargetConsole(), new CvsLogTargetFile(), new CvsLogTargetEtw()};
    for (CvsLogTarget* t : targets) {
      t->mNext = gFirstTarget;
      gFirstTarget = t;
    }
    return true;
  }();
  (void)registered;
}

CvsLogTarget* CvsLogTarget::GetFirst() {
  CvsRegisterDefaultLogTargets();
  return gFirstTarget;
}

namespace {
[[maybe_unused]] CvsLogTarget* const gTargetsAtStart = CvsLogTarget::GetFirst();
}  // namespace

CvsLogTarget* CvsFindLogTarget(const char* name) {
  for (CvsLogTarget* t = CvsLogTarget::GetFirst(); t != nullptr; t = t->GetNext())
    if (name != nullptr && t->GetName() != nullptr && std::strcmp(t->GetName(), name) == 0) return t;
  return nullptr;
}

// ---- Console ----

void CvsLogTargetConsole::Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) {
  if (stamp.level > mLevel) return;
  CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
  std::FILE* stream = stamp.level > kSplitLevel ? stdout : stderr;
  std::fprintf(stream, "%s%s\n", message->prefix, message->text);
  std::fflush(stream);
}

// ---- File ----

CvsLogTargetFile::CvsLogTargetFile(std::string folder)
    : CvsLogTarget("File", CVS_LOG_PREFIX_DATE | CVS_LOG_PREFIX_TIME), mFolder(std::move(folder)) {}

CvsLogTargetFile::~CvsLogTargetFile() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStream.is_open()) mStream.close();
}

std::string CvsLogTargetFile::GetFileName(unsigned index) const { return "log" + std::to_string(index) + ".log"; }

std::string CvsLogTargetFile::PathOf(unsigned index) const {
  if (mFolder.empty()) return GetFileName(index);
  return (std::filesystem::path(mFolder) / GetFileName(index)).string();
}

unsigned CvsLogTargetFile::GetCurrentIndex() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIndex;
}

bool CvsLogTargetFile::IsStarted() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStarted;
}

bool CvsLogTargetFile::HasOpenFile() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStream.is_open();
}

bool CvsLogTargetFile::OpenIndex(unsigned index, bool truncate) {
  if (mStream.is_open()) mStream.close();
  mStream.clear();
  mIndex = index;
  // Binary: lines end in CR LF exactly as written. Other processes may read and
  // write the file at the same time (no locks are taken on this platform).
  const std::ios::openmode mode = std::ios::out | std::ios::binary | (truncate ? std::ios::trunc : std::ios::app);
  mStream.open(PathOf(index), mode);
  return mStream.is_open();
}

unsigned CvsLogTargetFile::ChooseStartIndex(bool* truncate) const {
  namespace fs = std::filesystem;
  // The first file from the current index on that is missing or not full.
  for (unsigned i = mIndex; i <= kFileCount; ++i) {
    std::error_code ec;
    const fs::path path = PathOf(i);
    if (!fs::exists(path, ec)) {
      if (!ec) {
        *truncate = false;
        return i;
      }
      continue;  // cannot tell: treat as full
    }
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size < kMaxFileSize) {
      *truncate = false;
      return i;
    }
  }
  // All full: the file after the newest one, found as the first neighbour pair
  // in which the earlier file is newer than the later one. A time that cannot
  // be read does not decide a pair.
  *truncate = true;
  for (unsigned i = 1; i < kFileCount; ++i) {
    std::error_code ea, eb;
    const auto ta = fs::last_write_time(PathOf(i), ea);
    const auto tb = fs::last_write_time(PathOf(i + 1), eb);
    if (!ea && !eb && ta > tb) return i + 1;
  }
  return 1;
}

CVSSTATUS CvsLogTargetFile::StartTarget(CvsLogConfiguration*) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStarted) return CVSSTATUS_ALREADY_DONE;
  if (mIndex < 1 || mIndex > kFileCount) mIndex = 1;
  bool truncate = false;
  const unsigned index = ChooseStartIndex(&truncate);
  if (!OpenIndex(index, truncate)) return CVSSTATUS_OPEN_FILE_FAILED;
  mOpenPending = false;
  mStarted = true;
  return CVSSTATUS_SUCCESS;
}

void CvsLogTargetFile::StopTarget() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStream.is_open()) mStream.close();
  mOpenPending = false;
  mStarted = false;
}

void CvsLogTargetFile::Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) {
  if (stamp.level > mLevel) return;
  std::lock_guard<std::mutex> lock(mMutex);
  CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
  if (!mStream.is_open()) {
    // A rotation whose open failed: try that file again now.
    if (!mStarted || !mOpenPending || !OpenIndex(mIndex, true)) return;
    mOpenPending = false;
  }
  mStream << message->prefix << message->text << "\r\n";
  mStream.flush();
  const std::streamoff position = mStream.tellp();
  if (position < 0 || static_cast<uint64_t>(position) <= kMaxFileSize - 1) return;
  const unsigned next = mIndex >= kFileCount ? 1 : mIndex + 1;
  if (!OpenIndex(next, true)) {
    mStream.close();
    mOpenPending = true;
  }
}

// ---- Event tracing ----

CvsLogTargetEtw::~CvsLogTargetEtw() { StopTarget(); }

CVSSTATUS CvsLogTargetEtw::StartTarget(CvsLogConfiguration*) {
  if (mRegHandle.load() != 0) return CVSSTATUS_SUCCESS;
  REGHANDLE handle = 0;
  const ULONG err = ::EventRegister(&kEtwProviderGuid, nullptr, nullptr, &handle);
  if (err != ERROR_SUCCESS) {
    CvsDebugPrint("%s: ERROR: %s: EtwRegister failed, st=0x%08x\n", CvsGetProgramName(),
                  "corvash::CvsLogTargetEtw::StartTarget", static_cast<unsigned>(err));
    return err;
  }
  mRegHandle.store(handle);
  return CVSSTATUS_SUCCESS;
}

void CvsLogTargetEtw::StopTarget() {
  const uint64_t handle = mRegHandle.exchange(0);
  if (handle != 0) ::EventUnregister(handle);
}

void CvsLogTargetEtw::Write(CvsLogMessage* message, const CvsLogger* logger, const CvsLogTimeStamp& stamp) {
  if (stamp.level > mLevel) return;
  const size_t prefixLength = CvsLogMessage::CreatePrefix(message, mPrefixFlags, logger, stamp);
  // Move the prefix so that it ends right before the text: one string.
  const size_t kept = prefixLength < CvsLogMessage::kPrefixMaxChars ? prefixLength : CvsLogMessage::kPrefixMaxChars;
  char* start = message->text;
  if (kept > 0) {
    start = message->text - kept;
    std::memmove(start, message->prefix, kept);
  }
  const uint64_t handle = mRegHandle.load();
  if (handle == 0) return;
  static const EVENT_DESCRIPTOR descriptor = {1, 1, 0, 4, 0, 0, 0};
  const size_t length = std::strlen(start) + 1;
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, start, static_cast<ULONG>(length));
  ::EventWrite(handle, &descriptor, 1, &data);
}

}  // namespace corvash
