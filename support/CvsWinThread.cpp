/*
 * Starts and joins one thread per object, and sleeps for whole clock increments. CreateThread
 * makes the thread suspended, stores its handle and id, then lets ResumeThread start it.
 * JoinAndDestroy waits for the end and empties the object, after which CreateThread may be used
 * again. CvsWinSleep gets its duration from RoundUpMillisecsToClockResolution, which reads the
 * increment through GetCurrentClockResolution.
 */
#include "support/CvsWinThread.h"

#include "support/CvsLog.h"

namespace corvash {

CVSSTATUS CvsWinThread::ResumeThread() {
  // The API returns the previous suspend count, 1 for a thread just created suspended, so only
  // 0xFFFFFFFF means failure.
  if (::ResumeThread(mHandle.GetHandle()) != static_cast<DWORD>(-1)) return CVSSTATUS_SUCCESS;
  const DWORD err = ::GetLastError();
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinThread::ResumeThread", "ResumeThread failed, err={}", CvsStatusArg(err));
  return err != 0 ? static_cast<CVSSTATUS>(err) : CVSSTATUS_FAILED;
}

CVSSTATUS CvsWinThread::CreateThread(Routine routine, void* argument) {
  if (mHandle.IsValid()) {
    if (CvsLogIsEnabled(CVS_LOG_FATAL)) CvsLog(CVS_LOG_FATAL, "corvash::CvsWinThread::CreateThread", "thread is already created");
    return CVSSTATUS_ALREADY_DONE;
  }
  if (routine == nullptr) return CVSSTATUS_INVALID_PARAMETER;
  unsigned threadId = 0;
  // Starting suspended ensures mHandle and mThreadId are stored before the routine can run and
  // read them through this object. A stack size of 0 selects the executable's default.
  const uintptr_t h = ::_beginthreadex(nullptr, mStackSize, routine, argument, CREATE_SUSPENDED, &threadId);
  if (h == 0) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinThread::CreateThread", "_beginthreadex() failed, err={}", CvsStatusArg(st));
    mThreadId = 0;
    return st;
  }
  mHandle.Attach(reinterpret_cast<HANDLE>(h));
  mThreadId = threadId;
  const CVSSTATUS st = ResumeThread();
  if (st == CVSSTATUS_SUCCESS) return CVSSTATUS_SUCCESS;
  // CVSSTATUS_FAILED stands for a failure that left no error code, so this second message appears
  // only when there is a code to show.
  if (st != CVSSTATUS_FAILED && CvsLogIsEnabled(CVS_LOG_FATAL))
    CvsLog(CVS_LOG_FATAL, "corvash::CvsWinThread::CreateThread", "ResumeThread failed, err={}", CvsStatusArg(st));
  // The thread never ran: end it, so that nothing is left that a later join
  // would wait for forever, and hold nothing.
  ::TerminateThread(mHandle.GetHandle(), st);
  ::WaitForSingleObject(mHandle.GetHandle(), INFINITE);
  // Closed only after the wait has confirmed the thread's end; the object can then take a new
  // thread.
  mHandle.Close();
  mThreadId = 0;
  return st;
}

// Must not be called from the held thread itself: its handle is signalled only once it ends, so
// the loop would never finish.
CVSSTATUS CvsWinThread::JoinAndDestroy() {
  if (!mHandle.IsValid()) return CVSSTATUS_SUCCESS;
  for (;;) {
    const CVSSTATUS st = mHandle.WaitForSingleObject(1000);
    if (st == CVSSTATUS_SUCCESS) break;
    if (st == CVSSTATUS_TIMEOUT) {
      if (CvsLogIsEnabled(CVS_LOG_WARN))
        CvsLog(CVS_LOG_WARN, "corvash::CvsWinThread::JoinAndDestroy", "Waiting for thread {} to terminate...", mThreadId);
      continue;
    }
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinThread::JoinAndDestroy", "WaitForHandle() failed, err={}", CvsStatusArg(st));
    // The handle and id are kept on a failed wait, so the object still counts as created and the
    // join can be tried again.
    return st;
  }
  mHandle.Close();
  mThreadId = 0;
  return CVSSTATUS_SUCCESS;
}

// For an increment of 156250, (156250 + 9999) / 10000 gives 16. On failure *milliseconds is left
// untouched.
CVSSTATUS GetCurrentClockResolution(uint32_t* milliseconds) {
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::GetCurrentClockResolution", "GetSystemTimeAdjustment() failed, err={}", CvsStatusArg(st));
    return st;
  }
  // 100 ns units to whole milliseconds, rounded up.
  *milliseconds = static_cast<uint32_t>((static_cast<uint64_t>(increment) + 9999) / 10000);
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS RoundUpMillisecsToClockResolution(uint32_t ms, uint32_t* rounded) {
  *rounded = ms;
  if (ms == 0) return CVSSTATUS_SUCCESS;
  uint32_t resolution = 0;
  const CVSSTATUS st = GetCurrentClockResolution(&resolution);
  if (st != CVSSTATUS_SUCCESS) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::RoundUpMillisecsToClockResolution", "GetCurrentClockResolution() failed, err={}",
             CvsStatusArg(st));
    return st;
  }
  // Guards the division below.
  if (resolution == 0) return CVSSTATUS_SUCCESS;
  // With a resolution of 16, ms 20 gives 35 / 16 * 16 = 32, and 32 stays 32. The sum is done in 64
  // bits because a large ms would wrap in 32 bits and yield a very short sleep.
  const uint64_t r = (static_cast<uint64_t>(ms) + resolution - 1) / resolution * resolution;
  *rounded = r > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(r);  // never INFINITE
  return CVSSTATUS_SUCCESS;
}

// The status can be ignored because rounded equals ms when the increment cannot be read, so the
// sleep still happens. For 0, Sleep only gives up the rest of the time slice.
void CvsWinSleep(uint32_t ms) {
  uint32_t rounded = ms;
  RoundUpMillisecsToClockResolution(ms, &rounded);
  ::Sleep(rounded);
}

}  // namespace corvash
