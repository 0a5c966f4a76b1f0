/*
 * Checks the text rules of the frames with tables of inputs and expected results, then the
 * registry helpers against a folder made for the test. The text tests are pure calls without a
 * window. The registry tests write through app_registry and mostly read back through RegString,
 * which queries the key directly, so a helper's write is not judged by its own reader.
 */
#include "ui/FrameText.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/Registry.h"
#include "platform/win32/WinError.h"
#include "tests/ui/FrameFixture.h"
#include "ui/AppRegistry.h"

namespace {

using frame_text::CutToUtf16Units;

// The limit counts the kept text only, and the dots come on top: 29 letters with a limit of 28
// give 28 letters plus "...", 31 characters in all. Text that fits exactly gets no dots.
TEST(FrameTextTest, DeviceNamesAreCutInUtf16Units) {
  const std::wstring mic = L"\U0001F3A4";  // one character, two UTF-16 units
  struct Case {
    std::wstring name;
    size_t units;
    std::wstring shown;
  };
  const Case cases[] = {
      {std::wstring(28, L'a'), 28, std::wstring(28, L'a')},
      {std::wstring(29, L'a'), 28, std::wstring(28, L'a') + L"..."},
      {std::wstring(32, L'b'), 32, std::wstring(32, L'b')},
      {std::wstring(33, L'b'), 32, std::wstring(32, L'b') + L"..."},
      // 27 code points but 28 units: shown whole.
      {std::wstring(26, L'c') + mic, 28, std::wstring(26, L'c') + mic},
      // The pair would straddle the cut: it is left out whole.
      {std::wstring(27, L'd') + mic, 28, std::wstring(27, L'd') + L"..."},
      // The pair ends exactly at the cut: kept.
      {std::wstring(26, L'e') + mic + L"f", 28, std::wstring(26, L'e') + mic + L"..."},
      {std::wstring(31, L'g') + mic + L"h", 32, std::wstring(31, L'g') + L"..."},
      {L"Headset \u00e9", 28, L"Headset \u00e9"},
      {L"", 28, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutToUtf16Units(c.name, c.units), c.shown) << c.name.size();
}

TEST(FrameTextTest, VoiceLabelsAndThePrefixRule) {
  EXPECT_EQ(frame_text::VoiceLabel({0, "Cedar", "US", "m"}), "Cedar (US)");
  EXPECT_EQ(frame_text::VoiceLabel({0, "Name", "", "m"}), "Name ()");
  // The order matters: "Ma (IN)" stands last so that a search for "Ma" has to stop at "Maple
  // (UK)", index 1.
  const std::vector<std::wstring> items = {L"Cedar (US)", L"Maple (UK)", L"Marble (AU)", L"Ma (IN)"};
  struct Case {
    std::wstring name;
    int index;
  };
  const Case cases[] = {
      {L"Ma", 1},          // the first label that begins with it, not the exact later one
      {L"", 0},            // empty: the first voice
      {L"Marble", 2},
      {L"Marble (AU)", 2},
      {L"Marble (AU) x", -1},  // longer than every item
      {L"ma", -1},         // case-sensitive
      {L"Oak", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_text::FindPrefixMatch(items, c.name), c.index) << c.name.size();
  // With no items even the empty name finds nothing, whereas in the table above it matches index
  // 0.
  EXPECT_EQ(frame_text::FindPrefixMatch({}, L""), -1);
}

// The expected values follow from a scale of 0 to 60 that rounds down both ways: 83% is 49.8, so
// level 49, and 49 is 81.67%, so 81%. A reopened percent can therefore be lower than the one
// dragged to.
TEST(FrameTextTest, VolumeLevelsAndLabels) {
  struct Case {
    int percent;
    int level;
    std::wstring dragging;
    std::wstring reopened;  // the percent shown for that level at the next show
  };
  const Case cases[] = {
      {0, 0, L"  0%", L"0%"},    {1, 0, L"  1%", L"0%"},     {50, 30, L" 50%", L"50%"},
      {83, 49, L" 83%", L"81%"}, {99, 59, L" 99%", L"98%"},  {100, 60, L"100%", L"100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_text::MicLevelFromPercent(c.percent), c.level) << c.percent;
    // The true argument asks for the dragging form, padded with spaces to three digits; false
    // gives the bare number.
    EXPECT_EQ(frame_text::PercentLabel(c.percent, true), c.dragging) << c.percent;
    // Built from the level, not from the percent, so the row includes the loss of the round trip.
    EXPECT_EQ(frame_text::PercentLabel(frame_text::MicPercentFromLevel(c.level), false), c.reopened) << c.percent;
  }
  // The default level of 50 opens at 83%.
  EXPECT_EQ(frame_text::MicPercentFromLevel(50), 83);
}

// Two exact names map to fixed files, and other names just gain ".wav". The last row differs from
// the first only in a small r and already falls through to the general rule.
TEST(FrameTextTest, PlaybackFiles) {
  EXPECT_EQ(frame_text::PlaybackFileName("Original Recording"), "recording-pre.wav");
  EXPECT_EQ(frame_text::PlaybackFileName("Noise Cancellation"), "recording-post.wav");
  EXPECT_EQ(frame_text::PlaybackFileName("Zo\u00eb"), "Zo\u00eb.wav");
  EXPECT_EQ(frame_text::PlaybackFileName("Original recording"), "Original recording.wav");
}

// Gives each test an empty registry folder of its own and detaches it afterwards.
class AppRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("qv-reg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same seed and test name yield the same path again, so leftovers of an earlier run must
    // go before the folder is used.
    std::filesystem::remove_all(folder);
    win32_standin::SetRegistryFolder(folder.string());
  }
  void TearDown() override {
    // Failures are cleared here too, since a failed ASSERT can leave a test while one is still
    // set.
    win32_standin::ClearRegistryFailures();
    win32_standin::SetRegistryFolder("");
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
};

TEST_F(AppRegistryTest, WritesReadsAndSkipsAnUnopenableKey) {
  EXPECT_EQ(app_registry::ReadVoiceAndSelectAccent(), "");  // no value yet
  // Reading the voice also writes the mode, even when no voice is stored. The second read below
  // shows it replacing "denoise".
  EXPECT_EQ(RegString("SelectedMode"), "accent");
  ASSERT_TRUE(app_registry::WriteModeAndVoice("denoise", "Zo\u00eb"));
  EXPECT_EQ(RegString("SelectedMode"), "denoise");
  EXPECT_EQ(app_registry::ReadVoiceAndSelectAccent(), "Zo\u00eb");
  EXPECT_EQ(RegString("SelectedMode"), "accent");
  ASSERT_TRUE(app_registry::WriteDword("CustomerDenoise", 1));
  // Starts at 7 so that the 1 checked below can only come from the registry.
  DWORD value = 7, size = sizeof value, type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, app_registry::kAppKey, "CustomerDenoise", RRF_RT_REG_DWORD, &type, &value,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  // A voice name that does not fit the 256-byte buffer reads as empty.
  ASSERT_TRUE(app_registry::WriteString("SelectedVoice", std::string(300, 'v')));
  EXPECT_EQ(app_registry::ReadVoiceAndSelectAccent(), "");

  // From here the key cannot be opened: writers must return false and the reader an empty string.
  win32_standin::SetRegistryOpenFailure(HKEY_CURRENT_USER, app_registry::kAppKey, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(app_registry::WriteString("SelectedMode", "denoise"));
  EXPECT_FALSE(app_registry::WriteModeAndVoice("denoise", "x"));
  EXPECT_FALSE(app_registry::WriteDword("CustomerDenoise", 0));
  EXPECT_EQ(app_registry::ReadVoiceAndSelectAccent(), "");
  // Lifted before looking at the stored values. The refused writes carried "denoise" and "x", so
  // finding the earlier mode and voice shows that neither got through.
  win32_standin::ClearRegistryFailures();
  EXPECT_EQ(RegString("SelectedMode"), "accent");
  // The 300 characters come back whole here because RegString reads into 512 bytes.
  EXPECT_EQ(RegString("SelectedVoice"), std::string(300, 'v'));
}

}  // namespace
