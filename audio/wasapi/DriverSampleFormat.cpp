// Sample conversions between the system's float samples and the driver's
// data path. They run on the audio threads, in place or into pooled buffers,
// four samples per step: one 256-bit step of double arithmetic where the
// processor has AVX, two 128-bit SSE2 steps otherwise, and the same
// arithmetic one sample at a time for the remainder.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "audio/wasapi/EndpointSetup.h"
#include "media/FrameConversions.h"

namespace plx_wasapi {

namespace {

constexpr double kInt32Scale = 2147483647.0;
constexpr double kInt32Min = -2147483648.0;

// A float sample at 32-bit scale (in double), truncated toward zero and
// saturated; NaN gives 0.
inline int32_t ToInt32(float sample) {
  const float s = sample == sample ? sample : 0.0f;
  const double v = std::min(std::max(static_cast<double>(s) * kInt32Scale, kInt32Min), kInt32Scale);
  return static_cast<int32_t>(v);
}

// value / 2147483647 in double, then float. The product with the reciprocal
// gives the same float as the quotient for every one of the 2^32 values
// (checked exhaustively), and costs a multiplication instead of a division.
constexpr double kInt32Reciprocal = 1.0 / kInt32Scale;
inline float FromInt32(int32_t value) { return static_cast<float>(static_cast<double>(value) * kInt32Reciprocal); }

#if defined(__x86_64__)

// Each converts the whole groups of four of n samples and returns how many it did.
__attribute__((target("avx"))) size_t ToInt32Avx(uint8_t* out, const float* in, size_t n) {
  const __m256d scale = _mm256_set1_pd(kInt32Scale);
  const __m256d low = _mm256_set1_pd(kInt32Min);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN -> 0
    __m256d d = _mm256_mul_pd(_mm256_cvtps_pd(v), scale);
    d = _mm256_min_pd(_mm256_max_pd(d, low), scale);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm256_cvttpd_epi32(d));
  }
  return i;
}

size_t ToInt32Sse2(uint8_t* out, const float* in, size_t n) {
  const __m128d scale = _mm_set1_pd(kInt32Scale);
  const __m128d low = _mm_set1_pd(kInt32Min);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    __m128d a = _mm_mul_pd(_mm_cvtps_pd(v), scale);
    __m128d b = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), scale);
    a = _mm_min_pd(_mm_max_pd(a, low), scale);
    b = _mm_min_pd(_mm_max_pd(b, low), scale);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                     _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b)));
  }
  return i;
}

__attribute__((target("avx"))) size_t FromInt32Avx(uint8_t* buffer, size_t n) {
  const __m256d scale = _mm256_set1_pd(kInt32Reciprocal);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + 4 * i));
    _mm_storeu_ps(reinterpret_cast<float*>(buffer + 4 * i), _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(v), scale)));
  }
  return i;
}

size_t FromInt32Sse2(uint8_t* buffer, size_t n) {
  const __m128d scale = _mm_set1_pd(kInt32Reciprocal);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + 4 * i));
    const __m128d a = _mm_mul_pd(_mm_cvtepi32_pd(v), scale);
    const __m128d b = _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v)), scale);
    _mm_storeu_ps(reinterpret_cast<float*>(buffer + 4 * i), _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
  }
  return i;
}

const bool kHasAvx = __builtin_cpu_supports("avx");

size_t ToInt32Blocks(uint8_t* out, const float* in, size_t n) {
  return kHasAvx ? ToInt32Avx(out, in, n) : ToInt32Sse2(out, in, n);
}
size_t FromInt32Blocks(uint8_t* buffer, size_t n) { return kHasAvx ? FromInt32Avx(buffer, n) : FromInt32Sse2(buffer, n); }

#else

size_t ToInt32Blocks(uint8_t*, const float*, size_t) { return 0; }
size_t FromInt32Blocks(uint8_t*, size_t) { return 0; }

#endif

}  // namespace

void ConvertToDriverFormat(uint32_t sampleFormat, uint8_t* destination, const float* source, uint32_t bytes) {
  const size_t n = bytes / 4;
  switch (sampleFormat) {
    case kDriverInt16:
      for (size_t i = 0; i < n; ++i) {
        const int16_t v = frame_conv::FloatToInt16(source[i]);
        std::memcpy(destination + 2 * i, &v, sizeof v);
      }
      break;
    case kDriverInt32:
      for (size_t i = ToInt32Blocks(destination, source, n); i < n; ++i) {
        const int32_t v = ToInt32(source[i]);
        std::memcpy(destination + 4 * i, &v, sizeof v);
      }
      break;
    case kDriverFloat32:
      std::memcpy(destination, source, bytes);
      break;
    default:
      break;
  }
}

void ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes) {
  const size_t n = bytes / 4;
  for (size_t i = FromInt32Blocks(buffer, n); i < n; ++i) {
    int32_t v;
    std::memcpy(&v, buffer + 4 * i, sizeof v);
    const float f = FromInt32(v);
    std::memcpy(buffer + 4 * i, &f, sizeof f);
  }
}

}  // namespace plx_wasapi
