/*
 * Asks the X server for the screen's top-level windows and drives the tray menu with simulated
 * mouse and keyboard input. ViewableTopWindows takes a snapshot; FindViewable and WaitForWindow
 * run a predicate, such as the one Named builds, over fresh snapshots. The tray steps are stacked:
 * QuitFromTray calls OpenQuitConfirmation, which calls OpenTrayMenu, and a step that finds no
 * window ends the chain with its reason in *why. Waiting goes through the harness's event pump,
 * and clicks use the screen coordinates found in the snapshots.
 */
#include "ScreenWindows.h"

#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "UiHarness.h"

// Xlib last: its macros (None, Status) clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace screen {

// The list runs from the bottom of the stacking order to the top, as XQueryTree gives it, so
// FindViewable yields the lowest window that matches.
std::vector<TopWindow> ViewableTopWindows() {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A window of another process may go while it is looked at.
  gdk_x11_display_error_trap_push(display);
  // Pops the error trap on both ways out, the early return included. Without the trap, a BadWindow
  // error from a window that has just gone would reach GDK's handler and end the test process.
  struct Pop {
    GdkDisplay* display;
    ~Pop() { gdk_x11_display_error_trap_pop_ignored(display); }
  } pop{display};
  // Waits until the server has handled what this process has sent so far, so the tree below
  // reflects it.
  XSync(x, False);
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<TopWindow> found;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    // A window that went after XQueryTree makes the call return zero and is skipped like an
    // unmapped one.
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
    TopWindow w;
    w.id = children[i];
    // X gives the position relative to the parent, which is the root here, so the rectangle is
    // already in screen coordinates.
    w.rect = wxRect(a.x, a.y, a.width, a.height);
    w.overrideRedirect = a.override_redirect;
    char* name = nullptr;
    // A window without a name stays in the list with an empty one.
    if (XFetchName(x, children[i], &name) && name) {
      w.name = name;
      XFree(name);
    }
    found.push_back(w);
  }
  if (children) XFree(children);
  return found;
}

std::optional<TopWindow> FindViewable(const std::function<bool(const TopWindow&)>& match) {
  for (const TopWindow& w : ViewableTopWindows())
    if (match(w)) return w;
  return std::nullopt;
}

std::optional<TopWindow> WaitForWindow(const std::function<bool(const TopWindow&)>& match, int timeoutMs) {
  std::optional<TopWindow> found;
  // Each poll assigns a new search result, so after a timeout found is empty rather than holding
  // an older match.
  uitest::PumpUntil([&] { return (found = FindViewable(match)).has_value(); }, timeoutMs);
  return found;
}

std::function<bool(const TopWindow&)> Named(const std::string& name) {
  return [name](const TopWindow& w) { return w.name == name; };
}

std::string Describe(const std::vector<TopWindow>& windows) {
  std::ostringstream out;
  for (const TopWindow& w : windows)
    out << std::hex << w.id << std::dec << " '" << w.name << "' " << w.rect.x << "," << w.rect.y << " " << w.rect.width
        << "x" << w.rect.height << (w.overrideRedirect ? " override" : "") << "\n";
  return out.str();
}

void SaveScreen(const wxRect& area, const std::string& name) {
  uitest::GrabScreen(area).SaveFile(uitest::ArtifactPath(name), wxBITMAP_TYPE_PNG);
}

bool Near(const wxColour& c, int r, int g, int b, int tolerance) {
  return c.IsOk() && std::abs(c.Red() - r) <= tolerance && std::abs(c.Green() - g) <= tolerance &&
         std::abs(c.Blue() - b) <= tolerance;
}

// Averages the positions of the matching pixels: twenty of them at x 50 to 69 sum to 1190 and give
// 59, to which the area's left edge is added. With fewer than 20 matches *centre is left as it
// was, so a few stray pixels do not count as an icon.
bool FindGreen(const wxRect& area, wxPoint* centre) {
  const wxImage image = uitest::GrabScreen(area);
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (Near(uitest::Pixel(image, x, y), 0, 189, 80, 30)) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 20) return false;
  *centre = area.GetPosition() + wxPoint(static_cast<int>(sx / n), static_cast<int>(sy / n));
  return true;
}

void AnswerBox(const TopWindow& box) {
  // The pointer goes to the middle of the width and a third of the way down, so a 300x150 box at
  // (100,100) gets it at (250,150), before Return is sent.
  uitest::MoveMouse(box.rect.GetPosition() + wxPoint(box.rect.width / 2, box.rect.height / 3));
  wxUIActionSimulator().Char(WXK_RETURN);
  uitest::PumpFor(50);
}

wxSize ScreenSize() {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return wxSize(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
}

std::optional<TopWindow> OpenTrayMenu(const std::string& shotPrefix, std::string* why) {
  const wxSize screen = ScreenSize();
  wxPoint icon;
  const wxRect trayArea(screen.x - 130, 0, 130, 40);
  if (!uitest::PumpUntil([&] { return FindGreen(trayArea, &icon); }, 15000)) {
    *why = "the tray icon does not show";
    return std::nullopt;
  }
  // Taken before the click, so that a window already on the screen cannot pass for the menu.
  std::vector<unsigned long> before;
  for (const TopWindow& w : ViewableTopWindows()) before.push_back(w.id);
  uitest::Click(icon, true);
  std::optional<TopWindow> menu = WaitForWindow(
      [&](const TopWindow& w) {
        // The menu opens at the pointer (a tip of the icon would open below it).
        return w.overrideRedirect && std::find(before.begin(), before.end(), w.id) == before.end() && w.rect.x >= 0 &&
               w.rect.width >= 60 && w.rect.y <= icon.y + 2 && w.rect.GetBottom() > icon.y;
      },
      15000);
  if (!menu) {
    *why = "the tray menu does not open; icon at " + std::to_string(icon.x) + "," + std::to_string(icon.y) + "\n" +
           Describe(ViewableTopWindows());
    return std::nullopt;
  }
  // Gives the menu time to draw before its picture is taken.
  uitest::PumpFor(300);
  SaveScreen(menu->rect, shotPrefix + "_tray_menu");
  return menu;
}

std::optional<TopWindow> OpenQuitConfirmation(const std::string& shotPrefix, std::string* why) {
  const std::optional<TopWindow> menu = OpenTrayMenu(shotPrefix, why);
  // OpenTrayMenu has already filled *why, so it is passed on unchanged.
  if (!menu) return std::nullopt;
  // Three quarters of the height is the middle of the second of two equal rows: in a menu 60 high,
  // y 45 lies halfway between 30 and 60. Another item in the menu would need another fraction.
  uitest::Click(menu->rect.GetPosition() + wxPoint(30, menu->rect.height * 3 / 4));  // the second item: Quit
  std::optional<TopWindow> confirmation = WaitForWindow(Named("Confirmation"), 15000);
  if (!confirmation) {
    *why = "no confirmation box";
    return std::nullopt;
  }
  uitest::PumpFor(300);
  SaveScreen(confirmation->rect, shotPrefix + "_quit_confirmation");
  return confirmation;
}

bool QuitFromTray(const std::string& shotPrefix, std::string* why) {
  const std::optional<TopWindow> confirmation = OpenQuitConfirmation(shotPrefix, why);
  if (!confirmation) return false;
  AnswerBox(*confirmation);
  // True means that Return was sent to the box; a caller that needs the program gone has to wait
  // for that itself.
  return true;
}

}  // namespace screen
