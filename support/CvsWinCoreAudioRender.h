// WASAPI render engine: a shared-mode, event-driven stream on an endpoint,
// filled by one worker thread ("Pro Audio") that asks the render callback for
// every free part of the endpoint buffer.
//
// States and threads as for every engine (CvsWinCoreAudioEngine.h).
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinCoreAudioEngine.h"

namespace corvash {

class CvsWinCoreAudioRenderCallbackInterface {
public:
  virtual ~CvsWinCoreAudioRenderCallbackInterface() = default;
  // On the worker thread: fill `frames` frames of the endpoint buffer.
  virtual void FillBuffer(BYTE *data, uint32_t frames) = 0;
  virtual void Error(HRESULT hr) = 0;
};

class CvsWinCoreAudioRender final
    : public CvsWinCoreAudioEngine<CvsWinCoreAudioRenderCallbackInterface> {
public:
  CvsWinCoreAudioRender();
  ~CvsWinCoreAudioRender();

private:
  void TraceStreamParameters(REFERENCE_TIME duration) override;
  CVSSTATUS GetStreamService() override;
  void ReleaseStreamService() override;
  void ProcessAudio() override;

  CvsWinCoreAudioRenderClient mAudioRenderClient;
  bool mRateAdjust = false; // the stream runs at the endpoint's own rate
};

} // namespace corvash
