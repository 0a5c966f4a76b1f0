// The library's internal diagnostics channel (debugger output), and the
// program name its texts begin with.
#pragma once

namespace corvash {

// Formats with the C runtime into a 512-byte stack buffer (longer text is cut
// at 511 characters) and passes the text to OutputDebugStringA. Never writes
// to the log files. Any thread.
void CvsDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program name used by diagnostics and log prefixes. Empty until the
// logging facility's initialisation sets it. The returned text stays valid for
// the life of the process; both calls are safe on any thread.
void CvsSetProgramName(const char* name);
const char* CvsGetProgramName();

}  // namespace corvash
