// Window-level stand-ins: window handles and messages, the notification-area
// icon, work area and window position, layered windows, and the loaders for
// the program's images and fonts. Backed by wxWidgets on GTK; everything here
// runs on the main (wx) thread except PostMessageW, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/WinTypes.h"

class wxTopLevelWindow;
class wxMenu;
class wxDC;
class wxBitmap;
class wxFont;
class wxString;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct HICON__;
using HICON = HICON__*;
// A menu handle is the wxMenu itself.
using HMENU = wxMenu*;
// A device context handle is the wxDC itself (window_standin::HdcOf).
struct HDC__;
using HDC = HDC__*;

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;
struct SIZE {
  LONG cx;
  LONG cy;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

// Messages.
#define WM_NULL 0x0000u
#define WM_USER 0x0400u
#define WM_LBUTTONDOWN 0x0201u
#define WM_RBUTTONDOWN 0x0204u

// Returns one id from 0xC000 on per name (the same name gives the same id);
// 0 for a null or empty name.
UINT RegisterWindowMessageW(LPCWSTR name);
// Queues the message to the main thread, where it reaches the window's
// procedure (WM_NULL reaches nothing). FALSE for a handle that finds no
// window or before the application exists.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetForegroundWindow(HWND window);
// The first window of this process whose title equals `title` (the class
// name is not looked at); else, when another process of the same user serves
// that title on this display (window_standin::ServeWindowTitle), a handle that stands for its
// window: PostMessageW to it sends the message over that process's socket.
// Null when neither exists.
HWND FindWindowA(LPCSTR className, LPCSTR title);
BOOL GetCursorPos(LPPOINT point);

#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_RETURNCMD 0x0100u
// Pops the menu up at (x, y) for the window (also while the window is
// hidden) and returns when it closes; the chosen item reaches the window as
// wxEVT_MENU (with TPM_RETURNCMD its id is returned instead).
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect);

// Notification-area icon.
#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETVERSION 0x00000004u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NOTIFYICON_VERSION 3u

// The record in its Windows layout (976 bytes): text fields are UTF-16.
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  char16_t szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  char16_t szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  char16_t szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;
static_assert(sizeof(NOTIFYICONDATAW) == 976, "NOTIFYICONDATAW keeps its Windows size");

// NIM_ADD: shows hIcon with szTip; a left or right press on it posts
// uCallbackMessage to hWnd with wParam uID and lParam WM_LBUTTONDOWN or
// WM_RBUTTONDOWN. FALSE without a tray host, for an icon that exists already
// (add) or does not exist (delete, set version).
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

#define IDI_APPLICATION_RESOURCE 101
// The icon of the icon group resource `id` (an embedded PNG); null when
// there is none. The handle lives for the process.
HICON LoadIconW(HINSTANCE instance, LPCWSTR id);

// Work area and window position.
#define SPI_GETWORKAREA 0x0030u
BOOL SystemParametersInfoW(UINT action, UINT param, PVOID value, UINT winIni);
BOOL GetWindowRect(HWND window, LPRECT rect);
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-2)))
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);

// Layered windows.
#define GWL_EXSTYLE (-20)
#define WS_EX_LAYERED 0x00080000
#define WS_EX_TOPMOST 0x00000008
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);

#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
#define ULW_ALPHA 0x00000002u
using COLORREF = DWORD;
struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};
// The window (which must have WS_EX_LAYERED) shows the bitmap selected into
// `source` (a memory DC) with its per-pixel alpha times the constant alpha.
// With a compositor the window gets an alpha-capable look (set up before its
// first show); without one the image's alpha becomes the window's shape and
// a constant alpha of 0 hides it.
BOOL UpdateLayeredWindow(HWND window, HDC destination, POINT* destinationPoint, SIZE* size, HDC source,
                         POINT* sourcePoint, COLORREF key, BLENDFUNCTION* blend, DWORD flags);

namespace window_standin {

// The window procedure of a window: (message, wParam, lParam) -> result.
using WindowProc = std::function<LRESULT(UINT, WPARAM, LPARAM)>;

// Gives the top-level window its handle; messages posted to it reach `proc`
// on the main thread. The handle stops finding the window when it is
// destroyed. Attaching again replaces the procedure and keeps the handle.
HWND AttachWindow(wxTopLevelWindow* window, WindowProc proc = {});
// The window's handle (attaching it without a procedure if needed).
HWND HandleOf(wxTopLevelWindow* window);
// The window of a handle, or null.
wxTopLevelWindow* WindowOf(HWND window);
HDC HdcOf(wxDC& dc);

// A message other processes may post to a served window.
struct RemoteMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Serves `title` to other processes of the same user on the same display
// ($DISPLAY): one Unix socket per display and title (mode 0600) in $XDG_RUNTIME_DIR, or else in a 0700 folder of the
// user's under the temporary folder. Each connection's peer must run as this
// user (SO_PEERCRED) and may last one second; of its fixed-size {message,
// wParam, lParam} records (at most 16) those equal to one of `accepted` are
// posted to `window`, so they reach its procedure on the main thread; the
// others are dropped. Window sockets in that folder left by processes that
// ended are removed first. False when another live process serves the title
// or the socket cannot be made. One title per process; StopServingWindowTitle
// removes the socket without waiting for a connection being served, and so
// does an exit() while serving.
bool ServeWindowTitle(HWND window, const std::string& title, std::vector<RemoteMessage> accepted);
void StopServingWindowTitle();
// The socket a title is served on for this display ("" when no usable
// folder exists).
std::string WindowTitleSocketPath(const std::string& title);

// Runs `handler` when the connection to the display is lost (its X server
// ended), in place of the toolkit's handler, which leaves the process at once.
// The handler ends the process; it runs on the thread that met the loss and
// must not use the display. Call once the toolkit has opened the display;
// null gives the end back to the toolkit's default.
void OnDisplayLost(void (*handler)());

// Closes the menu TrackPopupMenu shows right now, unchosen, so that its
// TrackPopupMenu returns; true when a menu was open. Main thread only.
bool CloseOpenMenu();

// Sends `message` to every attached window (main thread, queued).
void BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam);

// Test hooks. An empty function restores the real behaviour.
void SetWorkAreaHook(std::function<RECT()> hook);
// Called with each constant alpha UpdateLayeredWindow applies.
void SetLayeredAlphaHook(std::function<void(HWND, int)> hook);
// Whether a compositing manager runs (decides the layered look).
bool CompositorRunning();
// Whether a notification-area host runs.
bool TrayHostRunning();
// The tip of the notification-area icon (window, id); false when there is
// no such icon.
bool NotifyIconTip(HWND window, UINT id, std::wstring* tip);

// Images and data embedded as RT_RCDATA resources by name. An unknown name
// gives an invalid bitmap / an empty span.
wxBitmap LoadPngResource(const std::string& name);
struct ResourceBytes {
  const unsigned char* data = nullptr;
  size_t size = 0;
};
ResourceBytes LoadRcData(const std::string& name);

// Fonts: the product's faces are mapped to installed ones ("Satoshi
// Regular" to Liberation Sans drawn at nine tenths of the size, which gives
// the product face's text widths, or DejaVu Sans where that is missing;
// "Segoe MDL2 Assets" to DejaVu Sans). `weight` is 400 or 700.
wxFont MakeFont(const std::string& face, int points, bool italic, int weight);
// The text of an icon-font glyph in the mapped face (U+EF2D minimise,
// U+EF2C close); other characters are returned unchanged.
wxString GlyphText(wchar_t glyph);

}  // namespace window_standin
