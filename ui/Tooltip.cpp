/*
 * Builds the bubble picture from a template bitmap and runs the timers that fade it and decide
 * when it appears. SetText renders the markup into `image`, and ApplyAlpha uploads that bitmap to
 * the layered window together with the fade level. `fadeDirection` and `alpha` carry the fade
 * between Show, StartFadeOut, HideNow and OnFadeTimer. On the hover side one timer serves both
 * delays, and `pending` tells OnTimer which of them ran out. The content provider runs before
 * Show, so the bubble fades in with its new text.
 */
#include "ui/Tooltip.h"

#include <algorithm>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

#include "platform/window/Window.h"

namespace {

// The bounds start inverted (left at the width, right at -1), so `right` still below 0 after the
// scan means that no pixel had alpha above 0. The two-point wxRect includes both corners: left 2
// and right 5 give a width of 4.
wxRect VisibleBounds(const wxBitmap& bitmap) {
  if (!bitmap.IsOk()) return wxRect();
  const wxImage image = bitmap.ConvertToImage();
  if (!image.HasAlpha()) return wxRect(wxPoint(0, 0), image.GetSize());
  int left = image.GetWidth(), top = image.GetHeight(), right = -1, bottom = -1;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (image.GetAlpha(x, y) > 0) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return wxRect();
  return wxRect(wxPoint(left, top), wxPoint(right, bottom));
}

}  // namespace

TooltipPopupFrame::TooltipPopupFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
              wxBORDER_NONE | wxSTAY_ON_TOP | wxFRAME_SHAPED | wxFRAME_NO_TASKBAR) {
  fadeDirection = 1;
  alpha = 0;
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  colour1 = colour2 = colour3 = *wxBLACK;
  templateImage = window_standin::LoadPngResource("IDP_TOOLTIP_POPUP");
  image = templateImage;
  bubbleRect = VisibleBounds(templateImage);
  if (templateImage.IsOk()) SetClientSize(templateImage.GetSize());
  BindPopupEvents();
  fadeTimer.SetOwner(this);
  Bind(wxEVT_TIMER, &TooltipPopupFrame::OnFadeTimer, this, fadeTimer.GetId());
}

TooltipPopupFrame::~TooltipPopupFrame() { fadeTimer.Stop(); }

void TooltipPopupFrame::BindPopupEvents() {
  Bind(wxEVT_PAINT, &TooltipPopupFrame::OnPaint, this);
  auto fadeOut = [this](wxEvent&) { StartFadeOut(); };
  Bind(wxEVT_LEFT_DOWN, fadeOut);
  Bind(wxEVT_LEFT_UP, fadeOut);
  Bind(wxEVT_KILL_FOCUS, fadeOut);
  Bind(wxEVT_MOTION, [](wxMouseEvent&) {});
}

void TooltipPopupFrame::SetColours(wxColour c1, wxColour c2, wxColour c3) {
  colour1 = c1;
  colour2 = c2;
  colour3 = c3;
}

wxFont TooltipFont() { return window_standin::MakeFont("Satoshi Regular", 12, false, 700); }

std::vector<MarkupRun> ParseTooltipMarkup(const wxString& text, const wxColour& c1, const wxColour& c2,
                                          const wxColour& c3) {
  std::vector<MarkupRun> runs;
  wxColour colour = *wxBLACK;
  // The '\0' argument turns off wxSplit's escape character, so a backslash stays ordinary text. In
  // "a`#2b`c" the a is black, and b and c both take c2.
  for (const wxString& piece : wxSplit(text, '`', '\0')) {
    if (piece.empty()) continue;
    wxString run = piece;
    // A lone "#" is too short to hold a code and stays text. "##5" becomes "#5" in the current
    // colour, while "#3" alone changes the colour and still adds an empty run.
    if (run.length() > 1 && run[0] == '#') {
      if (run[1] == '#') {
        run = run.Mid(1);
      } else {
        wxUniChar code = run[1];
        colour = code == '2' ? c2 : code == '3' ? c3 : c1;
        run = run.Mid(2);
      }
    }
    runs.push_back({run, colour});
  }
  return runs;
}

void DrawMarkupText(TooltipPopupFrame* popup, wxDC& dc, const wxString& text, bool draw, int x, int y, int* width,
                    int* height) {
  int w = 0, h = 0;
  for (const MarkupRun& run : ParseTooltipMarkup(text, popup->colour1, popup->colour2, popup->colour3)) {
    if (draw) {
      dc.SetTextForeground(run.colour);
      dc.DrawText(run.text, x + w, y);
    }
    wxSize extent = dc.GetTextExtent(run.text);
    w += extent.x;
    h = extent.y;
  }
  if (width) *width = w;
  if (height) *height = h;
}

void TooltipPopupFrame::SetText(const wxString& markup) {
  if (!templateImage.IsOk()) return;
  // Text is drawn on an opaque copy of the template; the template's alpha is
  // put back afterwards, with the text box opaque (drawing text keeps no alpha).
  wxImage base = templateImage.ConvertToImage();
  wxImage opaque = base.Copy();
  opaque.ClearAlpha();
  wxBitmap canvas(opaque, 24);
  {
    wxMemoryDC dc(canvas);
    dc.SetFont(TooltipFont());
    dc.SetTextBackground(*wxWHITE);
    int w = 0, h = 0;
    // The first pass only measures, because centring needs the total width before anything is
    // drawn. Text 145 wide and 20 high then starts at x = (245 - 145) / 2 + 105 = 155 and y = (44
    // - 20) / 2 + 94 = 106.
    DrawMarkupText(this, dc, markup, false, 0, 0, &w, &h);
    DrawMarkupText(this, dc, markup, true, (kTextBoxW - w) / 2 + kTextBoxX, (kTextBoxH - h) / 2 + kTextBoxY, &w, &h);
    dc.SelectObject(wxNullBitmap);
  }
  wxImage pixels = canvas.ConvertToImage();
  pixels.InitAlpha();
  bool baseAlpha = base.HasAlpha();
  for (int row = 0; row < pixels.GetHeight(); ++row)
    for (int col = 0; col < pixels.GetWidth(); ++col) {
      bool inBox = row >= kTextBoxY && row < kTextBoxY + kTextBoxH && col >= kTextBoxX && col < kTextBoxX + kTextBoxW;
      pixels.SetAlpha(col, row, inBox || !baseAlpha ? 255 : base.GetAlpha(col, row));
    }
  image = wxBitmap(pixels, 32);
  Refresh();
}

// Show(false) only starts the fade: the window still counts as shown until OnFadeTimer reaches
// zero. wxWindow's Hide() comes through here too, so it also fades; HideNow calls the base class
// directly to avoid that.
bool TooltipPopupFrame::Show(bool show) {
  if (show) {
    alpha = 0;
    // Uploaded fully transparent before the window appears, otherwise the last picture could flash
    // up at its old opacity.
    ApplyAlpha(0);
    wxFrame::Show(true);
    fadeDirection = 1;
  } else {
    fadeDirection = -1;
  }
  fadeTimer.Start(8);
  return true;
}

void TooltipPopupFrame::HideNow() {
  fadeTimer.Stop();
  alpha = 0;
  wxFrame::Show(false);
}

// Goes on from the current alpha, so a bubble caught at 90 on its way in is gone after five ticks.
void TooltipPopupFrame::StartFadeOut() {
  fadeDirection = -1;
  fadeTimer.Start(8);
}

// Moves alpha 18 per tick. Fading in, 14 ticks give 252 and the 15th is capped at 255; fading out,
// 14 ticks leave 3 and the 15th hides the window. At 8 ms a tick that is nominally 120 ms either
// way.
void TooltipPopupFrame::OnFadeTimer(wxTimerEvent&) {
  if (fadeDirection > 0) {
    alpha += 18;
    if (alpha >= 255) {
      alpha = 255;
      fadeTimer.Stop();
    }
    ApplyAlpha(alpha);
  } else {
    alpha -= 18;
    if (alpha > 0) {
      ApplyAlpha(alpha);
    } else {
      alpha = 0;
      fadeTimer.Stop();
      wxFrame::Show(false);
    }
  }
}

void TooltipPopupFrame::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  if (image.IsOk()) dc.DrawBitmap(image, 0, 0, true);
  ApplyAlpha(alpha);
}

// `a` scales the bitmap's own per-pixel alpha and must lie in 0 to 255, since the cast to BYTE
// would wrap 256 to 0. UpdateLayeredWindow works only on a window with WS_EX_LAYERED, so the style
// is set first. The current position is passed back unchanged, while the size follows the image.
void TooltipPopupFrame::ApplyAlpha(int a) {
  if (!image.IsOk()) return;
  HWND hwnd = window_standin::HandleOf(this);
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_LAYERED);
  wxMemoryDC dc;
  dc.SelectObjectAsSource(image);
  wxPoint position = GetPosition();
  POINT destination{position.x, position.y};
  SIZE size{image.GetWidth(), image.GetHeight()};
  POINT source{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, static_cast<BYTE>(a), AC_SRC_ALPHA};
  UpdateLayeredWindow(hwnd, nullptr, &destination, &size, window_standin::HdcOf(dc), &source, 0, &blend, ULW_ALPHA);
  dc.SelectObject(wxNullBitmap);
}

// Moving to (500, 400) puts the window's corner at (230, 368), so that the tip lands on the given
// point. GetPosition reports that corner, so feeding its result back into a move shifts the bubble
// again.
void TooltipPopupFrame::DoSetSize(int x, int y, int width, int height, int sizeFlags) {
  // Only coordinates that are given move the bubble's pointer there; a
  // default coordinate stays default, so a size change keeps the position.
  bool anyValue = (sizeFlags & wxSIZE_ALLOW_MINUS_ONE) != 0;
  if (anyValue || x != wxDefaultCoord) x -= kTipX;
  if (anyValue || y != wxDefaultCoord) y -= kTipY;
  wxFrame::DoSetSize(x, y, width, height, sizeFlags);
}

// Neither pointer is owned. The target must outlive this object, because the destructor unbinds
// from it.
HoverTooltip::HoverTooltip(wxWindow* target_, Provider provider, TooltipPopupFrame* popup_)
    : target(target_), contentProvider(std::move(provider)), popup(popup_) {
  target->Bind(wxEVT_ENTER_WINDOW, &HoverTooltip::OnEnter, this);
  target->Bind(wxEVT_LEAVE_WINDOW, &HoverTooltip::OnLeave, this);
  target->Bind(wxEVT_LEFT_DOWN, &HoverTooltip::OnTargetClick, this);
  timer.SetOwner(this);
  Bind(wxEVT_TIMER, &HoverTooltip::OnTimer, this);
}

HoverTooltip::~HoverTooltip() {
  timer.Stop();
  target->Unbind(wxEVT_ENTER_WINDOW, &HoverTooltip::OnEnter, this);
  target->Unbind(wxEVT_LEAVE_WINDOW, &HoverTooltip::OnLeave, this);
  target->Unbind(wxEVT_LEFT_DOWN, &HoverTooltip::OnTargetClick, this);
}

void HoverTooltip::OnEnter(wxMouseEvent& event) {
  timer.StartOnce(showDelayMs);
  pending = true;
  popup->Hide();
  event.Skip();
}

// `pending` stays true after a hover has shown the popup, so leaving starts the hide delay both
// before and after the popup appears. It is false after ShowNow or Dismiss, and then leaving
// schedules nothing.
void HoverTooltip::OnLeave(wxMouseEvent& event) {
  if (pending) {
    pending = false;
    timer.StartOnce(hideDelayMs);
  } else {
    timer.Stop();
  }
  event.Skip();
}

void HoverTooltip::OnTimer(wxTimerEvent&) {
  if (!contentProvider) return;
  if (!pending) {
    popup->Hide();
    timer.Stop();
    return;
  }
  // A popup that is still fading out counts as shown, and then this hover shows nothing.
  if (popup->IsShown()) return;
  if (contentProvider(popup)) {
    if (popup->IsShown()) popup->HideNow();
    popup->Show(true);
  }
}

// Clearing `pending` keeps a popup shown this way up when the pointer leaves the target. The old
// bubble goes before the provider runs, so its text does not change in view, and it stays away if
// the provider returns false.
void HoverTooltip::ShowNow() {
  timer.Stop();
  pending = false;
  if (!contentProvider) return;
  if (popup->IsShown()) popup->HideNow();
  if (contentProvider(popup)) popup->Show(true);
}

void HoverTooltip::Dismiss() {
  timer.Stop();
  pending = false;
  if (popup->IsShown()) popup->HideNow();
}

// Runs before the target's own click handlers (bound earlier), which may
// show the popup again (ShowNow) or switch the frame away.
void HoverTooltip::OnTargetClick(wxMouseEvent& event) {
  Dismiss();
  event.Skip();
}
