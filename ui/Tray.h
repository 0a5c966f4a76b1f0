// The application's icon in the notification area, tied to the window of
// the frame that is shown. Main thread only.
#pragma once

#include "platform/win32/Resources.h"
#include "platform/window/Window.h"

#define WM_TRAYICON (WM_USER + 1)

class Tray {
 public:
  Tray(HWND window, HINSTANCE instance, bool firstShow);
  virtual ~Tray();

  // Adds the icon; the first call also centres the window on the work area
  // and makes it topmost.
  BOOL AddIcon();
  void RemoveIcon();

  HWND window;
  HINSTANCE instance;
  bool firstShow;
};
