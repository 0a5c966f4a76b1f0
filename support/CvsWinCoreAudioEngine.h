// Common part of the WASAPI capture and render engines: a shared-mode,
// event-driven stream on an endpoint, served by one worker thread
// ("Pro Audio") that wakes on the endpoint's buffer event and hands the
// buffer work to the engine's ProcessAudio.
//
// States: closed -> Init -> initialised -> Start -> started -> Stop ->
// initialised -> Close -> closed. Init, Start, Stop and Close run on the
// owner's thread; Stop waits for the worker and must not be called from a
// callback. Failures inside the worker reach the owner through the callback's
// Error; the worker keeps running until Stop.
//
// An engine supplies its qualified trace names, the service client it asks
// the audio client for, and the per-wake-up work. Its destructor must call
// Close: the worker and the release of the service client use the engine's
// own members.
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

namespace corvash {

// Stream flags of both engines: automatic PCM conversion with the default
// resampler quality, event callback, no persisted session: 0x880C0000.
constexpr DWORD kCvsCoreAudioStreamFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

// Qualified names the engine traces under, and the trace of a failed service
// request ("...Client::Create failed with hr={}").
struct CvsWinCoreAudioEngineTraceNames {
  const char *init;
  const char *start;
  const char *worker;
  const char *serviceCreateFailed;
};

template <class CallbackInterface> class CvsWinCoreAudioEngine {
public:
  CvsWinCoreAudioEngine(const CvsWinCoreAudioEngine &) = delete;
  CvsWinCoreAudioEngine &operator=(const CvsWinCoreAudioEngine &) = delete;

  CVSSTATUS Init(CvsWinCoreAudioDevice &device,
                 const WAVEFORMATEXTENSIBLE *format, uint32_t bufferDurationUs);
  CVSSTATUS Start(CallbackInterface *callbackInterface);
  void Stop();
  void Close();

  bool IsInitialized() const { return mInitialized; }
  bool IsStarted() const { return mStarted; }
  uint32_t GetNumBufferFrames() const { return mNumBufferFrames; }

protected:
  explicit CvsWinCoreAudioEngine(const CvsWinCoreAudioEngineTraceNames &names)
      : mNames(names) {}
  ~CvsWinCoreAudioEngine();

  // Traces the stream parameters (level 4) before the audio client is set up.
  virtual void TraceStreamParameters(REFERENCE_TIME duration) = 0;
  // Asks mAudioClient for the engine's capture or render service.
  virtual CVSSTATUS GetStreamService() = 0;
  // Releases that service and clears the engine's own mode flags.
  virtual void ReleaseStreamService() = 0;
  // On the worker thread, once per buffer event.
  virtual void ProcessAudio() = 0;

  CvsWinCoreAudioClient mAudioClient;
  uint32_t mNumBufferFrames = 0;
  CallbackInterface *mCallbackInterface = nullptr;
  bool mExclusive = false;
  bool mEventDriven = false;
  bool mAutoConvertPcm = false;

private:
  static unsigned WorkerThreadRoutine(void *argument);
  void Worker();
  void ReleaseAll();

  const CvsWinCoreAudioEngineTraceNames mNames;
  CvsWinThread mThread;
  CvsWinEvent mTerminateEvent{false};
  bool mInitialized = false;
  bool mStarted = false;
  CvsWinCoreAudioDevice mAudioDevice;
  WAVEFORMATEXTENSIBLE mFormat{};
  CvsWinEvent mAudioEvent{false};
  int32_t mWaitTimeoutMs = -1;
  uint32_t mBufferDurationUs = 0;
};

} // namespace corvash
