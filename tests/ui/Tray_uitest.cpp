// The notification-area icon: placement on the first add, and the icon under
// a real tray host (trayer): tip, left click, right-click menu and a tray
// host restart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/frame.h>

#include "UiFakes.h"
#include "UiHarness.h"
#include "core/Controller.h"
#include "platform/window/Window.h"
#include "ui/BaseFrame.h"
#include "ui/Tray.h"

namespace {

// The work area is 1920 x 1040 and the frame 450 x 745. Halving each first gives x = 960 - 225 =
// 735 and y = 520 - 372 = 148; halving the difference would truncate y to 147, and adding the work
// area's top would give 188.
TEST(Tray, FirstAddIconCentresOnTheWorkAreaSizeLaterOnesDoNotMove) {
  ASSERT_FALSE(window_standin::TrayHostRunning());
  window_standin::SetWorkAreaHook([] { return RECT{0, 40, 1920, 1080}; });
  auto* frame = new wxFrame(nullptr, wxID_ANY, "tray", wxPoint(5, 5), wxSize(450, 745), wxBORDER_NONE);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  HWND hwnd = window_standin::HandleOf(frame);
  {
    // The inner scope ends the tray while the frame's window still exists.
    Tray tray(hwnd, nullptr, true);
    EXPECT_TRUE(tray.AddIcon()) << "the result of placing the window";
    EXPECT_FALSE(tray.firstShow);
    EXPECT_EQ(frame->GetPosition(), wxPoint(735, 148)) << "not offset by the work area's top";
    EXPECT_TRUE(frame->HasFlag(wxSTAY_ON_TOP));
    EXPECT_FALSE(window_standin::NotifyIconTip(hwnd, 1, nullptr)) << "no tray host: no icon";
    frame->Move(10, 10);
    // firstShow is already false, so nothing is placed, and with no tray host the result is false.
    // The frame stays at (10, 10), where it was moved.
    EXPECT_FALSE(tray.AddIcon()) << "later calls return the version call's result";
    EXPECT_EQ(frame->GetPosition(), wxPoint(10, 10));
    tray.RemoveIcon();  // no icon: nothing happens
    tray.RemoveIcon();
  }
  // The hook is global; left in place it would feed the made-up work area to later tests.
  window_standin::SetWorkAreaHook({});
  frame->Destroy();
  uitest::PumpFor(20);
}

// Where the (green) application icon shows in the top strip of the screen.
bool FindIcon(wxPoint* centre) {
  // The tray host sits on the top edge and is 32 pixels high, so a strip of 48 covers it.
  wxImage top = uitest::GrabScreen(wxRect(0, 0, 1280, 48));
  // Sums of the matching pixels' coordinates; dividing them by n gives the centre of the green
  // area.
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < top.GetHeight(); ++y)
    for (int x = 0; x < top.GetWidth(); ++x)
      if (top.GetRed(x, y) < 30 && top.GetGreen(x, y) > 160 && top.GetGreen(x, y) < 210 && top.GetBlue(x, y) > 60 &&
          top.GetBlue(x, y) < 100) {
        sx += x;
        sy += y;
        ++n;
      }
  // Keeps a few stray green pixels from passing as the icon, and keeps the division below from
  // having n = 0. The caller's point is left untouched.
  if (n < 20) return false;
  *centre = wxPoint(static_cast<int>(sx / n), static_cast<int>(sy / n));
  return true;
}

// Counts the two messages the tests wait for, then hands every message on, so the frame behaves as
// a plain BaseFrame.
class CountingFrame : public BaseFrame {
 public:
  using BaseFrame::BaseFrame;
  LRESULT MSWWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    // The message number is looked up at run time and may not be there yet, hence the check before
    // it is read.
    if (taskbarCreatedMessage && message == *taskbarCreatedMessage) ++taskbarCreated;
    // For a tray icon message, lParam carries the mouse message.
    if (message == WM_TRAYICON && lParam == WM_RBUTTONDOWN) ++rightPresses;
    return BaseFrame::MSWWindowProc(message, wParam, lParam);
  }
  int taskbarCreated = 0;
  int rightPresses = 0;
};

// A counting frame at (300, 100), not yet shown, and the tray that owns its icon.
CountingFrame* FrameWithTray(UiFakeApp& app, std::shared_ptr<Tray>& tray) {
  auto* frame = new CountingFrame(std::make_shared<Controller>(&app, nullptr, false));
  frame->Move(300, 100);
  tray = std::make_shared<Tray>(frame->GetHWND(), nullptr, false);
  // The tray now has two owners, the caller's pointer and the frame, and the icon stays until both
  // let go.
  frame->SetTray(tray);
  return frame;
}

TEST(Tray, UnderATrayHost) {
  pid_t host = uitest::StartTrayHost();
  ASSERT_NE(host, 0) << "trayer did not start";
  UiFakeApp app;
  std::shared_ptr<Tray> tray;
  auto* frame = FrameWithTray(app, tray);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_EQ(gCurrentFrame.load(), frame);
  EXPECT_TRUE(tray->AddIcon());
  std::wstring tip;
  ASSERT_TRUE(window_standin::NotifyIconTip(frame->GetHWND(), 1, &tip));
  EXPECT_EQ(tip, L"Quorvel.ai (Beta)");
  wxPoint icon;
  // The host embeds the icon some time after AddIcon() returns, so the screen is searched again
  // and again while events run.
  ASSERT_TRUE(uitest::PumpUntil([&] { return FindIcon(&icon); }, 15000)) << "the icon is embedded in the tray";
  uitest::Screenshot(frame, "tray_frame");
  wxImage strip = uitest::GrabScreen(wxRect(icon.x - 60, 0, 120, 40));
  strip.SaveFile(uitest::ArtifactPath("tray_icon"), wxBITMAP_TYPE_PNG);

  // A right click opens the two-item menu; its first item minimises.
  bool menuSeen = false;
  // Queued before the click, because a popup menu can keep control in its own event loop until it
  // closes, and code after the click would then come too late to press an item. The captured
  // locals stay valid since the wait below outlasts the 400 ms.
  uitest::RunLater(400, [&] {
    GtkWidget* top = gtk_widget_get_toplevel(frame->trayMenu.m_menu);
    GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
    // Returning early leaves menuSeen false, so the wait below runs out and the test fails.
    if (!window || !gtk_widget_get_visible(top)) return;
    int x = 0, y = 0;
    // The menu's place is known only once it is open, so its screen origin is read from the window
    // and the click is aimed relative to it.
    gdk_window_get_origin(window, &x, &y);
    wxImage menu = uitest::GrabScreen(wxRect(x, y, gdk_window_get_width(window), gdk_window_get_height(window)));
    menu.SaveFile(uitest::ArtifactPath("tray_menu"), wxBITMAP_TYPE_PNG);
    menuSeen = true;
    uitest::Click(wxPoint(x + 30, y + 14));  // the first item
  });
  uitest::Click(icon, true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return menuSeen && !frame->IsShown(); }, 15000))
      << "the menu opens and its first item minimises"
      << "right presses " << frame->rightPresses << " menu seen " << menuSeen;

  // A left click restores the current frame.
  frame->Hide();
  uitest::Click(icon);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShown(); }));

  // The tray host ends and another starts: the windows hear of it and the
  // icon is back.
  frame->Show();
  uitest::StopProcess(host);
  // The old host must be seen to go first. Otherwise StartTrayHost() would find a host running at
  // once and return before the new one had taken over.
  ASSERT_TRUE(uitest::PumpUntil([] { return !window_standin::TrayHostRunning(); }));
  host = uitest::StartTrayHost();
  ASSERT_NE(host, 0);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->taskbarCreated >= 1; }, 15000)) << frame->taskbarCreated;
  ASSERT_TRUE(window_standin::NotifyIconTip(frame->GetHWND(), 1, nullptr));
  // Also refreshes the position, since the new host lays the icon out afresh.
  EXPECT_TRUE(uitest::PumpUntil([&] { return FindIcon(&icon); }, 15000));
  uitest::GrabScreen(wxRect(0, 0, 1280, 48)).SaveFile(uitest::ArtifactPath("tray_after_restart"), wxBITMAP_TYPE_PNG);
  // Two references go in turn, the test's and then the frame's, while the window that the icon
  // belongs to still exists.
  tray.reset();
  frame->SetTray(nullptr);
  EXPECT_FALSE(window_standin::NotifyIconTip(frame->GetHWND(), 1, nullptr)) << "the last owner removes the icon";
  frame->Destroy();
  uitest::PumpFor(30);
  uitest::StopProcess(host);
}

TEST(Tray, RightClickWhileHiddenOpensOnlyTheMenu) {
  pid_t host = uitest::StartTrayHost();
  ASSERT_NE(host, 0) << "trayer did not start";
  UiFakeApp app;
  std::shared_ptr<Tray> tray;
  auto* frame = FrameWithTray(app, tray);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_TRUE(tray->AddIcon());
  wxPoint icon;
  ASSERT_TRUE(uitest::PumpUntil([&] { return FindIcon(&icon); }, 15000)) << "the icon is embedded in the tray";

  // Hidden to the notification area, as the glyphs and Minimize do; a right
  // click then opens the menu and leaves the frame where it was: hidden.
  frame->Hide();
  uitest::PumpFor(100);
  // frameMappedWithMenu starts as true, so the check below cannot pass unless the callback has
  // really looked.
  bool menuSeen = false, frameMappedWithMenu = true;
  uitest::RunLater(400, [&] {
    GtkWidget* top = gtk_widget_get_toplevel(frame->trayMenu.m_menu);
    if (!top || !gtk_widget_get_visible(top)) return;
    menuSeen = true;
    // Sampled while the menu is open, and from GTK itself, so a frame that comes up only briefly
    // with the menu is noticed.
    frameMappedWithMenu = gtk_widget_get_mapped(frame->GetHandle());
    uitest::GrabScreen(wxRect(0, 0, 1280, 860))
        .SaveFile(uitest::ArtifactPath("tray_menu_while_hidden"), wxBITMAP_TYPE_PNG);
    GdkWindow* window = gtk_widget_get_window(top);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    uitest::Click(wxPoint(x + 30, y + 14));  // Minimize
  });
  uitest::Click(icon, true);
  // Requires exactly one right press, so a click delivered twice fails too.
  ASSERT_TRUE(uitest::PumpUntil([&] { return menuSeen && frame->rightPresses == 1; }, 15000))
      << "the menu opens; right presses " << frame->rightPresses;
  EXPECT_FALSE(frameMappedWithMenu) << "the hidden frame came up with the menu";
  // Leaves time for a late show of the frame to take effect before it is checked.
  uitest::PumpFor(300);
  EXPECT_FALSE(frame->IsShown());
  EXPECT_FALSE(gtk_widget_get_mapped(frame->GetHandle()));
  EXPECT_EQ(frame->rightPresses, 1);

  tray.reset();
  frame->SetTray(nullptr);
  frame->Destroy();
  uitest::PumpFor(30);
  // Another tray test asserts that no host is running, so this one must not outlive the test.
  uitest::StopProcess(host);
}

}  // namespace
