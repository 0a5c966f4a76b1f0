/*
 * Drains a WASAPI capture endpoint into a callback. The engine base class opens the stream and
 * runs the worker thread, which calls ProcessAudio for each buffer event. That method reads
 * through the service client that GetStreamService fills during Init, so Init must succeed before
 * Start.
 */
#include "support/CvsWinCoreAudioCapture.h"

#include "support/CvsLog.h"
#include "support/CvsWinCom.h"

namespace corvash {

namespace {
const char *const kProcess = "corvash::CvsWinCoreAudioCapture::ProcessAudio";

constexpr CvsWinCoreAudioEngineTraceNames kTraceNames = {
    "corvash::CvsWinCoreAudioCapture::Init",
    "corvash::CvsWinCoreAudioCapture::Start",
    "corvash::CvsWinCoreAudioCapture::WorkerThreadRoutine",
    "CvsWinCoreAudioCaptureClient::Create failed with hr={}",
};
const char *const kInit = kTraceNames.init;
} // namespace

CvsWinCoreAudioCapture::CvsWinCoreAudioCapture()
    : CvsWinCoreAudioEngine(kTraceNames) {}

CvsWinCoreAudioCapture::~CvsWinCoreAudioCapture() {
  Close(); // a running worker is stopped before its engine goes away
}

void CvsWinCoreAudioCapture::TraceStreamParameters(REFERENCE_TIME duration) {
  CvsLog(CVS_LOG_INFO, kInit, "exclusive={} mEventDriven={} interval={}",
         mExclusive, mEventDriven, duration);
}

CVSSTATUS CvsWinCoreAudioCapture::GetStreamService() {
  return mAudioClient.GetService(IID_IAudioCaptureClient, mAudioCaptureClient);
}

// Also runs when Init fails before the service was obtained; releasing an empty wrapper does
// nothing.
void CvsWinCoreAudioCapture::ReleaseStreamService() {
  mAudioCaptureClient.Release();
  mLoopback = false;
}

void CvsWinCoreAudioCapture::ProcessAudio() {
  bool first = true;
  for (;;) {
    BYTE *data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 qpcPosition = 0;
    const HRESULT hr = static_cast<HRESULT>(mAudioCaptureClient.GetBuffer(
        &data, &frames, &flags, &devicePosition, &qpcPosition));
    // AUDCLNT_E_BUFFER_ERROR is not reported to the callback: with frames at 0, the check below
    // ends this pass and the worker waits for the next event.
    if (hr != S_OK && hr != AUDCLNT_S_BUFFER_EMPTY &&
        hr != AUDCLNT_E_BUFFER_ERROR) {
      CvsLog(CVS_LOG_ERROR, kProcess,
             "mAudioCaptureClient.GetBuffer failed with hr={}",
             CvsStatusArg{static_cast<CVSSTATUS>(hr)});
      mCallbackInterface->Error(hr);
      Sleep(20);
      return;
    }
    if (frames == 0)
      return;
    // The variable is local, so the first packet of every pass loses its discontinuity flag, while
    // later packets in the same pass keep theirs. For example, discontinuity plus silent (0x1 |
    // 0x2 = 3) reaches the callback as 2.
    if (first) {
      flags &= ~AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      first = false;
    }
    // The packet memory is valid only until ReleaseBuffer, so the callback must copy what it wants
    // to keep.
    mCallbackInterface->CompleteBuffer(data, frames, flags);
    CVSSTATUS st = mAudioCaptureClient.ReleaseBuffer(frames);
    if (st != CVSSTATUS_SUCCESS) {
      CvsLog(CVS_LOG_ERROR, kProcess,
             "mAudioCaptureClient.ReleaseBuffer failed with hr={}",
             CvsStatusArg{st});
      mCallbackInterface->Error(static_cast<HRESULT>(st));
      Sleep(20);
      return;
    }
  }
}

} // namespace corvash
