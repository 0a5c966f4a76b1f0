// WASAPI capture engine: a shared-mode, event-driven stream on an endpoint,
// read by one worker thread ("Pro Audio") that hands every packet to the
// capture callback.
//
// States and threads as for every engine (CvsWinCoreAudioEngine.h).
#pragma once

#include <cstdint>

#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinCoreAudioEngine.h"

namespace corvash {

class CvsWinCoreAudioCaptureCallbackInterface {
public:
  virtual ~CvsWinCoreAudioCaptureCallbackInterface() = default;
  // On the worker thread, for every captured packet; must return quickly.
  virtual void CompleteBuffer(const BYTE *data, uint32_t frames,
                              uint32_t flags) = 0;
  virtual void Error(HRESULT hr) = 0;
};

class CvsWinCoreAudioCapture final
    : public CvsWinCoreAudioEngine<CvsWinCoreAudioCaptureCallbackInterface> {
public:
  CvsWinCoreAudioCapture();
  ~CvsWinCoreAudioCapture();

private:
  void TraceStreamParameters(REFERENCE_TIME duration) override;
  CVSSTATUS GetStreamService() override;
  void ReleaseStreamService() override;
  void ProcessAudio() override;

  CvsWinCoreAudioCaptureClient mAudioCaptureClient;
  bool mLoopback =
      false; // this engine never captures a render endpoint's loopback
};

} // namespace corvash
