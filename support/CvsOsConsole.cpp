/*
 * Prints labelled, optionally coloured text lines to standard output or standard error. A style
 * passed to WriteLine picks the stream, label, colour and level; the line goes out piece by piece
 * through a thin wrapper over a FILE pointer. Standard output is unbuffered at construction, and
 * the first WriteLine also switches the console to interpreting escape sequences. Failures of
 * either setup step are only logged, so output goes on without them.
 */
#include "support/CvsOsConsole.h"

#include <unistd.h>

#include <cerrno>

#include "platform/win32/Console.h"
#include "platform/win32/LastError.h"
#include "support/CvsLog.h"

namespace corvash {

namespace {
constexpr char kReset[] = "\x1b[0m";
}  // namespace

// The number is the level WriteLine compares with the verbosity of 3: levels 1 and 3 are printed,
// level 4 is dropped.
const CvsConsoleStyle kCvsConsolePlain1{nullptr, nullptr, 1, false};
const CvsConsoleStyle kCvsConsolePlain3{nullptr, nullptr, 3, false};
const CvsConsoleStyle kCvsConsolePlain4{nullptr, nullptr, 4, false};
const CvsConsoleStyle kCvsConsoleError{"ERROR: ", "\x1b[91m", 1, true};
const CvsConsoleStyle kCvsConsoleWarning{"WARNING: ", "\x1b[93m", 2, true};

CVSSTATUS CvsOsConsoleStream::SetBuffering(int mode, size_t size) {
  if (mStream == nullptr) return CvsStatusFromErrno(EBADF);
  errno = 0;
  if (setvbuf(mStream, nullptr, mode, size) != 0) {
    // The C standard does not require setvbuf to set errno, so EINVAL stands in when it is still
    // zero.
    const int err = errno != 0 ? errno : EINVAL;
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsOsConsoleStream::SetBuffering", "setvbuf failed with errno = {}", err);
    return CvsStatusFromErrno(err);
  }
  return CVSSTATUS_SUCCESS;
}

void CvsOsConsoleStream::Write(const char* text) {
  if (mStream != nullptr && text != nullptr) fputs(text, mStream);
}

CVSSTATUS CvsWinSetConsoleModeFlags(uint32_t stdHandle, uint32_t flags) {
  const HANDLE h = GetStdHandle(stdHandle);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before logging, because a call made by the logger could replace the thread's last
    // error.
    const DWORD err = GetLastError();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinSetConsoleModeFlags", "GetStdHandle failed, err={}", err);
    return err != 0 ? err : CVSSTATUS_FAILED;
  }
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) {
    const DWORD err = GetLastError();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinSetConsoleModeFlags", "GetConsoleMode failed, err={}", err);
    return err != 0 ? err : CVSSTATUS_FAILED;
  }
  // OR keeps the modes already set, so this function can switch flags on but not off: mode 0x3
  // with flags 0xC becomes 0xF.
  const DWORD newMode = mode | flags;
  if (!SetConsoleMode(h, newMode)) {
    const DWORD err = GetLastError();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinSetConsoleModeFlags", "SetConsoleMode({:#x}) failed, err={}", newMode, err);
    return err != 0 ? err : CVSSTATUS_FAILED;
  }
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinEnableVirtualTerminalProcessing() {
  return CvsWinSetConsoleModeFlags(STD_OUTPUT_HANDLE, ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN);
}

CvsOsConsole::CvsOsConsole() : CvsOsConsole(stdout, stderr) {}

CvsOsConsole::CvsOsConsole(FILE* out, FILE* err) : mOut(out), mErr(err) { DisableOutputBuffering(); }

void CvsOsConsole::DisableOutputBuffering() {
  // Must run before anything is written, since setvbuf is only valid on an untouched stream. With
  // _IONBF the size of 512 has no effect.
  const CVSSTATUS st = mOut.SetBuffering(_IONBF, 512);
  if (st != CVSSTATUS_SUCCESS && CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsOsConsole::CvsOsConsole", "DisableOutputBuffering failed, st={}", CvsStatusArg{st});
}

void CvsOsConsole::InitConsoleMode() {
  // exchange returns the old value, so of several threads arriving together just one goes on to
  // change the mode.
  if (mVirtualTerminalDone.exchange(true)) return;
  const CVSSTATUS st = CvsWinEnableVirtualTerminalProcessing();
  if (st != CVSSTATUS_SUCCESS && CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsOsConsole::InitConsoleMode", "CvsWinEnableVirtualTerminalProcessing failed, st={}",
           CvsStatusArg{st});
}

void CvsOsConsole::WriteLine(const CvsConsoleStyle& style, const char* text) {
  InitConsoleMode();
  // Tested after InitConsoleMode, so even a suppressed line sets up the console.
  if (style.level > mVerbosity) return;
  CvsOsConsoleStream& s = style.toStdErr ? mErr : mOut;
  // Colour is for a terminal; redirected into a file or a pipe it would be noise.
  const bool color = style.color && s.Stream() && isatty(fileno(s.Stream()));
  if (color) s.Write(style.color);
  if (style.label) s.Write(style.label);
  s.Write(text ? text : "");
  s.Write("\n");
  if (color) s.Write(kReset);
}

CvsOsConsole& CvsGetOsConsole() {
  // Initialisation of a local static is thread-safe, and callers from other static initialisers
  // get a built console whatever the order.
  static CvsOsConsole* console = new CvsOsConsole();  // never destroyed
  return *console;
}

namespace {
// Builds the console (and unbuffers standard output) during static initialisation.
[[maybe_unused]] CvsOsConsole& gConsoleAtStart = CvsGetOsConsole();
}  // namespace

}  // namespace corvash
