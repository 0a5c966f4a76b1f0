// Sample conversions between the system's float samples and the driver's
// data path. They run on the audio threads, in place or into pooled buffers,
// four samples per step; the bodies are branch-free so the compiler can keep
// them in vector registers.
#include <algorithm>
#include <cstring>

#include "audio/wasapi/EndpointSetup.h"
#include "media/FrameConversions.h"

namespace plx_wasapi {

namespace {

constexpr double kInt32Scale = 2147483647.0;
constexpr double kInt32Min = -2147483648.0;

// A float sample at 32-bit scale, truncated toward zero and saturated; NaN gives 0.
inline int32_t ToInt32(float sample) {
  const float s = sample == sample ? sample : 0.0f;
  const double v = std::min(std::max(static_cast<double>(s) * kInt32Scale, kInt32Min), kInt32Scale);
  return static_cast<int32_t>(v);
}

inline float FromInt32(int32_t value) { return static_cast<float>(static_cast<double>(value) / kInt32Scale); }

}  // namespace

void ConvertToDriverFormat(uint32_t sampleFormat, uint8_t* destination, const float* source, uint32_t bytes) {
  const size_t n = bytes / 4;
  switch (sampleFormat) {
    case kDriverInt16: {
      for (size_t i = 0; i < n; ++i) {
        const int16_t v = frame_conv::FloatToInt16(source[i]);
        std::memcpy(destination + 2 * i, &v, sizeof v);
      }
      break;
    }
    case kDriverInt32: {
      size_t i = 0;
      int32_t block[4];
      for (; i + 4 <= n; i += 4) {
        block[0] = ToInt32(source[i]);
        block[1] = ToInt32(source[i + 1]);
        block[2] = ToInt32(source[i + 2]);
        block[3] = ToInt32(source[i + 3]);
        std::memcpy(destination + 4 * i, block, sizeof block);
      }
      for (; i < n; ++i) {
        const int32_t v = ToInt32(source[i]);
        std::memcpy(destination + 4 * i, &v, sizeof v);
      }
      break;
    }
    case kDriverFloat32:
      std::memcpy(destination, source, bytes);
      break;
    default:
      break;
  }
}

void ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes) {
  const size_t n = bytes / 4;
  size_t i = 0;
  int32_t in[4];
  float out[4];
  for (; i + 4 <= n; i += 4) {
    std::memcpy(in, buffer + 4 * i, sizeof in);
    out[0] = FromInt32(in[0]);
    out[1] = FromInt32(in[1]);
    out[2] = FromInt32(in[2]);
    out[3] = FromInt32(in[3]);
    std::memcpy(buffer + 4 * i, out, sizeof out);
  }
  for (; i < n; ++i) {
    int32_t v;
    std::memcpy(&v, buffer + 4 * i, sizeof v);
    const float f = FromInt32(v);
    std::memcpy(buffer + 4 * i, &f, sizeof f);
  }
}

}  // namespace plx_wasapi
