#include "support/CvsWinCoreAudioCapture.h"

#include <cstring>
#include <exception>

#include "support/CvsLog.h"
#include "support/CvsWinCom.h"

namespace corvash {

namespace {
const char* const kInit = "corvash::CvsWinCoreAudioCapture::Init";
const char* const kStart = "corvash::CvsWinCoreAudioCapture::Start";
const char* const kWorker = "corvash::CvsWinCoreAudioCapture::WorkerThreadRoutine";
const char* const kProcess = "corvash::CvsWinCoreAudioCapture::ProcessAudio";
}  // namespace

CvsWinCoreAudioCapture::CvsWinCoreAudioCapture() = default;

CvsWinCoreAudioCapture::~CvsWinCoreAudioCapture() {
  Close();  // a running worker is stopped before its engine goes away
  mAudioEvent.Close();
  mTerminateEvent.Close();
}

void CvsWinCoreAudioCapture::ReleaseAll() {
  mAudioCaptureClient.Release();
  mAudioClient.Release();
  mAudioDevice.Release();
  std::memset(&mFormat, 0, sizeof mFormat);
  mExclusive = mEventDriven = mLoopback = mAutoConvertPcm = false;
  mBufferDurationUs = 0;
  mWaitTimeoutMs = 0;
  mInitialized = false;
}

CVSSTATUS CvsWinCoreAudioCapture::Init(CvsWinCoreAudioDevice& device, const WAVEFORMATEXTENSIBLE* format,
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
  mLoopback = false;
  mAutoConvertPcm = true;
  mBufferDurationUs = bufferDurationUs;

  CVSSTATUS st = mAudioDevice.ActivateInterface(mAudioClient);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "mAudioDevice.ActivateAudioClient failed with hr={}", CvsStatusArg{st});
    Close();
    return st;
  }

  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(bufferDurationUs) * 10;
  CvsLog(CVS_LOG_INFO, kInit, "exclusive={} mEventDriven={} interval={}", mExclusive, mEventDriven, duration);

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

  st = mAudioClient.GetService(IID_IAudioCaptureClient, mAudioCaptureClient);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kInit, "CvsWinCoreAudioCaptureClient::Create failed with hr={}", CvsStatusArg{st});
    ReleaseAll();
    return st;
  }
  mWaitTimeoutMs = -1;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsWinCoreAudioCapture::Start(CvsWinCoreAudioCaptureCallbackInterface* callbackInterface) {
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
  st = mThread.CreateThread(&CvsWinCoreAudioCapture::WorkerThreadRoutine, this);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kStart, "mThead.CreateThread failed, err={}", CvsStatusArg{st});
    mTerminateEvent.Close();
    mStarted = false;
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

void CvsWinCoreAudioCapture::Stop() {
  if (mTerminateEvent.IsValid()) {
    mTerminateEvent.SetEvent();
    mThread.JoinAndDestroy();
    mTerminateEvent.Close();
  }
  mCallbackInterface = nullptr;
  mStarted = false;
}

void CvsWinCoreAudioCapture::Close() {
  Stop();
  ReleaseAll();
}

unsigned CvsWinCoreAudioCapture::WorkerThreadRoutine(void* argument) {
  try {
    static_cast<CvsWinCoreAudioCapture*>(argument)->Worker();
  } catch (const std::exception& e) {
    CvsLog(CVS_LOG_FATAL, kWorker, "worker ended by an exception: {}", e.what());
  }
  return 0;
}

void CvsWinCoreAudioCapture::Worker() {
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

void CvsWinCoreAudioCapture::ProcessAudio() {
  bool first = true;
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 qpcPosition = 0;
    const HRESULT hr =
        static_cast<HRESULT>(mAudioCaptureClient.GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition));
    if (hr != S_OK && hr != AUDCLNT_S_BUFFER_EMPTY && hr != AUDCLNT_E_BUFFER_ERROR) {
      CvsLog(CVS_LOG_ERROR, kProcess, "mAudioCaptureClient.GetBuffer failed with hr={}",
             CvsStatusArg{static_cast<CVSSTATUS>(hr)});
      mCallbackInterface->Error(hr);
      Sleep(20);
      return;
    }
    if (frames == 0) return;
    if (first) {
      flags &= ~AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      first = false;
    }
    mCallbackInterface->CompleteBuffer(data, frames, flags);
    CVSSTATUS st = mAudioCaptureClient.ReleaseBuffer(frames);
    if (st != CVSSTATUS_SUCCESS) {
      CvsLog(CVS_LOG_ERROR, kProcess, "mAudioCaptureClient.ReleaseBuffer failed with hr={}", CvsStatusArg{st});
      mCallbackInterface->Error(static_cast<HRESULT>(st));
      Sleep(20);
      return;
    }
  }
}

}  // namespace corvash
