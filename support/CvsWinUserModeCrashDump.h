// Crash-dump writer.
//
// Init installs a fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) that runs on an alternate stack and writes a small dump of the
// process: the signal and its code, the faulting address, the registers, a
// backtrace and the memory map. The file is
//   <folder>/<dump name>_<YYYYMMDDhhmmss>_<pid>.dmp
// in local time, always created new ("_1", "_2", ... is added when the name
// exists; a link is never followed). A folder that others may write to
// (the shared temporary folder) holds the dumps in a sub-folder
// "<dump name>-<uid>" of this user, created 0700 and checked at Init. Everything the handler needs (the folder with environment
// variables expanded, the name, the local-time offset) is computed at Init,
// so the handler itself only makes async-signal-safe calls and writes no
// trace (a log target's lock may be held by the crashing thread). After
// writing, the handler puts back the action that was installed before Init
// and re-raises the signal, so the process ends by the signal (or the
// previous handler runs), whether the dump was written or not. A stack that
// cannot be walked (wild stack pointers) gives a dump without frames; the
// fault of that walk does not end the process inside the handler. Any other
// fault while the dump is written leaves the dump as far as it got and runs
// the previous action for the signal being handled there and then (in the
// program the crash reporter's, installed before this one).
#pragma once

#include <csignal>
#include <string>

namespace corvash {

class CvsWinUserModeCrashDump {
 public:
  // No special folder (else a CSIDL value).
  static constexpr int kNoSpecialFolder = -1;

  // The first call stores the dump name and the folder (each cut to 259
  // characters; the folder may hold %VARIABLES%, %TEMP% being $TMPDIR or
  // /tmp), or with a special-folder id that folder (created if missing) and
  // the folder as its sub-folder; without either, the program file's folder.
  // It then installs the handler. Later calls only trace "Already initialized.".
  static void Init(const wchar_t* dumpName, const wchar_t* folder, int csidl);

  // The fatal-signal handler.
  static void TopLevelExceptionHandler(int signal, siginfo_t* info, void* context);

  // The folder dumps go to ("" before Init or when no dump can be written).
  static std::string GetDumpFolder();
};

}  // namespace corvash
