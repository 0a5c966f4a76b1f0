// Internal to the window stand-ins: handles of windows served by other
// processes (see ServeWindowTitle in Window.h).
#pragma once

#include <optional>
#include <string>

#include "platform/window/Window.h"

namespace window_standin {

// A handle for the title's window in another process of this user, or null.
HWND FindRemoteWindow(const std::string& title);
// Nullopt when the handle is not a remote one; else whether the record was sent.
std::optional<BOOL> PostRemoteMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace window_standin
