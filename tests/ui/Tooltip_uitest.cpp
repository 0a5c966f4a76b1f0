// The tooltip popup (mark-up, fading, placement, layered look) and the hover
// logic, on real windows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/generic/statbmpg.h>
#include <wx/panel.h>

#include "UiFakes.h"
#include "UiHarness.h"
#include "core/Controller.h"
#include "platform/window/Window.h"
#include "ui/BaseFrame.h"
#include "ui/Tooltip.h"

namespace {

const wxColour kC1(0, 0, 255), kC2(255, 0, 0), kC3(0, 128, 0);

// Each case lists the runs a mark-up string must break into. A `#` with a digit picks a colour: 2
// and 3 give the second and third, while 1, 5 and 9 all give the first. Text ahead of any code is
// black, and a `#` with no digit after it stays as text. Backticks never reach the output and do
// not reset the colour: in "`#3a``b`#9c" both a and b are kC3, then c is kC1.
TEST(TooltipMarkup, RunsColoursAndWidths) {
  struct Run {
    const char* text;
    wxColour colour;
  };
  struct Case {
    const char* markup;
    std::vector<Run> runs;
  } cases[] = {
      {"`#2", {{"", kC2}}},
      {"##x", {{"#x", *wxBLACK}}},
      {"#", {{"#", *wxBLACK}}},
      {"#5abc", {{"abc", kC1}}},
      {"```", {}},
      {"", {}},
      {"`#1Signal strength: `#275%", {{"Signal strength: ", kC1}, {"75%", kC2}}},
      {"`#3a``b`#9c", {{"a", kC3}, {"b", kC3}, {"c", kC1}}},
      {"plain`#2red", {{"plain", *wxBLACK}, {"red", kC2}}},
  };
  auto* frame = new wxFrame(nullptr, wxID_ANY, "markup");
  auto* popup = new TooltipPopupFrame(frame);
  popup->SetColours(kC1, kC2, kC3);
  wxBitmap canvas(300, 50);
  wxMemoryDC dc(canvas);
  dc.SetFont(TooltipFont());
  for (const Case& c : cases) {
    auto runs = ParseTooltipMarkup(c.markup, kC1, kC2, kC3);
    // An assertion rather than an expectation, because the loop below indexes both vectors with
    // the same i.
    ASSERT_EQ(runs.size(), c.runs.size()) << c.markup;
    int expectedWidth = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.runs[i].text) << c.markup;
      EXPECT_EQ(runs[i].colour, c.runs[i].colour) << c.markup;
      // Runs are measured one at a time and summed, so the expected width is that of pieces drawn
      // one after another, not of the joined string.
      expectedWidth += dc.GetTextExtent(runs[i].text).x;
    }
    // Starting at -1 shows whether DrawMarkupText writes its results even when there is nothing to
    // draw: "```" must give 0 and 0, not leave the values alone.
    int w = -1, h = -1;
    DrawMarkupText(popup, dc, c.markup, false, 0, 0, &w, &h);
    EXPECT_EQ(w, expectedWidth) << c.markup;
    if (runs.empty()) {
      EXPECT_EQ(h, 0) << c.markup;
    }
  }
  dc.SelectObject(wxNullBitmap);
  frame->Destroy();
  uitest::PumpFor(20);
}

// Gives each test a fresh popup with text set but not yet shown, so alpha and the fade timer start
// from their initial state.
class PopupTest : public testing::Test {
 protected:
  void SetUp() override {
    owner = new wxFrame(nullptr, wxID_ANY, "owner", wxPoint(0, 0), wxSize(10, 10));
    popup = new TooltipPopupFrame(owner);
    popup->SetText("`#1Adjust sound settings");
  }
  void TearDown() override {
    // The hook is global and a test's lambda captures its locals by reference, so it has to be
    // cleared before the windows go and can call it again.
    window_standin::SetLayeredAlphaHook({});
    // Also catches the backdrops that tests create and do not destroy. Destroy() on a top-level
    // window only queues the deletion, so the list keeps its length during the walk; the pump
    // afterwards carries the deletions out.
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    uitest::PumpFor(30);
  }
  wxFrame* owner = nullptr;
  TooltipPopupFrame* popup = nullptr;
};

// One tick moves alpha by 18 and clamps at the ends. Fading in gives 18, 36 up to 252 after 14
// ticks, and the fifteenth stops at 255 instead of 270. Fading out gives 237 down to 3 after 14
// ticks, and the fifteenth stops at 0. Nothing pumps events between the ticks, so the real timer
// cannot add steps of its own.
TEST_F(PopupTest, FadesInAndOutInFifteenTicks) {
  std::vector<int> applied;
  HWND hwnd = window_standin::HandleOf(popup);
  window_standin::SetLayeredAlphaHook([&](HWND h, int a) {
    // The hook hears of every layered window, so other handles are filtered out.
    if (h == hwnd) applied.push_back(a);
  });
  EXPECT_EQ(popup->GetClientSize(), wxSize(413, 210));
  popup->Show(true);
  // Must hold before front() is read, which is undefined on an empty vector.
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.front(), 0) << "alpha 0 before the window shows";
  EXPECT_TRUE(popup->IsShown());
  std::vector<int> in;
  for (int i = 0; i < 15; ++i) {
    uitest::FireTimer(popup->fadeTimer);
    in.push_back(popup->alpha);
  }
  std::vector<int> expectIn;
  for (int a = 18; a < 255; a += 18) expectIn.push_back(a);
  expectIn.push_back(255);
  EXPECT_EQ(in, expectIn);
  EXPECT_FALSE(popup->fadeTimer.IsRunning());
  EXPECT_EQ(applied.back(), 255);

  popup->Show(false);
  EXPECT_TRUE(popup->fadeTimer.IsRunning());
  std::vector<int> out;
  for (int i = 0; i < 14; ++i) {
    uitest::FireTimer(popup->fadeTimer);
    out.push_back(popup->alpha);
    EXPECT_TRUE(popup->IsShown()) << "visible until the fade ends";
  }
  EXPECT_EQ(out.front(), 237);
  EXPECT_EQ(out.back(), 3);
  // The tick that takes alpha from 3 to 0 is also the one that hides the window and stops the
  // timer; until then Show(false) has only started the fade.
  uitest::FireTimer(popup->fadeTimer);
  EXPECT_EQ(popup->alpha, 0);
  EXPECT_FALSE(popup->IsShown());
  EXPECT_FALSE(popup->fadeTimer.IsRunning());
}

// The two reversals differ. Showing during a fade-out starts over from 0: 255 falls to 201 in
// three ticks, then jumps to 0 and climbs to 54. Hiding during a fade-in carries on from the
// current value, so the next tick gives 54 - 18 = 36 with no jump.
TEST_F(PopupTest, ShowDuringFadeOutRestartsHideDuringFadeInReverses) {
  popup->Show(true);
  for (int i = 0; i < 15; ++i) uitest::FireTimer(popup->fadeTimer);
  popup->Show(false);
  for (int i = 0; i < 3; ++i) uitest::FireTimer(popup->fadeTimer);
  EXPECT_EQ(popup->alpha, 201);
  popup->Show(true);
  EXPECT_EQ(popup->alpha, 0);
  EXPECT_EQ(popup->fadeDirection, 1);
  for (int i = 0; i < 3; ++i) uitest::FireTimer(popup->fadeTimer);
  EXPECT_EQ(popup->alpha, 54);
  popup->Show(false);
  uitest::FireTimer(popup->fadeTimer);
  EXPECT_EQ(popup->alpha, 36);
  EXPECT_TRUE(popup->IsShown());
}

// Coordinates name the spot the pointer touches, not the window's corner. The corner lies 270 to
// the left and 32 above, so (500, 300) becomes (230, 268). The offset applies to each coordinate
// that is given: with only y = 400, y becomes 368 and x stays 230. Passing an already shifted
// position back in would shift it twice.
TEST_F(PopupTest, PlacementPutsThePointerAtThePointAndSizeChangesKeepIt) {
  popup->Move(500, 300);
  EXPECT_EQ(popup->GetPosition(), wxPoint(230, 268));
  popup->SetSize(413, 210);  // size only: the position stays
  EXPECT_EQ(popup->GetPosition(), wxPoint(230, 268));
  popup->SetSize(wxDefaultCoord, 400, 413, 210);  // only y given
  EXPECT_EQ(popup->GetPosition(), wxPoint(230, 368));
  popup->SetSize(600, 400, 413, 210);
  EXPECT_EQ(popup->GetPosition(), wxPoint(330, 368));
}

TEST_F(PopupTest, WithoutCompositorThePopupIsShaped) {
  // With a compositor running the popup would be blended instead of shaped, and the pixels below
  // would test the other path.
  ASSERT_FALSE(window_standin::CompositorRunning());
  wxFrame* backdrop = MakeBackdrop(wxRect(300, 200, 500, 300), wxColour(255, 0, 255));
  ASSERT_TRUE(uitest::ShowAndWait(backdrop));
  // Puts the corner at (380, 268), so the 413 x 210 popup ends at (793, 478), inside the backdrop
  // that reaches (800, 500). Pixels outside the bubble can then only show magenta.
  popup->Move(650, 300);
  popup->Show(true);
  // Here the fade runs on its own timer while events are pumped.
  ASSERT_TRUE(uitest::PumpUntil([&] { return popup->alpha == 255; }));
  uitest::PumpFor(100);
  wxImage shot = uitest::Screenshot(popup, "tooltip_shaped");
  EXPECT_EQ(uitest::Pixel(shot, 3, 3), wxColour(255, 0, 255)) << "outside the bubble";
  EXPECT_EQ(uitest::Pixel(shot, 400, 200), wxColour(255, 0, 255)) << "outside the bubble";
  EXPECT_EQ(uitest::Pixel(shot, 100, 100), wxColour(255, 255, 255)) << "inside the bubble";
  // Alpha 0 hides it entirely.
  popup->alpha = 0;
  popup->ApplyAlpha(0);
  uitest::PumpFor(100);
  EXPECT_EQ(uitest::Pixel(uitest::Grab(popup), 100, 100), wxColour(255, 0, 255));
}

TEST_F(PopupTest, WithCompositorOpacityFollowsTheFade) {
  pid_t compositor = uitest::StartCompositor();
  ASSERT_NE(compositor, 0) << "xcompmgr did not start";
  wxFrame* backdrop = MakeBackdrop(wxRect(300, 200, 500, 300), wxColour(255, 0, 255));
  ASSERT_TRUE(uitest::ShowAndWait(backdrop));
  popup->Move(650, 300);
  popup->Show(true);
  for (int i = 0; i < 5; ++i) uitest::FireTimer(popup->fadeTimer);
  EXPECT_EQ(popup->alpha, 90);
  EXPECT_NEAR(gtk_widget_get_opacity(popup->GetHandle()), 90 / 255.0, 0.01);
  // Half-way the magenta behind shows through the white bubble (the fade
  // clock is held while the screen is looked at).
  popup->fadeTimer.Stop();
  uitest::PumpFor(150);
  wxImage half = uitest::Screenshot(popup, "tooltip_composited_fading");
  wxColour mid = uitest::Pixel(half, 100, 100);
  EXPECT_EQ(mid.Red(), 255);
  // White over magenta at alpha 90: red and blue are 255 in both layers and stay there, while
  // green mixes 255 and 0 into 90. Green alone therefore measures the opacity.
  EXPECT_NEAR(mid.Green(), 90, 12);
  EXPECT_NEAR(mid.Blue(), 255, 3);
  // Ten more ticks make fifteen in all, which is where the fade clamps at 255.
  for (int i = 0; i < 10; ++i) uitest::FireTimer(popup->fadeTimer);
  EXPECT_NEAR(gtk_widget_get_opacity(popup->GetHandle()), 1.0, 0.01);
  uitest::PumpFor(150);
  wxImage full = uitest::Screenshot(popup, "tooltip_composited");
  EXPECT_EQ(uitest::Pixel(full, 100, 100), wxColour(255, 255, 255)) << "inside the bubble";
  EXPECT_EQ(uitest::Pixel(full, 3, 3), wxColour(255, 0, 255)) << "transparent around it";
  // The soft shadow under the bubble is blended, not cut out.
  wxColour shadow = uitest::Pixel(full, 200, 174);
  // Both the backdrop and the bubble have red 255, so a value between 150 and 250 can only come
  // from a darker, partly transparent layer over the magenta.
  EXPECT_LT(shadow.Red(), 250);
  EXPECT_GT(shadow.Red(), 150);
  popup->Show(false);
  uitest::FireTimer(popup->fadeTimer);
  EXPECT_NEAR(gtk_widget_get_opacity(popup->GetHandle()), 237 / 255.0, 0.01);
  // A compositor left running would break the precondition of the test for the shaped popup.
  uitest::StopProcess(compositor);
}

// Two icons share one popup, each with its own HoverTooltip and a provider that fills the popup
// and returns whether to show it. The counters tell how often each provider was asked, and the
// different colours tell whose content the popup holds.
class HoverTest : public testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "hover", wxPoint(100, 300), wxSize(400, 200), wxBORDER_NONE);
    auto* panel = new wxPanel(frame, wxID_ANY);
    panel->SetBackgroundColour(*wxWHITE);
    wxBitmap icon = window_standin::LoadPngResource("IDP_SETTINGS");
    first = new wxGenericStaticBitmap(panel, wxID_ANY, icon, wxPoint(50, 50));
    second = new wxGenericStaticBitmap(panel, wxID_ANY, icon, wxPoint(150, 50));
    popup = new TooltipPopupFrame(frame);
    tipFirst = std::make_unique<HoverTooltip>(first, [this](TooltipPopupFrame* p) {
      ++askedFirst;
      p->SetColours(kC1, kC1, kC1);
      p->SetText("`#1first");
      return true;
    }, popup);
    tipSecond = std::make_unique<HoverTooltip>(second, [this](TooltipPopupFrame* p) {
      ++askedSecond;
      p->SetColours(kC2, kC2, kC2);
      p->SetText("`#1second");
      return answerSecond;
    }, popup);
    EXPECT_TRUE(uitest::ShowAndWait(frame));
  }
  void TearDown() override {
    // The tooltips were built on the icons and the popup, so they are released while those windows
    // still exist.
    tipFirst.reset();
    tipSecond.reset();
    frame->Destroy();
    uitest::PumpFor(30);
  }
  wxPoint Centre(wxWindow* w) { return uitest::ScreenPoint(w, wxPoint(13, 13)); }
  // A bare part of the panel, still inside the frame but clear of both icons.
  wxPoint Outside() { return uitest::ScreenPoint(frame, wxPoint(350, 170)); }

  wxFrame* frame = nullptr;
  wxGenericStaticBitmap* first = nullptr;
  wxGenericStaticBitmap* second = nullptr;
  TooltipPopupFrame* popup = nullptr;
  std::unique_ptr<HoverTooltip> tipFirst, tipSecond;
  int askedFirst = 0, askedSecond = 0;
  bool answerSecond = true;
};

// Entering arms a one-shot timer of 2000 ms and sets pending; leaving clears pending and rearms
// the same timer with 650 ms. When that one fires with pending clear, the provider is not asked.
TEST_F(HoverTest, InAndOutBeforeTheDelayNeverShows) {
  uitest::MoveMouse(Centre(first));
  ASSERT_TRUE(uitest::PumpUntil([&] { return tipFirst->pending; }));
  EXPECT_TRUE(tipFirst->timer.IsRunning());
  EXPECT_EQ(tipFirst->timer.GetInterval(), 2000);
  EXPECT_TRUE(tipFirst->timer.IsOneShot());
  uitest::MoveMouse(Outside());
  ASSERT_TRUE(uitest::PumpUntil([&] { return !tipFirst->pending; }));
  EXPECT_EQ(tipFirst->timer.GetInterval(), 650);
  uitest::FireTimer(tipFirst->timer);
  uitest::PumpFor(50);
  EXPECT_EQ(askedFirst, 0);
  EXPECT_FALSE(popup->IsShown());
}

TEST_F(HoverTest, RestingShowsOnceThenSecondIconTakesOver) {
  uitest::MoveMouse(Centre(first));
  ASSERT_TRUE(uitest::PumpUntil([&] { return tipFirst->pending; }));
  // Stands in for the 2000 ms wait.
  uitest::FireTimer(tipFirst->timer);
  EXPECT_EQ(askedFirst, 1);
  EXPECT_TRUE(popup->IsShown());
  uitest::FireTimer(tipFirst->timer);
  EXPECT_EQ(askedFirst, 1) << "not asked again while shown";

  uitest::MoveMouse(Centre(second));
  ASSERT_TRUE(uitest::PumpUntil([&] { return tipSecond->pending; }));
  EXPECT_EQ(popup->fadeDirection, -1) << "entering another icon fades the popup out";
  // The popup must be gone before the second timer fires, so that being shown afterwards is the
  // second icon's doing.
  ASSERT_TRUE(uitest::PumpUntil([&] { return !popup->IsShown(); }));
  uitest::FireTimer(tipSecond->timer);
  EXPECT_EQ(askedSecond, 1);
  EXPECT_TRUE(popup->IsShown());
  EXPECT_EQ(popup->colour1, kC2) << "the same popup now shows the second icon's text";
}

TEST_F(HoverTest, ProviderFalseLeavesThePopupHidden) {
  answerSecond = false;
  uitest::MoveMouse(Centre(second));
  ASSERT_TRUE(uitest::PumpUntil([&] { return tipSecond->pending; }));
  uitest::FireTimer(tipSecond->timer);
  EXPECT_EQ(askedSecond, 1);
  EXPECT_FALSE(popup->IsShown());
}

// ShowNow() asks the provider at once and leaves pending false. A popup opened this way ignores
// the pointer leaving, and only the click on the popup itself starts the fade-out.
TEST_F(HoverTest, ShowNowStaysUntilClickedAndAClickFadesItOut) {
  tipFirst->ShowNow();
  EXPECT_EQ(askedFirst, 1);
  EXPECT_TRUE(popup->IsShown());
  EXPECT_FALSE(tipFirst->pending);
  popup->Move(Centre(first));
  ASSERT_TRUE(uitest::PumpUntil([&] { return popup->alpha == 255; }));
  uitest::MoveMouse(Outside());
  uitest::PumpFor(100);
  EXPECT_TRUE(popup->IsShown()) << "leaving does not hide a popup opened by a click";
  uitest::Click(uitest::ScreenPoint(popup, wxPoint(200, 115)));
  EXPECT_TRUE(uitest::PumpUntil([&] { return !popup->IsShown(); }));
}

// The popup stays shown from the first case on, so the changing colours also require ShowNow() to
// refill a visible popup. A negative score keeps the green of a high one in colour2 but turns
// colour3 orange; the other scores leave colour3 black.
TEST(FrameTooltips, SignalAndSettingsContents) {
  UiFakeApp app;
  auto controller = std::make_shared<Controller>(&app, nullptr, false);
  auto* frame = new BaseFrame(controller);
  struct Case {
    int score;
    wxColour colour2;
  } cases[] = {{-1, {0, 189, 80}}, {95, {0, 189, 80}}, {75, {255, 140, 20}}, {45, {255, 165, 0}}, {10, {244, 54, 63}}};
  for (const Case& c : cases) {
    frame->SetSignalStrength(c.score);
    frame->signalTooltip->ShowNow();
    EXPECT_TRUE(frame->tooltipPopup->IsShown()) << c.score;
    EXPECT_EQ(frame->tooltipPopup->colour2, c.colour2) << c.score;
    EXPECT_EQ(frame->tooltipPopup->colour3, c.score < 0 ? wxColour(255, 140, 20) : *wxBLACK) << c.score;
  }
  // Uses the same popup as the signal tooltip, so colour2 has to be overwritten: it still holds
  // the red of score 10.
  frame->settingsTooltip->ShowNow();
  EXPECT_EQ(frame->tooltipPopup->colour2, *wxBLACK);
  frame->Destroy();
  // Runs the queued deletion while app and controller are still in scope.
  uitest::PumpFor(30);
}

}  // namespace
