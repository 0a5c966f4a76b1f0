// The common frame on a real window: layout and colours, status icons,
// features popup, dragging, glyphs, frame switching and the exit command.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <functional>
#include <memory>

#include "UiFakes.h"
#include "ScreenWindows.h"
#include "UiHarness.h"
#include "tests/core/TestSupport.h"
#include "core/Controller.h"
#include "platform/win32/Synch.h"
#include "ui/BaseFrame.h"
#include "platform/system/Shell.h"
#include "ui/ShellServices.h"

namespace {

// Puts a real frame on the display, drives it by clicks, drags or events handed to its handler,
// and reads back screen pixels, widget members and the calls caught by hooks. The fixture builds
// the frame hidden, so a test that needs screen input or a screenshot has to show it first. Window
// changes can arrive late, which is why many checks pump the event loop until a condition holds.
// Message box and launch hooks, environment variables and the global frame pointers outlive a
// single test, so they are put back before the next one runs.
class FrameTest : public testing::Test {
 protected:
  // The position leaves the 450 x 745 frame 20 pixels inside the backdrop of the layout test on
  // every side: 100 - 80 on the left, 570 - 550 on the right.
  void SetUp() override {
    controller = std::make_shared<Controller>(&app, nullptr, false);
    frame = new BaseFrame(controller);
    frame->Move(100, 60);
  }
  // The hook goes first because the lambdas set by tests capture locals that no longer exist here.
  // The loop walks wx's own list rather than using `frame`, which may already be destroyed by a
  // quit, and so also reaches backdrops and second frames. Destroying a top-level window is
  // deferred, so the pump gives the deletions time to happen while the app still exists.
  void TearDown() override {
    SetMessageBoxHook({});
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    uitest::PumpFor(30);
  }
  // Declared before the controller, which receives its address: members are built in this order
  // and destroyed in reverse.
  UiFakeApp app;
  std::shared_ptr<Controller> controller;
  BaseFrame* frame = nullptr;
};

TEST_F(FrameTest, BareFrameLooksAsLaidOut) {
  // Magenta appears nowhere in the frame's expected colours, so finding it at a corner proves that
  // the window's shape lets the backdrop through there.
  wxFrame* backdrop = MakeBackdrop(wxRect(80, 40, 490, 785), wxColour(255, 0, 255));
  ASSERT_TRUE(uitest::ShowAndWait(backdrop));
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_EQ(frame->GetSize(), wxSize(450, 745));
  wxImage shot = uitest::Screenshot(frame, "bare_frame");
  ASSERT_TRUE(shot.IsOk());
  // Coordinates are relative to the frame. The sums keep the content panel's offset of 25 visible:
  // the settings icon at (401, 35) in the panel is probed at 401 + 13 = 414 and 25 + 35 + 6 = 66.
  struct Probe {
    const char* what;
    int x, y;
    wxColour colour;
  } probes[] = {
      {"top-left corner outside the shape", 0, 0, wxColour(255, 0, 255)},
      {"bottom-right corner outside the shape", 449, 744, wxColour(255, 0, 255)},
      {"title strip", 200, 12, wxColour(0, 0, 0)},
      {"content", 200, 300, wxColour(255, 255, 255)},
      {"content bottom-left, inside the rounded fill", 20, 660, wxColour(255, 255, 255)},
      {"rule under the header", 100, 25 + 96, wxColour(230, 230, 230)},
      {"bottom strip", 50, 720, wxColour(0, 189, 80)},
      {"bottom strip right", 440, 740, wxColour(0, 189, 80)},
      {"logo mark", 34 + 10, 25 + 36 + 4, wxColour(0, 189, 80)},
      {"features icon (off)", 361 + 4, 25 + 33 + 15, wxColour(154, 154, 154)},
      {"settings icon body", 401 + 13, 25 + 35 + 6, wxColour(0, 0, 0)},
  };
  // Six levels of slack per channel absorb small rendering differences without letting one listed
  // colour pass for another.
  for (const Probe& p : probes) {
    wxColour c = uitest::Pixel(shot, p.x, p.y);
    EXPECT_NEAR(c.Red(), p.colour.Red(), 6) << p.what;
    EXPECT_NEAR(c.Green(), p.colour.Green(), 6) << p.what;
    EXPECT_NEAR(c.Blue(), p.colour.Blue(), 6) << p.what;
  }
  // Counts near-white pixels. Black and the green of the bottom strip both have no red, so neither
  // background is counted, while softened glyph edges above 180 still are.
  auto countWhite = [&](wxRect r) {
    int n = 0;
    for (int y = r.y; y < r.GetBottom(); ++y)
      for (int x = r.x; x < r.GetRight(); ++x)
        if (uitest::Pixel(shot, x, y).Red() > 180 && uitest::Pixel(shot, x, y).Blue() > 180) ++n;
    return n;
  };
  EXPECT_GT(countWhite(wxRect(398, 3, 20, 20)), 3) << "minimise glyph";
  EXPECT_GT(countWhite(wxRect(423, 3, 20, 20)), 3) << "close glyph";
  EXPECT_GT(countWhite(wxRect(159, 708, 200, 25)), 40) << "help link text";
  // This area ends at x = 390, just short of the minimise glyph's area at 398, so a stray drawing
  // cannot be mistaken for the glyph.
  EXPECT_EQ(countWhite(wxRect(300, 2, 90, 20)), 0) << "nothing else in the title strip";
}

TEST_F(FrameTest, HeaderIconsSitInTheirSlots) {
  // The expected places share one centre line and an even pitch. The vertical centres are 36 + 12,
  // 35 + 13, 33 + 15 and 35 + 13, all 48; the horizontal ones are 300, 338, 376 and 414, 38 apart.
  // An icon of another size therefore needs a new corner, not a new centre.
  struct Slot {
    wxWindow* icon;
    int slot;
    wxSize size;
    wxPoint at;
  } slots[] = {
      {frame->notificationsIcon, 0, {20, 24}, {290, 36}},
      {frame->signalIcon, 1, {26, 26}, {325, 35}},
      {frame->featuresIcon, 2, {30, 30}, {361, 33}},
      {frame->settingsIcon, 3, {26, 26}, {401, 35}},
  };
  for (const Slot& s : slots) {
    // The calculation and the placed widget are checked separately, so a failure tells a wrong
    // formula from a widget that was not laid out by it.
    EXPECT_EQ(BaseFrame::HeaderIconPosition(s.slot, s.size), s.at) << s.slot;
    EXPECT_EQ(s.icon->GetPosition(), s.at) << s.slot;
    EXPECT_EQ(s.icon->GetSize(), s.size) << s.slot;
  }
  EXPECT_FALSE(frame->notificationsIcon->IsShown());
  EXPECT_FALSE(frame->signalIcon->IsShown());
  EXPECT_EQ(frame->logo->GetPosition(), wxPoint(34, 36));
  EXPECT_EQ(frame->betaMarker->GetPosition(), wxPoint(176, 45));
  EXPECT_EQ(frame->helpLink->GetLabel(), "Visit the Help Center");
  EXPECT_EQ(frame->trayMenu.GetMenuItemCount(), 2u);
  EXPECT_EQ(frame->trayMenu.FindItemByPosition(0)->GetId(), ID_TRAY_MINIMIZE);
  EXPECT_EQ(frame->trayMenu.FindItemByPosition(1)->GetItemLabel(), "&Quit Quorvel.ai");
  EXPECT_GT(frame->progressAnimationSize, 0u);
}

TEST_F(FrameTest, SignalScoresChooseTheIcon) {
  wxBitmap none = window_standin::LoadPngResource("IDP_SIGNAL_NOINFO");
  // Both sides of each threshold are listed: 39 is still red and 40 orange, 69 orange and 70
  // yellow, 89 yellow and 90 green. A score of -1 means no information and hides the icon.
  struct Case {
    int score;
    const char* image;
  } cases[] = {{-1, nullptr},
               {0, "IDP_SIGNAL_RED"},
               {39, "IDP_SIGNAL_RED"},
               {40, "IDP_SIGNAL_ORANGE"},
               {69, "IDP_SIGNAL_ORANGE"},
               {70, "IDP_SIGNAL_YELLOW"},
               {89, "IDP_SIGNAL_YELLOW"},
               {90, "IDP_SIGNAL_GREEN"},
               {100, "IDP_SIGNAL_GREEN"}};
  // The sizes are compared first, so memcmp cannot run past the smaller image. Three bytes per
  // pixel covers the colour data only; transparency is not compared.
  auto samePixels = [](const wxBitmap& a, const wxBitmap& b) {
    wxImage x = a.ConvertToImage(), y = b.ConvertToImage();
    return x.GetSize() == y.GetSize() &&
           memcmp(x.GetData(), y.GetData(), size_t(x.GetWidth()) * x.GetHeight() * 3) == 0;
  };
  for (const Case& c : cases) {
    // One frame takes all the scores in turn, so going from -1 to 0 also proves that a hidden icon
    // comes back. Even when hidden, the icon must hold the no-information bitmap rather than the
    // previous one.
    frame->SetSignalStrength(c.score);
    EXPECT_EQ(frame->signalScore, c.score);
    EXPECT_EQ(frame->signalIcon->IsShown(), c.image != nullptr) << c.score;
    wxBitmap expected = c.image ? window_standin::LoadPngResource(c.image) : none;
    EXPECT_TRUE(samePixels(frame->signalIcon->GetBitmap(), expected)) << c.score;
  }
}

TEST_F(FrameTest, FeaturesPopupOnlyOnAChangeAfterTheFirstShow) {
  std::vector<int> alphas;
  frame->SetFeaturesState(0);  // before the first show: icon only
  EXPECT_FALSE(frame->tooltipPopup->IsShown());
  EXPECT_FALSE(frame->featuresPopupTimer.IsRunning());
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_TRUE(frame->shown);
  EXPECT_EQ(gCurrentFrame.load(), frame);
  frame->SetFeaturesState(0);  // same value: nothing
  EXPECT_FALSE(frame->tooltipPopup->IsShown());

  // State 1 stands for not ready and 0 for ready, so this is the first real change since the frame
  // was shown.
  frame->SetFeaturesState(1);
  EXPECT_TRUE(frame->tooltipPopup->IsShown());
  EXPECT_TRUE(frame->featuresPopupTimer.IsRunning());
  EXPECT_EQ(frame->featuresPopupTimer.GetInterval(), 2500);
  EXPECT_TRUE(frame->featuresPopupTimer.IsOneShot());
  EXPECT_EQ(frame->tooltipPopup->colour2, wxColour(244, 54, 63));
  // The tip keeps the icon's height; the bubble moves left only as far as
  // the frame's right edge asks.
  wxPoint icon = frame->contentPanel->ClientToScreen(frame->featuresIcon->GetPosition());
  EXPECT_EQ(frame->tooltipPopup->GetPosition().y, icon.y - 32);
  const wxRect bubble(frame->tooltipPopup->GetPosition() + frame->tooltipPopup->bubbleRect.GetTopLeft(),
                      frame->tooltipPopup->bubbleRect.GetSize());
  // Together these two checks pin the horizontal shift: the bubble lies wholly inside the frame,
  // yet no more than 10 pixels short of its right edge.
  EXPECT_TRUE(frame->GetScreenRect().Contains(bubble));
  EXPECT_LE(frame->GetScreenRect().GetRight() - bubble.GetRight(), 10);
  // The pixels are only worth reading at full opacity; before that the popup's colours are mixed
  // with what lies behind it.
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->tooltipPopup->alpha == 255; }));
  wxImage shot = uitest::Screenshot(frame->tooltipPopup, "features_popup_not_ready");

  // The popup text is centred in its box: the red "NOT READY" lies in it,
  // left and right margins inside the box are about equal.
  int left = 10000, right = -1;
  // Finds the outermost text columns, taking any pixel with a channel below 200 as text so that
  // both dark and red letters count. Text from 140 to 314 would give margins of 35 and 35. With no
  // text at all, right stays below left and the assertion after the loop stops the test.
  for (int y = 94; y < 138; ++y)
    for (int x = 105; x < 350; ++x) {
      wxColour c = uitest::Pixel(shot, x, y);
      if (c.Red() < 200 || c.Green() < 200 || c.Blue() < 200) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  ASSERT_GE(right, left);
  EXPECT_NEAR(left - 105, 349 - right, 4);
  int red = 0;
  for (int y = 94; y < 138; ++y)
    for (int x = 105; x < 350; ++x) {
      wxColour c = uitest::Pixel(shot, x, y);
      // Dark letters fail the high red limit and the light background fails the low green and blue
      // limits, so only the red words are counted.
      if (c.Red() > 200 && c.Green() < 120 && c.Blue() < 120) ++red;
    }
  EXPECT_GT(red, 20) << "NOT READY in red";

  // A second change within the 2500 ms restarts the timer and replaces the text.
  frame->SetFeaturesState(0);
  EXPECT_TRUE(frame->featuresPopupTimer.IsRunning());
  EXPECT_EQ(frame->tooltipPopup->colour2, wxColour(0, 189, 80));
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->tooltipPopup->alpha == 255; }));
  uitest::Screenshot(frame->tooltipPopup, "features_popup_ready");

  // Runs the timeout directly instead of waiting out the 2500 ms; hiding may still take a while,
  // hence the pump after it.
  uitest::FireTimer(frame->featuresPopupTimer);
  EXPECT_FALSE(frame->featuresPopupTimer.IsRunning());
  ASSERT_TRUE(uitest::PumpUntil([&] { return !frame->tooltipPopup->IsShown(); }));
}

TEST_F(FrameTest, FeaturesIconFollowsStateAndDenoiseOnly) {
  auto same = [](const wxBitmap& a, const char* name) {
    wxImage x = a.ConvertToImage(), y = window_standin::LoadPngResource(name).ConvertToImage();
    return memcmp(x.GetData(), y.GetData(), size_t(x.GetWidth()) * x.GetHeight() * 3) == 0;
  };
  frame->SetFeaturesState(1);
  EXPECT_TRUE(same(frame->featuresIcon->GetBitmap(), "IDP_FEATURES_OFF"));
  frame->denoiseOnly = true;
  // The state is the same as before, yet the icon has to change: the icon is recomputed on every
  // call, even when the value repeats. With denoiseOnly set, state 1 still gives the ON picture.
  frame->SetFeaturesState(1);
  EXPECT_TRUE(same(frame->featuresIcon->GetBitmap(), "IDP_FEATURES_ON"));
  frame->denoiseOnly = false;
  frame->SetFeaturesState(0);
  EXPECT_TRUE(same(frame->featuresIcon->GetBitmap(), "IDP_FEATURES_ON"));
  // The number after the backtick picks the colour of the text that follows. Code 2 marks the
  // readiness words, whose colour2 is green or red according to the state.
  EXPECT_EQ(BaseFrame::FeaturesText(true), "`#1Features `#2READY `#1to use");
  EXPECT_EQ(BaseFrame::FeaturesText(false), "`#1Features `#2NOT READY `#1to use");
}

TEST_F(FrameTest, DraggingKeepsTheGrabbedPointUnderThePointer) {
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  // Read after showing, so that any placement made while the window appears does not enter the
  // expected distance.
  wxPoint start = frame->GetPosition();
  wxPoint grab = uitest::ScreenPoint(frame->titleBarPanel, wxPoint(150, 12));
  uitest::Drag(grab, grab + wxPoint(120, 70), 6);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->GetPosition() == start + wxPoint(120, 70); }))
      << frame->GetPosition().x << "," << frame->GetPosition().y;
  // The grabbed spot, recomputed from the panel's new position, must equal the pointer's last
  // position. This catches a frame that jumps at the start of the drag and then follows with a
  // constant offset.
  EXPECT_EQ(uitest::ScreenPoint(frame->titleBarPanel, wxPoint(150, 12)), grab + wxPoint(120, 70));
  // A capture left behind would keep sending later mouse input to the title bar.
  EXPECT_FALSE(frame->titleBarPanel->HasCapture());
}

TEST_F(FrameTest, GlyphsHideTheFrame) {
  // The second round shows the same frame again, which works only because a glyph hides the window
  // and does not destroy it.
  for (wxWindow* glyph : {static_cast<wxWindow*>(frame->minimizeGlyph), static_cast<wxWindow*>(frame->closeGlyph)}) {
    ASSERT_TRUE(uitest::ShowAndWait(frame));
    wxSize size = glyph->GetSize();
    uitest::Click(uitest::ScreenPoint(glyph, wxPoint(size.x / 2, size.y / 2)));
    EXPECT_TRUE(uitest::PumpUntil([&] { return !frame->IsShown(); }));
  }
}

TEST_F(FrameTest, QuitAsksAndOnlyYesStopsAndCloses) {
  std::vector<wxString> asked;
  int answer = wxNO;
  // The hook reads `answer` by reference, so the same hook says no at first and yes after the
  // variable is changed.
  SetMessageBoxHook([&](const wxString& text, const wxString& caption, int style) {
    asked.push_back(caption + "|" + text);
    EXPECT_EQ(style, wxYES_NO | wxCENTRE | wxICON_NONE);
    return answer;
  });
  // Becomes null when the frame is deleted, where the raw pointer would be left dangling.
  wxWeakRef<BaseFrame> alive(frame);
  wxCommandEvent quit(wxEVT_MENU, ID_TRAY_QUIT);
  frame->GetEventHandler()->ProcessEvent(quit);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Confirmation|Do you really want to exit the application?");
  // Deletion would be deferred, so checking at once would pass even if a refusal had closed the
  // frame.
  uitest::PumpFor(50);
  EXPECT_TRUE(alive);
  // A zero timeout only polls: WAIT_TIMEOUT means the event has not been set, so capture has not
  // been told to stop.
  EXPECT_EQ(WaitForSingleObject(controller->stopCaptureEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(controller->stopRenderEvent, 0), WAIT_TIMEOUT);

  answer = wxYES;
  frame->GetEventHandler()->ProcessEvent(quit);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(WaitForSingleObject(controller->stopCaptureEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(controller->stopRenderEvent, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(uitest::PumpUntil([&] { return !alive; }));
}

TEST_F(FrameTest, MinimizeItemHides) {
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  wxCommandEvent minimize(wxEVT_MENU, ID_TRAY_MINIMIZE);
  frame->GetEventHandler()->ProcessEvent(minimize);
  // No pumping here: the menu command has to hide the frame before ProcessEvent returns.
  EXPECT_FALSE(frame->IsShown());
}

// Makes SwitchScreen callable from the test by redeclaring it public; nothing is overridden.
class SwitchingFrame : public BaseFrame {
 public:
  using BaseFrame::BaseFrame;
  using BaseFrame::SwitchScreen;
};

TEST(FrameSwitch, NullOrSameDoNothingOtherwiseTrayMovesAndOldFrameHidesAfterNewPainted) {
  UiFakeApp app;
  auto controller = std::make_shared<Controller>(&app, nullptr, false);
  auto* first = new SwitchingFrame(controller);
  auto* second = new SwitchingFrame(controller);
  // One tray is shared by both frames and starts on the first one's window handle, so its `window`
  // member shows which frame owns the icon after a switch.
  auto tray = std::make_shared<Tray>(first->GetHWND(), nullptr, false);
  first->SetTray(tray);
  second->SetTray(tray);
  first->Move(200, 100);
  ASSERT_TRUE(uitest::ShowAndWait(first));

  first->SwitchScreen(nullptr);
  first->SwitchScreen(first);
  EXPECT_TRUE(first->IsShown());
  EXPECT_FALSE(first->IsFrozen());
  EXPECT_EQ(tray->window, first->GetHWND());

  first->SwitchScreen(second);
  EXPECT_TRUE(second->IsShown());
  EXPECT_TRUE(first->IsShown()) << "the old frame stays until the new one has painted";
  EXPECT_EQ(second->GetPosition(), first->GetPosition());
  EXPECT_EQ(tray->window, second->GetHWND());
  ASSERT_TRUE(uitest::PumpUntil([&] { return !first->IsShown(); }));
  // A frame left frozen would not repaint when it is next shown.
  EXPECT_FALSE(first->IsFrozen());
  EXPECT_EQ(gCurrentFrame.load(), second);
  tray.reset();
  first->Destroy();
  second->Destroy();
  // This test has no fixture, so it must run the deferred deletions itself before `app` goes out
  // of scope.
  uitest::PumpFor(30);
}

}  // namespace

namespace {

TEST_F(FrameTest, LogoAndHelpOpenTheSitesPages) {
  std::vector<shell_standin::Launch> launches;
  shell_standin::SetLaunchHook([&](const shell_standin::Launch& l) {
    launches.push_back(l);
    // ShellExecute reports success with a value above 32, so 42 makes the launch look successful
    // and no warning box is raised.
    return intptr_t(42);
  });
  // The trailing slash is deliberate input: the help address must come out with a single slash
  // before "help-center", while the logo opens the address unchanged.
  setenv("QUORVEL_HOME_PAGE", "https://example.test/", 1);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  uitest::Click(uitest::ScreenPoint(frame->logo, wxPoint(60, 12)));
  uitest::Click(uitest::ScreenPoint(frame->helpLink, wxPoint(20, 8)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return launches.size() == 2; }));
  EXPECT_EQ(launches[0].file, "https://example.test/");
  EXPECT_EQ(launches[1].file, "https://example.test/help-center/");
  for (const auto& l : launches) {
    EXPECT_EQ(l.verb, "open");
    EXPECT_EQ(l.show, SW_SHOW);
  }
  unsetenv("QUORVEL_HOME_PAGE");
  EXPECT_EQ(HelpCenterUrl(), HomePageUrl() + "/help-center/");
  // TearDown resets only the message box hook, and this one refers to the local vector.
  shell_standin::SetLaunchHook({});
}

// Without an opener for web pages installed, the links say so: a line in
// the log and a warning that gives the address to visit.
TEST_F(FrameTest, LinksWithoutAnOpenerLogAndWarn) {
  LogCapture log;
  std::vector<std::string> asked;
  SetMessageBoxHook([&](const wxString& text, const wxString& caption, int style) {
    asked.push_back((caption + "|" + text).ToStdString(wxConvUTF8));
    EXPECT_EQ(style, wxOK | wxCENTRE | wxICON_EXCLAMATION);
    return wxOK;
  });
  ScopedWorkDir emptyBin;  // an empty folder as the whole PATH
  // Copied into a string at once, because the pointer from getenv may become invalid when setenv
  // changes the variable.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", emptyBin.path().c_str(), 1);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  struct Case {
    wxWindow* link;
    wxPoint at;
    std::string url;
  };
  for (const Case& c : {Case{frame->helpLink, {20, 8}, HelpCenterUrl()}, Case{frame->logo, {60, 12}, HomePageUrl()}}) {
    SCOPED_TRACE(c.url);
    // Cleared for each link so that a size of one means exactly one warning for this click.
    asked.clear();
    uitest::Click(uitest::ScreenPoint(c.link, c.at));
    EXPECT_TRUE(uitest::PumpUntil([&] { return asked.size() == 1; }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Warning|No program to open web pages was found.\nPlease visit " + c.url +
                            " in your web browser.");
    EXPECT_TRUE(log.Has(2, "Cannot open " + c.url + " in a web browser (ShellExecute error 2)"));
  }

  // The box itself, as the user sees it over the frame, answered with Return.
  SetMessageBoxHook({});
  // Looked for from inside the box's own loop, without waiting there: a
  // wait that pumps could run the click, and with it the box, inside itself.
  bool answered = false;
  std::string why;
  int looks = 0;
  // Looks for the box every 50 ms by rescheduling itself, and gives up on the 100th look, after
  // about five seconds. It then records the windows it did see in `why`, which also ends the wait
  // below.
  std::function<void()> answer = [&] {
    const auto box = screen::FindViewable(screen::Named("Warning"));
    if (!box) {
      if (++looks < 100) {
        uitest::RunLater(50, answer);
      } else {
        why = screen::Describe(screen::ViewableTopWindows());
      }
      return;
    }
    screen::SaveScreen(frame->GetScreenRect().Union(box->rect), "help_center_without_opener");
    screen::AnswerBox(*box);
    answered = true;
  };
  // Queued before the click, since the box runs its own loop and the lines after the click may not
  // be reached until it is answered.
  uitest::RunLater(50, answer);
  uitest::Click(uitest::ScreenPoint(frame->helpLink, wxPoint(20, 8)));
  EXPECT_TRUE(uitest::PumpUntil([&] { return answered || !why.empty(); }));
  EXPECT_TRUE(answered) << "no box; windows: " << why;
  setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(FrameTest, SettingsIconNeedsTheEmbeddingAndTaskbarCreatedNeedsATray) {
  // A precondition: with an embedding present, the click below would no longer test the refusal.
  ASSERT_FALSE(Controller::embeddingExists());
  auto* settings = new BaseFrame(controller);
  // Gives the click a settings frame it could open, so the missing embedding is what holds it
  // back.
  gSettingsFrame = settings;
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  wxMouseEvent click(wxEVT_LEFT_DOWN);
  frame->settingsIcon->GetEventHandler()->ProcessEvent(click);
  uitest::PumpFor(50);
  EXPECT_FALSE(settings->IsShown()) << "no embedding yet: nothing";
  // The shell restarting before a tray is set: nothing (no crash, no icon).
  frame->MSWWindowProc(*frame->taskbarCreatedMessage, 0, 0);
  EXPECT_FALSE(window_standin::NotifyIconTip(frame->GetHWND(), 1, nullptr));
  // Reset before TearDown destroys that frame, or the global would point at a deleted window.
  gSettingsFrame = nullptr;
}

}  // namespace
