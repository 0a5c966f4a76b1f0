/*
 * Turns Win32 waits, events and handle closing into status codes for the holder types. A wait goes
 * from a holder's method to a shared helper in detail, which maps the raw result to success,
 * time-out or an error. Failing calls that return a status take it from CvsWinLastErrorStatus
 * before anything is logged, because later API calls may overwrite the thread's last error. An
 * event must be created before it is set, reset or waited on.
 */
#include "support/CvsWinSync.h"

#include "support/CvsLog.h"

namespace corvash {

namespace {
constexpr const char* kWaitSingleName =
    "corvash::CvsWinHandleT<0,&void __cdecl corvash::CvsWinCloseHandleFunction(void *)>::WaitForSingleObject";
constexpr const char* kWaitMultipleName =
    "corvash::CvsWinHandleT<0,&void __cdecl corvash::CvsWinCloseHandleFunction(void *)>::WaitForMultipleObjects";

// Negative values become INFINITE, 0 polls without blocking, and 1000 stays 1000. The largest
// int32_t is below INFINITE (0xFFFFFFFF), so a finite request cannot turn into an endless wait.
DWORD ToWaitTimeout(int32_t timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }
}  // namespace

CVSSTATUS CvsWinLastErrorStatus() {
  const DWORD err = ::GetLastError();
  return err != 0 ? static_cast<CVSSTATUS>(err) : CVSSTATUS_FAILED;
}

CvsWinCriticalSection::CvsWinCriticalSection() { ::InitializeCriticalSection(&mSection); }
CvsWinCriticalSection::~CvsWinCriticalSection() { ::DeleteCriticalSection(&mSection); }
void CvsWinCriticalSection::Enter() { ::EnterCriticalSection(&mSection); }
void CvsWinCriticalSection::Leave() { ::LeaveCriticalSection(&mSection); }

// Returns nothing because it also runs from holder destructors, where no caller could act on a
// status.
void CvsWinCloseHandleFunction(void* handle) {
  if (::CloseHandle(handle)) return;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (CvsLogIsEnabled(CVS_LOG_WARN))
    CvsLog(CVS_LOG_WARN, "corvash::CvsWinCloseHandleFunction", "CloseHandle({}) failed, err={}", handle, CvsStatusArg(st));
}

namespace detail {

CVSSTATUS WaitForSingleHandle(HANDLE handle, int32_t timeoutMs) {
  const DWORD result = ::WaitForSingleObject(handle, ToWaitTimeout(timeoutMs));
  if (result == WAIT_OBJECT_0) return CVSSTATUS_SUCCESS;
  if (result == WAIT_TIMEOUT) return CVSSTATUS_TIMEOUT;
  if (result == WAIT_FAILED) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, kWaitSingleName, "WaitForSingleObject failed, st={}", CvsStatusArg(st));
    return st;
  }
  // An abandoned mutex (WAIT_ABANDONED, 0x80) also ends here and is reported as a failure,
  // although the wait itself returned.
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, kWaitSingleName, "WaitForSingleObject failed with unknown return code 0x{:08x}", result);
  return CVSSTATUS_FAILED;
}

// Passing FALSE makes one signalled handle enough; if several are signalled, the lowest index is
// reported. *signalledIndex is written only on success, so callers must check the status before
// reading it.
CVSSTATUS WaitForAnyHandle(const HANDLE* handles, DWORD count, int32_t timeoutMs, DWORD* signalledIndex) {
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, ToWaitTimeout(timeoutMs));
  // With count 3, results 0, 1 and 2 are indexes. Windows accepts at most 64 handles per wait, so
  // this range cannot overlap the abandoned codes from 0x80 or WAIT_TIMEOUT (258).
  if (result < WAIT_OBJECT_0 + count) {  // WAIT_OBJECT_0 is 0
    if (signalledIndex != nullptr) *signalledIndex = result - WAIT_OBJECT_0;
    return CVSSTATUS_SUCCESS;
  }
  if (result == WAIT_TIMEOUT) return CVSSTATUS_TIMEOUT;
  if (result == WAIT_FAILED) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, kWaitMultipleName, "WaitForMultipleObjects() failed, st={}", CvsStatusArg(st));
    return st;
  }
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, kWaitMultipleName, "WaitForMultipleObjects failed with unknown return code 0x{:08x}", result);
  return CVSSTATUS_FAILED;
}

}  // namespace detail

// mManualReset is read only here, so SetManualReset affects the next event created, not one
// already held. After a failure the holder is empty, as the old handle is closed first.
CVSSTATUS CvsWinEvent::CreateEventObj() {
  mHandle.Close();
  HANDLE h = ::CreateEventW(nullptr, mManualReset ? TRUE : FALSE, FALSE, nullptr);
  if (h == nullptr) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsWinEvent::CreateEventObj", "CreateEvent() failed, err={}", CvsStatusArg(st));
    return st;
  }
  mHandle.Attach(h);
  return CVSSTATUS_SUCCESS;
}

// The :: prefix selects the Win32 function; without it the method would call itself. An auto-reset
// event releases one waiter and then clears itself, while a manual-reset event stays signalled
// until ResetEvent.
CVSSTATUS CvsWinEvent::SetEvent() {
  if (::SetEvent(mHandle.GetHandle())) return CVSSTATUS_SUCCESS;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsWinEvent::SetEvent", "SetEvent() failed, err={}", CvsStatusArg(st));
  return st;
}

CVSSTATUS CvsWinEvent::ResetEvent() {
  if (::ResetEvent(mHandle.GetHandle())) return CVSSTATUS_SUCCESS;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsWinEvent::ResetEvent", "ResetEvent() failed, err={}", CvsStatusArg(st));
  return st;
}

}  // namespace corvash
