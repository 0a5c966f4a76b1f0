// WASAPI capture engine: a shared-mode, event-driven stream on an endpoint,
// read by one worker thread ("Pro Audio") that hands every packet to the
// capture callback.
//
// States: closed -> Init -> initialised -> Start -> started -> Stop ->
// initialised -> Close -> closed. Init, Start, Stop and Close run on the
// owner's thread; Stop waits for the worker and must not be called from a
// callback. Failures inside the worker reach the owner through Error; the
// worker keeps running until Stop.
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

namespace corvash {

// Stream flags of both engines: automatic PCM conversion with the default
// resampler quality, event callback, no persisted session: 0x880C0000.
constexpr DWORD kCvsCoreAudioStreamFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                           AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                           AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

class CvsWinCoreAudioCaptureCallbackInterface {
 public:
  virtual ~CvsWinCoreAudioCaptureCallbackInterface() = default;
  // On the worker thread, for every captured packet; must return quickly.
  virtual void CompleteBuffer(const BYTE* data, uint32_t frames, uint32_t flags) = 0;
  virtual void Error(HRESULT hr) = 0;
};

class CvsWinCoreAudioCapture {
 public:
  CvsWinCoreAudioCapture();
  ~CvsWinCoreAudioCapture();
  CvsWinCoreAudioCapture(const CvsWinCoreAudioCapture&) = delete;
  CvsWinCoreAudioCapture& operator=(const CvsWinCoreAudioCapture&) = delete;

  CVSSTATUS Init(CvsWinCoreAudioDevice& device, const WAVEFORMATEXTENSIBLE* format, uint32_t bufferDurationUs);
  CVSSTATUS Start(CvsWinCoreAudioCaptureCallbackInterface* callbackInterface);
  void Stop();
  void Close();

  bool IsInitialized() const { return mInitialized; }
  bool IsStarted() const { return mStarted; }
  uint32_t GetNumBufferFrames() const { return mNumBufferFrames; }

 private:
  static unsigned WorkerThreadRoutine(void* argument);
  void Worker();
  void ProcessAudio();
  void ReleaseAll();

  CvsWinThread mThread;
  CvsWinEvent mTerminateEvent{false};
  bool mInitialized = false;
  bool mStarted = false;
  CvsWinCoreAudioDevice mAudioDevice;
  WAVEFORMATEXTENSIBLE mFormat{};
  CvsWinCoreAudioClient mAudioClient;
  CvsWinCoreAudioCaptureClient mAudioCaptureClient;
  CvsWinEvent mAudioEvent{false};
  int32_t mWaitTimeoutMs = -1;
  uint32_t mNumBufferFrames = 0;
  CvsWinCoreAudioCaptureCallbackInterface* mCallbackInterface = nullptr;
  bool mExclusive = false;
  bool mEventDriven = false;
  bool mLoopback = false;
  bool mAutoConvertPcm = false;
  uint32_t mBufferDurationUs = 0;
};

}  // namespace corvash
