// The display's top-level windows as the X server sees them (those of other
// processes too), found by name or shape, and the tray's Quit driven by
// clicks: for tests of the program itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/colour.h>
#include <wx/gdicmn.h>

namespace screen {

struct TopWindow {
  unsigned long id = 0;  // the X window
  wxRect rect;
  bool overrideRedirect = false;
  std::string name;
};

std::vector<TopWindow> ViewableTopWindows();
std::optional<TopWindow> FindViewable(const std::function<bool(const TopWindow&)>& match);
// Pumps events while it waits.
std::optional<TopWindow> WaitForWindow(const std::function<bool(const TopWindow&)>& match, int timeoutMs);
std::function<bool(const TopWindow&)> Named(const std::string& name);
std::string Describe(const std::vector<TopWindow>& windows);

void SaveScreen(const wxRect& area, const std::string& name);
bool Near(const wxColour& c, int r, int g, int b, int tolerance = 12);
// Centre of the (green) application icon in a rectangle of the screen.
bool FindGreen(const wxRect& area, wxPoint* centre);
// Answers the box under the pointer with its default button (Return).
void AnswerBox(const TopWindow& box);
// The screen's size.
wxSize ScreenSize();

// Quit from the tray menu, confirmed, as a user does it (a tray host runs):
// the icon at the top right, its menu, the second item, Return on the
// confirmation. Screenshots of the menu and the box go to the artifacts as
// <shotPrefix>_tray_menu and <shotPrefix>_quit_confirmation. False (with
// the reason) when a step found no window.
bool QuitFromTray(const std::string& shotPrefix, std::string* why);
// The tray icon's menu, opened by a right click and left open: the menu, or
// nothing (with the reason).
std::optional<TopWindow> OpenTrayMenu(const std::string& shotPrefix, std::string* why);
// The same steps up to the confirmation box, which is left open: the box,
// or nothing (with the reason).
std::optional<TopWindow> OpenQuitConfirmation(const std::string& shotPrefix, std::string* why);

}  // namespace screen
