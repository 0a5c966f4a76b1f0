/*
 * Provides a text window that understands bold and italic tags, and a check box that uses it as
 * its label. Markup is parsed into runs of equally styled text, and the runs are the only stored
 * form of the label. One layout routine both measures and draws them, so the best size and the
 * painted text cannot drift apart. The check box panel forwards clicks on its label or background
 * to the inner box and posts a single kind of event under its own identity.
 */
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>

#include "ui/controls/OwnerDrawn.h"

wxBEGIN_EVENT_TABLE(StyledStaticText, wxWindow)
  EVT_PAINT(StyledStaticText::OnPaint)
wxEND_EVENT_TABLE()

StyledStaticText::StyledStaticText(wxWindow* parent, wxWindowID, const wxString& label, const wxPoint& pos,
                                   const wxSize& size)
    : wxWindow(parent, wxID_ANY, pos, size, wxCLIP_CHILDREN, wxPanelNameStr) {
  baseFont = GetFont();
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  runs = ParseMarkup(label);
  InvalidateBestSize();
  Refresh();
  // The runs and the base font have to be in place by now, since measuring goes through both. The
  // result replaces the size passed in.
  wxSize best = GetBestSize();
  SetMinSize(best);
  SetSize(best);
}

// Cuts the text at whichever tag comes next and switches a flag there; tags are not counted or
// matched, and an unclosed one lasts to the end. "a<b>b</b>" gives a plain "a" and a bold "b".
// Anything but the four exact tags stays as text.
std::vector<StyledRun> StyledStaticText::ParseMarkup(const wxString& markup) {
  static const wxString kTags[] = {"<b>", "</b>", "<i>", "</i>"};
  std::vector<StyledRun> out;
  bool bold = false, italic = false;
  size_t p = 0, length = markup.length();
  while (p < length) {
    size_t nearest = wxString::npos;
    int which = -1;
    for (int t = 0; t < 4; ++t) {
      size_t at = markup.find(kTags[t], p);
      if (at != wxString::npos && (nearest == wxString::npos || at < nearest)) {
        nearest = at;
        which = t;
      }
    }
    if (which < 0) {
      out.push_back({markup.substr(p), bold, italic});
      break;
    }
    if (nearest > p) out.push_back({markup.substr(p, nearest - p), bold, italic});
    if (which == 0) bold = true;
    if (which == 1) bold = false;
    if (which == 2) italic = true;
    if (which == 3) italic = false;
    p = nearest + kTags[which].length();
  }
  return out;
}

void StyledStaticText::SetLabel(const wxString& label) {
  runs = ParseMarkup(label);
  InvalidateBestSize();
  Refresh();
}

// Rebuilds markup from the runs, so it may differ from what was set but parses to the same runs:
// "<b>a<i>b</i></b>" comes back as "<b>a</b><b><i>b</i></b>".
wxString StyledStaticText::GetLabel() const {
  wxString label;
  for (const StyledRun& run : runs) {
    if (run.bold && run.italic)
      label += "<b><i>" + run.text + "</i></b>";
    else if (run.bold)
      label += "<b>" + run.text + "</b>";
    else if (run.italic)
      label += "<i>" + run.text + "</i>";
    else
      label += run.text;
  }
  return label;
}

bool StyledStaticText::SetFont(const wxFont& font) {
  baseFont = font;
  // The best size is never taken below the minimum size, which still holds
  // the previous font's best size: clear it so a smaller font shrinks the text.
  SetMinSize(wxDefaultSize);
  InvalidateBestSize();
  wxSize best = GetBestSize();
  SetMinSize(best);
  SetSize(best);
  Refresh();
  Update();
  if (GetParent()) GetParent()->Layout();
  return true;
}

wxFont StyledStaticText::RunFont(const StyledRun& run) const {
  wxFont font = baseFont.IsOk() ? baseFont : *wxNORMAL_FONT;
  // Weight and slant come from the run alone, so a bold base font still draws untagged text at
  // normal weight.
  font.SetNumericWeight(run.bold ? 700 : 400);
  font.SetStyle(run.italic ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL);
  return font;
}

// x carries over from run to run and returns to 0 only at a newline. If each piece is 20 by 15,
// the runs "ab\ncd" and "ef" put "ab" at (0,0), "cd" at (0,15) and "ef" at (20,15), and the result
// is 40 by 30.
wxSize StyledStaticText::Layout(wxDC& dc, bool draw) const {
  wxFont saved = dc.GetFont();
  int x = 0, y = 0, lineHeight = 0, width = 0;
  for (const StyledRun& run : runs) {
    dc.SetFont(RunFont(run));
    wxArrayString pieces = wxSplit(run.text, '\n', '\\');
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (draw) dc.DrawText(pieces[i], x, y);
      wxSize extent = dc.GetTextExtent(pieces[i]);
      lineHeight = std::max(lineHeight, extent.y);
      width = std::max(width, x + extent.x);
      if (i + 1 < pieces.size()) {
        x = 0;
        y += lineHeight;
      } else {
        x += extent.x;
      }
    }
  }
  if (saved.IsOk()) dc.SetFont(saved);
  return wxSize(width, y + lineHeight);
}

wxSize StyledStaticText::DoGetBestSize() const {
  wxClientDC dc(const_cast<StyledStaticText*>(this));
  return Layout(dc, false);
}

void StyledStaticText::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  // Nothing of its own behind the text: the parent's colour shows (GTK would
  // leave an unpainted window black).
  wxColour back = UseBgCol() || !GetParent() ? GetBackgroundColour() : GetParent()->GetBackgroundColour();
  dc.SetBackground(wxBrush(back));
  dc.Clear();
  if (dimmed) dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
  Layout(dc, true);
}

wxBEGIN_EVENT_TABLE(StyledCheckBox, wxPanel)
wxEND_EVENT_TABLE()

StyledCheckBox::StyledCheckBox(wxWindow* parent, wxWindowID, const wxString& text, const wxPoint& pos,
                               const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxBORDER_NONE | wxTAB_TRAVERSAL, wxPanelNameStr) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
    wxPaintDC dc(this);
    wxColour back = UseBgCol() || !GetParent() ? GetBackgroundColour() : GetParent()->GetBackgroundColour();
    dc.SetBackground(wxBrush(back));
    dc.Clear();
  });
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  checkBox = new wxCheckBox(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxCHK_2STATE | wxBORDER_NONE);
  checkBox->SetMinSize(wxSize(20, 20));
  label = new StyledStaticText(this, wxID_ANY, text);
  sizer->Add(checkBox, 0, wxRIGHT, 5);
  sizer->Add(label, 1, wxALIGN_CENTER_VERTICAL, 0);
  SetSizerAndFit(sizer);

  // Mouse events do not travel up to the parent window, so the label needs its own handler besides
  // the panel's.
  label->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { Toggle(); });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { Toggle(); });
  // The event is not skipped, so the inner box's own event ends here and listeners outside see
  // just the one the panel posts.
  checkBox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    // The label keeps taking clicks in both states; unticked it only looks
    // disabled.
    label->dimmed = !checkBox->GetValue();
    label->Refresh();
    PostCheckEvent();
  });
}

void StyledCheckBox::Toggle() {
  // Setting the value from code sends no check box event, so one is posted by hand.
  checkBox->SetValue(!checkBox->GetValue());
  PostCheckEvent();
}

bool StyledCheckBox::SetFont(const wxFont& font) {
  label->SetFont(font);
  return wxPanel::SetFont(font);
}

void StyledCheckBox::PostCheckEvent() {
  wxCommandEvent event(wxEVT_CHECKBOX, GetId());
  event.SetEventObject(this);
  event.SetInt(checkBox->GetValue() ? 1 : 0);
  // Queued rather than handled at once: listeners run after the current mouse or check box handler
  // has returned. The state is stored in the event at the time of posting.
  AddPendingEvent(event);
}
