/*
 * Builds the frames' controls in one common look and moves the notification-area icon from one
 * window to another. The builders create each control under the given parent, which owns and
 * destroys it, so callers keep the returned pointers without deleting them. Where a text control
 * sizes itself to its label, the font is set first.
 */
#include "ui/FrameHelpers.h"

#include <wx/animate.h>
#include <wx/stattext.h>
#include <wx/stream.h>

#include <chrono>
#include <thread>

#include "platform/window/Window.h"
#include "ui/BaseFrame.h"
#include "ui/Tray.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"

namespace frame_helpers {

PlainText* NewText(wxWindow* parent, const wxString& label, wxPoint at, const wxFont& font) {
  auto* text = new PlainText(parent, wxID_ANY, wxString(), at);
  text->SetFont(font);
  text->SetBackgroundColour(*wxWHITE);
  // Set after the font, so that the natural size is measured in it.
  text->SetLabel(label);
  return text;
}

// Attaches no click handler: the caller binds one, as MainFrame does for Compare Voices.
RoundedPanel* NewButton(wxWindow* parent, const char* label, wxPoint at, wxSize size, const wxColour& fill,
                        const wxFont& font, const wxColour& labelColour) {
  auto* button = new RoundedPanel(parent, wxID_ANY, at, size);
  button->SetSize(size);
  button->label = label;
  button->SetFont(font);
  button->fillColour = fill;
  button->SetForegroundColour(labelColour);
  button->SetBackgroundColour(*wxWHITE);
  return button;
}

SpecialComboBox* NewCombo(wxWindow* parent, const wxArrayString& items, wxPoint at, const wxFont& font) {
  const wxColour listColour(230, 230, 230);
  auto* combo = new SpecialComboBox(parent, wxID_ANY, items, at, {327, 55});
  combo->SetFont(font);
  combo->SetBackgroundColour(*wxWHITE);
  combo->fieldColour = wxColour(243, 243, 243);
  combo->popup->SetBackgroundColour(listColour);
  combo->list->SetBackgroundColour(listColour);
  combo->list->highlightColour = wxColour(255, 0, 0);
  return combo;
}

BackLink NewBackLink(wxWindow* parent, int y, const wxFont& font, std::function<void()> onClick) {
  auto* arrow = new HeaderBitmap(parent, wxID_ANY, window_standin::LoadPngResource("IDP_LEFT_BLUE_ARROW"), {34, y});
  arrow->SetBackgroundColour(*wxWHITE);
  auto* text = new ClickableText(parent, wxID_ANY, wxString(), {48, y});
  text->SetFont(font);
  text->SetBackgroundColour(*wxWHITE);
  text->SetForegroundColour(wxColour(42, 115, 255));
  text->SetLabel("Back");
  // Each handler keeps its own copy of onClick, so anything it captures by pointer or reference
  // must live as long as both controls.
  for (wxWindow* w : {static_cast<wxWindow*>(arrow), static_cast<wxWindow*>(text)})
    w->Bind(wxEVT_LEFT_DOWN, [onClick](wxMouseEvent&) { onClick(); });
  return {arrow, text};
}

wxStaticBitmap* NewBitmap(wxWindow* parent, const char* resource, wxPoint at) {
  auto* bitmap = new wxStaticBitmap(parent, wxID_ANY, window_standin::LoadPngResource(resource), at);
  bitmap->SetBackgroundColour(*wxWHITE);
  return bitmap;
}

wxAnimationCtrlBase* NewProgressAnimation(wxWindow* parent, wxPoint at, wxInputStream& stream) {
  auto* control = new wxAnimationCtrl(parent, wxID_ANY, wxNullAnimation, at, wxDefaultSize, wxBORDER_NONE);
  // A stream that has been read before stands past the GIF data, so it is rewound ahead of the
  // load.
  stream.SeekI(0);
  control->Load(stream, wxANIMATION_TYPE_GIF);
  control->Stop();
  control->Hide();
  return control;
}

// Does nothing for a null argument or when the icon already belongs to the target window, which
// spares the removal and the 50 ms block of the calling thread.
void MoveTrayIcon(Tray* tray, BaseFrame* to) {
  if (!tray || !to || tray->window == to->GetHWND()) return;
  // The icon goes while tray->window still names its old holder, and comes back only after the
  // handle has changed.
  tray->RemoveIcon();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tray->window = to->GetHWND();
  tray->AddIcon();
}

}  // namespace frame_helpers
