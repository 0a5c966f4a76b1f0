// The features popup that a mode change brings up on the main frame, seen
// on the screen: it stays inside the frame, leaves the switch just clicked
// uncovered, and that switch still takes the next click; only the frame on
// screen brings it up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "UiFakes.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "tests/ui/FrameFixture.h"
#include "ui/AppRegistry.h"
#include "ui/BaseFrame.h"
#include "ui/MainFrame.h"
#include "ui/controls/OwnerDrawn.h"

namespace {

const wxColour kBackdrop(255, 0, 255);

class FeaturesPopupTest : public FrameFixture {
 protected:
  void TearDown() override {
    DestroyFrame(frame);
    if (backdrop) backdrop->Destroy();
    uitest::PumpFor(30);
  }
  // Screen pixels that differ between two grabs of `area`, as a bounding
  // rectangle in screen coordinates, leaving out `ignore`.
  static wxRect Changed(const wxImage& before, const wxImage& after, wxRect area, wxRect ignore) {
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for (int y = 0; y < after.GetHeight(); ++y)
      for (int x = 0; x < after.GetWidth(); ++x) {
        const wxPoint screen = area.GetPosition() + wxPoint(x, y);
        if (ignore.Contains(screen)) continue;
        const wxColour a = uitest::Pixel(before, x, y), b = uitest::Pixel(after, x, y);
        if (std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) + std::abs(a.Blue() - b.Blue()) < 24)
          continue;
        left = std::min(left, screen.x);
        top = std::min(top, screen.y);
        right = std::max(right, screen.x);
        bottom = std::max(bottom, screen.y);
      }
    if (right < 0) return wxRect();
    return wxRect(wxPoint(left, top), wxPoint(right, bottom));
  }

  MainFrame* frame = nullptr;
  wxFrame* backdrop = nullptr;
};

// The user turns a mode on; the connection then goes through NOT READY,
// which brings the popup up while the pointer is still at the switch.
TEST_F(FeaturesPopupTest, ModeChangePopupStaysInsideTheFrameAndOffTheClickedSwitch) {
  struct Case {
    const char* name;
    std::string startMode;
    SwitchCtrl* MainFrame::*clicked;
    wxColour stateWord;  // NOT READY red; denoise-only always reads READY, green
    // Under a compositor the popup's window, clear around the bubble, still
    // reaches over the switch's left end: clicks there must pass through.
    bool composited;
  } cases[] = {
      {"accent_on", "denoise", &MainFrame::accentSwitch, wxColour(244, 54, 63), false},
      {"denoise_on", "accent", &MainFrame::denoiseOnlySwitch, wxColour(0, 189, 80), false},
      {"accent_on_composited", "denoise", &MainFrame::accentSwitch, wxColour(244, 54, 63), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t compositor = 0;
    if (c.composited) {
      compositor = uitest::StartCompositor();
      ASSERT_NE(compositor, 0) << "xcompmgr did not start";
    }
    app_registry::WriteModeAndVoice(c.startMode, "Ma");
    // A backdrop of its own colour around the frame shows any overhang.
    backdrop = MakeBackdrop(wxRect(40, 20, 570, 805), kBackdrop);
    ASSERT_TRUE(uitest::ShowAndWait(backdrop));
    frame = new MainFrame(controller, nullptr, false, voices, c.startMode, "Ma", false);
    frame->Move(100, 60);
    frame->SetFeaturesState(0);  // connected before the change
    ASSERT_TRUE(uitest::ShowAndWait(frame));
    SwitchCtrl* clicked = frame->*c.clicked;
    ASSERT_FALSE(clicked->value);

    ClickMiddle(clicked);
    ASSERT_TRUE(uitest::PumpUntil([&] { return clicked->value; }));
    uitest::PumpFor(300);  // the switch animation ends
    const wxRect area = backdrop->GetScreenRect();
    const wxImage before = uitest::GrabScreen(area);

    frame->SetFeaturesState(1);
    ASSERT_TRUE(frame->tooltipPopup->IsShown());
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->tooltipPopup->alpha == 255; }));
    uitest::PumpFor(100);
    const wxImage after = uitest::GrabScreen(area);
    after.SaveFile(uitest::ArtifactPath(std::string("features_popup_") + c.name), wxBITMAP_TYPE_PNG);

    // What the popup puts on the screen (the features icon changes too).
    const wxRect popup = Changed(before, after, area, frame->featuresIcon->GetScreenRect());
    const wxRect frameRect = frame->GetScreenRect();
    const wxRect switchRect = clicked->GetScreenRect();
    RecordProperty(std::string(c.name) + "_popup",
                   wxString::Format("%d,%d %dx%d in frame %d,%d %dx%d", popup.x - frameRect.x, popup.y - frameRect.y,
                                    popup.width, popup.height, frameRect.x, frameRect.y, frameRect.width,
                                    frameRect.height)
                       .ToStdString());
    ASSERT_FALSE(popup.IsEmpty()) << "the popup shows";
    EXPECT_TRUE(frameRect.Contains(popup))
        << "popup " << popup.x - frameRect.x << "," << popup.y - frameRect.y << " to "
        << popup.GetRight() - frameRect.x << "," << popup.GetBottom() - frameRect.y << " in the 450x745 frame";
    EXPECT_FALSE(popup.Intersects(switchRect))
        << "popup right edge " << popup.GetRight() - frameRect.x << ", bottom " << popup.GetBottom() - frameRect.y
        << "; switch at " << switchRect.x - frameRect.x << "," << switchRect.y - frameRect.y;
    // The popup shows its state word in the state's colour.
    int word = 0;
    for (int y = std::max(popup.y, area.y); y <= popup.GetBottom(); ++y)
      for (int x = std::max(popup.x, area.x); x <= std::min(popup.GetRight(), area.GetRight()); ++x) {
        const wxColour p = uitest::Pixel(after, x - area.x, y - area.y);
        word += screen::Near(p, c.stateWord.Red(), c.stateWord.Green(), c.stateWord.Blue(), 40);
      }
    EXPECT_GT(word, 20) << "the state word in its colour";

    // While the popup is up, the switch takes the user's next click, at its
    // left end.
    ClickOn(clicked, {10, clicked->GetSize().y / 2});
    EXPECT_TRUE(uitest::PumpUntil([&] { return !clicked->value; }, 2000)) << "the click reached the switch";

    DestroyFrame(frame);
    frame = nullptr;
    backdrop->Destroy();
    backdrop = nullptr;
    uitest::PumpFor(30);
    if (compositor) uitest::StopProcess(compositor);
  }
}

// A frame the user has left (here the one switched away from) hears of a
// change of the features state too, as every frame does.
class LeftFrame : public BaseFrame {
 public:
  using BaseFrame::BaseFrame;
  using BaseFrame::SwitchScreen;
};

TEST_F(FeaturesPopupTest, OnlyTheFrameOnScreenShowsThePopup) {
  app_registry::WriteModeAndVoice("denoise", "Ma");
  backdrop = MakeBackdrop(wxRect(40, 20, 570, 805), kBackdrop);
  ASSERT_TRUE(uitest::ShowAndWait(backdrop));
  auto* left = new LeftFrame(controller);
  left->Move(100, 60);
  left->SetFeaturesState(0);
  ASSERT_TRUE(uitest::ShowAndWait(left));
  frame = new MainFrame(controller, nullptr, false, voices, "denoise", "Ma", false);
  frame->SetFeaturesState(0);
  const wxRect area = backdrop->GetScreenRect();

  // The change arrives while the switch is under way (the left frame is
  // still up until the main frame has painted), and again once it is done.
  left->SwitchScreen(frame);
  ASSERT_TRUE(left->IsShown());
  for (int notReady : {1, 0}) {
    SCOPED_TRACE(notReady);
    for (BaseFrame* each : {static_cast<BaseFrame*>(left), static_cast<BaseFrame*>(frame)})
      each->SetFeaturesState(notReady);
    EXPECT_TRUE(frame->tooltipPopup->IsShown());
    EXPECT_FALSE(left->tooltipPopup->IsShown()) << "the frame left behind shows no popup of its own";
    ASSERT_TRUE(uitest::PumpUntil([&] { return !left->IsShown(); }));
    uitest::FireTimer(frame->featuresPopupTimer);
    ASSERT_TRUE(uitest::PumpUntil([&] { return !frame->tooltipPopup->IsShown(); }));
  }

  // On the screen: one popup, off the switches of the main frame.
  const wxImage before = uitest::GrabScreen(area);
  for (BaseFrame* each : {static_cast<BaseFrame*>(left), static_cast<BaseFrame*>(frame)}) each->SetFeaturesState(1);
  EXPECT_FALSE(left->tooltipPopup->IsShown());
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->tooltipPopup->alpha == 255; }));
  uitest::PumpFor(100);
  const wxImage after = uitest::GrabScreen(area);
  after.SaveFile(uitest::ArtifactPath("features_popup_frame_on_screen"), wxBITMAP_TYPE_PNG);
  const wxRect popup = Changed(before, after, area, frame->featuresIcon->GetScreenRect());
  ASSERT_FALSE(popup.IsEmpty()) << "the popup shows";
  for (SwitchCtrl* each : {frame->accentSwitch, frame->denoiseOnlySwitch})
    EXPECT_FALSE(popup.Intersects(each->GetScreenRect()));
  DestroyFrame(left);
}

}  // namespace
