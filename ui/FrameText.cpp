/*
 * Turns names, percentages and levels into what the frames show or use, through functions that
 * keep no state between calls.
 */
#include "ui/FrameText.h"

#include "platform/win32/TextConv.h"

namespace frame_text {

std::wstring CutToUtf16Units(const std::wstring& text, size_t units) {
  const std::u16string utf16 = win32_standin::ToUtf16(text);
  if (utf16.size() <= units) return text;
  // With units 3, "ab" plus an emoji is 4 code units; the unit at index 2 is the pair's first
  // half, so keep falls to 2 and the result is "ab...".
  size_t keep = units;
  // Never end on the first half of a surrogate pair.
  if (keep > 0 && utf16[keep - 1] >= 0xD800 && utf16[keep - 1] <= 0xDBFF) --keep;
  std::wstring out;
  win32_standin::FromUtf16(utf16.substr(0, keep), out);
  return out + L"...";
}

std::string VoiceLabel(const VoiceType& voice) { return voice.name + " (" + voice.qualifier + ")"; }

int FindPrefixMatch(const std::vector<std::wstring>& items, const std::wstring& name) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].compare(0, name.size(), name) == 0 && items[i].size() >= name.size()) return static_cast<int>(i);
  return -1;
}

std::wstring PercentLabel(int percent, bool padded) {
  std::wstring text = std::to_wstring(percent) + L"%";
  if (padded && text.size() < 4) text.insert(0, 4 - text.size(), L' ');
  return text;
}

// Truncation makes the round trip lossy: 50% gives level 30 and shows as 50% again, but 33% gives
// 19.8, so level 19, which shows as 31%.
int MicLevelFromPercent(int percent) {
  return static_cast<int>(static_cast<float>(percent) * 60.0f / 100.0f);
}

int MicPercentFromLevel(int level) { return level * 100 / 60; }

std::string PlaybackFileName(const std::string& label) {
  if (label == "Original Recording") return "recording-pre.wav";
  if (label == "Noise Cancellation") return "recording-post.wav";
  return label + ".wav";
}

}  // namespace frame_text
