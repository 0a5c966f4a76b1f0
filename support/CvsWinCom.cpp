/*
 * Ties two per-thread registrations, COM and MMCSS, to object lifetime. Each object remembers
 * whether its call succeeded and undoes it in the destructor, so it should be destroyed on the
 * thread that set it up.
 */
#include "support/CvsWinCom.h"

#include "support/CvsLog.h"
#include "support/CvsWinSync.h"

namespace corvash {

CVSSTATUS CvsWinComInit::Initialize() {
  if (mInitialized) return CVSSTATUS_SUCCESS;
  mResult = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Also accepts S_FALSE, which means COM was already initialised on this thread; that call too
  // needs its own CoUninitialize.
  if (SUCCEEDED(mResult)) {
    mInitialized = true;
    return CVSSTATUS_SUCCESS;
  }
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinComInit::Initialize", "CoInitializeEx() failed, hr={}",
           CvsStatusArg(static_cast<CVSSTATUS>(mResult)));
  return static_cast<CVSSTATUS>(mResult);
}

CvsWinComInit::~CvsWinComInit() {
  if (mInitialized) ::CoUninitialize();
}

CVSSTATUS CvsWinMMCSSThreadCharacteristics::SetThreadCharacteristics(const wchar_t* taskName) {
  // mHandle holds a single registration, so an earlier one is given back before a new one is
  // requested.
  RevertThreadCharacteristics();
  DWORD taskIndex = 0;
  HANDLE h = ::AvSetMmThreadCharacteristicsW(taskName, &taskIndex);
  if (h == nullptr) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinMMCSSThreadCharacteristics::SetThreadCharacteristics",
             "AvSetMmThreadCharacteristics failed, err={}", CvsStatusArg(st));
    return st;
  }
  mHandle = h;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinMMCSSThreadCharacteristics::RevertThreadCharacteristics() {
  if (mHandle == nullptr) return CVSSTATUS_SUCCESS;
  if (::AvRevertMmThreadCharacteristics(mHandle)) {
    // Cleared only on success; after a failure the handle stays, and a later call or the
    // destructor tries again.
    mHandle = nullptr;
    return CVSSTATUS_SUCCESS;
  }
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinMMCSSThreadCharacteristics::RevertThreadCharacteristics",
           "AvRevertMmThreadCharacteristics failed, err={}", CvsStatusArg(st));
  return st;
}

}  // namespace corvash
