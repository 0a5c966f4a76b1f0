// fuzz-deps: support
// fuzz-sources: core/AppConfig.cpp core/CommandLineOptions.cpp
// Feeds arbitrary command lines (NUL-separated elements) to the parser with
// the program's option table, configured as at start-up. Whatever the line,
// the parse must end with a status, every message must be one the parser
// writes, and the range-checked fields must stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "core/CommandLineOptions.h"
#include "support/CvsFormatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"quorvel_ai_app"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() || size == 0) args.push_back(current);

  AppConfig config;
  corvash::CvsCmdLineParser parser;
  registerCommandLineOptions(config, parser);
  parser.SetSurplusWArguments(&config.extraArguments);
  size_t messages = 0;
  parser.SetMessageSink([&messages](const char* m) {
    // As the program's sink does: the message is an argument, never a format.
    const std::string line = corvash::CvsFormatToString("{}", m);
    if (line != m) abort();
    ++messages;
  });
  const CVSSTATUS st = parser.ParseArguments(args);

  if ((st == CVSSTATUS_SUCCESS) != (messages == 0)) abort();
  if (config.bs < kBufferSizeMsMin || config.bs > kBufferSizeMsMax) abort();
  if (config.bc < kBufferCountMin || config.bc > kBufferCountMax) abort();
  if (config.dropout > kDropoutMax) abort();
  const int32_t mic = config.micvol.load(), spk = config.spkvol.load();
  if (mic < kMicVolumeMin || mic > kMicVolumeMax || spk < kSpeakerVolumeMin || spk > kSpeakerVolumeMax) abort();
  return 0;
}
