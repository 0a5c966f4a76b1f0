// Owner-drawn controls used by every frame: a rounded panel (also a flat
// button), a one-pixel rule, multi-line text with bold/italic mark-up, a
// check box with a mark-up label, and an animated on/off switch.
#pragma once

#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/panel.h>
#include <wx/region.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

// A w x h window shape with rounded corners of `radius` (drawn with a
// 5,5,5 brush on black and masked with black); with squareTop the top
// corners stay square.
wxRegion RoundedRegion(int w, int h, int radius, bool squareTop);

class RoundedPanel : public wxPanel {
 public:
  RoundedPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxPanelNameStr);

  int radius = 10;
  bool cornerBands = false;
  wxColour fillColour;
  wxColour topBandColour;
  wxColour bottomBandColour;
  std::string label;

 private:
  void OnPaint(wxPaintEvent& event);
  wxDECLARE_EVENT_TABLE();
};

class ColoredLine : public wxPanel {
 public:
  ColoredLine(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxPanelNameStr);

 private:
  void OnPaint(wxPaintEvent& event);
  wxDECLARE_EVENT_TABLE();
};

struct StyledRun {
  wxString text;
  bool bold = false;
  bool italic = false;
};

// Tags "<b>", "</b>", "<i>", "</i>"; a newline inside a run starts a line.
class StyledStaticText : public wxWindow {
 public:
  StyledStaticText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize);

  void SetLabel(const wxString& label) override;
  wxString GetLabel() const override;
  bool SetFont(const wxFont& font) override;

  const std::vector<StyledRun>& Runs() const { return runs; }
  // Drawn in the grey of disabled text while the window stays enabled (a
  // disabled window would get no clicks).
  bool dimmed = false;
  // Parses `markup` into runs (exposed for tests).
  static std::vector<StyledRun> ParseMarkup(const wxString& markup);

 protected:
  wxSize DoGetBestSize() const override;

 private:
  void OnPaint(wxPaintEvent& event);
  // Walks the layout: draws each piece when `dc` is a paint target and
  // `draw` is set; returns the extent.
  wxSize Layout(wxDC& dc, bool draw) const;
  wxFont RunFont(const StyledRun& run) const;

  std::vector<StyledRun> runs;
  wxFont baseFont;
  wxDECLARE_EVENT_TABLE();
};

class StyledCheckBox : public wxPanel {
 public:
  StyledCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize);
  bool SetFont(const wxFont& font) override;

  wxCheckBox* checkBox = nullptr;
  StyledStaticText* label = nullptr;

 private:
  void Toggle();
  void PostCheckEvent();
  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_EVENT(EVT_SWITCH_TOGGLED, wxCommandEvent);

class SwitchCtrl : public wxControl {
 public:
  SwitchCtrl(wxWindow* parent, bool initial = false, const wxString& label = wxString(),
             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
             const wxValidator& validator = wxDefaultValidator, const wxString& name = "switch");

  virtual void SetValue(bool value);
  bool GetValue() const { return value; }
  void SetOn(bool value, bool notify);
  void SetLabel(const wxString& text) override;
  bool SetFont(const wxFont& font) override;
  bool SetForegroundColour(const wxColour& colour) override;

  wxStaticText* label = nullptr;
  wxBoxSizer* sizer = nullptr;
  wxColour onColour{0, 189, 80};
  wxColour offColour{0, 0, 0};
  wxColour disabledColour{201, 201, 201};
  wxColour knobColour{255, 255, 255};
  bool value = false;
  int step = 0;
  int knobX = 0;
  int labelHeight = 0;
  int steps = 10;
  double radius = 15.0;
  bool pressed = false;
  bool dragging = false;
  bool initialValue = false;
  bool disabledLook = false;
  wxTimer initTimer;
  wxTimer animationTimer;
  wxSize animationSize{0, 0};

  // The track colour at the current step (exposed for tests).
  wxColour TrackColour() const;

 protected:
  wxSize DoGetBestClientSize() const override;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);
  void OnInitTimer(wxTimerEvent& event);
  void OnAnimationTimer(wxTimerEvent& event);
  int KnobXFor(int width) const;
  wxDECLARE_EVENT_TABLE();
};
