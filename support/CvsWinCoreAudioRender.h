// WASAPI render engine: a shared-mode, event-driven stream on an endpoint,
// filled by one worker thread ("Pro Audio") that asks the render callback for
// every free part of the endpoint buffer.
//
// States and threads as for the capture engine (CvsWinCoreAudioCapture.h).
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

namespace corvash {

class CvsWinCoreAudioRenderCallbackInterface {
 public:
  virtual ~CvsWinCoreAudioRenderCallbackInterface() = default;
  // On the worker thread: fill `frames` frames of the endpoint buffer.
  virtual void FillBuffer(BYTE* data, uint32_t frames) = 0;
  virtual void Error(HRESULT hr) = 0;
};

class CvsWinCoreAudioRender {
 public:
  CvsWinCoreAudioRender();
  ~CvsWinCoreAudioRender();
  CvsWinCoreAudioRender(const CvsWinCoreAudioRender&) = delete;
  CvsWinCoreAudioRender& operator=(const CvsWinCoreAudioRender&) = delete;

  CVSSTATUS Init(CvsWinCoreAudioDevice& device, const WAVEFORMATEXTENSIBLE* format, uint32_t bufferDurationUs);
  CVSSTATUS Start(CvsWinCoreAudioRenderCallbackInterface* callbackInterface);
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
  CvsWinCoreAudioRenderClient mAudioRenderClient;
  CvsWinEvent mAudioEvent{false};
  int32_t mWaitTimeoutMs = -1;
  uint32_t mNumBufferFrames = 0;
  CvsWinCoreAudioRenderCallbackInterface* mCallbackInterface = nullptr;
  bool mExclusive = false;
  bool mEventDriven = false;
  bool mAutoConvertPcm = false;
  bool mRateAdjust = false;
  uint32_t mBufferDurationUs = 0;
};

}  // namespace corvash
