/*
 * Runs Windows-style threads on detached pthreads. CreateThread and _beginthreadex wrap their
 * routine in a closure and pass it to StartThread, which makes a ThreadObject, a handle to it and
 * the pthread. The new thread enters Run, waits at a gate until its suspend count is 0, runs the
 * closure and then marks the object finished, which wakes waiters. The handle and the running
 * thread each hold a reference, so closing the handle early does not destroy the object under the
 * thread.
 */
#include "platform/win32/Threads.h"

#include "platform/win32/DebugOutput.h"
#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/detail/Kernel.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <string>

using namespace win32_standin::detail;

namespace {

// Ids start at 1000 and rise by 4, which leaves 0 to mean "no id yet" in tThreadId and "no owner"
// in a mutex.
std::atomic<DWORD> gNextThreadId{1000};
thread_local DWORD tThreadId = 0;
// The error the next ResumeThread is to fail with; 0 means no failure is armed.
std::atomic<DWORD> gResumeFailure{0};
std::atomic<int> gResumeSkip{0};  // successful resumes before the injected failure

DWORD AllocateThreadId() { return gNextThreadId.fetch_add(4); }

// Two locks split the state: suspendMutex_ guards the start gate, the dispatcher lock guards
// completion. Run takes them one after the other and never nested, so they impose no lock order on
// each other.
class ThreadObject : public KernelObject {
 public:
  ThreadObject(std::function<DWORD()> body, DWORD id, DWORD suspendCount)
      : body_(std::move(body)), id_(id), suspendCount_(suspendCount) {}

  bool Waitable() const override { return true; }
  bool SignalledLocked(DWORD) const override { return finished_; }

  DWORD Id() const { return id_; }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    // Decides by finished_ and not by the code, because a routine may itself return the value of
    // STILL_ACTIVE.
    return finished_ ? exitCode_ : STILL_ACTIVE;
  }

  DWORD Resume() {
    std::lock_guard<std::mutex> lock(suspendMutex_);
    // Returns the count before the call: a suspended thread gives 1 and starts, and a further call
    // gives 0 and changes nothing.
    DWORD previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0) suspendCv_.notify_all();
    return previous;
  }

  // Only before the routine has begun.
  bool Terminate(DWORD code) {
    std::lock_guard<std::mutex> lock(suspendMutex_);
    // Run sets started_ in the same locked section in which it passes the gate, so either this
    // call wins and the routine never runs, or it fails and leaves the thread alone.
    if (started_) return false;
    terminated_ = true;
    terminateCode_ = code;
    // Opens the gate, so that the thread itself wakes, skips its routine and finishes through the
    // normal path.
    suspendCount_ = 0;
    suspendCv_.notify_all();
    return true;
  }

  void Run() {
    // Set before the routine runs, so that CurrentThreadId inside it returns the same id that
    // GetThreadId gives for the handle.
    tThreadId = id_;
    bool terminated;
    {
      std::unique_lock<std::mutex> lock(suspendMutex_);
      // The predicate covers a resume that came before the thread got here, as well as spurious
      // wakeups.
      suspendCv_.wait(lock, [&] { return suspendCount_ == 0; });
      started_ = true;
      terminated = terminated_;
    }
    DWORD code = ERROR_UNHANDLED_EXCEPTION_CODE;
    try {
      // terminateCode_ can be read without the lock because Terminate no longer writes it once
      // started_ is set. If the routine throws, code keeps the value set above.
      code = terminated ? terminateCode_ : body_();
    } catch (const std::exception& e) {
      OutputDebugStringA(("thread " + std::to_string(id_) + " ended by an exception: " + e.what() + "\n").c_str());
    } catch (...) {
      OutputDebugStringA(("thread " + std::to_string(id_) + " ended by an unknown exception\n").c_str());
    }
    // Destroys the closure before the thread is signalled, so a waiter that sees the end knows its
    // captures are gone. It happens outside the dispatcher lock, so a captured object's destructor
    // may take that lock.
    body_ = nullptr;
    std::lock_guard<std::mutex> lock(DispatcherLock());
    exitCode_ = code;
    finished_ = true;
    NotifyWaitersLocked();
  }

 private:
  std::function<DWORD()> body_;
  const DWORD id_;
  std::mutex suspendMutex_;
  std::condition_variable suspendCv_;
  DWORD suspendCount_;      // guarded by suspendMutex_
  bool started_ = false;    // guarded by suspendMutex_
  bool terminated_ = false;  // guarded by suspendMutex_
  DWORD terminateCode_ = 0;  // guarded by suspendMutex_ (read by the thread after the gate)
  bool finished_ = false;   // guarded by the dispatcher lock
  DWORD exitCode_ = STILL_ACTIVE;
};

void* ThreadEntry(void* arg) {
  // Declared first and so destroyed last: the signal stack is still in place while the reference
  // to the thread object is released.
  win32_standin::SignalStack signalStack;
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
  std::shared_ptr<ThreadObject> self = std::move(*holder);
  delete holder;
  self->Run();
  return nullptr;
}

// Starts a thread; returns its handle or null with errno-style `error` filled.
HANDLE StartThread(SIZE_T stackSize, std::function<DWORD()> body, bool suspended, DWORD* threadId, int& error) {
  auto thread = std::make_shared<ThreadObject>(std::move(body), AllocateThreadId(), suspended ? 1 : 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; their end is observed through the ThreadObject, so the system can
  // reclaim the pthread by itself.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 5 pages, or 20480 bytes. A
    // requested size of 0 skips this and keeps the default.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  // Handle first, so that a thread that ends at once still has its object referenced.
  HANDLE handle = InsertHandle(thread);
  // pthread_create passes a single pointer, so the reference travels in a heap-allocated
  // shared_ptr. ThreadEntry frees it, or the failure branch below does when no thread was started.
  auto* holder = new std::shared_ptr<ThreadObject>(thread);
  pthread_t tid;
  error = pthread_create(&tid, &attr, ThreadEntry, holder);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete holder;
    CloseHandle(handle);
    return nullptr;
  }
  if (threadId) *threadId = thread->Id();
  return handle;
}

}  // namespace

namespace win32_standin::detail {
DWORD CurrentThreadId() {
  // Threads not started through StartThread, such as the main thread, get their id at the first
  // request and keep it.
  if (tThreadId == 0) tThreadId = AllocateThreadId();
  return tThreadId;
}
}  // namespace win32_standin::detail

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (startAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int error = 0;
  HANDLE h = StartThread(
      stackSize, [startAddress, parameter] { return startAddress(parameter); }, (creationFlags & CREATE_SUSPENDED) != 0,
      threadId, error);
  if (h == nullptr) SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
  return h;
}

DWORD ResumeThread(HANDLE thread) {
  auto t = LookupAs<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD injected = 0;
  // With a skip of 2 the counter reads 2, 1, then 0, so the third call fails. The exchange disarms
  // the failure, so of several racing calls only one receives it. A bad handle is rejected earlier
  // and uses up no skip.
  if (gResumeFailure.load() != 0 && gResumeSkip.fetch_sub(1) <= 0) injected = gResumeFailure.exchange(0);
  if (injected != 0) {
    SetLastError(injected);
    return static_cast<DWORD>(-1);
  }
  return t->Resume();
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  auto t = LookupAs<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!t->Terminate(exitCode)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = LookupAs<ThreadObject>(thread);
  if (!t || exitCode == nullptr) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = t->ExitCode();
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = LookupAs<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->Id();
}

DWORD GetCurrentThreadId() { return CurrentThreadId(); }

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*startAddress)(void*), void* argList, unsigned initFlag,
                         unsigned* threadId) {
  if (startAddress == nullptr) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int error = 0;
  DWORD id = 0;
  HANDLE h = StartThread(
      stackSize, [startAddress, argList] { return static_cast<DWORD>(startAddress(argList)); },
      (initFlag & CREATE_SUSPENDED) != 0, &id, error);
  if (h == nullptr) {
    // pthread_create returns its error number and does not set errno, so it is copied here for
    // callers that expect the C runtime's convention.
    errno = error;
    SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (threadId) *threadId = id;
  return reinterpret_cast<uintptr_t>(h);
}

namespace win32_standin {
void FailNextResumeThread(DWORD error, int skip) {
  // The skip count is stored first because ResumeThread reads the failure first: a call that sees
  // the newly armed error then sees its skip count too.
  gResumeSkip.store(skip);
  gResumeFailure.store(error);
}
}  // namespace win32_standin
