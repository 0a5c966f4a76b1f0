/*
 * Implements a horizontal slider and a vertical scroll bar panel, both dragged by the distance the
 * pointer moved since the last mouse event. The slider keeps a value and a knob position in step
 * and reports drags with an event, while setting the value from code is silent. The scroll bar
 * owns its content as child windows and moves them by an offset worked out from the thumb. Its
 * child positions have to be recorded before the first scroll, because they serve as the
 * unscrolled origins.
 */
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
  // The knob is 16 wide, so its left edge can travel size.x - 16 pixels over 100 units: a width of
  // 166 gives 1.5 pixels per unit.
  pixelsPerUnit = (size.x - 16) / 100.0;
}

void SpecialSlider::SetValue(int v) {
  value = std::clamp(v, 0, maxValue);
  // Rounding up here pairs with the truncation in OnMotion, so a value survives the way to pixels
  // and back when a unit is at least one pixel. At 1.5 pixels per unit, 33 gives 49.5, so 50, and
  // 50 / 1.5 truncates to 33.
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
    // The inner max keeps the upper bound from going below 0 in a narrow control, since std::clamp
    // needs ordered bounds.
    knobX = std::clamp(knobX + event.GetX() - lastPointer.x, 0, std::max(0, GetSize().x - 16));
    value = pixelsPerUnit > 0 ? std::clamp(static_cast<int>(knobX / pixelsPerUnit), 0, maxValue) : 0;
    lastPointer = event.GetPosition();
    Refresh();
    // Sent for every drag motion, even when the value stays the same. It is processed at once,
    // after value and knobX are updated, so a handler reads the new state.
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
  EVT_MOUSEWHEEL(SpecialScrollBar::OnMouseWheel)
wxEND_EVENT_TABLE()

SpecialScrollBar::SpecialScrollBar(wxWindow* parent, const wxPoint& pos, const wxSize& size, const wxSize& content)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL), contentSize(content) {
  SetMinSize(size);
  double range = size.y - thumbHeight;
  // Content pixels per thumb pixel: content 1000 high in a view of 400 with a thumb of 100 gives
  // 600 / 300 = 2. The floor of 1 below also keeps the division in OnMouseWheel away from zero.
  scrollRatio = range > 0 ? (contentSize.y - size.y) / range : 1.0;
  if (scrollRatio < 1.0) scrollRatio = 1.0;
}

void SpecialScrollBar::RecordChildPositions() {
  for (wxWindow* child : GetChildren()) {
    childOrigins[child->GetHandle()] = child->GetPosition();
    // The rows cover most of the panel: the wheel turned over one of them
    // scrolls the panel.
    child->Unbind(wxEVT_MOUSEWHEEL, &SpecialScrollBar::OnMouseWheel, this);
    child->Bind(wxEVT_MOUSEWHEEL, &SpecialScrollBar::OnMouseWheel, this);
  }
}

void SpecialScrollBar::MoveThumbTo(int y) {
  const int H = GetSize().y;
  thumbY = std::clamp(y, 0, std::max(0, H - thumbHeight));
  const int offset = ContentOffset();
  for (wxWindow* child : GetChildren()) {
    auto it = childOrigins.find(child->GetHandle());
    wxPoint origin = it == childOrigins.end() ? wxPoint(0, 0) : it->second;
    // Placed from the recorded origin, not the current position, so rounding does not add up over
    // many moves. The flag is needed because a coordinate of -1 would otherwise mean "leave
    // unchanged".
    child->Move(origin.x, origin.y - offset, wxSIZE_ALLOW_MINUS_ONE);
  }
  RefreshRect(wxRect(GetSize().x - 10, 0, 10, H), false);
}

int SpecialScrollBar::ContentOffset() const { return static_cast<int>(std::ceil(thumbY * scrollRatio)); }

void SpecialScrollBar::OnMouseWheel(wxMouseEvent& event) {
  if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL || event.GetWheelDelta() == 0) {
    event.Skip();
    return;
  }
  // As a native scrolled window: a notch moves the content by the view
  // height to the power 2/3 (about 40 pixels here), a turn away from the
  // user (positive rotation) towards the top. The wheel stops where the
  // content ends, or where a drag already took it.
  const int H = GetSize().y;
  const double notches = static_cast<double>(event.GetWheelRotation()) / event.GetWheelDelta();
  const int step = static_cast<int>(std::lround(notches * std::pow(static_cast<double>(H), 2.0 / 3.0)));
  const int offset = ContentOffset();
  const int end = std::max(offset, contentSize.y - H);
  const int wanted = std::clamp(offset - step, 0, std::max(0, end));
  // With H = 400 and a ratio of 2, one notch down from the top gives a step of -54, a wanted
  // offset of 54 and thumb position 27.
  int y = static_cast<int>(std::lround(wanted / scrollRatio));
  // Every notch moves the thumb at least one pixel while there is content
  // left in its direction.
  if (wanted > offset) y = std::max(y, thumbY + 1);
  if (wanted < offset) y = std::min(y, thumbY - 1);
  MoveThumbTo(y);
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
  MoveThumbTo(thumbY + event.GetY() - lastPointer.y);
  lastPointer = event.GetPosition();
}

void SpecialScrollBar::OnLeftUp(wxMouseEvent&) {
  if (HasCapture()) ReleaseMouse();
  dragging = false;
}

void SpecialScrollBar::OnCaptureLost(wxMouseCaptureLostEvent&) {}
