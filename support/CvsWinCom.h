// COM initialisation of a thread and MMCSS thread characteristics.
#pragma once

#include "support/CvsStatus.h"
#include "support/CvsWinApi.h"

namespace corvash {

// Initialises the calling thread's COM (multithreaded apartment); the
// destructor uninitialises it only when the initialisation succeeded.
class CvsWinComInit {
 public:
  CvsWinComInit() = default;
  ~CvsWinComInit();
  CvsWinComInit(const CvsWinComInit&) = delete;
  CvsWinComInit& operator=(const CvsWinComInit&) = delete;

  CVSSTATUS Initialize();
  HRESULT GetResult() const { return mResult; }

 private:
  bool mInitialized = false;
  HRESULT mResult = 0;
};

// Registers the calling thread with MMCSS (for example "Pro Audio"); the
// destructor reverts. A failure is traced and the thread goes on without it.
class CvsWinMMCSSThreadCharacteristics {
 public:
  CvsWinMMCSSThreadCharacteristics() = default;
  ~CvsWinMMCSSThreadCharacteristics() { RevertThreadCharacteristics(); }
  CvsWinMMCSSThreadCharacteristics(const CvsWinMMCSSThreadCharacteristics&) = delete;
  CvsWinMMCSSThreadCharacteristics& operator=(const CvsWinMMCSSThreadCharacteristics&) = delete;

  CVSSTATUS SetThreadCharacteristics(const wchar_t* taskName);
  CVSSTATUS RevertThreadCharacteristics();
  HANDLE GetHandle() const { return mHandle; }

 private:
  HANDLE mHandle = nullptr;
};

}  // namespace corvash
