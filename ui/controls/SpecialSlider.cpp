#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>

#include <algorithm>
#include <cmath>

#include "ui/controls/Special.h"

wxDEFINE_EVENT(EVT_SLIDER_VALUE_CHANGED, wxCommandEvent);

wxBEGIN_EVENT_TABLE(SpecialSlider, wxPanel)
  EVT_PAINT(SpecialSlider::OnPaint)
  EVT_MOTION(SpecialSlider::OnMotion)
  EVT_LEFT_UP(SpecialSlider::OnLeftUp)
  EVT_LEFT_DOWN(SpecialSlider::OnLeftDown)
  EVT_MOUSE_CAPTURE_LOST(SpecialSlider::OnCaptureLost)
wxEND_EVENT_TABLE()

SpecialSlider::SpecialSlider(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size, long,
                             const wxString& name)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL, name) {
  SetMinSize(size);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  pixelsPerUnit = (size.x - 16) / 100.0;
}

void SpecialSlider::SetValue(int v) {
  value = std::clamp(v, 0, maxValue);
  knobX = std::clamp(static_cast<int>(std::ceil(value * pixelsPerUnit)), 0, std::max(0, GetSize().x - 16));
  Refresh();
}

void SpecialSlider::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC paint(this);
  wxGCDC dc(paint);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  if (trackColour.IsOk()) {
    dc.SetBrush(wxBrush(trackColour, wxBRUSHSTYLE_SOLID));
    dc.DrawRectangle(0, 8, GetSize().x, 4);
  }
  if (knobColour.IsOk()) {
    dc.SetBrush(wxBrush(knobColour, wxBRUSHSTYLE_SOLID));
    dc.DrawEllipse(knobX, 2, 16, 16);
  }
}

void SpecialSlider::OnLeftDown(wxMouseEvent& event) {
  lastPointer = event.GetPosition();
  if (!HasCapture()) CaptureMouse();
  dragging = true;
}

void SpecialSlider::OnMotion(wxMouseEvent& event) {
  if (dragging) {
    knobX = std::clamp(knobX + event.GetX() - lastPointer.x, 0, std::max(0, GetSize().x - 16));
    value = pixelsPerUnit > 0 ? std::clamp(static_cast<int>(knobX / pixelsPerUnit), 0, maxValue) : 0;
    lastPointer = event.GetPosition();
    Refresh();
    wxCommandEvent changed(EVT_SLIDER_VALUE_CHANGED, GetId());
    changed.SetEventObject(this);
    changed.SetInt(value);
    ProcessWindowEvent(changed);
  }
  event.Skip();
}

void SpecialSlider::OnLeftUp(wxMouseEvent&) {
  if (HasCapture()) ReleaseMouse();
  dragging = false;
}

void SpecialSlider::OnCaptureLost(wxMouseCaptureLostEvent&) {}

wxBEGIN_EVENT_TABLE(SpecialScrollBar, wxPanel)
  EVT_PAINT(SpecialScrollBar::OnPaint)
  EVT_MOTION(SpecialScrollBar::OnMotion)
  EVT_LEFT_UP(SpecialScrollBar::OnLeftUp)
  EVT_LEFT_DOWN(SpecialScrollBar::OnLeftDown)
  EVT_MOUSE_CAPTURE_LOST(SpecialScrollBar::OnCaptureLost)
wxEND_EVENT_TABLE()

SpecialScrollBar::SpecialScrollBar(wxWindow* parent, const wxPoint& pos, const wxSize& size, const wxSize& content)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL), contentSize(content) {
  SetMinSize(size);
  double range = size.y - thumbHeight;
  scrollRatio = range > 0 ? (contentSize.y - size.y) / range : 1.0;
  if (scrollRatio < 1.0) scrollRatio = 1.0;
}

void SpecialScrollBar::RecordChildPositions() {
  for (wxWindow* child : GetChildren()) childOrigins[child->GetHandle()] = child->GetPosition();
}

void SpecialScrollBar::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(thumbColour, wxBRUSHSTYLE_SOLID));
  dc.DrawRectangle(GetSize().x - 10, thumbY, 10, thumbHeight);
}

void SpecialScrollBar::OnLeftDown(wxMouseEvent& event) {
  lastPointer = event.GetPosition();
  if (!HasCapture()) CaptureMouse();
  dragging = true;
}

void SpecialScrollBar::OnMotion(wxMouseEvent& event) {
  if (!dragging) return;
  int H = GetSize().y;
  int dy = event.GetY() - lastPointer.y;
  thumbY = std::clamp(thumbY + dy, 0, std::max(0, H - thumbHeight));
  int offset = static_cast<int>(std::ceil(thumbY * scrollRatio));
  for (wxWindow* child : GetChildren()) {
    auto it = childOrigins.find(child->GetHandle());
    wxPoint origin = it == childOrigins.end() ? wxPoint(0, 0) : it->second;
    child->Move(origin.x, origin.y - offset, wxSIZE_ALLOW_MINUS_ONE);
  }
  lastPointer = event.GetPosition();
  RefreshRect(wxRect(GetSize().x - 10, 0, 10, H), false);
}

void SpecialScrollBar::OnLeftUp(wxMouseEvent&) {
  if (HasCapture()) ReleaseMouse();
  dragging = false;
}

void SpecialScrollBar::OnCaptureLost(wxMouseCaptureLostEvent&) {}
