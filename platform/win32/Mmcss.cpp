/*
 * Maps a task name to a nice value, moves the calling thread to it where that raises its priority
 * and is permitted, and returns a handle to a record of how to undo this. The wide and narrow
 * entry points share one path once the name is UTF-8. Reverting finds the record through the
 * handle, restores the old nice value if it was changed, and closes the handle.
 */
#include "platform/win32/Mmcss.h"

#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/detail/Kernel.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

using namespace win32_standin::detail;

namespace {

class Registration : public KernelObject {
 public:
  Registration(DWORD thread, int previousNice, bool changed)
      : thread(thread), previousNice(previousNice), changed(changed) {}
  const DWORD thread;
  const int previousNice;
  const bool changed;
};

std::atomic<DWORD> gNextTaskIndex{1};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The nice value asked for per task; 0 leaves the thread as it is.
bool TaskNice(const std::string& task, int& nice) {
  const std::string t = Lower(task);
  if (t == "pro audio") {
    nice = -10;
  } else if (t == "audio" || t == "capture" || t == "playback") {
    nice = -5;
  } else if (t == "distribution" || t == "games" || t == "window manager") {
    nice = 0;
  } else {
    return false;
  }
  return true;
}

// On Linux a nice value belongs to a single thread, so passing this id with PRIO_PROCESS affects
// the caller alone.
pid_t ThreadTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

HANDLE SetCharacteristics(const std::string& task, LPDWORD taskIndex) {
  int nice = 0;
  if (taskIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!TaskNice(task, nice)) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  const pid_t tid = ThreadTid();
  // getpriority can return -1 as a valid nice value, so errno is cleared first and tells failure
  // apart.
  errno = 0;
  int previous = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  bool changed = false;
  // A lower nice value means higher priority. From 0, "Pro Audio" moves the thread to -10; a
  // thread already at -15 is left there rather than slowed down.
  if (errno == 0 && nice < previous) {
    // Without the privilege to raise priority this fails; the thread goes on as it is.
    changed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
  }
  // A non-zero index from the caller is kept, so several threads can pass the same one.
  if (*taskIndex == 0) *taskIndex = gNextTaskIndex.fetch_add(1);
  return InsertHandle(std::make_shared<Registration>(CurrentThreadId(), previous, changed));
}

}  // namespace

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  if (taskName == nullptr) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  return SetCharacteristics(WideToUtf8(taskName), taskIndex);
}

HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex) {
  if (taskName == nullptr) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  return SetCharacteristics(taskName, taskIndex);
}

BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
  auto reg = LookupAs<Registration>(avrtHandle);
  // The restore below acts on the calling thread, so a revert from another thread would change the
  // wrong priority.
  if (!reg || reg->thread != CurrentThreadId()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (reg->changed) ::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadTid()), reg->previousNice);
  CloseHandle(avrtHandle);
  return TRUE;
}
