/*
 * Runs the life cycle shared by the capture and render streams. Init builds the chain from device
 * to audio client to service client, and Start creates a terminate event and a worker thread. The
 * worker starts the stream, then sleeps until either the terminate event or the audio event is
 * signalled, passing each audio event to the derived engine's ProcessAudio. Stop signals and joins
 * that thread before anything it uses is cleared, and Close then releases the stream objects. The
 * initialized and started flags reject calls made out of order.
 */
#include "support/CvsWinCoreAudioEngine.h"

#include <cstring>
#include <exception>

#include "support/CvsLog.h"
#include "support/CvsWinCom.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinCoreAudioRender.h"

namespace corvash {

// Close cannot be called from here: the derived part is already destroyed, so ReleaseStreamService
// would be a pure virtual call.
template <class CallbackInterface>
CvsWinCoreAudioEngine<CallbackInterface>::~CvsWinCoreAudioEngine() {
  // The engine's destructor has closed the stream; the events go last.
  mAudioEvent.Close();
  mTerminateEvent.Close();
}

// Runs only while no worker exists: from Close after the join, or from a failing Init. It copes
// with a half-finished Init, because releasing an empty wrapper does nothing. The service goes
// before the client it came from, and the client before its device.
template <class CallbackInterface>
void CvsWinCoreAudioEngine<CallbackInterface>::ReleaseAll() {
  ReleaseStreamService();
  mAudioClient.Release();
  mAudioDevice.Release();
  std::memset(&mFormat, 0, sizeof mFormat);
  mExclusive = mEventDriven = mAutoConvertPcm = false;
  mBufferDurationUs = 0;
  mWaitTimeoutMs = 0;
  mInitialized = false;
}

template <class CallbackInterface>
CVSSTATUS CvsWinCoreAudioEngine<CallbackInterface>::Init(
    CvsWinCoreAudioDevice &device, const WAVEFORMATEXTENSIBLE *format,
    uint32_t bufferDurationUs) {
  const char *const kInit = mNames.init;
  if (mInitialized) {
    CvsLog(CVS_LOG_ERROR, kInit, "already initialized");
    return CVSSTATUS_ALREADY_DONE;
  }
  // Set before the work is done; every failure path below clears it again through ReleaseAll, so
  // Init can be retried.
  mInitialized = true;
  // Takes a reference of its own, so the caller may release its device wrapper after Init.
  mAudioDevice.Assign(device.Get());
  if (format)
    std::memcpy(&mFormat, format, sizeof mFormat);
  else
    std::memset(&mFormat, 0, sizeof mFormat);
  // These flags describe the stream but do not configure it: the Initialize call below passes its
  // own constants, so both places must change together.
  mExclusive = false;
  mEventDriven = true;
  mAutoConvertPcm = true;
  mBufferDurationUs = bufferDurationUs;

  CVSSTATUS st = mAudioDevice.ActivateInterface(mAudioClient);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit,
           "mAudioDevice.ActivateAudioClient failed with hr={}",
           CvsStatusArg{st});
    Close();
    return st;
  }

  // REFERENCE_TIME counts units of 100 ns, so 20000 us becomes 200000. The cast comes first so
  // that the multiplication is done in 64 bits; a large 32-bit duration would wrap otherwise.
  const REFERENCE_TIME duration =
      static_cast<REFERENCE_TIME>(bufferDurationUs) * 10;
  TraceStreamParameters(duration);

  // The remaining client calls need an initialised client, so this comes first. Shared mode takes
  // a periodicity of 0.
  st = mAudioClient.Initialize(AUDCLNT_SHAREMODE_SHARED,
                               kCvsCoreAudioStreamFlags, duration, 0,
                               &mFormat.Format);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioClient.Initialize failed with hr={}",
           CvsStatusArg{st});
    ReleaseAll();
    return st;
  }

  st = mAudioEvent.CreateEventObj();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioEvent.CreateEventObj failed, err={}",
           CvsStatusArg{st});
    ReleaseAll();
    return st;
  }
  // An event-driven stream cannot be started until it has its event handle, and the worker calls
  // Start without checking for one.
  st = mAudioClient.SetEventHandle(mAudioEvent.GetHandle());
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit,
           "mAudioClient.SetEventHandle failed with hr={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }

  st = mAudioClient.GetBufferSize(&mNumBufferFrames);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioClient.GetBufferSize failed with hr={}",
           CvsStatusArg{st});
    Close();
    return st;
  }
  CvsLog(CVS_LOG_INFO, kInit, "mNumBufferFrames={}", mNumBufferFrames);

  st = GetStreamService();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, mNames.serviceCreateFailed, CvsStatusArg{st});
    ReleaseAll();
    return st;
  }
  // ReleaseAll leaves the timeout at 0, so every Init has to set it again. As a DWORD, -1 has the
  // same bits as INFINITE.
  mWaitTimeoutMs = -1;
  return CVSSTATUS_SUCCESS;
}

template <class CallbackInterface>
CVSSTATUS CvsWinCoreAudioEngine<CallbackInterface>::Start(
    CallbackInterface *callbackInterface) {
  const char *const kStart = mNames.start;
  if (!mInitialized) {
    CvsLog(CVS_LOG_ERROR, kStart, "not initialized");
    return CVSSTATUS_NOT_INITIALIZED;
  }
  if (mStarted) {
    CvsLog(CVS_LOG_ERROR, kStart, "already started");
    return CVSSTATUS_ALREADY_OPEN;
  }
  if (callbackInterface == nullptr) {
    CvsLog(CVS_LOG_ERROR, kStart, "nullptr == callbackInterface");
    return CVSSTATUS_INVALID_PARAMETER;
  }
  mStarted = true;
  // Must be set before the thread exists, since the worker may report an error through it at once.
  mCallbackInterface = callbackInterface;
  CVSSTATUS st = mTerminateEvent.CreateEventObj();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kStart,
           "mTerminateEvent.CreateEventObj failed, err={}", CvsStatusArg{st});
    mStarted = false;
    return st;
  }
  st = mThread.CreateThread(&CvsWinCoreAudioEngine::WorkerThreadRoutine, this);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kStart, "mThead.CreateThread failed, err={}",
           CvsStatusArg{st});
    // Stop takes a valid terminate event as the sign that there is a thread to join, so the event
    // must not outlive a failed thread creation.
    mTerminateEvent.Close();
    mStarted = false;
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

// Can be called when nothing is running: without a valid terminate event there is no join. The
// event and the callback pointer are dropped only after the join, because the worker uses both
// until it ends. The stream objects stay, so Start may follow again.
template <class CallbackInterface>
void CvsWinCoreAudioEngine<CallbackInterface>::Stop() {
  if (mTerminateEvent.IsValid()) {
    mTerminateEvent.SetEvent();
    mThread.JoinAndDestroy();
    mTerminateEvent.Close();
  }
  mCallbackInterface = nullptr;
  mStarted = false;
}

template <class CallbackInterface>
void CvsWinCoreAudioEngine<CallbackInterface>::Close() {
  Stop();
  ReleaseAll();
}

// Keeps a std::exception, for instance one thrown by a callback, from leaving the thread function
// and ending the process. The engine still counts as started until the owner calls Stop.
template <class CallbackInterface>
unsigned
CvsWinCoreAudioEngine<CallbackInterface>::WorkerThreadRoutine(void *argument) {
  auto *engine = static_cast<CvsWinCoreAudioEngine *>(argument);
  try {
    engine->Worker();
  } catch (const std::exception &e) {
    CvsLog(CVS_LOG_FATAL, engine->mNames.worker,
           "worker ended by an exception: {}", e.what());
  }
  return 0;
}

template <class CallbackInterface>
void CvsWinCoreAudioEngine<CallbackInterface>::Worker() {
  const char *const kWorker = mNames.worker;
  // COM is initialised per thread, so the worker needs this for itself.
  CvsWinComInit com;
  com.Initialize();
  CvsWinMMCSSThreadCharacteristics mmcss;
  mmcss.SetThreadCharacteristics(L"Pro Audio");

  // A failed start is reported and the worker stays: only the terminate event
  // ends it, so the engine never reports started without a thread.
  CVSSTATUS st = mAudioClient.Start();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kWorker, "mAudioClient.Start failed with hr={}",
           CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
  }

  // The order matters: when both events are signalled the wait reports the lower index, so
  // termination wins over pending audio. The handles are read once and must stay open until the
  // worker is joined.
  const HANDLE handles[2] = {mTerminateEvent.GetHandle(),
                             mAudioEvent.GetHandle()};
  for (;;) {
    DWORD index = 0;
    st = CvsWinHandle::WaitForMultipleObjects(handles, 2, mWaitTimeoutMs,
                                              &index);
    if (st != CVSSTATUS_SUCCESS) {
      CvsLog(CVS_LOG_FATAL, kWorker, "WaitForAnyObject returned {}",
             CvsStatusArg{st});
      // The pause keeps a wait that fails repeatedly from turning into a busy loop.
      CvsWinSleep(20);
      continue;
    }
    if (index == 0)
      break;
    ProcessAudio();
  }

  // The callback is still set here, since the owner's Stop clears it only after joining this
  // thread.
  st = mAudioClient.Stop();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kWorker, "mAudioClient.Stop failed with hr={}",
           CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
  }
  mmcss.RevertThreadCharacteristics();
}

// The template's members are defined in this source file, so an engine with another callback type
// needs its own instantiation here to link.
template class CvsWinCoreAudioEngine<CvsWinCoreAudioCaptureCallbackInterface>;
template class CvsWinCoreAudioEngine<CvsWinCoreAudioRenderCallbackInterface>;

} // namespace corvash
