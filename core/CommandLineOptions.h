// The option table and its binding to the run-time configuration.
//
// One positional argument (the command) and 25 options, each given by one
// hyphen and its short name, a value option followed by its value as the next
// element ("-bs 20", "-vad 0", "-v"). Two hyphens and the second name also
// select an option; for v, a, bs, bc, s and mn that is a word ("--verbose").
//
// Values that would later overflow buffer sizes or end the program are
// refused here with the parser's "Invalid value ... for option ..." message:
//   bs 1..200 (ms), bc 1..64, micvol 0..60, spkvol 0..100, dropout 0..4,
//   b, minb, maxb 0..3000 (20 ms chunks: up to one minute; their products
//   in milliseconds and samples would otherwise wrap or leave the range of
//   their types), vf 0..2147483647 (the hangover counter is an int).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/AppConfig.h"
#include "support/CvsCmdLineParser.h"

struct OptionDescriptor {
  const char* shortName;
  const char* secondName;  // the option's long name for the parser
  bool required;
};

inline constexpr size_t kOptionCount = 25;
// The 25 descriptors in registration order.
extern const OptionDescriptor kOptionTable[kOptionCount];

// Inclusive ranges of the options that have one.
inline constexpr uint32_t kBufferSizeMsMin = 1, kBufferSizeMsMax = 200;
inline constexpr uint32_t kBufferCountMin = 1, kBufferCountMax = 64;
inline constexpr int32_t kMicVolumeMin = 0, kMicVolumeMax = 60;
inline constexpr int32_t kSpeakerVolumeMin = 0, kSpeakerVolumeMax = 100;
inline constexpr uint32_t kDropoutMin = 0, kDropoutMax = 4;
inline constexpr uint32_t kPlayoutChunksMin = 0, kPlayoutChunksMax = 3000;
inline constexpr uint32_t kVadLookbackMin = 0, kVadLookbackMax = 2147483647;

// Registers the positional argument (target: command, not required) and the
// 25 options bound to the fields of config.
void registerCommandLineOptions(AppConfig& config, corvash::CvsCmdLineParser& parser);

// The parser's message sink: writes the message unchanged as one error line
// on the console ("ERROR: " and the text, standard error).
void printCommandLineMessage(const char* message);
