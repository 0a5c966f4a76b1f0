// Per-frame processing of the stand-in service. Each call owns one
// FrameProcessor (a mode may keep state between the frames of a call).
#pragma once

#include <optional>
#include <span>
#include <string>

namespace standin {

enum class ProcessingMode {
  kEcho,  // the frame comes back unchanged
  kGain,  // every sample is multiplied by the gain and clamped to [-1, 1]
};

const char* ProcessingModeName(ProcessingMode mode);
std::optional<ProcessingMode> ParseProcessingMode(const std::string& name);

class FrameProcessor {
 public:
  FrameProcessor(ProcessingMode mode, float gain);

  // Processes one frame in place.
  void Process(std::span<float> samples);

  ProcessingMode mode() const { return mode_; }

 private:
  ProcessingMode mode_;
  float gain_;
};

}  // namespace standin
