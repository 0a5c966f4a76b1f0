// Window behaviour of the common frame: dragging, the glyphs and links, the
// switch between frames, the notification-area messages and the tray menu.
#include <wx/utils.h>

#include "core/Controller.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/Synch.h"
#include "support/LogPrintf.h"
#include "ui/BaseFrame.h"
#include "ui/ShellServices.h"

void BaseFrame::OnTitleLeftDown(wxMouseEvent& event) {
  dragOrigin = event.GetPosition();
  if (!titleBarPanel->HasCapture()) titleBarPanel->CaptureMouse();
}

void BaseFrame::OnTitleMotion(wxMouseEvent& event) {
  if (!event.LeftIsDown() || !event.Dragging()) return;
  // The panel moves with the pointer, so the origin stays where it was.
  wxPoint delta = event.GetPosition() - dragOrigin;
  Move(GetPosition() + delta, wxSIZE_ALLOW_MINUS_ONE);
}

void BaseFrame::OnTitleLeftUp(wxMouseEvent&) {
  if (titleBarPanel->HasCapture()) titleBarPanel->ReleaseMouse();
}

void BaseFrame::OnGlyphClick(wxMouseEvent&) { Hide(); }

void BaseFrame::OnLogoClick(wxMouseEvent&) { OpenWebPage(HomePageUrl(), this); }

void BaseFrame::OnHelpClick(wxMouseEvent&) { OpenWebPage(HelpCenterUrl(), this); }

void BaseFrame::OnSettingsClick(wxMouseEvent&) {
  if (!Controller::embeddingExists()) return;
  if (BaseFrame* settings = gSettingsFrame.get()) SwitchScreen(settings);
}

void BaseFrame::SwitchScreen(BaseFrame* next) {
  if (!next || next == this) return;
  // This frame hides only once the next one has painted; its popup goes now.
  DismissTooltips();
  Freeze();
  next->Move(GetScreenPosition());
  next->Show();
  next->Raise();
  next->Update();
  // The old frame goes only after the new one has painted.
  next->CallAfter([this] {
    Hide();
    if (IsFrozen()) Thaw();
  });
  if (tray) tray->MoveTo(next->GetHWND());
}

LRESULT BaseFrame::MSWWindowProc(UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_TRAYICON) {
    if (lParam == WM_LBUTTONDOWN) {
      if (BaseFrame* current = gCurrentFrame.load()) {
        current->Iconize(false);
        current->SetFocus();
        current->Raise();
        current->Show(true);
      }
    } else if (lParam == WM_RBUTTONDOWN) {
      SetForegroundWindow(hwnd);
      POINT cursor{};
      GetCursorPos(&cursor);
      TrackPopupMenu(&trayMenu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd, nullptr);
      PostMessageW(hwnd, WM_NULL, 0, 0);
    }
  } else if (taskbarCreatedMessage && message == *taskbarCreatedMessage) {
    if (tray) {
      tray->RemoveIcon();
      wxMilliSleep(100);
      tray->AddIcon();
    }
  }
  // No default processing remains on this platform.
  return 0;
}

void BaseFrame::ExitApplication() {
  flushLogs();
  LogPrintf(1, "*** User requested to exit the application ***");
  if (controller) {
    SetEvent(controller->stopCaptureEvent);
    SetEvent(controller->stopRenderEvent);
  }
  wxMilliSleep(1000);
  Close(false);
}

void BaseFrame::OnMenu(wxCommandEvent& event) {
  switch (event.GetId()) {
    case ID_TRAY_QUIT:
      if (ShowMessageBox("Do you really want to exit the application?", "Confirmation",
                         wxYES_NO | wxCENTRE | wxICON_NONE, this) == wxYES) {
        ExitApplication();
      }
      break;
    case ID_TRAY_MINIMIZE:
      Hide();
      break;
    default:
      event.Skip();
      break;
  }
}
