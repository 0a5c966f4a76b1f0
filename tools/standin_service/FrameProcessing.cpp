/*
 * Maps mode names to ProcessingMode values and back, and applies one mode to a frame of samples in
 * place. The mode is fixed at construction, which creates a Denoiser only for kDenoise, the one
 * case in which Process dereferences it.
 */
#include "tools/standin_service/FrameProcessing.h"

#include <algorithm>

#include "media/Denoiser.h"

namespace standin {

const char* ProcessingModeName(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::kEcho:
      return "echo";
    case ProcessingMode::kGain:
      return "gain";
    case ProcessingMode::kDenoise:
      return "denoise";
  }
  return "unknown";
}

std::optional<ProcessingMode> ParseProcessingMode(const std::string& name) {
  if (name == "echo") return ProcessingMode::kEcho;
  if (name == "gain") return ProcessingMode::kGain;
  if (name == "denoise") return ProcessingMode::kDenoise;
  return std::nullopt;
}

FrameProcessor::FrameProcessor(ProcessingMode mode, float gain) : mode_(mode), gain_(gain) {
  if (mode_ == ProcessingMode::kDenoise) {
    denoiser_ = std::make_unique<Denoiser>();
    denoiser_->Create();
  }
}

// Defined here because the header only forward-declares Denoiser, and unique_ptr needs the
// complete type to delete it.
FrameProcessor::~FrameProcessor() = default;

void FrameProcessor::Process(std::span<float> samples) {
  switch (mode_) {
    case ProcessingMode::kEcho:
      return;
    case ProcessingMode::kGain:
      // With a gain of 2, a sample of 0.7 becomes 1.4 and is stored as 1.0.
      for (float& s : samples) s = std::clamp(s * gain_, -1.0f, 1.0f);
      return;
    case ProcessingMode::kDenoise:
      DenoiseFloatSamples(*denoiser_, samples.data(), samples.size());
      return;
  }
}

}  // namespace standin
