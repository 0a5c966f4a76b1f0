#include "support/CvsWinUserModeCrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/win32/Shell.h"
#include "support/CvsLog.h"
#include "support/CvsString.h"

namespace corvash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxNameChars = 259;
constexpr size_t kPathSize = 4096;
constexpr size_t kAltStackSize = 256 * 1024;

// Everything the handler reads; written once by Init before the handler is installed.
struct State {
  bool initialised = false;
  char name[kMaxNameChars * 4 + 1] = {};  // UTF-8
  char folder[kPathSize] = {};            // expanded; empty: no dump
  long utcOffsetSeconds = 0;              // local time = UTC + offset (taken at Init)
  struct sigaction previous[std::size(kSignals)] = {};
};
State gState;
std::atomic<bool> gInHandler{false};
// Where a fault during the crashed thread's stack walk goes back to; set only
// while that walk runs.
thread_local sigjmp_buf* tWalkReturn = nullptr;
// The signal this thread is writing a dump for, 0 when none.
thread_local int tDumping = 0;
// The signals of a fault in the handler's own code. They stay deliverable
// while the dump is written, so that such a fault comes back to the handler
// rather than ending the process on the spot.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// ---- Init-time helpers (may allocate) ----

// At most maxChars characters of w, as UTF-8 (null reads as empty).
std::string ToUtf8(const wchar_t* w, size_t maxChars) {
  if (w == nullptr) return std::string();
  return CvsConvToString(std::wstring(w, wcsnlen(w, maxChars)));
}

std::string ProgramFolder() {
  char buf[kPathSize];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return buf[0] ? buf : "/";
}

void MakeDirectories(char* path);

// A folder that only this user can write to: the folder itself when it is
// this user's and nobody else may write to it, else (the shared temporary
// folder, say) a sub-folder "<name>-<uid>" created 0700, whose owner and
// mode are checked here so that nobody else can plant files or links in
// it. Empty when no such folder can be had.
std::string PrivateFolder(const std::string& folder, const std::string& name) {
  std::string path = folder;
  MakeDirectories(path.data());
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0)
    return folder;
  const std::string sub = folder + "/" + name + "-" + std::to_string(geteuid());
  mkdir(sub.c_str(), 0700);
  if (lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return sub;
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinUserModeCrashDump::Init", "Crash dump folder is not private: {}",
           sub.c_str());
  return "";
}

// ---- Handler-time helpers (async-signal-safe only) ----

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }
  void Str(const char* s) {
    while (*s) Char(*s++);
  }
  void Char(char c) {
    if (len_ == sizeof buf_) Flush();
    buf_[len_++] = c;
  }
  void Dec(uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) Char(tmp[--n]);
  }
  void SignedDec(int64_t v) {
    if (v < 0) {
      Char('-');
      Dec(0 - static_cast<uint64_t>(v));
    } else {
      Dec(static_cast<uint64_t>(v));
    }
  }
  void Hex(uint64_t v) {
    Str("0x");
    for (int shift = 60; shift >= 0; shift -= 4) Char("0123456789abcdef"[(v >> shift) & 0xF]);
  }
  void Flush() {
    size_t off = 0;
    while (off < len_) {
      const ssize_t w = write(fd_, buf_ + off, len_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  size_t len_ = 0;
};

// Appends to a fixed buffer.
struct PathBuilder {
  char* buf;
  size_t size;
  size_t len = 0;
  void Str(const char* s) {
    while (*s && len + 1 < size) buf[len++] = *s++;
    buf[len] = '\0';
  }
  void Digits(unsigned v, int width) {  // zero-padded to width
    char tmp[12];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n < width) tmp[n++] = '0';
    while (n && len + 1 < size) buf[len++] = tmp[--n];
    buf[len] = '\0';
  }
};

// Civil date from days since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void MakeDirectories(char* path) {
  // Every prefix that ends a segment, from the root down; failures (such as
  // an existing directory) are ignored.
  for (char* p = path + 1; *p; ++p) {
    if (*p == '/') {
      *p = '\0';
      mkdir(path, 0700);
      *p = '/';
    }
  }
  mkdir(path, 0700);
}

void WriteRegisters(Writer& w, const void* context) {
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
               {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
               {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
               {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
  for (const auto& r : kRegs) {
    w.Str(r.name);
    w.Str(": ");
    w.Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]));
    w.Char('\n');
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    w.Char('x');
    w.Dec(static_cast<uint64_t>(i));
    w.Str(": ");
    w.Hex(uc->uc_mcontext.regs[i]);
    w.Char('\n');
  }
  w.Str("sp: ");
  w.Hex(uc->uc_mcontext.sp);
  w.Str("\npc: ");
  w.Hex(uc->uc_mcontext.pc);
  w.Char('\n');
#else
  w.Str("(not available on this architecture)\n");
#endif
}

void CopyFile(const char* from, Writer& w) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) w.Char(buf[i]);
  }
  close(in);
}

// The crashed thread's backtrace. Walking a wrecked stack (wild stack
// pointers) faults; that fault (deliverable while the dump is written) comes
// back here and the walk gives no frames, instead of ending the process
// inside the handler.
int WalkStack(void** frames, int max) {
  sigjmp_buf back;
  if (sigsetjmp(back, 1) != 0) {  // the handler's signal mask is back in place
    tWalkReturn = nullptr;
    return 0;
  }
  tWalkReturn = &back;
  const int n = backtrace(frames, max);
  tWalkReturn = nullptr;
  return n;
}

void WriteDump(int sig, const siginfo_t* info, const void* context) {
  if (gState.folder[0] == '\0') return;

  char path[kPathSize];
  PathBuilder p{path, sizeof path};
  p.Str(gState.folder);
  MakeDirectories(path);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) + gState.utcOffsetSeconds;
  const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t secs = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);

  p.Str("/");
  p.Str(gState.name);
  p.Str("_");
  p.Digits(static_cast<unsigned>(year), 1);
  p.Digits(month, 2);
  p.Digits(day, 2);
  p.Digits(static_cast<unsigned>(secs / 3600), 2);
  p.Digits(static_cast<unsigned>(secs % 3600 / 60), 2);
  p.Digits(static_cast<unsigned>(secs % 60), 2);
  p.Str("_");
  p.Digits(static_cast<unsigned>(getpid()), 1);

  // Always a new file: an existing name (or a link planted under it) is
  // never opened; the next suffix is tried instead.
  const size_t stem = p.len;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    p.len = stem;
    if (attempt > 0) {
      p.Str("_");
      p.Digits(attempt, 1);
    }
    p.Str(".dmp");
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  {
    Writer w(fd);
    w.Str("Crash dump\nsignal: ");
    w.Dec(static_cast<uint64_t>(sig));
    w.Str(" (");
    w.Str(SignalName(sig));
    w.Str(")\ncode: ");
    w.SignedDec(info ? info->si_code : 0);
    w.Str("\naddress: ");
    w.Hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    w.Str("\npid: ");
    w.Dec(static_cast<uint64_t>(getpid()));
    w.Str("\nthread: ");
    w.Dec(static_cast<uint64_t>(syscall(SYS_gettid)));
    w.Str("\n\nregisters:\n");
    WriteRegisters(w, context);
    w.Str("\nbacktrace:\n");
    w.Flush();
    void* frames[64];
    const int n = WalkStack(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    w.Str("\nmemory map:\n");
    CopyFile("/proc/self/maps", w);
  }
  close(fd);
}

// Puts back the action `signal` had before Init.
void RestorePrevious(int signal) {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == signal) sigaction(signal, &gState.previous[i], nullptr);
  }
}

// Runs the previous action of `signal` now, on top of the handler that
// faulted, with the fault signals deliverable as they would be without that
// fault; should it return, the signal's default action ends the process.
[[noreturn]] void HandOnNow(int signal) {
  RestorePrevious(signal);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  for (const int fault : kFaults) sigaddset(&unblocked, fault);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of every fatal signal ends the process
}

}  // namespace

void CvsWinUserModeCrashDump::Init(const wchar_t* dumpName, const wchar_t* folder, int csidl) {
  if (gState.initialised) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinUserModeCrashDump::Init", "Already initialized.");
    return;
  }
  gState.initialised = true;

  const std::string name = ToUtf8(dumpName, kMaxNameChars);
  const std::string sub = ToUtf8(folder, kMaxNameChars);
  memcpy(gState.name, name.c_str(), name.size() + 1);

  // The folder: the special folder (created if missing) and the sub-folder,
  // or the folder, or the program's folder; then environment variables.
  std::string base;
  bool ok = true;
  if (csidl != kNoSpecialFolder) {
    wchar_t special[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, special, csidl, TRUE)) {
      ok = false;
      if (CvsLogIsEnabled(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "corvash::CvsWinUserModeCrashDump::Init", "SHGetSpecialFolderPath failed.");
    } else {
      base = ToUtf8(special, MAX_PATH);
      if (!sub.empty()) {
        if (base.empty() || base.back() != '/') base += '/';
        base += sub;
      }
    }
  } else if (!sub.empty()) {
    base = sub;
  } else {
    base = ProgramFolder();
  }
  std::string expanded;
  if (ok) {
    const std::wstring wideBase = CvsConvToWString(base);
    wchar_t out[MAX_PATH] = {};
    const DWORD n = ExpandEnvironmentStringsW(wideBase.c_str(), out, MAX_PATH);
    if (n == 0 || n > MAX_PATH) {
      if (CvsLogIsEnabled(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "corvash::CvsWinUserModeCrashDump::Init", "ExpandEnvironmentStrings failed.");
    } else {
      expanded = ToUtf8(out, MAX_PATH);
    }
  }
  while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  // A folder that is not a path (no "/") gets no dump, as an empty one.
  if (expanded.find('/') == std::string::npos) expanded.clear();
  if (!expanded.empty()) expanded = PrivateFolder(expanded, name);
  if (expanded.size() >= sizeof gState.folder) expanded.clear();
  memcpy(gState.folder, expanded.c_str(), expanded.size() + 1);

  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) gState.utcOffsetSeconds = local.tm_gmtoff;

  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  backtrace(warm, 2);

  // The handler's own stack, so that a stack overflow of this thread still gets a dump.
  void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = &CvsWinUserModeCrashDump::TopLevelExceptionHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &gState.previous[i]);
}

void CvsWinUserModeCrashDump::TopLevelExceptionHandler(int signal, siginfo_t* info, void* context) {
  // A fault while this thread walks its stack for the dump: back to the walk.
  if (sigjmp_buf* back = tWalkReturn) siglongjmp(*back, 1);
  // Any other fault while this thread writes the dump: the dump stays as far
  // as it got, and the signal it was for goes on to the previous action at
  // once (the faulting code cannot be returned to).
  if (const int first = tDumping) HandOnNow(first);
  const int savedErrno = errno;
  // A second fatal signal from another thread, or after the dump (in the
  // previous action), only goes on to the previous action.
  if (!gInHandler.exchange(true)) {
    tDumping = signal;
    sigset_t faults, saved;
    sigemptyset(&faults);
    for (const int fault : kFaults) sigaddset(&faults, fault);
    pthread_sigmask(SIG_UNBLOCK, &faults, &saved);
    WriteDump(signal, info, context);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    tDumping = 0;
  }
  RestorePrevious(signal);
  // Delivered when the handler returns (the signal is blocked until then); a
  // fault re-executes and now meets the previous action.
  raise(signal);
  errno = savedErrno;
}

std::string CvsWinUserModeCrashDump::GetDumpFolder() { return gState.folder; }

}  // namespace corvash
