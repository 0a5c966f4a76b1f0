/*
 * Pins down the conversions between float samples and 16-bit integers: scaling by 32767,
 * truncation toward zero and saturation at both ends. Tables and single values cover the limits,
 * and a loop covers the whole 16-bit range.
 */
#include "media/FrameConversions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

// -1.0 scales to -32767, so only saturation reaches -32768. NaN has no nearest integer and must
// give 0.
TEST(FrameConversions, FloatToInt16TruncatesAndSaturates) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},          {0.5f, 16383},       {-0.5f, -16383},  // 16383.5 truncated toward zero
      {1.0f, 32767},      {-1.0f, -32767},     {1.5f, 32767},    // gain beyond full scale
      {-1.5f, -32768},    {1e30f, 32767},      {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, frame_conv::FloatToInt16(c.in)) << c.in;
}

// These inputs are already in 16-bit units and are not scaled. -12.9 gives -12, where rounding
// down would give -13.
TEST(FrameConversions, UnscaledValuesSaturate) {
  EXPECT_EQ(32767, frame_conv::SaturateToInt16(40000.7));
  EXPECT_EQ(-32768, frame_conv::SaturateToInt16(-40000.7));
  EXPECT_EQ(-12, frame_conv::SaturateToInt16(-12.9));
  EXPECT_EQ(12, frame_conv::SaturateToInt16(12.9));
}

TEST(FrameConversions, Int16ToFloatDividesBy32767) {
  EXPECT_FLOAT_EQ(1.0f, frame_conv::Int16ToFloat(32767));
  EXPECT_FLOAT_EQ(-32768.0f / 32767.0f, frame_conv::Int16ToFloat(-32768));
  // A round trip loses at most one step to the truncation, toward zero.
  for (int v = -32768; v <= 32767; ++v) {
    int back = frame_conv::FloatToInt16(frame_conv::Int16ToFloat(static_cast<int16_t>(v)));
    ASSERT_LE(std::abs(back - v), 1) << v;
    ASSERT_LE(std::abs(back), std::abs(v)) << v;
  }
}

}  // namespace
