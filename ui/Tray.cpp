/*
 * Registers the notification icon and, on the first showing, places the window. Windows identifies
 * the icon by window handle and kIconId together, so `window` must not change between AddIcon and
 * RemoveIcon. The destructor removes the icon as well.
 */
#include "ui/Tray.h"

#include <algorithm>

namespace {
constexpr char16_t kTip[] = u"Quorvel.ai (Beta)";
constexpr UINT kIconId = 1;
}  // namespace

Tray::Tray(HWND window_, HINSTANCE instance_, bool firstShow_)
    : window(window_), instance(instance_), firstShow(firstShow_) {}

Tray::~Tray() { RemoveIcon(); }

BOOL Tray::AddIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(NOTIFYICONDATAW);
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAYICON;
  data.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  // std::end lies past the terminating zero, so the terminator is copied too.
  std::copy(std::begin(kTip), std::end(kTip), data.szTip);
  Shell_NotifyIconW(NIM_ADD, &data);

  NOTIFYICONDATAW version = data;
  version.uVersion = NOTIFYICON_VERSION;
  BOOL result = Shell_NotifyIconW(NIM_SETVERSION, &version);
  if (!firstShow) return result;

  RECT work{}, frame{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &frame);
  // Centred on the work area's size, not offset by its left and top.
  int x = (work.right - work.left) / 2 - (frame.right - frame.left) / 2;
  int y = (work.bottom - work.top) / 2 - (frame.bottom - frame.top) / 2;
  BOOL placed = SetWindowPos(window, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);
  firstShow = false;
  return placed;
}

void Tray::RemoveIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(NOTIFYICONDATAW);
  data.hWnd = window;
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
}
