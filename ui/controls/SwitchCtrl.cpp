/*
 * Draws an on/off switch whose knob slides between two ends, with an optional label above the
 * track. The logical state is a flag, while a step counter from 0 to steps says how far the knob
 * has got and also sets the track's colour. State changes go through one setter, which starts a
 * timer that walks the counter to the matching end. A click flips the state, and a drag sets the
 * counter directly and settles on the nearer side when released. The geometry is refreshed on each
 * resize.
 */
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>

#include <algorithm>

#include "ui/controls/OwnerDrawn.h"

wxDEFINE_EVENT(EVT_SWITCH_TOGGLED, wxCommandEvent);

namespace {
// Both timers send their events to this control, and the event table tells them apart by these
// ids.
constexpr int kInitTimerId = 1;
constexpr int kAnimationTimerId = 2;
}  // namespace

wxBEGIN_EVENT_TABLE(SwitchCtrl, wxControl)
  EVT_PAINT(SwitchCtrl::OnPaint)
  EVT_SIZE(SwitchCtrl::OnSize)
  EVT_LEFT_DOWN(SwitchCtrl::OnLeftDown)
  EVT_LEFT_UP(SwitchCtrl::OnLeftUp)
  EVT_MOTION(SwitchCtrl::OnMotion)
  EVT_MOUSE_CAPTURE_LOST(SwitchCtrl::OnCaptureLost)
  EVT_TIMER(kInitTimerId, SwitchCtrl::OnInitTimer)
  EVT_TIMER(kAnimationTimerId, SwitchCtrl::OnAnimationTimer)
wxEND_EVENT_TABLE()

SwitchCtrl::SwitchCtrl(wxWindow* parent, bool initial, const wxString& text, const wxPoint& pos, const wxSize& size,
                       const wxValidator& validator, const wxString& name)
    : wxControl(parent, wxID_ANY, pos, size, wxBORDER_NONE, validator, name),
      initialValue(initial),
      initTimer(this, kInitTimerId),
      animationTimer(this, kAnimationTimerId) {
  sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddStretchSpacer(1);
  SetSizer(sizer);
  // Has to follow SetSizer: SetLabel inserts the label into the sizer.
  if (!text.empty()) SetLabel(text);
  SetCursor(wxCursor(wxCURSOR_HAND));
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  initTimer.Start(5);
}

// The knob's left edge: with width 60, radius 10 and 20 steps, step 5 gives 40 * 5 / 20 = 10.
int SwitchCtrl::KnobXFor(int width) const {
  return static_cast<int>((width - 2 * radius) * step / steps);
}

void SwitchCtrl::SetValue(bool v) { SetOn(v, false); }

void SwitchCtrl::SetOn(bool v, bool notify) {
  bool changed = v != value;
  value = v;
  // A state set before the initial one is applied replaces it: the init timer
  // only waits for the control's real size, it must not undo the caller.
  initialValue = v;
  animationSize = GetClientSize();
  // Started even when the state is unchanged, because a drag may have left the knob partway and it
  // still has to slide to its end.
  animationTimer.Start(1);
  if (changed && notify) {
    wxCommandEvent event(EVT_SWITCH_TOGGLED, GetId());
    event.SetEventObject(this);
    event.SetInt(v ? 1 : 0);
    ProcessWindowEvent(event);
  }
}

void SwitchCtrl::OnInitTimer(wxTimerEvent&) {
  SetOn(initialValue, false);
  // The timer repeats by default, so stopping it makes this a one-time step.
  initTimer.Stop();
}

void SwitchCtrl::OnAnimationTimer(wxTimerEvent&) {
  if (value) {
    if (step < steps) {
      ++step;
    } else {
      step = steps;
      animationTimer.Stop();
    }
  } else {
    if (step > 0) {
      --step;
    } else {
      step = 0;
      animationTimer.Stop();
    }
  }
  knobX = KnobXFor(animationSize.x);
  Refresh();
  Update();
}

wxColour SwitchCtrl::TrackColour() const {
  if (disabledLook) return disabledColour;
  // Percentage of the way to on. At 25, an on channel of 0 and an off channel of 200 mix to 150.
  int p = step * 100 / steps;
  auto mix = [p](int on, int off) { return static_cast<unsigned char>(static_cast<int>((p * on + (100 - p) * off) / 100.0)); };
  return wxColour(mix(onColour.Red(), offColour.Red()), mix(onColour.Green(), offColour.Green()),
                  mix(onColour.Blue(), offColour.Blue()));
}

void SwitchCtrl::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC paint(this);
  wxGCDC dc(paint);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  wxSize client = GetClientSize();
  int W = client.x, H = client.y;
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(TrackColour(), wxBRUSHSTYLE_SOLID));
  dc.DrawRoundedRectangle(0, labelHeight, W, H - labelHeight, radius);
  dc.SetBrush(wxBrush(knobColour, wxBRUSHSTYLE_SOLID));
  // The track is twice the radius high and sits at the bottom, so this centres the knob in it; the
  // radius less one leaves a thin rim of track around it.
  dc.DrawCircle(static_cast<int>(knobX + radius), static_cast<int>(H - radius), static_cast<int>(radius - 1));
}

void SwitchCtrl::OnSize(wxSizeEvent& event) {
  wxSize client = GetClientSize();
  int W = client.x, H = client.y;
  if (label) {
    labelHeight = label->GetBestSize().y;
    int track = H - labelHeight;
    if (track < labelHeight) SetMinClientSize(wxSize(label->GetBestSize().x, 2 * labelHeight));
    // Half of what the label leaves: 40 high with a label of 20 gives a radius of 10. It has to be
    // set before KnobXFor, which reads it.
    radius = track / 2.0;
  } else {
    radius = H / 2.0;
  }
  knobX = KnobXFor(W);
  event.Skip();
}

void SwitchCtrl::OnLeftDown(wxMouseEvent& event) {
  int s = static_cast<int>(2 * radius);
  int H = GetClientSize().y;
  // Only a press on the knob's square can begin a drag, and the mouse is captured at the first
  // motion, not here.
  if (wxRect(knobX, H - s, s, s).Contains(event.GetPosition())) pressed = true;
}

void SwitchCtrl::OnMotion(wxMouseEvent& event) {
  if (pressed) {
    if (!HasCapture()) CaptureMouse();
    pressed = false;
    dragging = true;
  }
  if (dragging) {
    int W = GetClientSize().x;
    int x = std::clamp(event.GetX(), 0, std::max(W, 0));
    // A switch narrower than `steps` pixels still moves a step per pixel
    // (W / steps would be 0), and the knob never passes the end.
    int perStep = std::max(1, W / steps);
    step = std::clamp(x / perStep, 0, steps);
    knobX = KnobXFor(W);
    Refresh();
    Update();
  }
  event.Skip();
}

void SwitchCtrl::OnLeftUp(wxMouseEvent&) {
  if (dragging) {
    SetOn(step >= steps / 2, true);
    if (HasCapture()) ReleaseMouse();
  } else {
    // Reached without a drag, so a release flips the switch whether the press was on the knob or
    // beside it.
    SetOn(!value, true);
  }
  pressed = false;
  dragging = false;
}

// The capture is already gone, so there is nothing to release; the knob settles by the same
// halfway rule as after a normal drag.
void SwitchCtrl::OnCaptureLost(wxMouseCaptureLostEvent&) {
  pressed = false;
  dragging = false;
  SetOn(step >= steps / 2, true);
}

void SwitchCtrl::SetLabel(const wxString& text) {
  if (label) {
    label->SetLabel(text);
  } else {
    label = new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    label->SetCursor(wxCursor(wxCURSOR_ARROW));
    label->SetFont(GetFont());
    label->SetForegroundColour(GetForegroundColour());
    sizer->Insert(0, label, wxSizerFlags().Expand().Border(wxBOTTOM, 1));
    // Reserves room for the track below the label, as high as the label itself.
    sizer->AddSpacer(label->GetBestSize().y);
  }
  wxControl::SetLabel(text);
  Layout();
}

bool SwitchCtrl::SetFont(const wxFont& font) {
  bool result = wxControl::SetFont(font);
  if (label) label->SetFont(font);
  return result;
}

bool SwitchCtrl::SetForegroundColour(const wxColour& colour) {
  bool result = wxControl::SetForegroundColour(colour);
  if (label) label->SetForegroundColour(colour);
  return result;
}

wxSize SwitchCtrl::DoGetBestClientSize() const {
  if (label) {
    wxSize c = label->GetBestSize();
    // Twice the label's height, for text above and track below. A label 10 wide asks for 30, one
    // 40 wide for 80.
    return wxSize(c.x < 15 ? c.x + 20 : 2 * c.x, 2 * c.y);
  }
  return FromDIP(wxSize(static_cast<int>(4 * radius), static_cast<int>(2 * radius)));
}
