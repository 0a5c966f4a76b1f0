// Drop-down list, slider, scroll panel and radio rows on real windows.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cmath>

#include "UiHarness.h"
#include "platform/window/Window.h"
#include "ui/controls/Special.h"

namespace {

// Puts the controls on a real borderless frame that is new for each test. Some tests click through
// the display; others hand made-up mouse events straight to a control, which makes positions
// outside it possible too.
class SpecialTest : public testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "special", wxPoint(60, 40), wxSize(520, 600), wxBORDER_NONE);
    panel = new wxPanel(frame, wxID_ANY);
    panel->SetBackgroundColour(*wxWHITE);
  }
  void TearDown() override {
    frame->Destroy();
    // Destroying a frame is put off until the event loop is idle, so events are pumped to have it
    // gone, with its child controls, before the next test.
    uitest::PumpFor(20);
  }
  wxMouseEvent Mouse(wxEventType type, wxWindow* target, int x, int y) {
    wxMouseEvent e(type);
    e.SetEventObject(target);
    e.SetPosition(wxPoint(x, y));
    // Motion events count as having the button down; only a release clears it.
    e.m_leftDown = type != wxEVT_LEFT_UP;
    return e;
  }
  // A combo of the items at (30,30), 327x55, in the settings frame's font and
  // colours, its list lighting the row under the pointer red.
  SpecialComboBox* StyledCombo(const wxArrayString& items) {
    auto* combo = new SpecialComboBox(panel, wxID_ANY, items, wxPoint(30, 30), wxSize(327, 55));
    combo->SetFont(window_standin::MakeFont("Satoshi Regular", 12, false, 400));
    combo->fieldColour = wxColour(243, 243, 243);
    combo->list->SetBackgroundColour(wxColour(230, 230, 230));
    combo->list->highlightColour = wxColour(255, 0, 0);
    return combo;
  }
  wxFrame* frame = nullptr;
  wxPanel* panel = nullptr;
};

TEST_F(SpecialTest, ComboRowsAndHitTest) {
  wxArrayString three;
  three.Add("First");
  three.Add("Second");
  three.Add("Third");
  auto* combo = new SpecialComboBox(panel, wxID_ANY, three, wxPoint(30, 30), wxSize(327, 55));
  combo->SetFont(window_standin::MakeFont("Satoshi Regular", 12, false, 400));
  int h = combo->list->FontHeight();
  ASSERT_GT(h, 0);
  // The font was set on the combo, so this shows that it has reached the list.
  EXPECT_EQ(combo->GetFont().GetPixelSize().y, h);
  // Row i starts at (2 * i + 1) * h and is 1.3 * h tall, with gaps between the rows. With h = 20
  // the tops are 20, 60 and 100, and a row is 26 high.
  EXPECT_EQ(combo->list->rowTops, (std::vector<int>{h, 3 * h, 5 * h}));
  int rowHeight = static_cast<int>(1.3 * h);
  struct Probe {
    int y;
    // A row's top edge does not belong to it: with h = 20, y 20 misses, 21 to 45 hit row 0 and 46
    // misses again.
    int row;
  } probes[] = {{0, -1},     {h, -1},         {h + 1, 0},         {h + rowHeight - 1, 0}, {h + rowHeight, -1},
                {3 * h - 1, -1}, {3 * h + 1, 1}, {5 * h + 2, 2},   {7 * h, -1},            {-10, -1}};
  for (const Probe& p : probes) {
    // HitTest takes no argument and works from the stored pointer, so no window needs to be shown
    // here.
    combo->list->pointer = wxPoint(5, p.y);
    EXPECT_EQ(combo->list->HitTest(), p.row) << p.y;
  }
  auto* none = new SpecialComboBox(panel, wxID_ANY, wxArrayString(), wxPoint(30, 200), wxSize(200, 40));
  EXPECT_TRUE(none->list->rowTops.empty());
}

TEST_F(SpecialTest, ComboOpensSelectsClosesAndLosesCapture) {
  wxArrayString three;
  three.Add("Built-in Microphone");
  three.Add("USB Headset");
  three.Add("Virtual Mic");
  auto* combo = StyledCombo(three);
  std::vector<int> chosen;
  // Command events travel up to the parent, so the panel hears the combo. The list is kept for the
  // whole test: its size has to stay 1 through each later closing that chooses nothing.
  panel->Bind(wxEVT_COMBOBOX, [&](wxCommandEvent& e) {
    EXPECT_EQ(e.GetEventObject(), combo);
    chosen.push_back(e.GetInt());
  });
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  int h = combo->list->FontHeight();

  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return combo->open && combo->popup->IsShown(); }));
  // Three rows of 2 * h plus one more h of space, the same 7 * h that hits no row in the test
  // above.
  EXPECT_EQ(combo->popup->GetSize(), wxSize(327, 7 * h));
  EXPECT_EQ(combo->popup->GetPosition(), combo->GetScreenPosition() + wxPoint(0, 55));
  // While open, the combo holds the mouse, so that clicks outside the list reach it and can close
  // it.
  EXPECT_TRUE(combo->HasCapture());
  // Half a font height below the top of row 2, well within its 1.3 * h.
  wxPoint rowTwo = combo->popup->GetPosition() + wxPoint(60, 5 * h + h / 2);
  uitest::MoveMouse(rowTwo);
  uitest::PumpFor(60);
  uitest::Screenshot(combo->popup, "combo_popup");
  uitest::Click(rowTwo);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
  EXPECT_EQ(chosen, (std::vector<int>{2}));
  EXPECT_EQ(combo->GetSelection(), 2);
  EXPECT_FALSE(combo->popup->IsShown());
  EXPECT_FALSE(combo->HasCapture());

  // Open, then click outside the list and the combo: closes, nothing chosen.
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return combo->open; }));
  // The combo and its list end at x 357, so x 480 is outside both however tall the list is.
  uitest::Click(uitest::ScreenPoint(panel, wxPoint(480, 560)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
  EXPECT_EQ(chosen.size(), 1u);
  // Clicking the field itself while open closes without a change.
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return combo->open; }));
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(120, 20)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
  EXPECT_EQ(chosen.size(), 1u);

  // Capture loss closes without a choice.
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return combo->open; }));
  // Released first, because a real loss event also comes after the capture has gone; the handler
  // has to close the list without counting on still holding the mouse.
  combo->ReleaseMouse();
  wxMouseCaptureLostEvent lost(combo->GetId());
  lost.SetEventObject(combo);
  combo->GetEventHandler()->ProcessEvent(lost);
  EXPECT_FALSE(combo->open);
  EXPECT_FALSE(combo->popup->IsShown());
  EXPECT_EQ(chosen.size(), 1u);

  // No items: a popup one font height tall, an empty field.
  combo->SetChoices(wxArrayString());
  // New choices put the selection back from 2 to 0, even when there is no item 0.
  EXPECT_EQ(combo->GetSelection(), 0);
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return combo->open; }));
  // The height rule (2 * count + 1) * h gives h for a count of 0.
  EXPECT_EQ(combo->popup->GetSize(), wxSize(327, h));
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
}

// A list opened again lights no row until the pointer comes over one, even
// when the last opening ended with a click on a row.
TEST_F(SpecialTest, ComboOpenedAgainLightsNoRowUntilThePointerComesOverOne) {
  wxArrayString three;
  three.Add("Cedar (US)");
  three.Add("Maple (UK)");
  three.Add("Marble (AU)");
  auto* combo = StyledCombo(three);
  // Black text on a grey list leaves the highlight as the only red in the picture.
  combo->list->SetForegroundColour(*wxBLACK);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  const int h = combo->list->FontHeight();
  // Photographs the open list and counts its clearly red pixels, so a lit row is seen in what is
  // drawn, not in the list's fields. The limits leave some room for blended edges.
  auto redPixels = [&](const std::string& shot) {
    const wxImage image = uitest::Screenshot(combo->popup, shot);
    int red = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
      for (int x = 0; x < image.GetWidth(); ++x) {
        const wxColour c = uitest::Pixel(image, x, y);
        red += c.Red() > 200 && c.Green() < 100 && c.Blue() < 100;
      }
    return red;
  };
  // The click leaves the pointer over the field, not over the list, which the check after the
  // second opening depends on.
  auto open = [&] {
    uitest::Click(uitest::ScreenPoint(combo, wxPoint(100, 27)));
    EXPECT_TRUE(uitest::PumpUntil([&] { return combo->open && combo->popup->IsShown(); }));
    uitest::PumpFor(60);
  };
  // The middle of the text line in a row: with h = 20, row 0 gives 30 and row 2 gives 110 from the
  // top of the list.
  auto rowPoint = [&](int row) { return combo->popup->GetPosition() + wxPoint(60, (2 * row + 1) * h + h / 2); };

  open();
  uitest::MoveMouse(rowPoint(2));
  uitest::PumpFor(60);
  EXPECT_EQ(combo->list->HitTest(), 2);
  EXPECT_GT(redPixels("combo_first_opening_row_2_under_pointer"), 20) << "the row under the pointer is lit";
  uitest::Click(rowPoint(2));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
  ASSERT_EQ(combo->GetSelection(), 2);

  // Opened again with a click on the field: the pointer is over the field.
  open();
  // The last opening ended with the pointer on row 2. If that position were kept, HitTest would
  // still answer 2 here and the row would be drawn lit.
  EXPECT_EQ(combo->list->HitTest(), -1);
  EXPECT_EQ(redPixels("combo_second_opening"), 0) << "no row is lit before the pointer comes over one";
  uitest::MoveMouse(rowPoint(0));
  uitest::PumpFor(60);
  EXPECT_EQ(combo->list->HitTest(), 0);
  EXPECT_GT(redPixels("combo_second_opening_row_0_under_pointer"), 20);
  // Closes the list, so the frame is not destroyed while the combo holds the mouse.
  uitest::Click(uitest::ScreenPoint(combo, wxPoint(120, 20)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !combo->open; }));
}

TEST_F(SpecialTest, SliderValueKnobAndOneEventPerMotion) {
  auto* slider = new SpecialSlider(panel, wxID_ANY, wxPoint(20, 20), wxSize(382, 20));
  slider->trackColour = wxColour(230, 230, 230);
  slider->knobColour = wxColour(0, 189, 80);
  // The knob travels 366 of the slider's 382 pixels for 100 units.
  EXPECT_DOUBLE_EQ(slider->pixelsPerUnit, 3.66);
  // Values are held within 0 to 100, so -5 acts as 0 and 150 as 100. The knob's place is not
  // simply cut to a whole number: one unit is 3.66 pixels and gives 4.
  struct Case {
    int set, value, knob;
  } cases[] = {{50, 50, 183}, {0, 0, 0}, {-5, 0, 0}, {100, 100, 366}, {150, 100, 366}, {1, 1, 4}};
  for (const Case& c : cases) {
    slider->SetValue(c.set);
    EXPECT_EQ(slider->GetValue(), c.value) << c.set;
    EXPECT_EQ(slider->knobX, c.knob) << c.set;
  }
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  slider->SetValue(50);
  std::vector<int> values;
  slider->Bind(EVT_SLIDER_VALUE_CHANGED, [&](wxCommandEvent& e) { values.push_back(e.GetInt()); });
  auto send = [&](wxEventType type, int x) {
    wxMouseEvent e = Mouse(type, slider, x, 10);
    slider->GetEventHandler()->ProcessEvent(e);
  };
  // The knob starts at 183, so this press lands on it and begins the drag.
  send(wxEVT_LEFT_DOWN, 190);
  EXPECT_EQ(slider->knobX, 183) << "a click does not move the knob";
  int motions = 0;
  // Eleven motions, from 200 to 700; the one at 720 makes twelve. Most lie beyond the slider's
  // width, as happens when the pointer leaves it during a drag.
  for (int x = 200; x <= 700; x += 50, ++motions) send(wxEVT_MOTION, x);
  send(wxEVT_MOTION, 720);  // past the end: the value stays, the event comes all the same
  ++motions;
  send(wxEVT_LEFT_UP, 720);
  // Asserted, since the lines below index from the end of the list.
  ASSERT_EQ(static_cast<int>(values.size()), motions);
  EXPECT_EQ(values.back(), 100);
  EXPECT_EQ(values[values.size() - 2], 100);
  EXPECT_EQ(slider->knobX, 366);
  EXPECT_FALSE(slider->dragging);
  // The made-up motion still says the button is down, so the slider has to go by its own dragging
  // state.
  send(wxEVT_MOTION, 100);
  EXPECT_EQ(static_cast<int>(values.size()), motions) << "no drag, no event";
}

TEST_F(SpecialTest, ScrollThumbClampsAndMovesChildrenByTheCeilRule) {
  auto* scroll = new SpecialScrollBar(panel, wxPoint(20, 20), wxSize(300, 200), wxSize(300, 600));
  auto* a = new wxPanel(scroll, wxID_ANY, wxPoint(0, 0), wxSize(280, 90));
  auto* b = new wxPanel(scroll, wxID_ANY, wxPoint(0, 100), wxSize(280, 90));
  auto* c = new wxPanel(scroll, wxID_ANY, wxPoint(5, 300), wxSize(280, 90));
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  // Called once the children exist and before the first scroll: offsets are taken from these
  // recorded places, not from the current ones, so scrolling back restores them exactly.
  scroll->RecordChildPositions();
  // 400 pixels of hidden content over 170 pixels of thumb travel, 200 less the thumb's 30, is
  // about 2.35 content pixels for each thumb pixel.
  double ratio = (600.0 - 200.0) / (200.0 - 30.0);
  EXPECT_DOUBLE_EQ(scroll->scrollRatio, ratio);
  auto send = [&](wxEventType type, int y) {
    wxMouseEvent e = Mouse(type, scroll, 295, y);
    scroll->GetEventHandler()->ProcessEvent(e);
  };
  // The thumb moves by the distance dragged, not to the pointer: from 10 to 60 puts it at 50.
  send(wxEVT_LEFT_DOWN, 10);
  send(wxEVT_MOTION, 60);
  EXPECT_EQ(scroll->thumbY, 50);
  // 50 * 2.353 is 117.6, rounded up to 118, which puts b at -18 and c at 182.
  int offset = static_cast<int>(std::ceil(50 * ratio));
  EXPECT_EQ(offset, 118);
  EXPECT_EQ(b->GetPosition(), wxPoint(0, 100 - offset));
  EXPECT_EQ(c->GetPosition(), wxPoint(5, 300 - offset));
  send(wxEVT_MOTION, 5000);
  EXPECT_EQ(scroll->thumbY, 170) << "stops at the bottom";
  // Worked out with the same formula instead of written as -400, because the floating-point
  // product may land just above 400 and round up.
  EXPECT_EQ(a->GetPosition(), wxPoint(0, -static_cast<int>(std::ceil(170 * ratio))));
  send(wxEVT_MOTION, -5000);
  EXPECT_EQ(scroll->thumbY, 0) << "stops at the top";
  EXPECT_EQ(a->GetPosition(), wxPoint(0, 0));
  EXPECT_EQ(b->GetPosition(), wxPoint(0, 100));
  EXPECT_EQ(c->GetPosition(), wxPoint(5, 300));
  send(wxEVT_LEFT_UP, 0);
  EXPECT_FALSE(scroll->dragging);
  // Little content: the ratio is at least 1.
  auto* small = new SpecialScrollBar(panel, wxPoint(350, 20), wxSize(100, 200), wxSize(100, 150));
  // Content of 150 in a view of 200 would make the ratio negative, so the lower bound applies.
  EXPECT_DOUBLE_EQ(small->scrollRatio, 1.0);
}

TEST_F(SpecialTest, RadioPlayIconVersusRow) {
  std::vector<SpecialRadioButton*> group;
  auto* original = new SpecialRadioButton(panel, wxID_ANY, wxPoint(20, 20), wxSize(382, 70), false);
  auto* first = new SpecialRadioButton(panel, wxID_ANY, wxPoint(20, 100), wxSize(382, 70), true);
  auto* second = new SpecialRadioButton(panel, wxID_ANY, wxPoint(20, 180), wxSize(382, 70), true);
  for (auto* row : {original, first, second}) {
    row->fillColour = *wxWHITE;
    row->subtitleColour = wxColour(80, 80, 80);
    row->SetFont(window_standin::MakeFont("Satoshi Regular", 12, false, 700));
    row->subtitleFont = window_standin::MakeFont("Satoshi Regular", 10, false, 400);
  }
  original->SetLabel("Original voice");
  first->SetLabel("Voice A (Warm)");
  first->subtitle = "Sounds like you, softer";
  second->SetLabel("Voice B (Bright)");
  group = {first, second};
  // Both rows point to this one vector, through which a selected row finds the others to clear. It
  // has to stay alive while they handle clicks. The original row is left out of it.
  first->group = second->group = &group;
  first->selected = true;
  // The icon covers 15 to 54 in both directions, so the click at (35,35) lands on it and the one
  // at (200,35) on the rest of the row.
  EXPECT_EQ(first->playButtonRect, wxRect(15, 15, 40, 40));
  std::vector<wxObject*> plays;
  panel->Bind(EVT_RADIO_PLAY_CLICKED, [&](wxCommandEvent& e) { plays.push_back(e.GetEventObject()); });
  ASSERT_TRUE(uitest::ShowAndWait(frame));

  uitest::Click(uitest::ScreenPoint(second, wxPoint(35, 35)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return plays.size() == 1; }));
  EXPECT_EQ(plays[0], second);
  EXPECT_TRUE(first->selected) << "the play icon does not select";
  EXPECT_FALSE(second->selected);

  uitest::Click(uitest::ScreenPoint(second, wxPoint(200, 35)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return second->selected; }));
  // The choice moves within the group, and the list of plays stays at one because a click on the
  // row starts nothing.
  EXPECT_FALSE(first->selected);
  EXPECT_EQ(plays.size(), 1u);
  second->playing = true;
  // Setting the field alone draws nothing, so a repaint is asked for before the picture.
  second->Refresh();
  uitest::PumpFor(60);
  uitest::Screenshot(frame, "radio_rows");
}

}  // namespace
