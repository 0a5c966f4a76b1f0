/*
 * Paints the rounded panel and the rule, and builds rounded window shapes. Both controls take
 * their minimum size from the constructor and draw from their current fields in OnPaint, so a
 * changed colour or label needs a Refresh to show.
 */
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>
#include <wx/dcmemory.h>

#include "ui/controls/OwnerDrawn.h"

// The mask removes exact black, so the shape is drawn in 5,5,5, which looks black but stays in the
// region. For squareTop a rectangle `radius` high covers the two rounded top corners. A zero or
// negative size gives an empty region.
wxRegion RoundedRegion(int w, int h, int radius, bool squareTop) {
  if (w <= 0 || h <= 0) return wxRegion();
  wxBitmap bitmap(w, h, 24);
  {
    wxMemoryDC dc(bitmap);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(wxColour(5, 5, 5), wxBRUSHSTYLE_SOLID));
    dc.DrawRoundedRectangle(0, 0, w, h, radius);
    if (squareTop) dc.DrawRectangle(0, 0, w, radius);
    // The bitmap must leave the DC before the region is made from it.
    dc.SelectObject(wxNullBitmap);
  }
  return wxRegion(bitmap, *wxBLACK);
}

wxBEGIN_EVENT_TABLE(RoundedPanel, wxPanel)
  EVT_PAINT(RoundedPanel::OnPaint)
wxEND_EVENT_TABLE()

RoundedPanel::RoundedPanel(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size, long,
                           const wxString& name)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL, name) {
  SetMinSize(size);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void RoundedPanel::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC paint(this);
  wxGCDC dc(paint);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  wxSize size = GetSize();
  int w = size.x, h = size.y;
  // The bands go under the fill, so with a valid fillColour they show only in the corners outside
  // its arcs. This lets a corner match whatever adjoins the panel above or below.
  if (cornerBands) {
    if (topBandColour.IsOk()) {
      dc.SetBrush(wxBrush(topBandColour, wxBRUSHSTYLE_SOLID));
      dc.DrawRectangle(0, 0, w, radius);
    }
    if (bottomBandColour.IsOk()) {
      dc.SetBrush(wxBrush(bottomBandColour, wxBRUSHSTYLE_SOLID));
      dc.DrawRectangle(0, h - radius, w, radius);
    }
  }
  if (fillColour.IsOk()) {
    dc.SetBrush(wxBrush(fillColour, wxBRUSHSTYLE_SOLID));
    dc.DrawRoundedRectangle(0, 0, w, h, radius);
  }
  if (!label.empty()) {
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    wxString text = wxString::FromUTF8(label);
    wxSize extent = dc.GetTextExtent(text);
    dc.DrawText(text, w / 2 - extent.x / 2, h / 2 - extent.y / 2);
  }
}

wxBEGIN_EVENT_TABLE(ColoredLine, wxPanel)
  EVT_PAINT(ColoredLine::OnPaint)
wxEND_EVENT_TABLE()

ColoredLine::ColoredLine(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size, long,
                         const wxString& name)
    : wxPanel(parent, wxID_ANY, pos, size, wxLI_HORIZONTAL, name) {
  SetMinSize(size);
}

void ColoredLine::OnPaint(wxPaintEvent&) {
  // Clearing paints the whole panel in its background colour: that is the rule.
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetBrush(wxBrush(GetBackgroundColour(), wxBRUSHSTYLE_SOLID));
  dc.SetPen(*wxTRANSPARENT_PEN);
  wxSize size = GetSize();
  dc.DrawLine(0, 0, size.x, size.y);
}
