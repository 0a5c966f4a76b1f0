// Local processing of the capture pipeline's 20 ms frames: the pre denoiser,
// the voice-activity decision and the gain control of outgoing frames, the
// post denoiser of received frames, and the voice hangover counter.
//
// The capture pipeline owns one and calls it on its frame tick, under the
// tick mutex. It holds no lock of its own; the mic-check recorders take
// their own. The switches that are read once (nc_pre and vad on the first
// outgoing frame, nc_post on the first received frame that reaches the post
// denoiser) are latched per object. No allocation per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/Agc.h"
#include "media/Denoiser.h"
#include "media/WebRtcCommonAudio.h"

class Controller;

class LocalFrameProcessor {
 public:
  static constexpr size_t kFrameSamples = 320;

  // Makes the voice detector; returns null when that fails. Replaceable so
  // that a missing detector can be exercised.
  using VadFactory = VadInst* (*)();

  // Gain control with its defaults (throws std::invalid_argument "Invalid
  // default configuration for AGC" if they are refused) and reset; both
  // denoisers created; the voice detector instance created.
  explicit LocalFrameProcessor(std::shared_ptr<Controller> controller,
                               Denoiser::StateFactory denoiserModel = &qv_rnnoise_create,
                               VadFactory vadFactory = &WebRtcVad_Create);
  ~LocalFrameProcessor();
  LocalFrameProcessor(const LocalFrameProcessor&) = delete;
  LocalFrameProcessor& operator=(const LocalFrameProcessor&) = delete;

  // The option-driven part of the set-up: hangover counter = vf, voice
  // detector initialised and set to mode 3, gain target from agctarget.
  // Logs what fails, as the pipeline's constructor does.
  void ApplyOptions();

  // Processes one 320-sample frame in place; returns the voice decision.
  bool ProcessFrameLocally(float* frame);

  // The post denoiser's switch (nc_post, latched on the first call).
  bool PostDenoiserEnabled();
  // Runs the post denoiser on one 320-sample received frame, in place.
  void PostDenoise(float* frame);

  // Zeroes both denoisers' resampler states (at the start of capture).
  void ResetDenoisers();

  // Voice hangover: voice -> vf frames; no voice -> one less, not below 0.
  void UpdateHangover(bool voice);
  int Hangover() const { return mHangover; }

  bool HasVoiceDetector() const { return mVad != nullptr; }
  Agc& GetAgc() { return mAgc; }
  Denoiser& PreDenoiser() { return mPre; }
  Denoiser& PostDenoiser() { return mPost; }

 private:
  std::shared_ptr<Controller> mController;
  Agc mAgc;
  Denoiser mPre;
  Denoiser mPost;
  VadInst* mVad = nullptr;
  int mHangover = 0;

  bool mFrameSwitchesLatched = false;
  bool mPreEnabled = false;
  bool mVadEnabled = false;
  bool mPostLatched = false;
  bool mPostEnabled = false;

  int16_t mPcm[kFrameSamples]{};
  std::vector<float> mRecordCopy;  // reused for the mic-check recorders
};
