// Shell execute: starts a program (or opens a web address in the desktop's
// browser) without a shell, by posix_spawn. The child inherits the standard
// streams and no other descriptor of this process. It is reaped on a thread
// of its own; the call does not wait for it.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/WinTypes.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HWND__;
using HWND = HWND__*;

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_RESTORE 9

// Results of 32 or less are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// `verb` null or "open"; `parameters` are split at spaces (double quotes
// group), never given to a shell. A file that is a URL ("scheme://...") is
// handed to xdg-open, looked up on the PATH; without one the result is
// SE_ERR_FNF. Returns a value above 32 on success.
HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show);

namespace shell_standin {

struct Launch {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 0;
};

// When set, every ShellExecuteA call is handed to the hook instead of
// starting anything; the hook's value is returned (as the instance value).
using LaunchHook = std::function<intptr_t(const Launch&)>;
void SetLaunchHook(LaunchHook hook);  // an empty hook restores real launches

}  // namespace shell_standin
