// The mouse wheel for the harness: XTest's buttons 4 and 5 (kept apart from
// the toolkit's headers, which X11's macros would clash with: they come last).
#include "UiHarness.h"

#include <cstdlib>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace uitest {

void Wheel(wxPoint screen, int notches) {
  MoveMouse(screen);
  // Button 4 is a notch away from the user, button 5 one towards the user.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const unsigned button = notches > 0 ? 4 : 5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
    PumpFor(30);
  }
}

}  // namespace uitest
