/*
 * Connects the command line to the configuration through a table of option names and a matching
 * list of registrations. The two are joined by position alone: a registration passes its index to
 * Desc, which turns that table row into the parser's own descriptor. The options are bound to
 * fields of the AppConfig passed in, so that object has to outlive parsing. A separate function
 * prints the parser's messages on the error console.
 */
#include "core/CommandLineOptions.h"

#include "support/CvsFormatter.h"
#include "support/CvsOsConsole.h"

// A row's position is its identity. Inserting one in the middle shifts the later indices, so the
// Desc numbers below and kOptionCount have to change with it; otherwise a name would set another
// option's field.
const OptionDescriptor kOptionTable[kOptionCount] = {
    {"v", "verbose", false},
    {"a", "async", false},
    {"bs", "bufferSizeInMilliSec", false},
    {"bc", "bufferCount", false},
    {"s", "serverSocket", false},
    {"direct", "Connect directly to the given address", false},
    {"to", "Timeout after this many seconds when connecting to VP and model servers, 0 to disable", false},
    {"mn", "modelName", false},
    {"agc", "AGC enable setting", false},
    {"vad", "Flag to control whether VAD is enabled or not", false},
    {"nc_pre", "Flag to control whether local denoiser in preprocessing is enabled or not", false},
    {"nc_post", "Flag to control whether local denoiser in post processing is enabled or not", false},
    {"agctarget", "AGC target dBFS level", false},
    {"micvol", "Virtual mic target level (0 - 60, default 50, max 60)", false},
    {"spkvol", "Virtual spk target level (0 - 100, default 100)", false},
    {"b", "Playout buffer size target in 20ms chunks", false},
    {"maxb", "Max Playout buffer size in 20ms chunks", false},
    {"minb", "Min Playout buffer size in 20ms chunks", false},
    {"vf", "VAD lookback length in number of frames", false},
    {"d", "Audio dump enable setting", false},
    {"dropout",
     "Enable mic audio injection on dropout (0: disabled, 1: music, 2: tone (default), 3: comfort noise, 4: office "
     "noise)",
     false},
    {"wav", "Audio wav filename", false},
    {"disablelol", "If true, Loopback on Latency feature will be disabled", false},
    {"log_file", "Control flag to enable/disable logging to file", false},
    {"log_console", "Control flag to enable/disable logging to console", false},
};

namespace {
// The index is not checked, so i must be below kOptionCount.
corvash::CvsCmdLineParser::OptionDescriptor Desc(size_t i) {
  const OptionDescriptor& d = kOptionTable[i];
  return {d.shortName, d.secondName, nullptr, d.required};
}
}  // namespace

void registerCommandLineOptions(AppConfig& c, corvash::CvsCmdLineParser& p) {
  p.AddArgument(c.command, false);
  // A switch takes no value: -v alone turns it on, whereas an option such as vad needs one, as in
  // -vad 0.
  p.AddSwitchOption(c.v, Desc(0));
  p.AddSwitchOption(c.a, Desc(1));
  // Both limits belong to the range: 1 and 200 are accepted, 0 and 201 refused.
  p.AddOption(c.bs, Desc(2)).SetRange(kBufferSizeMsMin, kBufferSizeMsMax);
  p.AddOption(c.bc, Desc(3)).SetRange(kBufferCountMin, kBufferCountMax);
  p.AddOption(c.s, Desc(4));
  p.AddOption(c.direct, Desc(5));
  p.AddOption(c.to, Desc(6));
  p.AddOption(c.mn, Desc(7));
  p.AddOption(c.agc, Desc(8));
  p.AddOption(c.vad, Desc(9));
  p.AddOption(c.nc_pre, Desc(10));
  p.AddOption(c.nc_post, Desc(11));
  p.AddOption(c.agctarget, Desc(12));
  // micvol and spkvol are atomic fields with signed limits; the other ranges are unsigned.
  p.AddOption(c.micvol, Desc(13)).SetRange(kMicVolumeMin, kMicVolumeMax);
  p.AddOption(c.spkvol, Desc(14)).SetRange(kSpeakerVolumeMin, kSpeakerVolumeMax);
  p.AddOption(c.b, Desc(15)).SetRange(kPlayoutChunksMin, kPlayoutChunksMax);
  p.AddOption(c.maxb, Desc(16)).SetRange(kPlayoutChunksMin, kPlayoutChunksMax);
  p.AddOption(c.minb, Desc(17)).SetRange(kPlayoutChunksMin, kPlayoutChunksMax);
  p.AddOption(c.vf, Desc(18)).SetRange(kVadLookbackMin, kVadLookbackMax);
  p.AddOption(c.d, Desc(19));
  p.AddOption(c.dropout, Desc(20)).SetRange(kDropoutMin, kDropoutMax);
  p.AddOption(c.wav, Desc(21));
  p.AddOption(c.disablelol, Desc(22));
  p.AddOption(c.log_file, Desc(23));
  p.AddOption(c.log_console, Desc(24));
}

void printCommandLineMessage(const char* message) {
  // The message is already formatted and may carry user text with braces:
  // it is an argument, never a format.
  const std::string text = corvash::CvsFormatToString("{}", message);
  corvash::CvsGetOsConsole().WriteLine(corvash::kCvsConsoleError, text);
}
