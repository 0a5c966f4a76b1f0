#include "media/WavRecorder.h"

#include <ctime>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/win32/PrivateFile.h"
#include "support/LogPrintf.h"

namespace {

constexpr size_t kShortRecordingBytes = 192000;  // 3 s of 16 kHz 32-bit float

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void WavRecorder::Start() {
  std::lock_guard<std::mutex> lock(mMutex);
  mSamples.clear();
  recording.store(true);
}

void WavRecorder::Append(const std::vector<float>& samples) {
  if (!recording.load()) return;
  std::lock_guard<std::mutex> lock(mMutex);
  mSamples.insert(mSamples.end(), samples.begin(), samples.end());
}

size_t WavRecorder::SampleCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSamples.size();
}

bool WavRecorder::Save(const std::string& fileName, bool skipShort) {
  if (recording.load()) {
    LogPrintf(3, "Cannot save audio while recording is in progress");
    return false;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  const uint64_t dataBytes64 = static_cast<uint64_t>(mSamples.size()) * sizeof(float);
  if (skipShort && dataBytes64 < kShortRecordingBytes) {
    LogPrintf(2, "Audio segments less than 3 seconds in length are not dumped to a WAV file");
    return true;
  }
  // The RIFF sizes are 32-bit; a recording that does not fit (over 18 hours)
  // cannot be described by the header.
  if (dataBytes64 > UINT32_MAX - 36) {
    LogPrintf(3, "Failed to open file for writing");
    return false;
  }
  const uint32_t dataBytes = static_cast<uint32_t>(dataBytes64);

  // The samples go to a new file beside the target, which replaces the
  // target only once complete: a failed save leaves the target as it was.
  std::string temporary;
  FILE* file = CreatePrivateTemporaryFile(fileName, temporary);
  if (!file) {
    LogPrintf(3, "Failed to open file for writing");
    return false;
  }
  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  PutU32(header + 4, dataBytes + 36);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutU32(header + 16, 16);
  PutU16(header + 20, 3);  // IEEE float
  PutU16(header + 22, 1);  // mono
  PutU32(header + 24, 16000);
  PutU32(header + 28, 64000);
  PutU16(header + 32, 4);
  PutU16(header + 34, 32);
  std::memcpy(header + 36, "data", 4);
  PutU32(header + 40, dataBytes);
  bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  if (ok && !mSamples.empty()) {
    // Host and file are both little-endian.
    ok = std::fwrite(mSamples.data(), sizeof(float), mSamples.size(), file) == mSamples.size();
  }
  ok = (std::fclose(file) == 0) && ok;
  if (ok) ok = std::rename(temporary.c_str(), fileName.c_str()) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    LogPrintf(3, "Failed to write WAV file");
    return false;
  }
  return true;
}

std::string WavRecorder::TimeStampedName(const char* name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
  return std::string(stamp) + " " + name;
}
