// Window handles, registered messages, posting, menus and window position.
#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/menu.h>
#include <wx/toplevel.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/LastError.h"
#include "platform/window/Window.h"
#include "platform/window/RemoteWindows.h"
#include "platform/window/WindowRegistry.h"

namespace window_standin {
namespace {

constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr UINT kFirstRegisteredMessage = 0xC000;

// `entries` and `handles` are the two directions of one mapping and must change together under the
// mutex.
struct Registry {
  std::mutex mutex;
  std::map<HWND, WindowEntry> entries;
  std::map<wxTopLevelWindow*, HWND> handles;
  // Handles are not reused, so a message still queued for a destroyed window finds no entry and is
  // dropped.
  uintptr_t nextHandle = 0x10010;
  std::map<std::u16string, UINT> messages;
  std::function<RECT()> workAreaHook;
};

Registry& R() {
  static Registry* registry = new Registry;  // outlives every window
  return *registry;
}

// Folds ASCII letters only. The name must not be null.
std::u16string Lower(LPCWSTR name) {
  std::u16string s;
  for (const wchar_t* p = name; *p; ++p) {
    wchar_t c = *p;
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    s.push_back(static_cast<char16_t>(c));
  }
  return s;
}

// Whether this was the last window is decided under the lock, but the tray watch is stopped after
// its release. An unknown window is ignored.
void Detach(wxTopLevelWindow* window) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().handles.find(window);
    if (it == R().handles.end()) return;
    R().entries.erase(it->second);
    R().handles.erase(it);
    last = R().entries.empty();
  }
  if (last) StopTrayWatch();
}

// The toolkit shows a stock item's shortcut beside an item whose id happens
// to be a stock id; a menu item shows only what its label says.
void HideStockAccelerators(wxMenu* menu) {
  for (wxMenuItem* item : menu->GetMenuItems()) {
    GtkWidget* widget = item->GetMenuItem();
    // A tab in the label introduces the item's own shortcut, which has to stay.
    if (!widget || item->GetItemLabel().Contains('\t')) continue;
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (label && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), nullptr);
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
    }
  }
}

// The menus TrackPopupMenu shows right now, innermost last (main thread).
std::vector<wxMenu*>& OpenMenus() {
  static auto* menus = new std::vector<wxMenu*>;
  return *menus;
}

}  // namespace

// Only asks the innermost menu to close. TrackPopupMenu takes it off the list once its loop has
// ended. Returns false when no menu is open.
bool CloseOpenMenu() {
  if (OpenMenus().empty()) return false;
  wxMenu* menu = OpenMenus().back();
  if (GtkWidget* widget = menu->m_menu) gtk_menu_popdown(GTK_MENU(widget));
  return true;
}

// Attaching a window again returns the handle it already has, and replaces its procedure only when
// a new one is given, so HandleOf can call this without losing the old one.
HWND AttachWindow(wxTopLevelWindow* window, WindowProc proc) {
  if (!window) return nullptr;
  HWND handle = nullptr;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().handles.find(window);
    if (it != R().handles.end()) {
      if (proc) R().entries[it->second].proc = std::move(proc);
      return it->second;
    }
    handle = reinterpret_cast<HWND>(R().nextHandle);
    R().nextHandle += 0x10;
    first = R().entries.empty();
    WindowEntry entry;
    entry.window = window;
    entry.proc = std::move(proc);
    R().entries[handle] = std::move(entry);
    R().handles[window] = handle;
  }
  window->Bind(wxEVT_DESTROY, [window](wxWindowDestroyEvent& event) {
    // Destroy events of child windows also travel up to this handler; without the comparison, a
    // destroyed child would detach its frame.
    if (event.GetEventObject() == window) Detach(window);
    event.Skip();
  });
  if (first) StartTrayWatch();
  return handle;
}

HWND HandleOf(wxTopLevelWindow* window) { return AttachWindow(window); }

// The lock is released on return, so the pointer holds only until the window is destroyed.
wxTopLevelWindow* WindowOf(HWND handle) {
  std::lock_guard<std::mutex> lock(R().mutex);
  auto it = R().entries.find(handle);
  return it == R().entries.end() ? nullptr : it->second.window;
}

// `use` runs with the registry mutex held, and that mutex is not recursive: a callback that calls
// WindowOf, WithEntry or PostMessageW would deadlock. Keep it to reading or writing the entry.
bool WithEntry(HWND handle, const std::function<void(WindowEntry&)>& use) {
  std::lock_guard<std::mutex> lock(R().mutex);
  auto it = R().entries.find(handle);
  if (it == R().entries.end()) return false;
  use(it->second);
  return true;
}

void Deliver(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NULL) return;
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().entries.find(handle);
    if (it == R().entries.end()) return;
    // Copied so that the call happens without the lock; the procedure may then use the registry or
    // even destroy its own window.
    proc = it->second.proc;
  }
  if (proc) proc(message, wParam, lParam);
}

// Handles are collected first because PostMessageW takes the same mutex.
void BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  std::vector<HWND> all;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (auto& [handle, entry] : R().entries) all.push_back(handle);
  }
  for (HWND handle : all) PostMessageW(handle, message, wParam, lParam);
}

// The handle is the address of the wxDC itself, so it is good only while that object lives, and
// must be cast back to wxDC* before any other type.
HDC HdcOf(wxDC& dc) { return reinterpret_cast<HDC>(&dc); }

void SetWorkAreaHook(std::function<RECT()> hook) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().workAreaHook = std::move(hook);
}

}  // namespace window_standin

using namespace window_standin;

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(87);
    return 0;
  }
  std::lock_guard<std::mutex> lock(R().mutex);
  auto key = Lower(name);
  auto it = R().messages.find(key);
  if (it != R().messages.end()) return it->second;
  // Names are not removed, so the map's size gives the next free id: the first name gets 0xC000,
  // the second 0xC001. Names differing only in ASCII case share an id.
  UINT id = kFirstRegisteredMessage + static_cast<UINT>(R().messages.size());
  R().messages[key] = id;
  return id;
}

// TRUE means queued, not handled. Deliver looks the handle up again when the event runs, since the
// window may be gone by then.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // An engaged result means the handle was dealt with as a remote one, and its value is returned
  // even if it is FALSE.
  if (auto remote = PostRemoteMessage(window, message, wParam, lParam)) return *remote;
  if (!WithEntry(window, [](WindowEntry&) {}) || !wxTheApp) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  wxTheApp->CallAfter([window, message, wParam, lParam] { Deliver(window, message, wParam, lParam); });
  return TRUE;
}

// The class name is ignored. Windows of this process are searched before remote ones; off the main
// thread only the remote search runs.
HWND FindWindowA(LPCSTR, LPCSTR title) {
  if (!title) return nullptr;
  std::vector<std::pair<HWND, wxTopLevelWindow*>> all;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (auto& [handle, entry] : R().entries) all.emplace_back(handle, entry.window);
  }
  // Window titles are read on the main thread only.
  if (wxTheApp && wxIsMainThread()) {
    for (auto& [handle, window] : all) {
      if (window->GetTitle() == wxString::FromUTF8(title)) return handle;
    }
  }
  return FindRemoteWindow(title);
}

// TRUE means the handle is known; a hidden window is left as it is and still gives TRUE.
BOOL SetForegroundWindow(HWND handle) {
  wxTopLevelWindow* window = WindowOf(handle);
  if (!window) return FALSE;
  // Raising presents the window, which shows a hidden one; bringing a window
  // forward never shows it (the tray menu of a hidden frame opens alone).
  if (window->IsShown()) window->Raise();
  return TRUE;
}

BOOL GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  wxPoint p = wxGetMousePosition();
  point->x = p.x;
  point->y = p.y;
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND handle, const RECT*) {
  wxTopLevelWindow* window = WindowOf(handle);
  if (!menu || !window) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  // A press that is still held keeps the pointer grabbed and the menu could
  // not open: wait (briefly) for the release.
  for (int i = 0; i < 200; ++i) {
    // At most 200 rounds of 5 ms, about one second, after which the menu is tried anyway.
    wxMouseState state = wxGetMouseState();
    if (!state.LeftIsDown() && !state.RightIsDown() && !state.MiddleIsDown()) break;
    wxMilliSleep(5);
  }
  // The release may still wait in the toolkit's queue; reaching the menu
  // after it opened, it would close the menu at once. Take it first.
  gdk_display_sync(gdk_display_get_default());
  // Only user input is processed here; other kinds of event stay pending.
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_USER_INPUT);
  HideStockAccelerators(menu);
  // The menu runs a loop of its own until it closes; while it does, it is
  // the one CloseOpenMenu ends.
  OpenMenus().push_back(menu);
  // The destructor drops the menu from the list on both returns below, after the menu's loop has
  // ended.
  struct Closed {
    ~Closed() { OpenMenus().pop_back(); }
  } closed;
  // The menu opens at the pointer, where the caller asked for it; a
  // position relative to a hidden window would have no meaning.
  if (flags & TPM_RETURNCMD) {
    // With TPM_RETURNCMD the result is the chosen item's id, and 0 when the menu was dismissed.
    int id = window->GetPopupMenuSelectionFromUser(*menu, wxDefaultPosition);
    return id == wxID_NONE ? 0 : id;
  }
  return window->PopupMenu(menu, wxDefaultPosition) ? TRUE : FALSE;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID value, UINT) {
  if (action != SPI_GETWORKAREA || !value) {
    SetLastError(87);
    return FALSE;
  }
  // The hook is copied and called without the lock, so it may use the registry itself.
  std::function<RECT()> hook;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    hook = R().workAreaHook;
  }
  RECT* rect = static_cast<RECT*>(value);
  if (hook) {
    *rect = hook();
    return TRUE;
  }
  // Right and bottom are exclusive edges: an area at x 0 with width 1920 has right 1920.
  wxRect area = wxDisplay(0u).GetClientArea();
  *rect = {area.x, area.y, area.x + area.width, area.y + area.height};
  return TRUE;
}

BOOL GetWindowRect(HWND handle, LPRECT rect) {
  wxTopLevelWindow* window = WindowOf(handle);
  if (!window || !rect) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  wxRect r(window->GetPosition(), window->GetSize());
  *rect = {r.x, r.y, r.x + r.width, r.y + r.height};
  return TRUE;
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  wxTopLevelWindow* window = WindowOf(handle);
  if (!window) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  // The flag makes -1 a real coordinate; otherwise the toolkit reads it as "keep the current
  // position".
  if (!(flags & SWP_NOMOVE)) window->Move(x, y, wxSIZE_ALLOW_MINUS_ONE);
  if (!(flags & SWP_NOSIZE)) window->SetSize(cx, cy);
  if (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST) {
    bool top = insertAfter == HWND_TOPMOST;
    long style = window->GetWindowStyleFlag();
    window->SetWindowStyleFlag(top ? (style | wxSTAY_ON_TOP) : (style & ~wxSTAY_ON_TOP));
    // The stored style follows the toolkit's flag so that GetWindowLongPtrW reports the same
    // state.
    WithEntry(handle, [top](WindowEntry& e) {
      e.exStyle = top ? (e.exStyle | WS_EX_TOPMOST) : (e.exStyle & ~static_cast<LONG_PTR>(WS_EX_TOPMOST));
    });
  }
  return TRUE;
}

// A return of 0 can be a window without extended styles or a failure; only the failure sets the
// last error.
LONG_PTR GetWindowLongPtrW(HWND handle, int index) {
  LONG_PTR value = 0;
  if (index != GWL_EXSTYLE || !WithEntry(handle, [&](WindowEntry& e) { value = e.exStyle; })) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return value;
}

// Stores the value and returns the previous one without touching the toolkit window.
// UpdateLayeredWindow reads WS_EX_LAYERED from here, so that bit must be set before its first
// call.
LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value) {
  LONG_PTR old = 0;
  if (index != GWL_EXSTYLE || !WithEntry(handle, [&](WindowEntry& e) {
        old = e.exStyle;
        e.exStyle = value;
      })) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return old;
}
