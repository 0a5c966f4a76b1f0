// The notification-area icon over wxTaskBarIcon, the application icon and
// the watch that tells the windows when a tray host appears.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <wx/app.h>
#include <wx/bmpbndl.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/taskbar.h>

#include <map>
#include <memory>

#include "platform/win32/Resources.h"
#include "platform/window/Window.h"
#include "platform/window/WindowRegistry.h"

namespace window_standin {
namespace {

class NotifyIcon : public wxTaskBarIcon {
 public:
  // A callback message of 0 is accepted and makes the icon silent until SetCallback supplies one.
  NotifyIcon(HWND owner, UINT id, UINT callbackMessage) : owner_(owner), id_(id), callback_(callbackMessage) {
    Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { Post(WM_LBUTTONDOWN); });
    // GTK reports the context-menu press (the right button) as a click.
    Bind(wxEVT_TASKBAR_CLICK, [this](wxTaskBarIconEvent&) { Post(WM_RBUTTONDOWN); });
    Bind(wxEVT_TASKBAR_RIGHT_DOWN, [this](wxTaskBarIconEvent&) { Post(WM_RBUTTONDOWN); });
  }
  void SetCallback(UINT message) { callback_ = message; }
  UINT version = 0;
  // Keeps the text last given to SetIcon, because NotifyIconTip answers from here and does not ask
  // the toolkit.
  wxString tip;

 private:
  // Puts the icon id in wParam and the mouse message in lParam, so one callback message can serve
  // several icons of a window.
  void Post(UINT mouseMessage) {
    if (callback_ != 0) PostMessageW(owner_, callback_, id_, static_cast<LPARAM>(mouseMessage));
  }
  HWND owner_;
  UINT id_;
  UINT callback_;
};

using IconKey = std::pair<HWND, UINT>;
// Keyed by window and id together, so two windows may both use id 1. The map is not destroyed at
// exit, so it stays usable while other statics go away.
std::map<IconKey, NotifyIcon*>& Icons() {
  static auto* icons = new std::map<IconKey, NotifyIcon*>;
  return *icons;
}

// Stops at the first zero or at capacity, so a text that fills its field without a terminator is
// read in bounds.
wxString FromUtf16(const char16_t* text, size_t capacity) {
  std::wstring w;
  for (size_t i = 0; i < capacity && text[i]; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. An unpaired surrogate falls through and is stored unchanged.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    w.push_back(static_cast<wchar_t>(c));
  }
  return wxString(w);
}

// The window that holds the tray selection (0 when no tray host runs).
unsigned long TrayHostOwner() {
  GdkDisplay* display = gdk_display_get_default();
  // Without an X11 display there is no selection to ask for, so the answer is 0 and NIM_ADD
  // refuses.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  char name[64];
  // The name carries the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0. TraySelection must
  // build the same name, or the watch and this query would look at different selections.
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name, False));
}

// A tray host that appears anew takes the tray selection; the toolkit
// reports every new owner of a selection (also one that replaces another
// at once, perhaps with the same window id).
void OnTraySelectionOwner(GtkClipboard*, GdkEvent* event, gpointer) {
  // The owner is asked for again because the host may have gone by the time the event arrives;
  // windows would then add icons in vain.
  if (event->type == GDK_OWNER_CHANGE && event->owner_change.reason == GDK_OWNER_CHANGE_NEW_OWNER &&
      TrayHostOwner() != 0)
    BroadcastMessage(RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

GtkClipboard* TraySelection() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(GDK_DISPLAY_XDISPLAY(display)));
  return gtk_clipboard_get_for_display(display, gdk_atom_intern(name, FALSE));
}

// The signal handler's id; 0 means that no watch is connected.
gulong gWatch = 0;

}  // namespace

void StartTrayWatch() {
  GtkClipboard* selection = TraySelection();
  // A second start while watching does nothing, so one new host does not broadcast twice.
  if (gWatch || !selection) return;
  gWatch = g_signal_connect(selection, "owner-change", G_CALLBACK(OnTraySelectionOwner), nullptr);
}

void StopTrayWatch() {
  GtkClipboard* selection = TraySelection();
  if (gWatch && selection) g_signal_handler_disconnect(selection, gWatch);
  gWatch = 0;
}

bool TrayHostRunning() { return TrayHostOwner() != 0; }

bool NotifyIconTip(HWND window, UINT id, std::wstring* tip) {
  auto it = Icons().find({window, id});
  if (it == Icons().end()) return false;
  if (tip) *tip = it->second->tip.ToStdWstring();
  return true;
}

bool CompositorRunning() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

}  // namespace window_standin

using namespace window_standin;

HICON LoadIconW(HINSTANCE, LPCWSTR id) {
  static auto* loaded = new std::map<uintptr_t, wxIcon*>;
  // The cache key is the numeric id, so an id given as a string is turned away here.
  if (!IS_INTRESOURCE(id)) return nullptr;
  uintptr_t key = reinterpret_cast<uintptr_t>(id);
  auto it = loaded->find(key);
  if (it != loaded->end()) return reinterpret_cast<HICON>(it->second);
  HRSRC found = FindResourceW(nullptr, id, MAKEINTRESOURCEW(14));
  if (!found) return nullptr;
  const void* bytes = LockResource(LoadResource(nullptr, found));
  DWORD size = SizeofResource(nullptr, found);
  // Decoding needs the PNG handler; the lookup avoids registering it twice if the application did
  // so already.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxMemoryInputStream stream(bytes, size);
  wxImage image(stream, wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return nullptr;
  auto* icon = new wxIcon;
  icon->CopyFromBitmap(wxBitmap(image));
  (*loaded)[key] = icon;
  return reinterpret_cast<HICON>(icon);
}

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  // The least size accepted is 976 - 8 = 968 bytes, a record that ends before hBalloonIcon.
  if (!data || data->cbSize < sizeof(NOTIFYICONDATAW) - 8) return FALSE;
  IconKey key{data->hWnd, data->uID};
  auto it = Icons().find(key);
  switch (message) {
    case NIM_ADD: {
      if (it != Icons().end() || !WindowOf(data->hWnd) || !TrayHostRunning()) return FALSE;
      auto* icon = new NotifyIcon(data->hWnd, data->uID, (data->uFlags & NIF_MESSAGE) ? data->uCallbackMessage : 0);
      wxIcon* image = (data->uFlags & NIF_ICON) ? reinterpret_cast<wxIcon*>(data->hIcon) : nullptr;
      wxString tip = (data->uFlags & NIF_TIP) ? FromUtf16(data->szTip, 128) : wxString();
      if (!icon->SetIcon(wxBitmapBundle(image ? *image : wxIcon()), tip)) {
        // The icon is not in Icons() yet, so destroying it is the whole clean-up and a later add
        // can try again.
        icon->Destroy();
        return FALSE;
      }
      icon->tip = tip;
      Icons()[key] = icon;
      return TRUE;
    }
    case NIM_MODIFY: {
      if (it == Icons().end()) return FALSE;
      if (data->uFlags & NIF_MESSAGE) it->second->SetCallback(data->uCallbackMessage);
      if (data->uFlags & (NIF_ICON | NIF_TIP)) {
        wxIcon* image = reinterpret_cast<wxIcon*>(data->hIcon);
        it->second->tip = FromUtf16(data->szTip, 128);
        it->second->SetIcon(wxBitmapBundle(image ? *image : wxIcon()), it->second->tip);
      }
      return TRUE;
    }
    case NIM_SETVERSION:
      if (it == Icons().end()) return FALSE;
      it->second->version = data->uVersion;
      return TRUE;
    case NIM_DELETE:
      if (it == Icons().end()) return FALSE;
      // The icon leaves the tray first; the map entry goes last because the iterator is needed
      // until then.
      it->second->RemoveIcon();
      it->second->Destroy();
      Icons().erase(it);
      return TRUE;
    default:
      return FALSE;
  }
}
