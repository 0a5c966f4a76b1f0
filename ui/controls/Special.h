// The interactive owner-drawn controls: a flat drop-down list with a shaped
// popup, a 0-100 slider reporting every drag step, a panel scrolled by a
// dragged thumb or the mouse wheel, and a card-like radio row with a play button.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/frame.h>
#include <wx/panel.h>

class DropdownFrame : public wxFrame {
 public:
  DropdownFrame();
};

class DropdownPanel : public wxPanel {
 public:
  explicit DropdownPanel(wxWindow* parent);

  void ComputeRows();
  int HitTest() const;
  int FontHeight() const;

  wxArrayString items;
  std::vector<int> rowTops;
  wxPoint pointer;
  int comboHeight = 0;
  wxColour highlightColour;

 private:
  void OnPaint(wxPaintEvent& event);
  wxDECLARE_EVENT_TABLE();
};

// The popup's shape: a w x h rectangle with rounded bottom corners.
wxRegion CreatePopupShape(int w, int h);

class SpecialComboBox : public wxControl {
 public:
  SpecialComboBox(wxWindow* parent, wxWindowID id, const wxArrayString& choices, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize);
  ~SpecialComboBox() override;

  bool SetFont(const wxFont& font) override;
  void SetChoices(const wxArrayString& choices);
  void SetSelection(int index);
  int GetSelection() const { return selection; }

  DropdownFrame* popup = nullptr;
  DropdownPanel* list = nullptr;
  int selection = 0;
  wxBitmap arrow;
  bool open = false;
  int cornerStyle = 2;
  wxColour fieldColour{200, 200, 200};

 private:
  void Close();
  void OnPaint(wxPaintEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);
  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_EVENT(EVT_SLIDER_VALUE_CHANGED, wxCommandEvent);

class SpecialSlider : public wxPanel {
 public:
  SpecialSlider(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxPanelNameStr);

  void SetValue(int v);
  int GetValue() const { return value; }

  wxColour trackColour;
  wxColour knobColour;
  int maxValue = 100;
  int knobX = 0;
  bool dragging = false;
  wxPoint lastPointer{0, 0};
  double pixelsPerUnit = 0;
  int value = 0;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);
  wxDECLARE_EVENT_TABLE();
};

class SpecialScrollBar : public wxPanel {
 public:
  SpecialScrollBar(wxWindow* parent, const wxPoint& pos, const wxSize& size, const wxSize& contentSize);

  // Records where every child sits unscrolled; the wheel over any of them
  // scrolls the panel.
  void RecordChildPositions();
  // Puts the thumb at `y` (limited to the track) and the children where
  // that scroll position shows them.
  void MoveThumbTo(int y);
  // How far the content is scrolled up, in pixels.
  int ContentOffset() const;

  std::map<WXWidget, wxPoint> childOrigins;
  wxColour thumbColour{0, 0, 0};
  wxPoint lastPointer{0, 0};
  wxSize contentSize;
  bool dragging = false;
  int thumbY = 0;
  int thumbHeight = 30;
  double scrollRatio = 1.0;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);
  void OnMouseWheel(wxMouseEvent& event);
  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_EVENT(EVT_RADIO_PLAY_CLICKED, wxCommandEvent);

class SpecialRadioButton : public wxPanel {
 public:
  SpecialRadioButton(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, bool modified,
                     long style = 0, const wxString& name = wxPanelNameStr);

  int radius = 10;
  bool modified = false;
  bool selected = false;
  bool playing = false;
  // A row without a sample to play (a voice that did not convert) shows no
  // play button and a greyed label, and sends no play clicks.
  bool playable = true;
  wxColour fillColour;
  wxColour subtitleColour;
  std::string subtitle;
  wxFont subtitleFont;
  wxBitmap playBitmap;
  wxBitmap pauseBitmap;
  wxBitmap selectedBitmap;
  wxBitmap unselectedBitmap;
  wxRect playButtonRect;
  std::vector<SpecialRadioButton*>* group = nullptr;

 private:
  void OnLeftDown(wxMouseEvent& event);
  void OnPaint(wxPaintEvent& event);
  wxDECLARE_EVENT_TABLE();
};
