// Loads a 16 kHz mono WAV file or built-in WAVE resource into float samples
// and hands them out in pieces, optionally looping.
//
// A player is used by one thread at a time and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class WavPlayer {
 public:
  // Samples missing at the end of short data read as zeros, but never more
  // than this many beyond the bytes actually present: a header cannot make
  // the player allocate more than it holds plus one second.
  static constexpr size_t kMaxPaddingSamples = 16000;

  // Appends the file's samples to the player. Returns false (samples
  // unchanged) on any failure, which is logged.
  bool LoadFile(const std::string& path);
  // Empties the player, clears its format fields and position, then loads the
  // WAVE resource `resourceId` of the program.
  bool LoadResource(int resourceId);
  // Appends the samples of WAV data held in memory (the parser behind
  // LoadResource), with the resource texts on failure.
  bool LoadMemory(const uint8_t* data, size_t size);

  // Copies up to `count` samples to `destination`, zeros after the end.
  // Returns true at the end (never with `loop`, which rewinds instead).
  bool Read(float* destination, size_t count, bool loop);

  // Drops all samples and rewinds (the format fields stay).
  void Clear() {
    mSamples.clear();
    mPosition = 0;
  }
  void Rewind() { mPosition = 0; }

  const std::vector<float>& Samples() const { return mSamples; }
  size_t Position() const { return mPosition; }

  uint32_t mSampleRate = 0;
  uint16_t mChannels = 0;
  uint16_t mBitsPerSample = 0;
  size_t mPosition = 0;

 private:
  std::vector<float> mSamples;
};
