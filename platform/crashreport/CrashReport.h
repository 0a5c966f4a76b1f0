// Crash reporting.
//
// Init parses the report service's address (the DSN), installs a fatal-signal
// handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and starts one thread
// that sends the reports earlier runs left behind. The handler writes one
// JSON report per crash into the database folder:
//   {"release": ..., "environment": ..., "signal": N, "signal_name": "SIGSEGV",
//    "time": <seconds since 1970>, "pid": N,
//    "modules": [{"path": ..., "base": "0x...", "size": "0x...", "build_id": "<hex>"}, ...],
//    "backtrace": ["0x...", ...]}
// using only async-signal-safe calls (everything it needs is prepared by
// Init), then puts back the action that was installed before Init and
// re-raises, so an earlier handler (or the default action) still runs. The
// report is written once with an empty backtrace before the stack is walked,
// so a crash whose stack cannot be walked still leaves one. A fault inside
// the handler ends the process at once by the signal it was reporting, with
// that signal's default action, keeping the report as far as it was written
// whole (a report is written as "<name>.tmp" and renamed when complete; the
// next start deletes a ".tmp" whose process is gone). Every string in a
// report is valid JSON: a byte of a path that is not UTF-8 is written as the
// text \xNN (see EscapeJsonText in SignalSafeWriter.h).
//
// The modules are every object loaded in the process (the program first),
// so that a frame, an address of a position-independent program loaded at a
// random place, maps to its module's file: the module whose base <= frame <
// base + size holds it, at address frame - base of that file, and the build
// id tells the exact build (see LoadedModules.h for how they are read).
//
// A report is sent as a POST of its JSON to
//   https://<host>[:<port>]/api/<project>/crash-report
// with the DSN's key as the basic-auth user. A 2xx answer deletes the file;
// anything else keeps it for the next start. At most kMaxPendingReports are
// kept: older ones are deleted before sending. QV_HTTP_CA_FILE names an extra
// CA bundle for the report host, as for the program's other requests.
//
// Threads: Init and Close are called from one thread (the main thread).
#pragma once

#include <optional>
#include <string>

namespace crashreport {

struct Options {
  std::string dsn;           // "https://<32 hex digits>@host[:port]/<project number>"
  std::string databasePath;  // folder for pending reports (created 0700 when missing)
  std::string release;
  std::string environment;
};

struct Dsn {
  std::string publicKey;  // 32 hexadecimal digits
  std::string host;
  int port = 443;
  std::string project;  // decimal digits
  // "https://host:port/api/<project>/crash-report"
  std::string ReportUrl() const;
};

inline constexpr int kMaxPendingReports = 10;

// Nullopt when `dsn` is not of the form above (a host name has at most 253
// characters; a longer text is refused before it is matched).
std::optional<Dsn> ParseDsn(const std::string& dsn);

// Turns reporting on. False (logged, reporting stays off, nothing installed)
// when the DSN does not parse or the database folder cannot be used (not a
// folder, owned by another user, or writable by others). A second Init
// while reporting is on returns false and changes nothing.
bool Init(const Options& options);

// Removes the signal handler and stops the sender: a request in flight is
// aborted, and Close waits at most `deadlineMs` for the thread to end. True
// when nothing is left running (a sender past the deadline is detached and
// ends on its own). Safe to call when Init failed or was never called.
bool Close(int deadlineMs = 2000);

// True while the sender thread still has reports to send (tests wait on it).
bool SendingPending();

}  // namespace crashreport
