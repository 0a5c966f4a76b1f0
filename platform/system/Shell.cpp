/*
 * Carries out a Windows-style open request by spawning a child process. ShellExecuteA first offers
 * the request to the launch hook, which replaces the launch entirely; otherwise it checks the
 * arguments, builds an argument list, spawns, and maps a spawn error to a result of 32 or less. A
 * started child is waited for on a detached thread, so the caller returns at once. The hook is
 * shared between threads and guarded by gHookMutex.
 */
#include "platform/system/Shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/SignalStack.h"

extern char** environ;

namespace {

std::mutex gHookMutex;
shell_standin::LaunchHook gHook;

HINSTANCE Result(intptr_t v) { return reinterpret_cast<HINSTANCE>(v); }

// Quotes toggle grouping and are dropped; there is no escape for a literal quote. The text `a "b
// c" ""` gives three entries: `a`, `b c` and an empty one.
std::vector<std::string> SplitParameters(const char* p) {
  std::vector<std::string> out;
  if (!p) return out;
  std::string cur;
  // `any` records that an argument has begun even if it has no characters yet, so `""` yields an
  // empty argument while a run of spaces yields none.
  bool quoted = false, any = false;
  for (; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      any = true;
    } else if (*p == ' ' && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(*p);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

bool IsUrl(const std::string& s) {
  const auto pos = s.find("://");
  if (pos == std::string::npos || pos == 0) return false;
  for (size_t i = 0; i < pos; ++i)
    if (!std::isalpha(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

namespace shell_standin {
void SetLaunchHook(LaunchHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = std::move(hook);
}
}  // namespace shell_standin

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) {
  shell_standin::LaunchHook hook;
  {
    // The hook is copied under the lock and called outside it, so a hook may call SetLaunchHook
    // without deadlock.
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gHook;
  }
  if (hook) {
    shell_standin::Launch l{verb ? verb : "", file ? file : "", parameters ? parameters : "", directory ? directory : "",
                            show};
    return Result(hook(l));
  }
  if (!file || !*file) return Result(SE_ERR_FNF);
  if (verb && *verb && std::strcmp(verb, "open") != 0) return Result(SE_ERR_NOASSOC);

  std::vector<std::string> args;
  std::string program = file;
  // A web address goes to the desktop's opener, found on the PATH.
  const bool url = IsUrl(program);
  if (url) {
    args = {"xdg-open", program};
    program = "xdg-open";
  } else {
    args.push_back(program);
    for (auto& a : SplitParameters(parameters)) args.push_back(std::move(a));
  }
  // These pointers refer into the strings of `args`, which must not change until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
  // The started program inherits none of our descriptors (log files and the
  // like that were opened without close-on-exec), only the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // Only the opener is searched for on the PATH; any other program must be given by its path.
  const int rc = url ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                    : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  switch (rc) {
    case 0:
      break;
    case ENOENT:
      return Result(SE_ERR_FNF);
    case ENOTDIR:
      return Result(SE_ERR_PNF);
    case EACCES:
    case EPERM:
      return Result(SE_ERR_ACCESSDENIED);
    case ENOMEM:
      return Result(SE_ERR_OOM);
    case ENOEXEC:
      return Result(11);  // ERROR_BAD_FORMAT
    default:
      return Result(SE_ERR_NOASSOC);
  }
  // Reap the child when it ends, without making the caller wait.
  win32_standin::StartThread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Result(42);
}
