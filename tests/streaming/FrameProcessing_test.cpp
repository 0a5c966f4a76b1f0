/*
 * Runs short sample vectors through the processor in place, comparing echo and gain output with
 * the input, and checks mode parsing.
 */
#include "tools/standin_service/FrameProcessing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StandinFrameProcessingTest, EchoKeepsAndGainScalesWithClamping) {
  const std::vector<float> input = {0.0f, 0.25f, -0.25f, 0.6f, -0.9f};
  std::vector<float> echo = input;
  standin::FrameProcessor(standin::ProcessingMode::kEcho, 3.0f).Process(echo);
  EXPECT_EQ(echo, input);
  std::vector<float> gain = input;
  standin::FrameProcessor(standin::ProcessingMode::kGain, 2.0f).Process(gain);
  // 0.6 doubles to 1.2 and -0.9 to -1.8, so both are clamped to the range -1 to 1.
  EXPECT_EQ(gain, (std::vector<float>{0.0f, 0.5f, -0.5f, 1.0f, -1.0f}));
  EXPECT_EQ(standin::ParseProcessingMode("gain"), standin::ProcessingMode::kGain);
  EXPECT_FALSE(standin::ParseProcessingMode("loud").has_value());
}

}  // namespace
