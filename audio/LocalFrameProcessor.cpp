/*
 * Takes one 320-sample microphone frame through the local chain of pre denoiser, voice detector
 * and gain control. The frame enters and leaves as floats but is held as 16-bit samples in mPcm
 * for the denoiser and the detector, and each step works on the output of the one before. The
 * voice decision steers the gain control and, through UpdateHangover, a counter that bridges short
 * pauses. Received frames go through the separate post denoiser only.
 */
#include "audio/LocalFrameProcessor.h"

#include <stdexcept>

#include "media/FrameConversions.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "support/LogPrintf.h"

LocalFrameProcessor::LocalFrameProcessor(std::shared_ptr<Controller> controller,
                                         Denoiser::StateFactory denoiserModel, VadFactory vadFactory)
    : mController(std::move(controller)), mPre(denoiserModel), mPost(denoiserModel) {
  // Checked before the detector is made: a constructor that throws skips the destructor, which is
  // what frees mVad.
  if (!mAgc.Configure(-7.0f, 16000.0f, 2000.0f)) {
    throw std::invalid_argument("Invalid default configuration for AGC");
  }
  mAgc.Reset();
  mPre.Create();
  mPost.Create();
  mVad = vadFactory ? vadFactory() : nullptr;
  mHangover = static_cast<int>(gConfig.vf);
  mRecordCopy.reserve(kFrameSamples);
}

LocalFrameProcessor::~LocalFrameProcessor() {
  if (mVad != nullptr) WebRtcVad_Free(mVad);
}

void LocalFrameProcessor::ApplyOptions() {
  mHangover = static_cast<int>(gConfig.vf);
  if (mVad == nullptr) {
    LogPrintf(3, "Failed to create VA detector instance.");
  } else {
    bool initialised = WebRtcVad_Init(mVad) == 0;
    if (!initialised) LogPrintf(3, "Cannot init VA detector.");
    // A failed init skips the mode call but still logs this second message.
    if (!initialised || WebRtcVad_set_mode(mVad, 3) != 0) {
      LogPrintf(2, "Cannot set VA detector aggresiveness.");
    }
  }
  mAgc.Configure(gConfig.agctarget, 16000.0f, 2000.0f);
  LogPrintf(1, "AGC target dBFS level set to: %.2f", static_cast<double>(gConfig.agctarget));
}

bool LocalFrameProcessor::ProcessFrameLocally(float* frame) {
  Controller& c = *mController;
  if (c.micCheckCapturing.load()) {
    mRecordCopy.assign(frame, frame + kFrameSamples);
    c.micCheckRawRecorder.Append(mRecordCopy);
  }

  frame_conv::FloatToInt16(frame, mPcm, kFrameSamples);

  if (!mFrameSwitchesLatched) {
    mPreEnabled = gConfig.nc_pre;
    mVadEnabled = gConfig.vad;
    mFrameSwitchesLatched = true;
  }
  if (mPreEnabled) {
    mPre.Process(mPcm, mPcm);
    // The frame's second block goes through the same mPre, so it has to follow the first.
    mPre.Process(mPcm + Denoiser::kBlockSamples, mPcm + Denoiser::kBlockSamples);
  }

  bool voice = true;
  if (mVad != nullptr && mVadEnabled) {
    // 1 voice, 0 none; an error (-1, also for an instance never initialised) counts as voice.
    voice = WebRtcVad_Process(mVad, 16000, mPcm, kFrameSamples) != 0;
  }

  frame_conv::Int16ToFloat(mPcm, frame, kFrameSamples);

  if (gConfig.agc) mAgc.Process(frame, voice);

  if (c.micCheckCapturing.load()) {
    mRecordCopy.assign(frame, frame + kFrameSamples);
    c.micCheckProcessedRecorder.Append(mRecordCopy);
  }
  return voice;
}

bool LocalFrameProcessor::PostDenoiserEnabled() {
  if (!mPostLatched) {
    mPostEnabled = gConfig.nc_post;
    mPostLatched = true;
  }
  return mPostEnabled;
}

void LocalFrameProcessor::PostDenoise(float* frame) { DenoiseFloatSamples(mPost, frame, kFrameSamples); }

void LocalFrameProcessor::ResetDenoisers() {
  mPre.Reset();
  mPost.Reset();
}

// With vf at 3, a voiced frame sets 3 and the silent frames after it give 2, 1, 0, 0. The capture
// tick counts voice time while the value is above 0, so two of those silent frames still count.
void LocalFrameProcessor::UpdateHangover(bool voice) {
  if (voice) {
    mHangover = static_cast<int>(gConfig.vf);
  } else if (--mHangover < 0) {
    mHangover = 0;
  }
}
