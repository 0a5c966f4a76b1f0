// Per-frame processing of the stand-in service. Each call owns one
// FrameProcessor (a mode may keep state between the frames of a call).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

class Denoiser;

namespace standin {

enum class ProcessingMode {
  kEcho,  // the frame comes back unchanged
  kGain,  // every sample is multiplied by the gain and clamped to [-1, 1]
  kDenoise,  // RNNoise through a Denoiser of the call's own (whole 10 ms blocks)
};

const char* ProcessingModeName(ProcessingMode mode);
std::optional<ProcessingMode> ParseProcessingMode(const std::string& name);

class FrameProcessor {
 public:
  FrameProcessor(ProcessingMode mode, float gain);
  ~FrameProcessor();
  FrameProcessor(const FrameProcessor&) = delete;
  FrameProcessor& operator=(const FrameProcessor&) = delete;

  // Processes one frame in place.
  void Process(std::span<float> samples);

  ProcessingMode mode() const { return mode_; }

 private:
  ProcessingMode mode_;
  float gain_;
  std::unique_ptr<Denoiser> denoiser_;  // denoise mode only
};

}  // namespace standin
