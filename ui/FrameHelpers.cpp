#include "ui/FrameHelpers.h"

#include <wx/animate.h>
#include <wx/stattext.h>
#include <wx/stream.h>

#include <chrono>
#include <thread>

#include "platform/window/Window.h"
#include "ui/BaseFrame.h"
#include "ui/Tray.h"

namespace frame_helpers {

PlainText* NewText(wxWindow* parent, const wxString& label, wxPoint at, const wxFont& font) {
  auto* text = new PlainText(parent, wxID_ANY, wxString(), at);
  text->SetFont(font);
  text->SetBackgroundColour(*wxWHITE);
  // Set after the font, so that the natural size is measured in it.
  text->SetLabel(label);
  return text;
}

wxStaticBitmap* NewBitmap(wxWindow* parent, const char* resource, wxPoint at) {
  auto* bitmap = new wxStaticBitmap(parent, wxID_ANY, window_standin::LoadPngResource(resource), at);
  bitmap->SetBackgroundColour(*wxWHITE);
  return bitmap;
}

wxAnimationCtrlBase* NewProgressAnimation(wxWindow* parent, wxPoint at, wxInputStream& stream) {
  auto* control = new wxAnimationCtrl(parent, wxID_ANY, wxNullAnimation, at, wxDefaultSize, wxBORDER_NONE);
  stream.SeekI(0);
  control->Load(stream, wxANIMATION_TYPE_GIF);
  control->Stop();
  control->Hide();
  return control;
}

void MoveTrayIcon(Tray* tray, BaseFrame* to) {
  if (!tray || !to || tray->window == to->GetHWND()) return;
  tray->RemoveIcon();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tray->window = to->GetHWND();
  tray->AddIcon();
}

}  // namespace frame_helpers
