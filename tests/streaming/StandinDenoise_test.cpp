// The stand-in service's "denoise" processing mode.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "media/Denoiser.h"
#include "tools/standin_service/FrameProcessing.h"

namespace {

std::vector<std::vector<float>> NoiseFrames(int count) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> frames(count, std::vector<float>(320));
  for (auto& f : frames) {
    for (auto& s : f) s = noise(rng);
  }
  return frames;
}

double EnergyDb(const std::vector<std::vector<float>>& frames, size_t from) {
  double e = 0;
  size_t n = 0;
  for (size_t i = from; i < frames.size(); ++i) {
    for (float s : frames[i]) e += double(s) * s, ++n;
  }
  return 10 * std::log10(e / n + 1e-20);
}

TEST(StandinDenoise, ModeIsParsedAndNamed) {
  EXPECT_EQ(standin::ParseProcessingMode("denoise"), standin::ProcessingMode::kDenoise);
  EXPECT_STREQ("denoise", standin::ProcessingModeName(standin::ProcessingMode::kDenoise));
}

TEST(StandinDenoise, EachCallDenoisesWithItsOwnStateAcrossFrames) {
  const auto input = NoiseFrames(150);  // 3 s
  auto replies = input;
  standin::FrameProcessor call(standin::ProcessingMode::kDenoise, 1.0f);
  for (auto& f : replies) call.Process(f);

  // The same frames through one denoiser that lives as long as the call.
  auto expected = input;
  Denoiser d;
  d.Create();
  for (auto& f : expected) DenoiseFloatSamples(d, f.data(), f.size());
  EXPECT_EQ(expected, replies);

  // Noise loses most of its energy once the suppressor has adapted.
  EXPECT_LE(EnergyDb(replies, 50), EnergyDb(input, 50) - 20.0);

  // A new call starts from a fresh state: its first reply equals the first call's.
  auto first = input[0];
  standin::FrameProcessor another(standin::ProcessingMode::kDenoise, 1.0f);
  another.Process(first);
  EXPECT_EQ(replies[0], first);
}

}  // namespace
