// Denoiser: RNNoise at 48 kHz between WebRTC's 16 kHz <-> 48 kHz resamplers,
// on 10 ms blocks of 16-bit samples at 16 kHz.
//
// One instance per use (each owns its own RNNoise module instance); not
// thread-safe. Process does no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/WebRtcCommonAudio.h"
#include "third_party/rnnoise/RnnoiseModule.h"

class Denoiser {
 public:
  static constexpr size_t kBlockSamples = 160;  // 10 ms at 16 kHz
  static constexpr size_t kFrame48Samples = QV_RNNOISE_FRAME_SIZE;

  // Makes the RNNoise state; returns null when that fails. Replaceable so
  // that a failing model load can be exercised.
  using StateFactory = QvRnnoise* (*)();

  explicit Denoiser(StateFactory factory = &qv_rnnoise_create);
  ~Denoiser();
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // Creates the RNNoise state with the built-in model (none when that fails:
  // the denoiser then only resamples) and zeroes the resampler states.
  void Create();
  // Frees the RNNoise state.
  void Destroy();
  // Zeroes the resampler states; the RNNoise state is kept.
  void Reset();
  // Processes 160 samples; in and out may be the same buffer. Returns
  // RNNoise's voice probability, or 1.0 without an RNNoise state.
  float Process(const int16_t* in, int16_t* out);

  bool HasModel() const { return mState != nullptr; }

 private:
  StateFactory mFactory;
  QvRnnoise* mState = nullptr;
  WebRtcSpl_State16khzTo48khz mUp{};
  WebRtcSpl_State48khzTo16khz mDown{};
  float mWork[kFrame48Samples]{};
  int16_t mWork16[kFrame48Samples]{};
  int32_t mScratch[webrtc_common_audio::kResample48To16Scratch]{};
};

// Denoises float samples in [-1, 1] in place, in whole 160-sample blocks:
// each block to 16-bit (x 32767, truncated, saturated), Denoiser::Process,
// and back (/ 32767). n must be a multiple of 160; a trailing part block is
// left as it is. No allocation.
void DenoiseFloatSamples(Denoiser& denoiser, float* samples, size_t n);
