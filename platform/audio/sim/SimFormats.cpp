// Sample formats, conversions and capture sources of the simulated audio system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/audio/sim/SimCore.h"

namespace audio_sim::detail {

// Accepts only layouts the converters below handle: 32-bit float and 16-bit or 32-bit integer PCM.
// `out` may be null when only the verdict matters, and it is written after the last check, so a
// refused format leaves it untouched.
bool ParseFormat(const WAVEFORMATEX* wf, StreamFormat* out) {
  if (wf == nullptr) return false;
  WORD tag = wf->wFormatTag;
  WORD bits = wf->wBitsPerSample;
  bool isFloat;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // SubFormat lies in the 22 bytes that follow WAVEFORMATEX, so a smaller cbSize means it may
    // not be there to read.
    if (wf->cbSize < 22) return false;
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) isFloat = true;
    else if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) isFloat = false;
    else return false;
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
    isFloat = true;
  } else if (tag == WAVE_FORMAT_PCM) {
    isFloat = false;
  } else {
    return false;
  }
  StreamFormat f;
  if (isFloat && bits == 32) f.type = SampleType::Float32;
  else if (!isFloat && bits == 16) f.type = SampleType::Int16;
  else if (!isFloat && bits == 32) f.type = SampleType::Int32;
  else return false;
  if (wf->nChannels < 1 || wf->nChannels > 8) return false;
  if (wf->nSamplesPerSec < 8000 || wf->nSamplesPerSec > 384000) return false;
  // The derived fields must agree with the basic ones, as buffer sizes are computed from
  // blockAlign: 2 channels of 16 bits give 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
  if (wf->nBlockAlign != wf->nChannels * bits / 8) return false;
  if (wf->nAvgBytesPerSec != wf->nSamplesPerSec * wf->nBlockAlign) return false;
  f.rate = wf->nSamplesPerSec;
  f.channels = wf->nChannels;
  f.blockAlign = wf->nBlockAlign;
  if (out) *out = f;
  return true;
}

// `samples` counts single channel values, not frames. Integers are stored with memcpy because the
// byte buffer need not be aligned for them.
void FloatToStream(const float* in, uint8_t* out, size_t samples, SampleType type) {
  switch (type) {
    case SampleType::Float32:
      std::memcpy(out, in, samples * sizeof(float));
      break;
    case SampleType::Int16:
      for (size_t i = 0; i < samples; ++i) {
        // A mix of several streams can pass full scale, so it is clamped before scaling: 1.5
        // becomes 32767 and does not wrap.
        double v = std::clamp(static_cast<double>(in[i]), -1.0, 1.0) * 32767.0;
        int16_t s = static_cast<int16_t>(std::lround(v));
        std::memcpy(out + 2 * i, &s, 2);
      }
      break;
    case SampleType::Int32:
      for (size_t i = 0; i < samples; ++i) {
        // The scaling needs double: as a float, 2147483647 rounds up to 2147483648, which does not
        // fit an int32_t.
        double v = std::clamp(static_cast<double>(in[i]), -1.0, 1.0) * 2147483647.0;
        int32_t s = static_cast<int32_t>(std::llround(v));
        std::memcpy(out + 4 * i, &s, 4);
      }
      break;
  }
}

void StreamToFloat(const uint8_t* in, float* out, size_t samples, SampleType type) {
  switch (type) {
    case SampleType::Float32:
      std::memcpy(out, in, samples * sizeof(float));
      break;
    case SampleType::Int16:
      for (size_t i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        // Dividing by 32768 maps -32768 to exactly -1.0. FloatToStream multiplies by 32767, so a
        // round trip is not bit-exact: 32767 comes back as 32766.
        out[i] = static_cast<float>(s / 32768.0);
      }
      break;
    case SampleType::Int32:
      for (size_t i = 0; i < samples; ++i) {
        int32_t s;
        std::memcpy(&s, in + 4 * i, 4);
        out[i] = static_cast<float>(s / 2147483648.0);
      }
      break;
  }
}

namespace {
// Frame -1 stands for the last frame of the previous block, kept in `prev` with one value per
// channel.
inline float InSample(const float* in, const float* prev, int64_t frame, uint16_t ch, uint16_t c) {
  return frame < 0 ? prev[c] : in[static_cast<size_t>(frame) * ch + c];
}
// One output channel from the input channels: same channel, the mono input,
// or (to mono) the average of all.
inline float MapChannel(const float* in, const float* prev, int64_t frame, uint16_t inCh, uint16_t outCh,
                        uint16_t oc) {
  if (inCh == outCh) return InSample(in, prev, frame, inCh, oc);
  if (outCh == 1) {
    float sum = 0;
    for (uint16_t c = 0; c < inCh; ++c) sum += InSample(in, prev, frame, inCh, c);
    return sum / inCh;
  }
  // Surplus output channels wrap round the inputs: stereo into six channels gives 0, 1, 0, 1, 0,
  // 1.
  return InSample(in, prev, frame, inCh, static_cast<uint16_t>(oc % inCh));
}
}  // namespace

// Adds a block to `out` without clearing it, so several streams can be summed into one buffer.
// When the frame counts differ it resamples by linear interpolation. `prev` needs room for inCh
// values and must be handed back unchanged for the next block of the same stream.
void ConvertAndMix(const float* in, uint32_t inFrames, uint16_t inCh, float* prev, float* out, uint32_t outFrames,
                   uint16_t outCh) {
  if (inFrames == 0 || outFrames == 0) return;
  if (inFrames == outFrames) {
    for (uint32_t f = 0; f < outFrames; ++f)
      for (uint16_t oc = 0; oc < outCh; ++oc) out[f * outCh + oc] += MapChannel(in, prev, f, inCh, outCh, oc);
  } else {
    // Output frame j sits at input position (j + 1) * in / out - 1, so the
    // block's last output meets its last input and the first leans on `prev`.
    double step = static_cast<double>(inFrames) / outFrames;
    for (uint32_t j = 0; j < outFrames; ++j) {
      // With 441 frames in and 480 out the step is 0.91875. Output 0 sits at -0.08125, between
      // `prev` and input 0 with t = 0.91875, and output 479 sits at exactly 440, the last input.
      double x = (j + 1) * step - 1.0;
      int64_t i0 = static_cast<int64_t>(std::floor(x));
      double t = x - static_cast<double>(i0);
      // The last output lands on the last input, so its right-hand neighbour would be past the
      // block without this limit.
      int64_t i1 = std::min<int64_t>(i0 + 1, inFrames - 1);
      for (uint16_t oc = 0; oc < outCh; ++oc) {
        float a = MapChannel(in, prev, i0, inCh, outCh, oc);
        float b = MapChannel(in, prev, i1, inCh, outCh, oc);
        out[j * outCh + oc] += static_cast<float>(a + (b - a) * t);
      }
    }
  }
  // Saved only after mixing, because frame -1 above must still read the previous block's value.
  for (uint16_t c = 0; c < inCh; ++c) prev[c] = in[(inFrames - 1) * inCh + c];
}

}  // namespace audio_sim::detail

namespace audio_sim {
namespace {

// The phase comes from the absolute frame number and no state is kept, so blocks of any size join
// without a jump.
class ToneSource final : public CaptureSource {
 public:
  ToneSource(double hz, float amplitude) : hz_(hz), amplitude_(amplitude) {}
  void Read(uint64_t first, float* out, uint32_t frames, uint32_t channels, uint32_t rate) override {
    const double kTwoPi = 6.283185307179586476925286766559;
    for (uint32_t i = 0; i < frames; ++i) {
      // Dropping whole turns before the sine keeps its argument small and exact late in a long
      // run. For 440 Hz at a rate of 48000, frame 150 gives 66000 mod 48000 = 18000, or 0.375 of a
      // turn.
      double cycles = std::fmod(hz_ * static_cast<double>(first + i), static_cast<double>(rate)) / rate;
      float v = static_cast<float>(amplitude_ * std::sin(kTwoPi * cycles));
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }

 private:
  double hz_;
  float amplitude_;
};

// Interleaved samples at their own rate, read at any rate by linear interpolation.
class SamplesSource final : public CaptureSource {
 public:
  SamplesSource(std::vector<float> samples, uint32_t rate, uint16_t channels, bool loop)
      : samples_(std::move(samples)), rate_(rate), channels_(channels), loop_(loop),
        frames_(channels ? samples_.size() / channels : 0) {}
  void Read(uint64_t first, float* out, uint32_t frames, uint32_t channels, uint32_t rate) override {
    for (uint32_t i = 0; i < frames; ++i) {
      // At an output rate of 48000 and a source rate of 16000, frame 7 reads position 2.333, a
      // third of the way from source frame 2 to 3.
      double x = static_cast<double>(first + i) * rate_ / rate;
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = Sample(x, c, channels);
    }
  }

 private:
  // Past the end a looping source wraps and a one-shot source is silent. An empty source is silent
  // too, which also keeps the modulo from dividing by zero.
  float At(uint64_t frame, uint32_t c, uint32_t outChannels) const {
    if (frames_ == 0) return 0.0f;
    if (frame >= frames_) {
      if (!loop_) return 0.0f;
      frame %= frames_;
    }
    const float* f = &samples_[frame * channels_];
    if (outChannels == 1 && channels_ > 1) {
      float sum = 0;
      for (uint16_t k = 0; k < channels_; ++k) sum += f[k];
      return sum / channels_;
    }
    return f[c % channels_];
  }
  float Sample(double x, uint32_t c, uint32_t outChannels) const {
    uint64_t i0 = static_cast<uint64_t>(x);
    double t = x - static_cast<double>(i0);
    float a = At(i0, c, outChannels);
    // Whole positions need no neighbour, so equal rates return the source values unchanged.
    // Otherwise frame i0 + 1 goes through At as well, which blends a loop's last frame into its
    // first.
    if (t == 0.0) return a;
    float b = At(i0 + 1, c, outChannels);
    return static_cast<float>(a + (b - a) * t);
  }

  std::vector<float> samples_;
  uint32_t rate_;
  uint16_t channels_;
  bool loop_;
  // Whole frames only. Declared after samples_, so that it is initialised from the vector already
  // moved in.
  uint64_t frames_;
};

class CallbackSource final : public CaptureSource {
 public:
  explicit CallbackSource(CaptureCallback cb) : cb_(std::move(cb)) {}
  void Read(uint64_t first, float* out, uint32_t frames, uint32_t channels, uint32_t rate) override {
    // Calling an empty std::function throws, so a missing callback yields silence.
    if (cb_) cb_(first, out, frames, channels, rate);
    else std::fill(out, out + static_cast<size_t>(frames) * channels, 0.0f);
  }

 private:
  CaptureCallback cb_;
};

// Builds the value from the highest byte down, for n up to 4: bytes 44 AC 00 00 give 0xAC44, which
// is 44100.
uint32_t ReadLe(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::shared_ptr<CaptureSource> MakeToneSource(double hz, float amplitude) {
  return std::make_shared<ToneSource>(hz, amplitude);
}

std::shared_ptr<CaptureSource> MakeSamplesSource(std::vector<float> mono, uint32_t rate, bool loop) {
  // With a zero rate the read position would never leave the first sample.
  if (rate == 0) return nullptr;
  return std::make_shared<SamplesSource>(std::move(mono), rate, 1, loop);
}

std::shared_ptr<CaptureSource> MakeCallbackSource(CaptureCallback callback) {
  return std::make_shared<CallbackSource>(std::move(callback));
}

// Fills `bytes` only on success and sets `error` only on failure; a partly read file is never
// handed back.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, std::string& error) {
  bytes.clear();
  // Opening a FIFO for reading waits for a writer unless it is non-blocking.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    error = "not a regular file";
  }
  // Read to the end rather than trusting the size: the file may grow, and
  // it is cut off one byte past the limit.
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      error = std::strerror(errno);
    } else if (n == 0) {
      break;
    } else if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
      // The size is tested before appending, so `bytes` never outgrows the limit and a file of
      // exactly maxBytes passes.
      ok = false;
      error = "larger than " + std::to_string(maxBytes) + " bytes";
    } else {
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

// Walks the RIFF chunks, notes the format and the place of the samples, and converts them to float
// once the walk is over, so the two chunks may come in either order. On failure it returns null,
// with the reason in `error` if that is given.
std::shared_ptr<CaptureSource> MakeWavSource(const std::string& path, bool loop, std::string* error) {
  std::string file, why;
  if (!ReadRegularFile(path, kMaxWavFileBytes, file, why)) {
    if (error) *error = why;
    return nullptr;
  }
  const std::vector<uint8_t> bytes(file.begin(), file.end());
  file.clear();
  auto notWav = [error]() -> std::shared_ptr<CaptureSource> {
    if (error) *error = "not a 16-bit PCM or 32-bit float WAV";
    return nullptr;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return notWav();
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* ck = &bytes[pos];
    size_t size = ReadLe(ck + 4, 4);
    // A chunk may declare more than the file holds: 1000 bytes declared with 600 left gives 600,
    // so a truncated recording still loads.
    size_t avail = std::min(size, bytes.size() - pos - 8);
    // Offsets from `ck` include the 8-byte chunk header, so the bit depth at ck + 22 is at byte 14
    // of the 16 required.
    if (std::memcmp(ck, "fmt ", 4) == 0 && avail >= 16) {
      tag = static_cast<uint16_t>(ReadLe(ck + 8, 2));
      channels = static_cast<uint16_t>(ReadLe(ck + 10, 2));
      rate = ReadLe(ck + 12, 4);
      bits = static_cast<uint16_t>(ReadLe(ck + 22, 2));
      // The SubFormat GUID fills payload bytes 24 to 39, hence the 40. Turning it into a plain tag
      // leaves two cases to test below; with another GUID the tag stays extensible and is refused
      // there.
      if (tag == WAVE_FORMAT_EXTENSIBLE && avail >= 40) {
        GUID sub;
        std::memcpy(&sub, ck + 32, sizeof sub);
        if (sub == KSDATAFORMAT_SUBTYPE_PCM) tag = WAVE_FORMAT_PCM;
        else if (sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) tag = WAVE_FORMAT_IEEE_FLOAT;
      }
    } else if (std::memcmp(ck, "data", 4) == 0) {
      data = ck + 8;
      dataSize = avail;
    }
    // RIFF pads chunks to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  if (data == nullptr || channels == 0 || rate == 0) return notWav();
  std::vector<float> samples;
  if (tag == WAVE_FORMAT_PCM && bits == 16) {
    samples.resize(dataSize / 2);
    detail::StreamToFloat(data, samples.data(), samples.size(), detail::SampleType::Int16);
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT && bits == 32) {
    samples.resize(dataSize / 4);
    detail::StreamToFloat(data, samples.data(), samples.size(), detail::SampleType::Float32);
  } else {
    return notWav();
  }
  // Drops an incomplete last frame: 7 samples in 2 channels become 6.
  samples.resize(samples.size() / channels * channels);
  return std::make_shared<SamplesSource>(std::move(samples), rate, channels, loop);
}

}  // namespace audio_sim
