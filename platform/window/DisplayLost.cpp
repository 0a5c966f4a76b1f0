// The end of the display connection (the X server ended, as at logout).
// The toolkit's own handler leaves the process at once with _exit; ours runs
// the program's end first.
#include <X11/Xlib.h>

#include <atomic>

#include "platform/window/Window.h"

namespace window_standin {

namespace {

std::atomic<void (*)()> gOnLost{nullptr};

int DisplayLostHandler(Display*) {
  if (void (*handler)() = gOnLost.load()) handler();
  // A handler that returned leaves the end to Xlib, which exits.
  return 0;
}

}  // namespace

void OnDisplayLost(void (*handler)()) {
  gOnLost = handler;
  XSetIOErrorHandler(handler ? DisplayLostHandler : nullptr);
}

}  // namespace window_standin
