// Internal to the window stand-ins: the per-window record.
#pragma once

#include <functional>

#include <wx/bitmap.h>

#include "platform/window/Window.h"

namespace window_standin {

struct WindowEntry {
  wxTopLevelWindow* window = nullptr;
  WindowProc proc;
  LONG_PTR exStyle = 0;
  // Layered look: the last image applied (its shape is reused while it
  // stays the same bitmap) and whether the alpha-capable look is set up.
  // With the RGBA visual the shape is the input shape only.
  wxBitmap layeredImage;
  bool shapeApplied = false;
  // With a compositor: the window draws the image itself through an RGBA
  // visual (set up before its first show).
  bool alphaVisual = false;
};

// Runs `use` on the entry under the registry lock; false when the handle
// finds no window. `use` must not call back into the stand-ins.
bool WithEntry(HWND handle, const std::function<void(WindowEntry&)>& use);
// Calls the window's procedure now (main thread).
void Deliver(HWND handle, UINT message, WPARAM wParam, LPARAM lParam);

// The tray-host watch runs while any window is attached.
void StartTrayWatch();
void StopTrayWatch();

}  // namespace window_standin
