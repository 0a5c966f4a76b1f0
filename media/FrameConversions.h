// Sample conversions of the local frame processing. Every conversion to a
// 16-bit sample saturates: gain and float endpoints produce values beyond
// full scale, and an out-of-range float-to-integer conversion is undefined.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace frame_conv {

// A value already in the 16-bit range scale, truncated toward zero and
// limited to [-32768, 32767]; NaN becomes 0.
inline int16_t SaturateToInt16(double v) {
  if (!(v == v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(v);  // in range: truncates toward zero
}

// Float sample in [-1, 1] to 16-bit: sample x 32767 (in double), truncated.
inline int16_t FloatToInt16(float s) { return SaturateToInt16(static_cast<double>(s) * 32767.0); }

inline float Int16ToFloat(int16_t v) { return static_cast<float>(v / 32767.0); }

inline void FloatToInt16(const float* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = FloatToInt16(in[i]);
}

inline void Int16ToFloat(const int16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = Int16ToFloat(in[i]);
}

}  // namespace frame_conv
