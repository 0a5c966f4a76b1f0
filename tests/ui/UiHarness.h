// Test harness for real windows: one Xvfb per test process (started by the
// program's own main), event pumping with condition waits, timer firing,
// simulated input, screenshots with pixel probes, and helper processes (a
// tray host, a compositor) started and ended by pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/image.h>

class wxWindow;
class wxTimer;

namespace uitest {

// Pumps events (timers, queued calls, idle work) until `done` holds or the
// deadline passes; returns whether it held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Pumps events for `ms` milliseconds (for "nothing happens" checks only).
void PumpFor(int ms);
// Delivers the timer's event now instead of waiting for it (a one-shot
// timer is stopped first, as if it had fired).
void FireTimer(wxTimer& timer);
// Runs `work` on the main thread after `ms`, also inside a nested loop
// (a popup menu, a modal box).
void RunLater(int ms, std::function<void()> work);

// Simulated input (display-wide), in screen coordinates. Each call waits
// until the display has taken the input.
void MoveMouse(wxPoint screen);
void Press(wxPoint screen);
void Release(wxPoint screen);
void Click(wxPoint screen, bool right = false);
// Turns the wheel at `screen` by `notches`: positive away from the user
// (towards the top of a list), negative towards the user.
void Wheel(wxPoint screen, int notches);
// Press at `from`, move in `steps` steps to `to`, release there.
void Drag(wxPoint from, wxPoint to, int steps = 8);
// Screen point of a window-relative point.
wxPoint ScreenPoint(wxWindow* window, wxPoint client);

// Grabs the window's area of the screen (after it is shown and painted).
wxImage Grab(wxWindow* window);
// Grabs a rectangle of the screen.
wxImage GrabScreen(wxRect area);
// Grabs and saves it as <artifacts>/<name>.png; returns the image.
wxImage Screenshot(wxWindow* window, const std::string& name);
std::string ArtifactPath(const std::string& name);
wxColour Pixel(const wxImage& image, int x, int y);
// Shows, raises and waits until the window is mapped and painted.
bool ShowAndWait(wxWindow* window);

// Helper processes, ended by their pid.
pid_t StartProcess(const std::vector<std::string>& argv);
void StopProcess(pid_t pid);
// Starts a tray host / compositor and waits until it serves; 0 on failure.
pid_t StartTrayHost();
pid_t StartCompositor();

}  // namespace uitest
