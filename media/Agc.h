// Agc: slow automatic gain toward a peak target, on 320-sample frames.
//
// The peak over the sliding sample window is kept incrementally (a monotonic
// queue of the window's candidate maxima) instead of rescanning the window
// each frame; the result is the same maximum. Not thread-safe; Process does
// no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Agc {
 public:
  static constexpr size_t kFrameSamples = 320;

  // Starts at -7 dBFS, 16000 Hz, 2000 ms, with a window of zeros.
  Agc();

  // Validates and stores target (dBFS, [-60, 0]), rate (Hz, [8000, 48000])
  // and window (ms, [100, 10000]); values that pass are kept even when
  // another one makes the call invalid. Returns whether all three were valid.
  bool Configure(float targetDbfs, float rateHz, float windowMs);
  // Refills the window with zeros; gain, inverse peak and voice hold = 1.
  void Reset();
  // Applies the gain to 320 samples in place; a null frame is ignored.
  void Process(float* frame, bool voice);

  float Gain() const { return mGain; }
  float InversePeak() const { return mInversePeak; }
  float VoiceHold() const { return mVoiceHold; }
  float Target() const { return mTarget; }
  float TargetLinear() const { return mTargetLinear; }
  float Rate() const { return mRate; }
  float Window() const { return mWindow; }
  uint64_t WindowSamples() const { return mWindowSamples; }
  bool Dirty() const { return mDirty; }

 private:
  struct Candidate {
    uint64_t seq;  // position of the sample in the input stream
    float value;   // its absolute value
  };

  void PushSample(float s);
  float Peak() const { return mCount ? mQueue[mHead].value : 0.0f; }

  bool mDirty = false;
  float mTarget = -7.0f;
  float mRate = 16000.0f;
  float mWindow = 2000.0f;
  float mInversePeak = 1.0f;
  float mGain = 1.0f;
  float mTargetLinear;
  float mVoiceHold = 1.0f;
  uint64_t mWindowSamples = 32000;

  // Sample window: its length (fixed at Reset) and the candidates for its
  // maximum: decreasing values, increasing positions, in a ring.
  uint64_t mWindowLength = 0;
  uint64_t mSeq = 0;
  std::vector<Candidate> mQueue;
  size_t mHead = 0;
  size_t mCount = 0;
};
