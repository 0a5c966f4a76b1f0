#include "tools/standin_service/FrameProcessing.h"

#include <algorithm>

namespace standin {

const char* ProcessingModeName(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::kEcho:
      return "echo";
    case ProcessingMode::kGain:
      return "gain";
  }
  return "unknown";
}

std::optional<ProcessingMode> ParseProcessingMode(const std::string& name) {
  if (name == "echo") return ProcessingMode::kEcho;
  if (name == "gain") return ProcessingMode::kGain;
  return std::nullopt;
}

FrameProcessor::FrameProcessor(ProcessingMode mode, float gain) : mode_(mode), gain_(gain) {}

void FrameProcessor::Process(std::span<float> samples) {
  switch (mode_) {
    case ProcessingMode::kEcho:
      return;
    case ProcessingMode::kGain:
      for (float& s : samples) s = std::clamp(s * gain_, -1.0f, 1.0f);
      return;
  }
}

}  // namespace standin
