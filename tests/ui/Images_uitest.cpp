// Every image the program ships decodes at its size; the progress animation
// and the application icon load from their resources.
#include <gtest/gtest.h>
#include <wx/animate.h>
#include <wx/generic/animate.h>
#include <wx/mstream.h>

#include "UiHarness.h"
#include "platform/win32/Resources.h"
#include "platform/window/Window.h"

namespace {

// Both tests load embedded resources by name or number and check what comes out of the decoders:
// sizes, alpha, a few chosen pixels, the frame count and the icon handle. They share no state and
// can run in any order. A name or number that does not exist has to give an empty result, be it a
// bitmap that is not ok, null data or a null handle.
TEST(Images, EveryImageDecodesAtItsSize) {
  struct Image {
    const char* name;
    int w, h;
    bool alpha;
  } images[] = {
      {"IDP_QUORVEL_AI_LOGO", 134, 24, true},  {"IDP_BETA_MARKER", 45, 14, true},
      {"IDP_FEATURES_OFF", 30, 30, true},      {"IDP_FEATURES_ON", 30, 30, true},
      {"IDP_NOTIFICATIONS", 20, 24, true},     {"IDP_SETTINGS", 26, 26, true},
      {"IDP_SIGNAL_NOINFO", 26, 26, true},     {"IDP_SIGNAL_RED", 26, 26, true},
      {"IDP_SIGNAL_ORANGE", 26, 26, true},     {"IDP_SIGNAL_YELLOW", 26, 26, true},
      {"IDP_SIGNAL_GREEN", 26, 26, true},      {"IDP_INFO", 24, 24, true},
      {"IDP_TOOLTIP_POPUP", 413, 210, true},   {"IDP_DROPDOWN", 13, 6, true},
      {"IDP_PLAY_ORIGINAL", 40, 40, true},     {"IDP_PLAY_MODIFIED", 40, 40, true},
      {"IDP_PAUSE", 40, 40, true},             {"IDP_OPTION_SELECTED", 30, 30, true},
      {"IDP_OPTION_UNSELECTED", 30, 30, true}, {"IDP_WAVEFORM", 384, 50, true},
      {"IDP_ROUNDED_RECT_EMPTY", 55, 55, true}, {"IDP_ROUNDED_RECT_MINE", 55, 55, true},
      {"IDP_ROUNDED_RECT_MIC", 55, 55, true},  {"IDP_ROUNDED_RECT_SPK", 55, 55, true},
      {"IDP_RECORD_VOICE", 32, 32, true},      {"IDP_MIC", 32, 32, true},
  };
  for (const Image& i : images) {
    wxBitmap bitmap = window_standin::LoadPngResource(i.name);
    // An assertion, because the size and alpha checks below need a valid bitmap. The first image
    // that fails to decode therefore ends the test, and the rest of the table goes unchecked.
    ASSERT_TRUE(bitmap.IsOk()) << i.name;
    EXPECT_EQ(bitmap.GetSize(), wxSize(i.w, i.h)) << i.name;
    EXPECT_EQ(bitmap.ConvertToImage().HasAlpha(), i.alpha) << i.name;
  }
  wxBitmap arrow = window_standin::LoadPngResource("IDP_LEFT_BLUE_ARROW");
  ASSERT_TRUE(arrow.IsOk());
  // The arrow stays out of the table because only an upper bound on its width is required.
  EXPECT_LE(arrow.GetWidth(), 12);
  EXPECT_FALSE(window_standin::LoadPngResource("IDP_NO_SUCH_IMAGE").IsOk());

  // The tooltip template: transparent around the bubble, opaque text box,
  // the pointer's tip at (270, 32).
  wxImage tooltip = window_standin::LoadPngResource("IDP_TOOLTIP_POPUP").ConvertToImage();
  EXPECT_EQ(tooltip.GetAlpha(3, 3), 0);
  // This point and the next are opposite corners of the 245 by 44 text box: 105 + 245 - 1 = 349
  // and 94 + 44 - 1 = 137.
  EXPECT_EQ(tooltip.GetAlpha(105, 94), 255);
  EXPECT_EQ(tooltip.GetAlpha(349, 137), 255);
  // Two rows below the tip must be more than half opaque and four rows above it almost clear,
  // which leaves room for a smoothed edge.
  EXPECT_GT(tooltip.GetAlpha(270, 34), 128);
  EXPECT_LT(tooltip.GetAlpha(270, 28), 10);
}

TEST(Images, ProgressAnimationAndApplicationIcon) {
  window_standin::ResourceBytes gif = window_standin::LoadRcData("IDG_PROGRESS");
  ASSERT_NE(gif.data, nullptr);
  // The stream reads the resource bytes in place, so they must stay valid until Load has returned.
  wxMemoryInputStream stream(gif.data, gif.size);
  // wx's own GIF decoder (the generic control's); GTK's depends on its
  // image loaders.
  wxAnimation animation = wxGenericAnimationCtrl::CreateCompatibleAnimation();
  ASSERT_TRUE(animation.Load(stream, wxANIMATION_TYPE_GIF));
  EXPECT_EQ(animation.GetSize(), wxSize(36, 36));
  EXPECT_GT(animation.GetFrameCount(), 1u);
  EXPECT_EQ(window_standin::LoadRcData("IDG_NONE").data, nullptr);

  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(101));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(101)), icon) << "one handle for the process";
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(102)), nullptr);
}

}  // namespace
