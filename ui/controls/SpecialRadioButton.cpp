/*
 * Paints a selectable row as a rounded card: a play or pause button at the left, a title with an
 * optional subtitle, and on modified rows a selection mark at the right. A left click inside the
 * button's rectangle sends an event and leaves the selection alone; a click elsewhere selects the
 * row and clears the others in its group. Painting works from the current flags, so a change shows
 * once the row is refreshed.
 */
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>

#include "platform/window/Window.h"
#include "ui/controls/Special.h"

wxDEFINE_EVENT(EVT_RADIO_PLAY_CLICKED, wxCommandEvent);

namespace {
const wxColour kUnplayableLabel(150, 150, 150);
}  // namespace

wxBEGIN_EVENT_TABLE(SpecialRadioButton, wxPanel)
  EVT_LEFT_DOWN(SpecialRadioButton::OnLeftDown)
  EVT_PAINT(SpecialRadioButton::OnPaint)
wxEND_EVENT_TABLE()

SpecialRadioButton::SpecialRadioButton(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size,
                                       bool modified_, long, const wxString& name)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL, name), modified(modified_) {
  SetMinSize(size);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  using window_standin::LoadPngResource;
  playBitmap = LoadPngResource(modified ? "IDP_PLAY_MODIFIED" : "IDP_PLAY_ORIGINAL");
  pauseBitmap = LoadPngResource("IDP_PAUSE");
  selectedBitmap = LoadPngResource("IDP_OPTION_SELECTED");
  unselectedBitmap = LoadPngResource("IDP_OPTION_UNSELECTED");
  // Fixed once, after the bitmap that gives its size is loaded. The click test and the drawing
  // both use this rectangle, so they agree on where the button is.
  playButtonRect = wxRect(15, size.y / 2 - 20, playBitmap.GetWidth(), playBitmap.GetHeight());
}

void SpecialRadioButton::OnLeftDown(wxMouseEvent& event) {
  if (playButtonRect.Contains(event.GetPosition())) {
    if (playable) {
      wxCommandEvent play(EVT_RADIO_PLAY_CLICKED, GetId());
      play.SetEventObject(this);
      ProcessWindowEvent(play);
    }
  } else {
    // The loop clears this row too if it is in the group, so its own flag has to be set
    // afterwards.
    if (group) {
      for (SpecialRadioButton* row : *group) row->selected = false;
    }
    selected = true;
    if (GetParent()) GetParent()->Refresh();
    Refresh();
  }
  event.Skip();
}

void SpecialRadioButton::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC paint(this);
  wxGCDC dc(paint);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  wxSize size = GetSize();
  int W = size.x, H = size.y, r = radius;
  auto card = [&](const wxColour& colour, int x, int y, int w, int h) {
    if (!colour.IsOk()) return;
    dc.SetBrush(wxBrush(colour, wxBRUSHSTYLE_SOLID));
    dc.DrawRoundedRectangle(x, y, w, h, r);
  };
  // Each card covers all but the bottom row of pixels of the one before, which leaves a soft
  // shadow. With H = 60 the fill ends at row 56, and rows 57, 58 and 59 show 247, 244 and 240.
  card(wxColour(240, 240, 240), 0, 0, W, H);
  card(wxColour(244, 244, 244), 1, 1, W - 2, H - 2);
  card(wxColour(247, 247, 247), 1, 1, W - 2, H - 3);
  card(fillColour, 1, 1, W - 2, H - 4);

  wxString title = GetLabel();
  dc.SetFont(GetFont());
  dc.SetTextForeground(playable ? GetForegroundColour() : kUnplayableLabel);
  wxSize titleSize = dc.GetTextExtent(title);
  if (!subtitle.empty()) {
    dc.DrawText(title, 72, 14);
    dc.SetFont(subtitleFont.IsOk() ? subtitleFont : GetFont());
    if (subtitleColour.IsOk()) dc.SetTextForeground(subtitleColour);
    // Uses the title's height, measured before the font changed: a title 16 high ends at 30 and
    // the subtitle starts at 36.
    dc.DrawText(wxString::FromUTF8(subtitle), 72, titleSize.y + 20);
  } else {
    dc.DrawText(title, 72, H / 2 - titleSize.y / 2 - 2);
  }
  if (modified && selected) {
    dc.SetFont(GetFont());
    dc.SetTextForeground(wxColour(0, 189, 80));
    wxSize marker = dc.GetTextExtent("Default");
    dc.DrawText("Default", W - selectedBitmap.GetWidth() - marker.x - 24, H / 2 - marker.y / 2 - 2);
  }
  const wxBitmap& play = playing ? pauseBitmap : playBitmap;
  if (playable && play.IsOk()) dc.DrawBitmap(play, playButtonRect.x, playButtonRect.y, true);
  if (modified) {
    const wxBitmap& mark = selected ? selectedBitmap : unselectedBitmap;
    if (mark.IsOk()) dc.DrawBitmap(mark, W - 45, H / 2 - 15, true);
  }
}
