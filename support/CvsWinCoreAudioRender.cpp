/*
 * Keeps a WASAPI render endpoint's buffer topped up from a callback. The engine base class opens
 * the stream and runs the worker thread, which calls ProcessAudio for each buffer event. Each call
 * makes at most one request, covering all the space free at that moment. Failures are traced and
 * passed to the callback's Error, and the worker then waits for the next event.
 */
#include "support/CvsWinCoreAudioRender.h"

#include "support/CvsLog.h"
#include "support/CvsWinCom.h"

namespace corvash {

namespace {
const char *const kProcess = "corvash::CvsWinCoreAudioRender::ProcessAudio";

// The base class uses the last entry as a format string with the status as its only argument, so
// it must keep exactly one placeholder.
constexpr CvsWinCoreAudioEngineTraceNames kTraceNames = {
    "corvash::CvsWinCoreAudioRender::Init",
    "corvash::CvsWinCoreAudioRender::Start",
    "corvash::CvsWinCoreAudioRender::WorkerThreadRoutine",
    "CvsWinCoreAudioRenderClient::Create failed with hr={}",
};
const char *const kInit = kTraceNames.init;
} // namespace

CvsWinCoreAudioRender::CvsWinCoreAudioRender()
    : CvsWinCoreAudioEngine(kTraceNames) {}

CvsWinCoreAudioRender::~CvsWinCoreAudioRender() {
  Close(); // a running worker is stopped before its engine goes away
}

void CvsWinCoreAudioRender::TraceStreamParameters(REFERENCE_TIME duration) {
  const REFERENCE_TIME periodicity = 0;
  CvsLog(CVS_LOG_INFO, kInit,
         "ExclusiveMode={} EventDriven={} BufferDuration={} Periodicity={}",
         mExclusive, mEventDriven, duration, periodicity);
}

CVSSTATUS CvsWinCoreAudioRender::GetStreamService() {
  return mAudioClient.GetService(IID_IAudioRenderClient, mAudioRenderClient);
}

void CvsWinCoreAudioRender::ReleaseStreamService() {
  mAudioRenderClient.Release();
  mRateAdjust = false;
}

void CvsWinCoreAudioRender::ProcessAudio() {
  UINT32 padding = 0;
  CVSSTATUS st = mAudioClient.GetCurrentPadding(&padding);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess,
           "mAudioClient.GetCurrentPadding failed with hr={}",
           CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    CvsWinSleep(20);
    return;
  }
  // Padding is the number of frames queued but not yet played: with a buffer of 1056 frames and a
  // padding of 480, 576 are free. The comparison keeps the unsigned subtraction from wrapping.
  const uint32_t available =
      padding < mNumBufferFrames ? mNumBufferFrames - padding : 0;
  CvsLog(CVS_LOG_VERBOSE, kProcess, "numFramesAvailable={}", available);
  if (available == 0)
    return;
  BYTE *data = nullptr;
  st = mAudioRenderClient.GetBuffer(available, &data);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess,
           "mAudioClient.GetBuffer 2 failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    CvsWinSleep(20);
    return;
  }
  // The callback has to write every requested frame: the release below commits the same count, and
  // its flags of 0 do not mark the data as silent.
  mCallbackInterface->FillBuffer(data, available);
  st = mAudioRenderClient.ReleaseBuffer(available, 0);
  if (st != CVSSTATUS_SUCCESS) {
    CvsLog(CVS_LOG_ERROR, kProcess,
           "mAudioClient.ReleaseBuffer failed with hr={}", CvsStatusArg{st});
    mCallbackInterface->Error(static_cast<HRESULT>(st));
    // The pause also delays the worker's reaction to the terminate event, by about 20 ms.
    CvsWinSleep(20);
  }
}

} // namespace corvash
