// The header tooltips of two frames that switch: a frame's popup leaves the
// screen with the frame, and a click on a tooltip's icon takes the tooltip
// away.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <memory>
#include <string>

#include "UiFakes.h"
#include "UiHarness.h"
#include "core/Controller.h"
#include "tests/core/TestSupport.h"
#include "ui/BaseFrame.h"

namespace {

const wxColour kBackdrop(255, 0, 255);

// A frame that a test can switch away from, as the derived frames do.
class SwitchingFrame : public BaseFrame {
 public:
  using BaseFrame::BaseFrame;
  using BaseFrame::SwitchScreen;
};

class FrameTooltipsTest : public testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<Controller>(&app, nullptr, false);
    // Behind the frame and the popup's overhang at its right.
    backdrop = MakeBackdrop(wxRect(60, 30, 700, 800), kBackdrop);
    main = new SwitchingFrame(controller);
    settings = new SwitchingFrame(controller);
    main->Move(100, 60);
    gSettingsFrame = settings;
    ASSERT_TRUE(uitest::ShowAndWait(backdrop));
    ASSERT_TRUE(uitest::ShowAndWait(main));
  }
  void TearDown() override {
    gSettingsFrame = nullptr;
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    uitest::PumpFor(30);
  }
  static wxPoint Centre(wxWindow* icon) {
    return uitest::ScreenPoint(icon, wxPoint(icon->GetSize().x / 2, icon->GetSize().y / 2));
  }
  // Rests the pointer on `frame`'s gear until its tooltip shows fully.
  void HoverGear(SwitchingFrame* frame) {
    uitest::MoveMouse(Centre(frame->settingsIcon));
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->settingsTooltip->pending; }));
    uitest::FireTimer(frame->settingsTooltip->timer);
    ASSERT_TRUE(frame->tooltipPopup->IsShown());
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->tooltipPopup->alpha == 255; }));
  }
  // A point of the popup's text box that its text leaves blank, right of
  // the frame when the popup points at the gear.
  wxPoint GearBubbleOverhang() const {
    return main->settingsIcon->GetScreenPosition() - wxPoint(270, 32) + wxPoint(340, 112);
  }
  // Pixels of `shot` (a grab of the backdrop) right of the frame that are
  // not the backdrop's colour.
  int CoveredRightOfFrame(const wxImage& shot) const {
    const wxPoint origin = backdrop->GetPosition();
    const int from = main->GetPosition().x + main->GetSize().x - origin.x;
    int covered = 0;
    for (int y = 0; y < shot.GetHeight(); ++y)
      for (int x = from; x < shot.GetWidth(); ++x) covered += uitest::Pixel(shot, x, y) != kBackdrop;
    return covered;
  }
  wxColour ScreenPixel(wxPoint p) const { return uitest::Pixel(uitest::GrabScreen(wxRect(p, wxSize(1, 1))), 0, 0); }

  ScopedWorkDir dir;
  UiFakeApp app;
  std::shared_ptr<Controller> controller;
  wxFrame* backdrop = nullptr;
  SwitchingFrame* main = nullptr;
  SwitchingFrame* settings = nullptr;
};

TEST_F(FrameTooltipsTest, APopupLeavesWithItsFrameAndDoesNotComeBackAfterBack) {
  WriteFileBytes("embedding.dat", std::string(768, '\0'));
  HoverGear(main);
  EXPECT_EQ(ScreenPixel(GearBubbleOverhang()), *wxWHITE) << "the bubble sticks out right of the frame";
  uitest::Screenshot(backdrop, "tooltips_1_gear_hovered");

  // The gear switches to the settings frame; the pointer goes on to the
  // content area, as a user's does.
  uitest::Click(Centre(main->settingsIcon));
  uitest::MoveMouse(uitest::ScreenPoint(main, wxPoint(200, 400)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return settings->IsShown() && !main->IsShown(); }));
  EXPECT_FALSE(main->tooltipPopup->IsShown()) << "the main frame's popup left with it";
  EXPECT_FALSE(main->settingsTooltip->timer.IsRunning());
  uitest::PumpFor(200);
  wxImage shot = uitest::Screenshot(backdrop, "tooltips_2_settings_frame");
  EXPECT_EQ(CoveredRightOfFrame(shot), 0) << "nothing sticks out right of the settings frame";

  // The settings frame's own signal tooltip shows (as a click on its icon
  // shows it; the pointer stays clear of the bubble), with nothing over it.
  settings->SetSignalStrength(95);
  ASSERT_TRUE(uitest::PumpUntil([&] {
    return !settings->settingsTooltip->timer.IsRunning() && !settings->signalTooltip->timer.IsRunning() &&
           !settings->featuresTooltip->timer.IsRunning();
  }, 5000)) << "the hover delays of the icons the pointer crossed have run out";
  settings->signalTooltip->ShowNow();
  ASSERT_TRUE(settings->tooltipPopup->IsShown());
  ASSERT_TRUE(uitest::PumpUntil([&] { return settings->tooltipPopup->alpha == 255; }));
  uitest::PumpFor(100);
  shot = uitest::Screenshot(backdrop, "tooltips_3_settings_signal");
  const wxPoint box = settings->tooltipPopup->GetPosition() - backdrop->GetPosition() + wxPoint(105, 94);
  int green = 0, white = 0;
  for (int y = box.y; y < box.y + 44; ++y)
    for (int x = box.x; x < box.x + 245; ++x) {
      const wxColour c = uitest::Pixel(shot, x, y);
      green += c.Red() < 90 && c.Green() > 150 && c.Blue() < 150;
      white += c == *wxWHITE;
    }
  EXPECT_GT(green, 20) << "\"95%\" in green";
  EXPECT_GT(white, 245 * 44 / 2) << "the text box is the signal tooltip's";

  // Back to the main frame: no popup of either frame remains.
  settings->SwitchScreen(main);
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->IsShown() && !settings->IsShown(); }));
  EXPECT_FALSE(settings->tooltipPopup->IsShown());
  EXPECT_FALSE(main->tooltipPopup->IsShown());
  uitest::PumpFor(300);
  shot = uitest::Screenshot(backdrop, "tooltips_4_back_on_main");
  EXPECT_EQ(CoveredRightOfFrame(shot), 0) << "no box is left right of the main frame";
  EXPECT_EQ(ScreenPixel(GearBubbleOverhang()), kBackdrop);
}

TEST_F(FrameTooltipsTest, AClickOnTheIconTakesItsTooltipAway) {
  // Without an embedding the gear switches nowhere: the click only ends
  // the tooltip, which stays away while the pointer rests there.
  HoverGear(main);
  uitest::Click(Centre(main->settingsIcon));
  EXPECT_FALSE(main->tooltipPopup->IsShown());
  EXPECT_FALSE(main->settingsTooltip->pending);
  uitest::FireTimer(main->settingsTooltip->timer);
  uitest::PumpFor(200);
  EXPECT_FALSE(main->tooltipPopup->IsShown());
  EXPECT_TRUE(main->IsShown());
  EXPECT_EQ(ScreenPixel(GearBubbleOverhang()), kBackdrop);
  uitest::Screenshot(backdrop, "tooltips_5_gear_clicked");

  // The signal icon's click shows its tooltip at once, as before.
  main->SetSignalStrength(45);
  uitest::Click(Centre(main->signalIcon));
  EXPECT_TRUE(main->tooltipPopup->IsShown());
  EXPECT_EQ(main->tooltipPopup->colour2, wxColour(255, 165, 0));
}

}  // namespace
