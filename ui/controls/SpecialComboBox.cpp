/*
 * Implements a drop-down as a field plus a separate top-level popup holding the list. While the
 * list is open the field captures the mouse, so moves and clicks arrive here and are translated
 * into list coordinates for HitTest. `rowTops` links layout, painting and hit testing, so
 * ComputeRows must run after the items or the font change. Opening, choosing and closing happen in
 * OnLeftDown; `open`, the popup's visibility and the capture change together.
 */
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/region.h>

#include <algorithm>

#include "platform/window/Window.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"

DropdownFrame::DropdownFrame()
    : wxFrame(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
              wxBORDER_NONE | wxSTAY_ON_TOP | wxFRAME_SHAPED | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

wxBEGIN_EVENT_TABLE(DropdownPanel, wxPanel)
  EVT_PAINT(DropdownPanel::OnPaint)
wxEND_EVENT_TABLE()

DropdownPanel::DropdownPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

int DropdownPanel::FontHeight() const { return GetFont().GetPixelSize().y; }

// Rows are one font height tall with a gap of the same height around them. At height 16 the tops
// are 16, 48 and 80, and three items need the (2 * 3 + 1) * 16 = 112 pixels that OnLeftDown gives
// the popup.
void DropdownPanel::ComputeRows() {
  int h = FontHeight();
  rowTops.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) rowTops[i] = static_cast<int>(2 * i + 1) * h;
  Refresh();
}

// Both limits are exclusive. At font height 16 a row reaches int(20.8) = 20 pixels, so the first
// row takes y from 17 to 35; a pointer in a gap gives -1.
int DropdownPanel::HitTest() const {
  int h = FontHeight();
  int rowHeight = static_cast<int>(1.3 * h);
  for (size_t i = 0; i < rowTops.size(); ++i) {
    if (rowTops[i] < pointer.y && pointer.y < rowTops[i] + rowHeight) return static_cast<int>(i);
  }
  return -1;
}

void DropdownPanel::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetFont(GetFont());
  int hit = HitTest();
  for (size_t i = 0; i < items.size() && i < rowTops.size(); ++i) {
    bool lit = static_cast<int>(i) == hit && highlightColour.IsOk();
    dc.SetTextForeground(lit ? highlightColour : GetForegroundColour());
    dc.DrawText(items[i], 20, rowTops[i]);
  }
}

wxRegion CreatePopupShape(int w, int h) { return RoundedRegion(w, h, 10, true); }

wxBEGIN_EVENT_TABLE(SpecialComboBox, wxControl)
  EVT_PAINT(SpecialComboBox::OnPaint)
  EVT_MOTION(SpecialComboBox::OnMotion)
  EVT_LEFT_DOWN(SpecialComboBox::OnLeftDown)
  EVT_MOUSE_CAPTURE_LOST(SpecialComboBox::OnCaptureLost)
wxEND_EVENT_TABLE()

SpecialComboBox::SpecialComboBox(wxWindow* parent, wxWindowID, const wxArrayString& choices, const wxPoint& pos,
                                 const wxSize& size)
    : wxControl(parent, wxID_ANY, pos, size, wxBORDER_NONE, wxDefaultValidator, wxControlNameStr) {
  SetMinSize(size);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  popup = new DropdownFrame;
  list = new DropdownPanel(popup);
  list->items = choices;
  list->comboHeight = size.y;
  list->ComputeRows();
  arrow = window_standin::LoadPngResource("IDP_DROPDOWN");
}

// The popup has no parent window that would delete it, so it is destroyed here, and the list goes
// with it as its child.
SpecialComboBox::~SpecialComboBox() {
  if (HasCapture()) ReleaseMouse();
  popup->Destroy();
}

// The parentless popup does not inherit this control's font, so it is passed on by hand.
bool SpecialComboBox::SetFont(const wxFont& font) {
  bool result = wxControl::SetFont(font);
  popup->SetFont(GetFont());
  list->SetFont(GetFont());
  list->ComputeRows();
  return result;
}

void SpecialComboBox::Close() {
  if (HasCapture()) ReleaseMouse();
  open = false;
  popup->Hide();
  Refresh();
}

void SpecialComboBox::SetChoices(const wxArrayString& choices) {
  Close();
  selection = 0;
  list->items = choices;
  list->ComputeRows();
}

// Sends no event. An index outside the items is kept, and OnPaint then draws an empty text.
void SpecialComboBox::SetSelection(int index) {
  selection = index;
  Refresh();
}

void SpecialComboBox::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(fieldColour, wxBRUSHSTYLE_SOLID));
  wxSize size = GetSize();
  int w = size.x, h = size.y;
  if (cornerStyle == 0) {
    dc.DrawRectangle(0, 0, w, h);
  } else {
    dc.DrawRoundedRectangle(0, 0, w, h, 10);
    // Squares off one side again by covering its rounded corners: style 1 the right side, style 2
    // the left. Other nonzero styles keep four round corners.
    if (cornerStyle == 1) dc.DrawRectangle(w - 10, 0, 10, h);
    if (cornerStyle == 2) dc.DrawRectangle(0, 0, 10, h);
  }
  if (arrow.IsOk()) {
    int ax = w - arrow.GetWidth() - 18, ay = h / 2 - arrow.GetHeight() / 2;
    if (ax >= 0 && ay >= 0 && ax + arrow.GetWidth() <= w && ay + arrow.GetHeight() <= h)
      dc.DrawBitmap(arrow, ax, ay, true);
  }
  // Squares the bottom corners while open, so the field joins the list below it.
  if (open) dc.DrawRectangle(0, h - 10, w, 10);
  wxString text;
  if (selection >= 0 && static_cast<size_t>(selection) < list->items.size()) text = list->items[selection];
  dc.SetFont(GetFont());
  wxSize extent = dc.GetTextExtent(text);
  // The 18-pixel indent needs 18 pixels to spare on both sides. In a field 120 wide, a text of 90
  // leaves 30 and starts at 0.
  int tx = w - extent.x >= 36 ? 18 : 0;
  int ty = std::max(0, h / 2 - extent.y / 2);
  dc.DrawText(text, tx, ty);
}

void SpecialComboBox::OnLeftDown(wxMouseEvent& event) {
  wxSize size = GetSize();
  int x = event.GetX(), y = event.GetY();
  if (x >= 0 && x <= size.x && y >= 0 && y <= size.y && !open) {
    wxPoint at = GetScreenPosition() + wxPoint(0, size.y);
    int height = static_cast<int>(2 * list->items.size() + 1) * GetFont().GetPixelSize().y;
    popup->SetSize(at.x, at.y, size.x, height);
    list->SetSize(0, 0, size.x, height);
    popup->SetShape(CreatePopupShape(size.x, height));
    // The pointer is on the field, above the list: no row is lit until it
    // comes over one (the list still holds where it was when last closed).
    list->pointer = wxPoint(x, y - list->comboHeight);
    popup->Show();
    open = true;
    Refresh();
    if (!HasCapture()) CaptureMouse();
    return;
  }
  // Released before the event goes out, so a handler that opens another window does not run under
  // this control's capture.
  if (HasCapture()) ReleaseMouse();
  // The click itself is where the pointer is now, in list coordinates.
  list->pointer = wxPoint(x, y - list->comboHeight);
  int row = list->HitTest();
  if (row >= 0) {
    selection = row;
    wxCommandEvent changed(wxEVT_COMBOBOX, GetId());
    changed.SetInt(row);
    changed.SetEventObject(this);
    // Handlers already see the new selection, but `open` is still true and the list is still up.
    // Choosing the current row again sends the event too.
    ProcessWindowEvent(changed);
  }
  open = false;
  popup->Hide();
  Refresh();
}

void SpecialComboBox::OnMotion(wxMouseEvent& event) {
  if (!open) return;
  // With a field 40 high, a pointer at y 70 is at y 30 in the list.
  list->pointer = wxPoint(event.GetX(), event.GetY() - list->comboHeight);
  list->Refresh();
}

// The capture is already gone here, so this closes the list without calling ReleaseMouse.
void SpecialComboBox::OnCaptureLost(wxMouseCaptureLostEvent&) {
  popup->Hide();
  open = false;
  Refresh();
}
