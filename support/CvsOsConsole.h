// Console output for user-facing text lines: an optional label and ANSI
// colour (only on a terminal), standard output or standard error by style, and lines above the
// verbosity (3) suppressed. One process-wide instance, built by a static
// initialiser and never destroyed (threads may still print during exit).
// Lines are written with separate stream calls; lines of two threads may
// interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/CvsStatus.h"

namespace corvash {

struct CvsConsoleStyle {
  const char* label;  // or null
  const char* color;  // ANSI colour sequence, or null
  uint32_t level;
  bool toStdErr;
};

extern const CvsConsoleStyle kCvsConsolePlain1;
extern const CvsConsoleStyle kCvsConsolePlain3;
extern const CvsConsoleStyle kCvsConsolePlain4;
extern const CvsConsoleStyle kCvsConsoleError;    // "ERROR: ", bright red, standard error
extern const CvsConsoleStyle kCvsConsoleWarning;  // "WARNING: ", bright yellow, standard error

class CvsOsConsoleStream {
 public:
  explicit CvsOsConsoleStream(FILE* stream) : mStream(stream) {}
  // setvbuf with the given mode and size; an errno status on failure.
  CVSSTATUS SetBuffering(int mode, size_t size);
  void Write(const char* text);
  FILE* Stream() const { return mStream; }

 private:
  FILE* mStream;
};

// Adds flags to the console mode of a standard handle. Traces each failing
// call; returns its last error as the status (CVSSTATUS_FAILED when that
// reads 0).
CVSSTATUS CvsWinSetConsoleModeFlags(uint32_t stdHandle, uint32_t flags);
// Virtual-terminal processing without automatic newline return on standard output.
CVSSTATUS CvsWinEnableVirtualTerminalProcessing();

class CvsOsConsole {
 public:
  static constexpr uint32_t kVerbosity = 3;

  // The process's standard streams; standard output becomes unbuffered.
  CvsOsConsole();
  // Other streams (tests); the output stream becomes unbuffered all the same.
  CvsOsConsole(FILE* out, FILE* err);

  // Colour, label, text, line feed, and the reset sequence after a coloured
  // line, on the style's stream; nothing when the style's level is above the
  // verbosity. Calls InitConsoleMode first.
  void WriteLine(const CvsConsoleStyle& style, const char* text);
  void WriteLine(const CvsConsoleStyle& style, const std::string& text) { WriteLine(style, text.c_str()); }

  // Switches standard output's console to virtual-terminal processing; only
  // the first call does anything, also when it fails.
  void InitConsoleMode();

 private:
  void DisableOutputBuffering();

  CvsOsConsoleStream mOut;
  CvsOsConsoleStream mErr;
  uint32_t mVerbosity = kVerbosity;
  std::atomic<bool> mVirtualTerminalDone{false};
};

// The process-wide console.
CvsOsConsole& CvsGetOsConsole();

}  // namespace corvash
