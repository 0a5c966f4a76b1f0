#include "support/CvsWinCoreAudioRender.h"

#include <cstring>
#include <exception>

#include "support/CvsLog.h"
#include "support/CvsWinCom.h"

namespace corvash {

namespace {
const char* const kInit = "corvash::CvsWinCoreAudioRender::Init";
const char* const kStart = "corvash::CvsWinCoreAudioRender::Start";
const char* const kWorker = "corvash::CvsWinCoreAudioRender::WorkerThreadRoutine";
const char* const kProcess = "corvash::CvsWinCoreAudioRender::ProcessAudio";
}  // namespace

CvsWinCoreAudioRender::CvsWinCoreAudioRender() = default;

CvsWinCoreAudioRender::~CvsWinCoreAudioRender() {
  Close();  // a running worker is stopped before its engine goes away
  mAudioEvent.Close();
  mTerminateEvent.Close();
}

void CvsWinCoreAudioRender::ReleaseAll() {
  mAudioRenderClient.Release();
  mAudioClient.Release();
  mAudioDevice.Release();
  std::memset(&mFormat, 0, sizeof mFormat);
  mExclusive = mEventDriven = mAutoConvertPcm = mRateAdjust = false;
  mBufferDurationUs = 0;
  mWaitTimeoutMs = 0;
  mInitialized = false;
}

CVSSTATUS CvsWinCoreAudioRender::Init(CvsWinCoreAudioDevice& device, const WAVEFORMATEXTENSIBLE* format,
                                       uint32_t bufferDurationUs) {
  if (mInitialized) {
    CvsLog(CVS_LOG_ERROR, kInit, "already initialized");
    return CVSSTATUS_ALREADY_DONE;
  }
  mInitialized = true;
  mAudioDevice.Assign(device.Get());
  if (format) std::memcpy(&mFormat, format, sizeof mFormat);
  else std::memset(&mFormat, 0, sizeof mFormat);
  mExclusive = false;
  mEventDriven = true;
  mAutoConvertPcm = true;
  mRateAdjust = false;
  mBufferDurationUs = bufferDurationUs;

  CVSSTATUS st = mAudioDevice.ActivateInterface(mAudioClient);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioDevice.ActivateAudioClient failed with hr={}", CvsStatusArg{st});
    Close();
    return st;
  }

  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(bufferDurationUs) * 10;
  const REFERENCE_TIME periodicity = 0;
  CvsLog(CVS_LOG_INFO, kInit, "ExclusiveMode={} EventDriven={} BufferDuration={} Periodicity={}", mExclusive,
         mEventDriven, duration, periodicity);

  st = mAudioClient.Initialize(AUDCLNT_SHAREMODE_SHARED, kCvsCoreAudioStreamFlags, duration, 0, &mFormat.Format);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioClient.Initialize failed with hr={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }

  st = mAudioEvent.CreateEventObj();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioEvent.CreateEventObj failed, err={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }
  st = mAudioClient.SetEventHandle(mAudioEvent.GetHandle());
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioClient.SetEventHandle failed with hr={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }

  st = mAudioClient.GetBufferSize(&mNumBufferFrames);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioClient.GetBufferSize failed with hr={}", CvsStatusArg{st});
    Close();
    return st;
  }
  CvsLog(CVS_LOG_INFO, kInit, "mNumBufferFrames={}", mNumBufferFrames);

  st = mAudioClient.GetService(IID_IAudioRenderClient, mAudioRenderClient);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "CvsWinCoreAudioRenderClient::Create failed with hr={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }
  mWaitTimeoutMs = -1;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinCoreAudioRender::Start(CvsWinCoreAudioRenderCallbackInterface* callbackInterface) {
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
  mCallbackInterface = callbackInterface;
  CVSSTATUS st = mTerminateEvent.CreateEventObj();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kStart, "mTerminateEvent.CreateEventObj failed, err={}", CvsStatusArg{st});
    mStarted = false;
    return st;
  }
  st = mThread.CreateThread(&CvsWinCoreAudioRender::WorkerThreadRoutine, this);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kStart, "mThead.CreateThread failed, err={}", CvsStatusArg{st});
    mTerminateEvent.Close();
    mStarted = false;
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

void CvsWinCoreAudioRender::Stop() {
  if (mTerminateEvent.IsValid()) {
    mTerminateEvent.SetEvent();
    mThread.JoinAndDestroy();
    mTerminateEvent.Close();
  }
  mCallbackInterface = nullptr;
  mStarted = false;
}

void CvsWinCoreAudioRender::Close() {
  Stop();
  ReleaseAll();
}

unsigned CvsWinCoreAudioRender::WorkerThreadRoutine(void* argument) {
  try {
    static_cast<CvsWinCoreAudioRender*>(argument)->Worker();
  } catch (const std::exception& e) {
    CvsLog(CVS_LOG_FATAL, kWorker, "worker ended by an exception: {}", e.what());
  }
  return 0;
}

void CvsWinCoreAudioRender::Worker() {
  CvsWinComInit com;
  com.Initialize();
  CvsWinMMCSSThreadCharacteristics mmcss;
  mmcss.SetThreadCharacteristics(L"Pro Audio");

  // A failed start is reported and the worker stays: only the terminate event
  // ends it, so the engine never reports started without a thread.
  CVSSTATUS st = mAudioClient.Start();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kWorker, "mAudioClient.Start failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
  }

  const HANDLE handles[2] = {mTerminateEvent.GetHandle(), mAudioEvent.GetHandle()};
  for (;;) {
    DWORD index = 0;
    st = CvsWinHandle::WaitForMultipleObjects(handles, 2, mWaitTimeoutMs, &index);
    if (st != CVSSTATUS_SUCCESS) {
      CvsLog(CVS_LOG_FATAL, kWorker, "WaitForAnyObject returned {}", CvsStatusArg{st});
      CvsWinSleep(20);
      continue;
    }
    if (index == 0) break;
    ProcessAudio();
  }

  st = mAudioClient.Stop();
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kWorker, "mAudioClient.Stop failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
  }
  mmcss.RevertThreadCharacteristics();
}

void CvsWinCoreAudioRender::ProcessAudio() {
  UINT32 padding = 0;
  CVSSTATUS st = mAudioClient.GetCurrentPadding(&padding);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess, "mAudioClient.GetCurrentPadding failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    CvsWinSleep(20);
    return;
  }
  const uint32_t available = padding < mNumBufferFrames ? mNumBufferFrames - padding : 0;
  CvsLog(CVS_LOG_VERBOSE, kProcess, "numFramesAvailable={}", available);
  if (available == 0) return;
  BYTE* data = nullptr;
  st = mAudioRenderClient.GetBuffer(available, &data);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess, "mAudioClient.GetBuffer 2 failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    CvsWinSleep(20);
    return;
  }
  mCallbackInterface->FillBuffer(data, available);
  st = mAudioRenderClient.ReleaseBuffer(available, 0);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess, "mAudioClient.ReleaseBuffer failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    CvsWinSleep(20);
  }
}

}  // namespace corvash
