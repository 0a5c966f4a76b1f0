// Collects 16 kHz mono float samples while recording and saves them as a
// 32-bit float WAV file.
//
// One audio thread appends while another thread may later save; the mutex
// guards the samples. The recording flag is set by Start and cleared by the
// owner directly (there is no stop operation); Save refuses to run while it
// is set.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class WavRecorder {
 public:
  WavRecorder() = default;
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  // Empties the samples and sets the recording flag.
  void Start();
  // Appends all samples while recording; does nothing otherwise.
  void Append(const std::vector<float>& samples);
  // Writes the recording to `fileName` (mode 0600: it holds the user's
  // voice). The file is replaced only by a complete recording: on failure
  // (false) an existing file of that name is left as it was. With
  // `skipShort`, recordings under three seconds are not written (and true is
  // returned).
  bool Save(const std::string& fileName, bool skipShort);

  // A dump's file name: the local time as "%Y%m%d %H%M%S", one space, `name`.
  static std::string TimeStampedName(const char* name);

  // Number of samples held (for callers that report progress, and tests).
  size_t SampleCount() const;

  std::atomic<bool> recording{false};

 private:
  mutable std::mutex mMutex;
  std::vector<float> mSamples;
};
