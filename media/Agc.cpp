/*
 * Steers a gain so that the loudest recent sample moves toward the target level. Process feeds its
 * frame into the sliding peak window first, so the gain applied to a frame already reflects that
 * frame's own peak, then smooths the gain and scales the samples. Configure stores settings and
 * marks changes in mDirty; the window itself is rebuilt by Reset when Process next finds that flag
 * set.
 */
#include "media/Agc.h"

#include <cmath>

namespace {

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

Agc::Agc() : mTargetLinear(static_cast<float>(std::pow(10.0, -7.0 / 20.0))) { Reset(); }

bool Agc::Configure(float targetDbfs, float rateHz, float windowMs) {
  bool valid = true;
  bool changed = false;

  if (!InRange(targetDbfs, -60.0f, 0.0f)) {
    valid = false;
  } else if (targetDbfs != mTarget) {
    mTarget = targetDbfs;
    mTargetLinear = static_cast<float>(std::pow(10.0, targetDbfs / 20.0));
    mDirty = true;
    changed = true;
  }

  if (!InRange(rateHz, 8000.0f, 48000.0f)) {
    valid = false;
  } else if (rateHz != mRate) {
    mRate = rateHz;
    mDirty = true;
    changed = true;
  }

  if (!InRange(windowMs, 100.0f, 10000.0f)) {
    valid = false;
  } else {
    // Uses the rate stored just above, so the rate must be handled first: 2000 ms at 16000 Hz
    // gives 32000 samples.
    uint64_t samples = static_cast<uint64_t>(static_cast<double>(windowMs) * mRate / 1000.0);
    if (samples == 0) samples = 1;
    if (windowMs != mWindow || samples != mWindowSamples) {
      mWindow = windowMs;
      mWindowSamples = samples;
      mDirty = true;
      return valid;
    }
  }

  if (!changed) mDirty = false;
  return valid;
}

void Agc::Reset() {
  mDirty = false;
  if (mWindowSamples != 0) {
    // A window of zeros: its only maximum candidate is the newest zero.
    mWindowLength = mWindowSamples;
    if (mQueue.size() != mWindowLength) {
      mQueue.assign(mWindowLength, Candidate{0, 0.0f});
      mQueue.shrink_to_fit();
    }
    mSeq = mWindowLength;
    mHead = 0;
    mCount = 1;
    mQueue[0] = Candidate{mWindowLength - 1, 0.0f};
  }
  mInversePeak = 1.0f;
  mGain = 1.0f;
  mVoiceHold = 1.0f;
}

void Agc::PushSample(float s) {
  float a = std::fabs(s);
  if (!(a == a)) a = 0.0f;  // NaN takes no part in the peak
  const size_t cap = mQueue.size();
  // Drop the candidate that leaves the window with this sample.
  if (mCount && mQueue[mHead].seq + mWindowLength <= mSeq) {
    mHead = (mHead + 1) % cap;
    --mCount;
  }
  // Candidates not above the new sample can never be the maximum again.
  while (mCount) {
    size_t back = (mHead + mCount - 1) % cap;
    // Equal values go too, as the newer one stays longer: 0.9, 0.5, 0.3 and a new 0.5 leave 0.9,
    // 0.5.
    if (mQueue[back].value > a) break;
    --mCount;
  }
  mQueue[(mHead + mCount) % cap] = Candidate{mSeq, a};
  ++mCount;
  ++mSeq;
}

void Agc::Process(float* frame, bool voice) {
  if (frame == nullptr) return;
  if (mDirty) Reset();

  for (size_t i = 0; i < kFrameSamples; ++i) PushSample(frame[i]);

  if (voice) {
    mVoiceHold = 1.0f;
  } else {
    // Without voice a full hold falls to 0.6, 0.36, 0.216, 0.13, 0.078, so the fifth such frame
    // stops tracking the peak.
    mVoiceHold *= 0.6f;
    if (mVoiceHold < 0.001f) mVoiceHold = 0.0f;
  }

  const float peak = Peak();
  mInversePeak = peak > 0.000001f ? 1.0f / peak : 20.0f;
  if (mInversePeak > 20.0f) mInversePeak = 20.0f;

  if (mVoiceHold > 0.1f) {
    // Moves a twentieth of the way: target 0.447 and peak 0.5 pull the gain toward 0.89.
    mGain = 0.95f * mGain + 0.05f * mTargetLinear * mInversePeak;
    if (mTargetLinear > peak && mGain < 0.25f && mTargetLinear > 0.01f) mGain = 0.25f;
  } else {
    mGain = 0.9f * mGain + 0.1f;
    if (std::fabs(mGain - 1.0f) < 0.005f) mGain = 1.0f;
    // Only a gain above 1 eases back; one below 1 jumps to 1 at once.
    if (mGain < 1.0f) mGain = 1.0f;
  }
  if (mGain > 20.0f) mGain = 20.0f;
  if (mGain < 0.05f) mGain = 0.05f;

  for (size_t i = 0; i < kFrameSamples; ++i) frame[i] *= mGain;
}
