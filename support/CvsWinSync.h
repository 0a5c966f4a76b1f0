// Critical sections, handle holders with waits, and events.
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinApi.h"

namespace corvash {

// The calling thread's last error as a status; a failure that left the last
// error at 0 still reports a failure (CVSSTATUS_FAILED), never success.
CVSSTATUS CvsWinLastErrorStatus();

class CvsWinCriticalSection {
 public:
  CvsWinCriticalSection();
  ~CvsWinCriticalSection();
  CvsWinCriticalSection(const CvsWinCriticalSection&) = delete;
  CvsWinCriticalSection& operator=(const CvsWinCriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
  CRITICAL_SECTION mSection;
};

// Enters on construction, leaves on destruction (also on exceptions).
class CvsWinCriticalSectionLock {
 public:
  explicit CvsWinCriticalSectionLock(CvsWinCriticalSection* section) : mSection(section) { mSection->Enter(); }
  ~CvsWinCriticalSectionLock() { mSection->Leave(); }
  CvsWinCriticalSectionLock(const CvsWinCriticalSectionLock&) = delete;
  CvsWinCriticalSectionLock& operator=(const CvsWinCriticalSectionLock&) = delete;

 private:
  CvsWinCriticalSection* mSection;
};

// CloseHandle; a failure is traced at level 3.
void CvsWinCloseHandleFunction(void* handle);

namespace detail {
// Wait helpers shared by every handle holder.
CVSSTATUS WaitForSingleHandle(HANDLE handle, int32_t timeoutMs);
CVSSTATUS WaitForAnyHandle(const HANDLE* handles, DWORD count, int32_t timeoutMs, DWORD* signalledIndex);
}  // namespace detail

// Owns one handle; the handle equals InvalidValue when nothing is held.
template <uintptr_t InvalidValue, void (*CloseFunction)(void*)>
class CvsWinHandleT {
 public:
  CvsWinHandleT() = default;
  explicit CvsWinHandleT(HANDLE handle) : mHandle(handle) {}
  ~CvsWinHandleT() { Close(); }
  CvsWinHandleT(const CvsWinHandleT&) = delete;
  CvsWinHandleT& operator=(const CvsWinHandleT&) = delete;
  CvsWinHandleT(CvsWinHandleT&& other) noexcept : mHandle(other.Detach()) {}
  CvsWinHandleT& operator=(CvsWinHandleT&& other) noexcept {
    if (this != &other) {
      Close();
      mHandle = other.Detach();
    }
    return *this;
  }

  static HANDLE InvalidHandle() { return reinterpret_cast<HANDLE>(InvalidValue); }
  HANDLE GetHandle() const { return mHandle; }
  bool IsValid() const { return mHandle != InvalidHandle(); }
  // Takes ownership of a handle, closing a held one first.
  void Attach(HANDLE handle) {
    Close();
    mHandle = handle;
  }
  HANDLE Detach() {
    HANDLE h = mHandle;
    mHandle = InvalidHandle();
    return h;
  }

  // Closes a held handle; the holder is empty afterwards (also when closing
  // failed). An empty holder does nothing.
  void Close() {
    if (!IsValid()) return;
    HANDLE h = mHandle;
    mHandle = InvalidHandle();
    CloseFunction(h);
  }

  // 0 when signalled, CVSSTATUS_TIMEOUT on time-out; negative = infinite.
  CVSSTATUS WaitForSingleObject(int32_t timeoutMs) const { return detail::WaitForSingleHandle(mHandle, timeoutMs); }

  // Waits for any of the handles. On success *signalledIndex is the index of
  // the signalled handle and the result is 0; CVSSTATUS_TIMEOUT on time-out.
  // The index is returned apart from the status so that it can never be taken
  // for an error code.
  static CVSSTATUS WaitForMultipleObjects(const HANDLE* handles, DWORD count, int32_t timeoutMs, DWORD* signalledIndex) {
    return detail::WaitForAnyHandle(handles, count, timeoutMs, signalledIndex);
  }

 private:
  HANDLE mHandle = InvalidHandle();
};

using CvsWinHandle = CvsWinHandleT<0, &CvsWinCloseHandleFunction>;

class CvsWinEvent {
 public:
  explicit CvsWinEvent(bool manualReset = false) : mManualReset(manualReset) {}
  CvsWinEvent(const CvsWinEvent&) = delete;
  CvsWinEvent& operator=(const CvsWinEvent&) = delete;

  // Closes a held handle, then creates an unnamed, not signalled event.
  CVSSTATUS CreateEventObj();
  CVSSTATUS SetEvent();
  CVSSTATUS ResetEvent();
  void Close() { mHandle.Close(); }

  HANDLE GetHandle() const { return mHandle.GetHandle(); }
  bool IsValid() const { return mHandle.IsValid(); }
  bool IsManualReset() const { return mManualReset; }
  void SetManualReset(bool manualReset) { mManualReset = manualReset; }
  CVSSTATUS WaitForSingleObject(int32_t timeoutMs) const { return mHandle.WaitForSingleObject(timeoutMs); }
  CvsWinHandle& Handle() { return mHandle; }

 private:
  CvsWinHandle mHandle;
  bool mManualReset;
};

}  // namespace corvash
