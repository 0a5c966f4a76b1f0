#include "media/Denoiser.h"

#include <cstring>

#include "media/FrameConversions.h"
#include "support/LogPrintf.h"

static_assert(webrtc_common_audio::kResample48To16Scratch >= webrtc_common_audio::kResample16To48Scratch);

Denoiser::Denoiser(StateFactory factory) : mFactory(factory) {
  webrtc_common_audio::InitSignalProcessingOnce();
}

Denoiser::~Denoiser() { Destroy(); }

void Denoiser::Create() {
  Destroy();
  mState = mFactory ? mFactory() : nullptr;
  Reset();
}

void Denoiser::Destroy() {
  qv_rnnoise_destroy(mState);
  mState = nullptr;
}

void Denoiser::Reset() {
  WebRtcSpl_ResetResample16khzTo48khz(&mUp);
  WebRtcSpl_ResetResample48khzTo16khz(&mDown);
}

float Denoiser::Process(const int16_t* in, int16_t* out) {
  // 1. Up-sample 160 -> 480 (reads all of `in` before `out` is written).
  WebRtcSpl_Resample16khzTo48khz(in, mWork16, &mUp, mScratch);
  // 2. To float without scaling.
  for (size_t i = 0; i < kFrame48Samples; ++i) mWork[i] = mWork16[i];
  // 3. RNNoise in place.
  float probability = 1.0f;
  if (mState != nullptr) {
    probability = qv_rnnoise_process_frame(mState, mWork);
    if (probability < 0.0f) {
      // The module faulted; it is unusable from now on. The frame is unchanged.
      LogPrintf(3, "RNNoise failed; the denoiser now only resamples.");
      Destroy();
      probability = 1.0f;
    }
  }
  // 4. Back to 16-bit, truncating toward zero and saturating.
  for (size_t i = 0; i < kFrame48Samples; ++i) mWork16[i] = frame_conv::SaturateToInt16(mWork[i]);
  // 5. Down-sample 480 -> 160.
  WebRtcSpl_Resample48khzTo16khz(mWork16, out, &mDown, mScratch);
  return probability;
}

void DenoiseFloatSamples(Denoiser& denoiser, float* samples, size_t n) {
  int16_t block[Denoiser::kBlockSamples];
  for (size_t i = 0; i + Denoiser::kBlockSamples <= n; i += Denoiser::kBlockSamples) {
    frame_conv::FloatToInt16(samples + i, block, Denoiser::kBlockSamples);
    denoiser.Process(block, block);
    frame_conv::Int16ToFloat(block, samples + i, Denoiser::kBlockSamples);
  }
}
