#include "media/WavPlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/win32/Resources.h"
#include "support/LogPrintf.h"

namespace {

// The failure texts of the two sources.
struct WavTexts {
  const char* notWav;
  const char* noFmt;
  const char* notPcmOrFloat;
  const char* notMono;
  const char* badRate;
  const char* badBits;
  const char* noData;
};

constexpr WavTexts kFileTexts{
    "File is not a valid WAV file",
    "Missing 'fmt' header in WAV file.",
    "WAV file must be PCM or Float.",
    "WAV file is not mono",
    "WAV file sample rate must be 16000 Hz.",
    "WAV file must be either 16-bit or 32-bit float.",
    "Missing 'data' header in WAV file.",
};

constexpr WavTexts kResourceTexts{
    "Resource is not a valid WAV file",
    "Missing 'fmt' header in WAV resource",
    "WAV resource must be PCM or Float",
    "WAV resource is not mono",
    "WAV resource sample rate must be 16000 Hz",
    "WAV resource must be either 16-bit or 32-bit float",
    "Missing 'data' header in WAV resource",
};

// A forward-only byte source: a file or a memory block.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; returns how many were read.
  virtual size_t Read(void* out, size_t n) = 0;
  // Bytes left from the current position; meaningful only when SizeKnown.
  virtual uint64_t Remaining() const = 0;
  // False for a source that cannot tell its size (a pipe): it is read until it ends.
  virtual bool SizeKnown() const { return true; }
  bool ReadExact(void* out, size_t n) { return Read(out, n) == n; }
  bool Skip(uint64_t n) {
    uint8_t scratch[256];
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
      if (Read(scratch, step) != step) return false;
      n -= step;
    }
    return true;
  }
};

class FileSource : public ByteSource {
 public:
  FileSource(FILE* f, uint64_t size, bool sizeKnown) : mFile(f), mSize(size), mSizeKnown(sizeKnown) {}
  size_t Read(void* out, size_t n) override {
    const size_t got = std::fread(out, 1, n, mFile);
    mPos += got;
    return got;
  }
  uint64_t Remaining() const override { return mPos >= mSize ? 0 : mSize - mPos; }
  bool SizeKnown() const override { return mSizeKnown; }

 private:
  FILE* mFile;
  uint64_t mSize;
  bool mSizeKnown;
  uint64_t mPos = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  size_t Read(void* out, size_t n) override {
    const size_t got = std::min(n, mSize - mPos);
    if (got) std::memcpy(out, mData + mPos, got);
    mPos += got;
    return got;
  }
  uint64_t Remaining() const override { return mSize - mPos; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Parses WAV data from `src` and appends its samples to `out`. The format
// fields are stored as they are read. On failure logs the text and leaves
// `out` unchanged.
bool ParseWav(ByteSource& src, const WavTexts& texts, std::vector<float>& out, uint32_t& sampleRate,
              uint16_t& channels, uint16_t& bitsPerSample) {
  uint8_t b[16];
  if (!src.ReadExact(b, 4) || std::memcmp(b, "RIFF", 4) != 0 || !src.Skip(4) || !src.ReadExact(b, 4) ||
      std::memcmp(b, "WAVE", 4) != 0) {
    LogPrintf(3, "%s", texts.notWav);
    return false;
  }
  if (!src.ReadExact(b, 4) || std::memcmp(b, "fmt ", 4) != 0) {
    LogPrintf(3, "%s", texts.noFmt);
    return false;
  }
  // The fixed 16 bytes of the format chunk; a chunk that declares fewer is
  // refused (its fields would otherwise be read from the next chunk).
  if (!src.ReadExact(b, 4)) {
    LogPrintf(3, "%s", texts.noFmt);
    return false;
  }
  const uint32_t fmtSize = U32(b);
  if (fmtSize < 16 || !src.ReadExact(b, 16)) {
    LogPrintf(3, "%s", texts.noFmt);
    return false;
  }
  const uint16_t formatTag = U16(b);
  if (formatTag != 1 && formatTag != 3) {
    LogPrintf(3, "%s", texts.notPcmOrFloat);
    return false;
  }
  channels = U16(b + 2);
  if (channels != 1) {
    LogPrintf(3, "%s", texts.notMono);
    return false;
  }
  sampleRate = U32(b + 4);
  if (sampleRate != 16000) {
    LogPrintf(3, "%s", texts.badRate);
    return false;
  }
  bitsPerSample = U16(b + 14);
  if ((bitsPerSample != 16 && bitsPerSample != 32) || (bitsPerSample == 32 && formatTag != 3)) {
    LogPrintf(3, "%s", texts.badBits);
    return false;
  }
  if (!src.Skip(fmtSize - 16) || !src.ReadExact(b, 4) || std::memcmp(b, "data", 4) != 0 || !src.ReadExact(b, 4)) {
    LogPrintf(3, "%s", texts.noData);
    return false;
  }
  const uint32_t dataSize = U32(b);
  const size_t bytesPerSample = bitsPerSample / 8;
  const uint64_t declared = dataSize / bytesPerSample;
  // A source of unknown size is read up to the declared count or its end,
  // growing as the samples come; room is reserved only for what is known.
  const uint64_t present =
      src.SizeKnown() ? std::min<uint64_t>(declared, src.Remaining() / bytesPerSample) : declared;

  std::vector<float> samples;
  if (src.SizeKnown()) {
    samples.reserve(static_cast<size_t>(std::min<uint64_t>(declared, present + WavPlayer::kMaxPaddingSamples)));
  }
  uint8_t chunk[4096];
  uint64_t left = present;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk / bytesPerSample));
    const size_t got = src.Read(chunk, n * bytesPerSample) / bytesPerSample;
    for (size_t i = 0; i < got; ++i) {
      if (bytesPerSample == 2) {
        samples.push_back(static_cast<float>(static_cast<int16_t>(U16(chunk + 2 * i))) / 32768.0f);
      } else {
        const uint32_t bits = U32(chunk + 4 * i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        samples.push_back(f);
      }
    }
    if (got < n) break;  // the source ended early: the rest pads with zeros
    left -= n;
  }
  samples.resize(static_cast<size_t>(std::min<uint64_t>(declared, samples.size() + WavPlayer::kMaxPaddingSamples)),
                 0.0f);
  out.insert(out.end(), samples.begin(), samples.end());
  return true;
}

}  // namespace

bool WavPlayer::LoadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    LogPrintf(3, "Failed to open wav file");
    return false;
  }
  // A pipe cannot seek: its size is unknown and it is read until it ends.
  uint64_t size = 0;
  bool sizeKnown = false;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(file.get());
    if (end >= 0) {
      size = static_cast<uint64_t>(end);
      sizeKnown = true;
    }
    std::rewind(file.get());
  }
  FileSource src(file.get(), size, sizeKnown);
  return ParseWav(src, kFileTexts, mSamples, mSampleRate, mChannels, mBitsPerSample);
}

bool WavPlayer::LoadMemory(const uint8_t* data, size_t size) {
  MemorySource src(data, data ? size : 0);
  return ParseWav(src, kResourceTexts, mSamples, mSampleRate, mChannels, mBitsPerSample);
}

bool WavPlayer::LoadResource(int resourceId) {
  mSamples.clear();
  mSampleRate = 0;
  mChannels = 0;
  mBitsPerSample = 0;
  mPosition = 0;
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(resourceId), L"WAVE");
  if (!res) {
    LogPrintf(3, "Failed to find WAV resource");
    return false;
  }
  HGLOBAL loaded = ::LoadResource(nullptr, res);
  if (!loaded) {
    LogPrintf(3, "Failed to load WAV resource");
    return false;
  }
  const void* bytes = LockResource(loaded);
  if (!bytes) {
    LogPrintf(3, "Failed to lock WAV resource");
    return false;
  }
  const DWORD size = SizeofResource(nullptr, res);
  if (size == 0) {
    LogPrintf(3, "Failed to get resource size");
    return false;
  }
  return LoadMemory(static_cast<const uint8_t*>(bytes), size);
}

bool WavPlayer::Read(float* destination, size_t count, bool loop) {
  if (!destination) return true;
  const size_t available = mPosition < mSamples.size() ? mSamples.size() - mPosition : 0;
  const size_t n = std::min(count, available);
  if (n) std::memcpy(destination, mSamples.data() + mPosition, n * sizeof(float));
  mPosition += n;
  if (count > n) std::memset(destination + n, 0, (count - n) * sizeof(float));
  if (mPosition < mSamples.size()) return false;
  if (!loop) return true;
  mPosition = 0;
  return false;
}
