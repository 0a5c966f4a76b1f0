// fuzz-deps: audio_media
// Feeds arbitrary bytes to the WAV parser, from memory and from a file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/WavPlayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WavPlayer fromMemory;
  const bool memoryOk = fromMemory.LoadMemory(data, size);
  if (memoryOk && fromMemory.Samples().size() > size / 2 + WavPlayer::kMaxPaddingSamples) __builtin_trap();

  // A file in memory-backed storage: the file path is exercised without disk waits.
  static const std::string path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/qv_fuzz_wav_" + std::to_string(::getpid()) + ".wav";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    WavPlayer fromFile;
    const bool fileOk = fromFile.LoadFile(path);
    // The file and the memory parser must agree.
    if (fileOk != memoryOk) __builtin_trap();
    if (fileOk && fromFile.Samples().size() != fromMemory.Samples().size()) __builtin_trap();
    float block[320];
    for (int i = 0; i < 4; ++i) fromFile.Read(block, 320, true);
  }
  return 0;
}
