#include "platform/crashreport/CrashReport.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crashreport/LoadedModules.h"
#include "platform/crashreport/SignalSafeWriter.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/SignalStack.h"

namespace fs = std::filesystem;

namespace crashreport {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"};
constexpr const char* kReportSuffix = ".json";
constexpr const char* kPartialSuffix = ".tmp";
constexpr int kMaxFrames = 64;

void Log(uint32_t level, const std::string& text) { writeLog(level, ("Crash reporting: " + text).c_str()); }

// JSON string literal (quotes included) of `text`.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  EscapeJsonText(text.data(), text.size(), [&out](char c) { out += c; });
  return out + "\"";
}

// What the signal handler reads. Filled by Init before the handler is
// installed and never changed while it is.
struct HandlerState {
  char folder[4096] = {};    // database folder, absolute, no trailing '/'
  char header[2048] = {};    // "{\"release\":...,\"environment\":...,"
  struct sigaction previous[std::size(kSignals)] = {};
  std::atomic<bool> installed{false};
  std::atomic<int> sequence{0};
  std::vector<char> altStack;
};
HandlerState gHandler;

// A report file: written as "<name>.tmp" and renamed to its name once every
// write succeeded, so that the sender never reads half a report; an existing
// report of that name is replaced whole. Async-signal-safe.
class ReportFile {
 public:
  ReportFile(const char* tmpName, const char* name) : mTmpName(tmpName), mName(name) {
    mFd = open(tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  ~ReportFile() {
    if (mFd < 0) return;
    close(mFd);
    if (mOk) {
      rename(mTmpName, mName);
    } else {
      unlink(mTmpName);
    }
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  template <size_t N>
  void Write(const SignalSafeWriter<N>& text) {
    mOk = mOk && mFd >= 0 && text.WriteTo(mFd);
  }
  void Write(std::string_view text) {
    size_t done = 0;
    while (mOk && mFd >= 0 && done < text.size()) {
      const ssize_t n = write(mFd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) mOk = false;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  void WriteUnlistedModules(bool comma) { mOk = mOk && mFd >= 0 && detail::WriteUnlistedModules(mFd, comma); }

 private:
  const char* mTmpName;
  const char* mName;
  int mFd = -1;
  bool mOk = true;
};

using NameWriter = SignalSafeWriter<sizeof gHandler.folder + 64>;
using HeadWriter = SignalSafeWriter<sizeof gHandler.header + 256>;
using FrameWriter = SignalSafeWriter<kMaxFrames * 24>;

// One report: the head (up to the process id), the modules of the snapshot
// (and, with `unlisted`, those loaded since), then the frames, none when
// `frames` is null.
void WriteReport(const NameWriter& tmpName, const NameWriter& name, const HeadWriter& head, const FrameWriter* frames,
                 bool unlisted) {
  ReportFile file(tmpName.c_str(), name.c_str());
  file.Write(head);
  file.Write(",\"modules\":[");
  const std::string_view snapshot = detail::SnapshotText();
  file.Write(snapshot);
  if (unlisted) file.WriteUnlistedModules(!snapshot.empty());
  file.Write("],\"backtrace\":[");
  if (frames) file.Write(*frames);
  file.Write("]}\n");
}

// The signal this thread is reporting, 0 when none.
thread_local int tReporting = 0;

// Ends the process at once by `signal`, with its default action.
[[noreturn]] void EndBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of every fatal signal ends the process
}

void OnFatalSignal(int signal, siginfo_t*, void*) {
  // A fault while this thread writes its report (the fatal signals stay
  // deliverable in here, see InstallHandler): the report written so far is
  // kept, and the process ends by the signal it was reporting.
  if (const int first = tReporting) EndBy(first);
  tReporting = signal;
  size_t index = 0;
  while (index < std::size(kSignals) && kSignals[index] != signal) ++index;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long pid = static_cast<long>(getpid());
  const int seq = gHandler.sequence.fetch_add(1);

  // "<folder>/report-<seconds>-<pid>-<seq>.json", written as ".tmp" first.
  NameWriter name;
  name.Str(gHandler.folder).Str("/report-").Num(now.tv_sec).Str("-").Num(pid).Str("-").Num(seq);
  NameWriter tmpName = name;
  tmpName.Str(kPartialSuffix);
  name.Str(kReportSuffix);

  HeadWriter head;
  head.Str(gHandler.header).Str("\"signal\":").Num(signal).Str(",\"signal_name\":\"");
  head.Str(index < std::size(kSignals) ? kSignalNames[index] : "unknown").Str("\",\"time\":").Num(now.tv_sec);
  head.Str(",\"pid\":").Num(pid);
  // The report without its frames goes first: walking a wrecked stack can
  // fault in here, which ends the process on the spot (by `signal`). The
  // modules loaded since Init come last, for the same reason: the dynamic
  // linker's list is read without its lock.
  WriteReport(tmpName, name, head, nullptr, false);
  void* addresses[kMaxFrames];
  const int n = backtrace(addresses, kMaxFrames);
  FrameWriter frames;
  for (int i = 0; i < n; ++i) frames.Str(i ? ",\"" : "\"").Hex(reinterpret_cast<uintptr_t>(addresses[i])).Str("\"");
  WriteReport(tmpName, name, head, &frames, false);
  if (detail::HasUnlistedModules()) WriteReport(tmpName, name, head, &frames, true);

  // The previous action takes over: re-raising runs it (a fault re-executes
  // and meets it).
  if (index < std::size(kSignals)) sigaction(signal, &gHandler.previous[index], nullptr);
  raise(signal);
  // Delivered when the handler returns: from there on, a fault is no longer
  // one of this report's.
  tReporting = 0;
}

void InstallHandler() {
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  backtrace(warm, 2);

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    gHandler.altStack.assign(64 * 1024, 0);
    stack_t ss{};
    ss.ss_sp = gHandler.altStack.data();
    ss.ss_size = gHandler.altStack.size();
    sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // The other fatal signals stay deliverable while a report is written, so
  // that a fault of another kind in the handler comes back to it (see
  // OnFatalSignal); blocked, it would end the process by its own signal. A
  // fault of the kind being handled ends the process by that signal anyway.
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &gHandler.previous[i]);
  gHandler.installed = true;
}

void RemoveHandler() {
  if (!gHandler.installed.exchange(false)) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &gHandler.previous[i], nullptr);
}

// The database folder: created 0700 when missing, whatever the umask (the
// report names tell crash times and process ids); refused when it is not a
// folder of this user's that others cannot write. Missing parents are made
// as the umask says.
bool PrepareFolder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (!ec && mkdir(folder.c_str(), 0700) == 0) {
    chmod(folder.c_str(), 0700);
  } else if (!ec && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    Log(3, "cannot create the report folder " + folder.string() + ": " + ec.message());
    return false;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log(3, "the report folder " + folder.string() + " is not a folder");
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    Log(3, "the report folder " + folder.string() + " is not private to this user");
    return false;
  }
  return true;
}

// ---- the sender -------------------------------------------------------------

struct Sender {
  Dsn dsn;
  fs::path folder;
  std::atomic<bool> stop{false};
  std::atomic<bool> busy{true};
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

std::shared_ptr<Sender> gSender;
std::thread gSenderThread;

int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sender*>(data)->stop.load() ? 1 : 0;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// POSTs one report; true on a 2xx answer.
bool Post(Sender& sender, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = sender.dsn.ReportUrl();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, sender.dsn.publicKey.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  if (const char* ca = std::getenv("QV_HTTP_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sender);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (!sender.stop) Log(2, std::string("a report could not be sent: ") + curl_easy_strerror(rc));
    return false;
  }
  if (status < 200 || status > 299) {
    Log(2, "the report service answered " + std::to_string(status) + "; the report is kept");
    return false;
  }
  return true;
}

// Pending reports, oldest first (names start with the crash time).
std::vector<fs::path> PendingReports(const fs::path& folder) {
  std::vector<fs::path> reports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto& p = entry.path();
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && p.extension() == kReportSuffix &&
        p.filename().string().rfind("report-", 0) == 0)
      reports.push_back(p);
  }
  std::sort(reports.begin(), reports.end(), [](const fs::path& a, const fs::path& b) {
    // report-<seconds>-...: compare the time numerically, then by name.
    const auto secs = [](const fs::path& p) { return std::strtoll(p.filename().c_str() + 7, nullptr, 10); };
    const auto sa = secs(a), sb = secs(b);
    return sa != sb ? sa < sb : a.filename() < b.filename();
  });
  return reports;
}

// Deletes the ".tmp" reports whose writer is gone: a process that ended
// while writing one (a fault in the handler, a full disk, a kill) leaves it,
// and nothing else would ever remove it. One of a process still running may
// be in the making, this process's own included (a crash on another thread
// while this runs).
void SweepPartialReports(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& path = entry.path();
    long long seconds = 0, pid = 0;
    if (path.extension() != kPartialSuffix ||
        std::sscanf(path.filename().c_str(), "report-%lld-%lld-", &seconds, &pid) != 2)
      continue;
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    std::error_code removeEc;
    if (fs::remove(path, removeEc)) Log(1, "removed the partial report " + path.filename().string());
  }
}

void SendPending(Sender& sender) {
  SweepPartialReports(sender.folder);
  auto reports = PendingReports(sender.folder);
  std::error_code ec;
  while (reports.size() > static_cast<size_t>(kMaxPendingReports)) {
    fs::remove(reports.front(), ec);
    reports.erase(reports.begin());
  }
  for (const auto& report : reports) {
    if (sender.stop) return;
    std::ifstream in(report, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in && !in.eof()) continue;
    if (Post(sender, body.str())) {
      fs::remove(report, ec);
      Log(1, "sent the crash report " + report.filename().string());
    }
  }
}

void SenderMain(std::shared_ptr<Sender> sender) {
  try {
    SendPending(*sender);
  } catch (const std::exception& e) {
    Log(3, std::string("the report sender failed: ") + e.what());
  }
  sender->busy = false;
  std::lock_guard<std::mutex> lock(sender->mutex);
  sender->finished = true;
  sender->done.notify_all();
}

}  // namespace

bool Init(const Options& options) {
  if (gHandler.installed || gSender) {
    Log(2, "already initialised");
    return false;
  }
  const auto dsn = ParseDsn(options.dsn);
  if (!dsn) {
    Log(3, "the report address is not valid; crash reporting is off");
    return false;
  }
  std::error_code ec;
  fs::path folder = fs::absolute(options.databasePath, ec).lexically_normal();
  if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();  // "db/" is "db"
  if (ec || options.databasePath.empty() || !PrepareFolder(folder)) return false;

  const std::string folderText = folder.string();
  const std::string header =
      "{\"release\":" + JsonString(options.release) + ",\"environment\":" + JsonString(options.environment) + ",";
  if (folderText.size() >= sizeof gHandler.folder || header.size() >= sizeof gHandler.header) {
    Log(3, "the report folder or release text is too long; crash reporting is off");
    return false;
  }
  std::memcpy(gHandler.folder, folderText.c_str(), folderText.size() + 1);
  if (folderText.size() > 1 && gHandler.folder[folderText.size() - 1] == '/') gHandler.folder[folderText.size() - 1] = 0;
  std::memcpy(gHandler.header, header.c_str(), header.size() + 1);
  detail::SnapshotModules();
  InstallHandler();

  auto sender = std::make_shared<Sender>();
  sender->dsn = *dsn;
  sender->folder = folder;
  gSender = sender;
  gSenderThread = win32_standin::StartThread(SenderMain, sender);
  return true;
}

bool Close(int deadlineMs) {
  RemoveHandler();
  if (!gSender) return true;
  auto sender = std::move(gSender);
  sender->stop = true;
  bool finished;
  {
    std::unique_lock<std::mutex> lock(sender->mutex);
    finished = sender->done.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return sender->finished; });
  }
  // A sender past its deadline keeps its own state alive and ends on its own.
  if (finished) {
    gSenderThread.join();
  } else {
    Log(2, "the report sender did not stop in time");
    gSenderThread.detach();
  }
  return finished;
}

bool SendingPending() { return gSender && gSender->busy; }

}  // namespace crashreport
