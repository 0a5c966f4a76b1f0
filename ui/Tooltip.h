// Speech-bubble tooltips: a borderless per-pixel-alpha popup that fades in
// and out and shows one line of text in up to three colours, and the hover
// logic that shows it for a target window.
#pragma once

#include <functional>
#include <vector>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/timer.h>

class TooltipPopupFrame : public wxFrame {
 public:
  explicit TooltipPopupFrame(wxWindow* parent);
  ~TooltipPopupFrame() override;

  void SetColours(wxColour c1, wxColour c2, wxColour c3);
  void SetText(const wxString& markup);
  bool Show(bool show = true) override;
  // Hides at once, without fading; a fade in progress ends with it.
  void HideNow();
  void StartFadeOut();
  void ApplyAlpha(int a);

  wxBitmap image;
  wxBitmap templateImage;
  wxTimer fadeTimer;
  int fadeDirection = 1;
  int alpha = 0;
  wxColour colour1{0, 0, 0};
  wxColour colour2{0, 0, 0};
  wxColour colour3{0, 0, 0};

  // The part of the window the template shows (its pixels that are not
  // fully transparent), in window coordinates; the whole window for a
  // template without alpha.
  wxRect bubbleRect;

  // The text box inside the image and the pointer tip.
  static constexpr int kTextBoxX = 105, kTextBoxY = 94, kTextBoxW = 245, kTextBoxH = 44;
  static constexpr int kTipX = 270, kTipY = 32;

  void OnFadeTimer(wxTimerEvent& event);

 protected:
  void DoSetSize(int x, int y, int width, int height, int sizeFlags) override;

 private:
  void BindPopupEvents();
  void OnPaint(wxPaintEvent& event);
};

// A run of tooltip text with the colour it is drawn in.
struct MarkupRun {
  wxString text;
  wxColour colour;
};
// The runs of `text`: cut at every grave accent, empty pieces dropped; a
// "#2"/"#3"/"#<other>" prefix switches to colour2/colour3/colour1 for this and
// the following runs, "##" gives a literal "#". Black until the first switch.
std::vector<MarkupRun> ParseTooltipMarkup(const wxString& text, const wxColour& c1, const wxColour& c2,
                                          const wxColour& c3);

// One pass over the runs of `text`: draws them at (x, y) when `draw` is set
// (setting the colours), and reports the total width and the last run's
// height either way.
void DrawMarkupText(TooltipPopupFrame* popup, wxDC& dc, const wxString& text, bool draw, int x, int y, int* width,
                    int* height);
// The font of the tooltip text.
wxFont TooltipFont();

class HoverTooltip : public wxEvtHandler {
 public:
  using Provider = std::function<bool(TooltipPopupFrame*)>;
  HoverTooltip(wxWindow* target, Provider provider, TooltipPopupFrame* popup);
  ~HoverTooltip() override;

  void ShowNow();
  // Takes the popup away at once and forgets a show in waiting: for a
  // click on the target and for the target's frame leaving the screen.
  void Dismiss();

  wxWindow* target;
  Provider contentProvider;
  TooltipPopupFrame* popup;
  int showDelayMs = 2000;
  int hideDelayMs = 650;
  bool pending = false;
  wxTimer timer;

  void OnEnter(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnTargetClick(wxMouseEvent& event);
};
