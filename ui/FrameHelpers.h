// Small pieces shared by the frames.
#pragma once

#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/generic/stattextg.h>
#include <wx/thread.h>

#include <functional>
#include <wx/window.h>

class BaseFrame;
class RoundedPanel;
class SpecialComboBox;
class Tray;
class wxAnimationCtrlBase;
class wxInputStream;

#include "support/LogPrintf.h"

// The frames' plain texts. GTK's native label is measured in one font and
// drawn in a wider one here, which cuts its end off; the generic text draws
// with the font it measures with.
using PlainText = wxGenericStaticText;

namespace frame_helpers {

// The mic-check frames' header: "Step N" before the first speaker embedding
// exists, the way back once it does.
inline void ShowStepOrBack(bool embeddingExists, wxWindow* stepCaption, wxWindow* backArrow, wxWindow* backText) {
  stepCaption->Show(!embeddingExists);
  backArrow->Show(embeddingExists);
  backText->Show(embeddingExists);
}

// A static text at its natural size in `font`, on white.
PlainText* NewText(wxWindow* parent, const wxString& label, wxPoint at, const wxFont& font);
// A PNG resource image at its natural size, on white.
wxStaticBitmap* NewBitmap(wxWindow* parent, const char* resource, wxPoint at);

// A flat button: a rounded panel of `size` with a centred white label.
RoundedPanel* NewButton(wxWindow* parent, const char* label, wxPoint at, wxSize size, const wxColour& fill,
                        const wxFont& font, const wxColour& labelColour = *wxWHITE);
// A drop-down list in the frames' look: grey field, light grey list, the
// row under the pointer in red.
SpecialComboBox* NewCombo(wxWindow* parent, const wxArrayString& items, wxPoint at, const wxFont& font);
// The blue "Back" link (arrow at x 34, text at x 48, both at `y`); a click
// on either runs `onClick`.
struct BackLink {
  wxWindow* arrow;
  wxWindow* text;
};
BackLink NewBackLink(wxWindow* parent, int y, const wxFont& font, std::function<void()> onClick);

// Work queued to the main thread checks that it runs there before it touches
// a window; off the main thread it logs and does nothing.
inline bool OnMainThread(const char* what) {
  if (wxIsMainThread()) return true;
  LogPrintf(3, "%s ran off the main thread", what);
  return false;
}

// The progress animation (the "IDG_PROGRESS" GIF read from `stream`),
// stopped and hidden.
wxAnimationCtrlBase* NewProgressAnimation(wxWindow* parent, wxPoint at, wxInputStream& stream);

// Hands the notification-area icon to `to`'s window when another window
// holds it, so that its messages reach the frame that is shown.
void MoveTrayIcon(Tray* tray, BaseFrame* to);

}  // namespace frame_helpers
