// Text rules of the frames that need no window: device-name cuts measured in
// UTF-16 code units, voice labels, the prefix match of saved voice names, the
// volume labels and levels, and the file a results row plays.
#pragma once

#include <string>
#include <vector>

#include "core/VoiceType.h"

namespace frame_text {

// `text` whole when it takes at most `units` UTF-16 code units; otherwise its
// first `units` code units followed by "...". A character above U+FFFF that
// would be cut in half is left out whole.
std::wstring CutToUtf16Units(const std::wstring& text, size_t units);

// Device labels: the main frame cuts at 28 units, the device combos at 32.
constexpr size_t kMainFrameDeviceUnits = 28;
constexpr size_t kComboDeviceUnits = 32;

// name + " (" + qualifier + ")", as UTF-8.
std::string VoiceLabel(const VoiceType& voice);

// Index of the first item whose first n characters equal `name` (n = its
// length, case-sensitive; shorter items never match); -1 when none does.
// An empty name matches the first item.
int FindPrefixMatch(const std::vector<std::wstring>& items, const std::wstring& name);

// "83%"; with `padded`, blanks in front up to four characters ("  7%").
std::wstring PercentLabel(int percent, bool padded);
// Virtual-microphone level (0..60) of a slider percent, computed in single
// precision and truncated; and the percent the slider shows for a level.
int MicLevelFromPercent(int percent);
int MicPercentFromLevel(int level);

// The WAV file a results row plays: its label + ".wav", except the two
// recordings of the mic check.
std::string PlaybackFileName(const std::string& label);

}  // namespace frame_text
