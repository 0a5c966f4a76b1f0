// Owner-drawn controls: styled text, check box and switch on real windows.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/frame.h>

#include "UiHarness.h"
#include "platform/window/Window.h"
#include "ui/controls/OwnerDrawn.h"

namespace {

// Checks the markup parser, text sizing, check box and animated switch by comparing their members
// with values worked out in the tests and by counting the events they send. Controls are created
// on the fixture's panel and are destroyed with its frame, so tests never delete them. Switch
// tests show the frame and wait for `initTimer` to stop before they judge the state, because the
// initial value is applied late. Mouse tests then wait for the animation to settle before reading
// positions or event counts.
class ControlsTest : public testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "controls", wxPoint(50, 50), wxSize(500, 300), wxBORDER_NONE);
    // A frame's only child fills it: the controls go on a panel.
    panel = new wxPanel(frame, wxID_ANY);
    panel->SetBackgroundColour(*wxWHITE);
  }
  void TearDown() override {
    frame->Destroy();
    uitest::PumpFor(20);
  }
  wxFrame* frame = nullptr;
  wxPanel* panel = nullptr;
};

TEST(StyledMarkup, RunsAndRebuiltLabels) {
  // The label is rebuilt from the parsed runs, so it can differ from the input: nested tags come
  // back with bold outermost, and a lone "<b>" leaves nothing. Unknown or upper-case tags stay as
  // plain text. Neighbouring runs of the same style are not merged, which is why two italic
  // letters give two runs.
  struct Case {
    const char* markup;
    std::vector<StyledRun> runs;
    const char* rebuilt;
  } cases[] = {
      {"plain <b>bold</b> again", {{"plain ", false, false}, {"bold", true, false}, {" again", false, false}},
       "plain <b>bold</b> again"},
      {"one\ntwo", {{"one\ntwo", false, false}}, "one\ntwo"},
      {"<b>", {}, ""},
      {"<i><b>word</b></i>", {{"word", true, true}}, "<b><i>word</i></b>"},
      {"<u>x</u> <B>y", {{"<u>x</u> <B>y", false, false}}, "<u>x</u> <B>y"},
      {"<i>a</i><i>b</i>", {{"a", false, true}, {"b", false, true}}, "<i>a</i><i>b</i>"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    auto runs = StyledStaticText::ParseMarkup(c.markup);
    // Must be fatal, as the loop below indexes both lists by the same count.
    ASSERT_EQ(runs.size(), c.runs.size()) << c.markup;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.runs[i].text) << c.markup;
      EXPECT_EQ(runs[i].bold, c.runs[i].bold) << c.markup;
      EXPECT_EQ(runs[i].italic, c.runs[i].italic) << c.markup;
    }
  }
  auto* frame = new wxFrame(nullptr, wxID_ANY, "t");
  for (const Case& c : cases) {
    auto* text = new StyledStaticText(frame, wxID_ANY, c.markup);
    EXPECT_EQ(text->GetLabel(), c.rebuilt) << c.markup;
  }
  frame->Destroy();
}

TEST_F(ControlsTest, StyledTextBestSizeFollowsLines) {
  wxFont font = window_standin::MakeFont("Satoshi Regular", 12, false, 400);
  auto* one = new StyledStaticText(panel, wxID_ANY, "Hello <b>there</b>");
  auto* two = new StyledStaticText(panel, wxID_ANY, "Hello\nthere");
  one->SetFont(window_standin::MakeFont("Satoshi Regular", 24, false, 400));  // larger first: it must shrink back
  one->SetFont(font);
  two->SetFont(font);
  wxClientDC dc(frame);
  dc.SetFont(font);
  // The expected sizes are measured with the same fonts instead of being written as numbers, so
  // they hold whatever the font's real metrics are. The bold word is measured apart at weight 700
  // because its width differs from the regular one.
  int line = dc.GetTextExtent("Hello").y;
  wxFont bold = font;
  bold.SetNumericWeight(700);
  dc.SetFont(bold);
  int boldWidth = dc.GetTextExtent("there").x;
  dc.SetFont(font);
  EXPECT_EQ(one->GetBestSize().y, line);
  EXPECT_EQ(one->GetBestSize().x, dc.GetTextExtent("Hello ").x + boldWidth);
  EXPECT_EQ(one->GetSize(), one->GetBestSize()) << "SetFont sizes the window to the text";
  EXPECT_EQ(two->GetBestSize().y, 2 * line);
  // Width follows the widest line and height the number of lines.
  EXPECT_EQ(two->GetBestSize().x, std::max(dc.GetTextExtent("Hello").x, dc.GetTextExtent("there").x));
  auto* empty = new StyledStaticText(panel, wxID_ANY, "<b>");
  EXPECT_EQ(empty->GetBestSize().x, 0);
}

TEST_F(ControlsTest, CheckBoxTogglesOnBoxLabelAndMarginOneEventEach) {
  auto* box = new StyledCheckBox(panel, wxID_ANY, "Send <b>anonymous</b> usage data", wxPoint(20, 20));
  box->SetFont(window_standin::MakeFont("Satoshi Regular", 11, false, 400));
  // Fits the control to its contents after the font change, so that the click points on label and
  // margin lie inside it.
  box->GetSizer()->SetSizeHints(box);
  int events = 0;
  panel->Bind(wxEVT_CHECKBOX, [&](wxCommandEvent& e) {
    // Command events travel up to the parent, so the panel sees them. Checking the source makes
    // sure the event names the whole control and not the small box inside it.
    if (e.GetEventObject() == box) ++events;
  });
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  uitest::Screenshot(frame, "styled_check_box");
  wxRect boxRect = box->checkBox->GetRect();
  wxPoint onBox = uitest::ScreenPoint(box, boxRect.GetPosition() + wxPoint(boxRect.width / 2, boxRect.height / 2));
  wxPoint onLabel = uitest::ScreenPoint(box->label, wxPoint(5, box->label->GetSize().y / 2));
  // Three pixels right of the inner box, a spot that belongs to the outer control itself.
  wxPoint onMargin = uitest::ScreenPoint(box, wxPoint(boxRect.GetRight() + 3, boxRect.height / 2));

  struct Step {
    const char* where;
    wxPoint at;
    bool ticked;
  } steps[] = {
      {"box", onBox, true},
      {"label", onLabel, false},
      {"margin", onMargin, true},
      {"box (unticks; the label looks disabled)", onBox, false},
      {"label after unticking through the box", onLabel, true},
      {"label again", onLabel, false},
  };
  int expected = 0;
  for (const Step& s : steps) {
    uitest::Click(s.at);
    ++expected;
    ASSERT_TRUE(uitest::PumpUntil([&] { return events >= expected; }, 5000)) << s.where;
    // The wait above ends at the first event; this extra time lets an unwanted second one arrive
    // before the exact count is compared.
    uitest::PumpFor(40);
    EXPECT_EQ(events, expected) << s.where;
    EXPECT_EQ(box->checkBox->GetValue(), s.ticked) << s.where;
    EXPECT_TRUE(box->label->IsEnabled()) << s.where;
  }
  // The fourth step, the last click on the box, unticked it. The two label clicks that follow
  // change the value but leave the dimmed look alone.
  EXPECT_TRUE(box->label->dimmed) << "the look follows the last click on the box itself";
}

TEST_F(ControlsTest, SwitchTrackColourAndKnobTravel) {
  auto* sw = new SwitchCtrl(panel, false, wxString(), wxPoint(10, 10), wxSize(54, 28));
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  // Lets the delayed initial state be applied first, so it cannot overwrite the steps set by hand
  // below.
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sw->initTimer.IsRunning(); }));
  struct Case {
    int step;
    wxColour colour;
    int knobX;
  } cases[] = {{0, {0, 0, 0}, 0}, {5, {0, 94, 40}, 13}, {10, {0, 189, 80}, 26}};
  for (const Case& c : cases) {
    sw->step = c.step;
    // The colour runs in proportion from black to green over ten steps: at step 5 green is 189 * 5
    // / 10 = 94, rounded down, and blue is 40.
    EXPECT_EQ(sw->TrackColour(), c.colour) << c.step;
  }
  sw->disabledLook = true;
  // Step is still 10 here, so the grey shows that the disabled look wins over the position colour.
  EXPECT_EQ(sw->TrackColour(), wxColour(201, 201, 201));
  sw->disabledLook = false;
  sw->step = 0;

  int events = 0;
  sw->Bind(EVT_SWITCH_TOGGLED, [&](wxCommandEvent&) { ++events; });
  sw->SetValue(true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return sw->step == 10 && !sw->animationTimer.IsRunning(); }));
  EXPECT_EQ(sw->knobX, 26) << "54 - 2 * radius";
  // Setting the value from code moves the knob but sends no event.
  EXPECT_EQ(events, 0);
  sw->SetOn(true, true);
  EXPECT_EQ(events, 0) << "the same value sends nothing";
  // The best size is the control's own and does not follow the 54 x 28 it was created with.
  EXPECT_EQ(sw->GetBestSize(), sw->FromDIP(wxSize(56, 28)));
}

TEST_F(ControlsTest, SwitchClickAndDragPastOrShortOfTheMiddle) {
  auto* sw = new SwitchCtrl(panel, false, wxString(), wxPoint(40, 40), wxSize(54, 28));
  std::vector<int> states;
  sw->Bind(EVT_SWITCH_TOGGLED, [&](wxCommandEvent& e) {
    EXPECT_EQ(e.GetEventObject(), sw);
    states.push_back(e.GetInt());
  });
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sw->initTimer.IsRunning(); }));
  auto settled = [&] { return !sw->animationTimer.IsRunning(); };

  // The knob rests at the left and this click lands at the right, so it checks that the track
  // responds too.
  uitest::Click(uitest::ScreenPoint(sw, wxPoint(45, 14)));  // anywhere toggles
  ASSERT_TRUE(uitest::PumpUntil([&] { return states.size() == 1 && settled() && sw->step == 10; }));
  EXPECT_EQ(states, (std::vector<int>{1}));
  uitest::Screenshot(frame, "switch_on");
  uitest::Click(uitest::ScreenPoint(sw, wxPoint(10, 14)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return states.size() == 2 && settled() && sw->step == 0; }));
  EXPECT_EQ(states.back(), 0);

  // Drag the knob short of the middle: snaps back, nothing sent.
  uitest::Drag(uitest::ScreenPoint(sw, wxPoint(10, 14)), uitest::ScreenPoint(sw, wxPoint(18, 14)), 4);
  ASSERT_TRUE(uitest::PumpUntil([&] { return settled() && sw->step == 0; }));
  EXPECT_EQ(states.size(), 2u);
  EXPECT_FALSE(sw->GetValue());
  // Past the middle: on, one event.
  uitest::Drag(uitest::ScreenPoint(sw, wxPoint(10, 14)), uitest::ScreenPoint(sw, wxPoint(40, 14)), 4);
  ASSERT_TRUE(uitest::PumpUntil([&] { return settled() && sw->step == 10; }));
  EXPECT_EQ(states, (std::vector<int>{1, 0, 1}));
  // The mouse must be free again after the last drag, or other windows would get no input.
  EXPECT_FALSE(sw->HasCapture());
}

TEST_F(ControlsTest, SwitchSetBeforeTheInitialStateIsAppliedKeepsTheLaterState) {
  auto* sw = new SwitchCtrl(panel, false, wxString(), wxPoint(10, 10), wxSize(54, 28));
  // The constructor's `false` is still waiting to be applied at this point; when the timer fires,
  // it must not undo the newer value.
  sw->SetValue(true);  // at once, as a frame's set-up does
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sw->initTimer.IsRunning() && !sw->animationTimer.IsRunning(); }));
  EXPECT_TRUE(sw->GetValue());
  EXPECT_EQ(sw->step, sw->steps);
}

TEST_F(ControlsTest, NarrowSwitchDragsWithoutDividingByZero) {
  // At 8 x 8 the knob is as wide as the track, so the travel is 8 - 8 = 0 and a drag cannot be
  // turned into a share of it by plain division.
  auto* sw = new SwitchCtrl(panel, false, wxString(), wxPoint(40, 40), wxSize(8, 8));
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sw->initTimer.IsRunning(); }));
  std::vector<int> states;
  sw->Bind(EVT_SWITCH_TOGGLED, [&](wxCommandEvent& e) { states.push_back(e.GetInt()); });
  uitest::Drag(uitest::ScreenPoint(sw, wxPoint(1, 4)), uitest::ScreenPoint(sw, wxPoint(7, 4)), 3);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sw->animationTimer.IsRunning(); }));
  // The step must stay in range even without any travel, and the drag still has to end as one
  // switch to on.
  EXPECT_GE(sw->step, 0);
  EXPECT_LE(sw->step, sw->steps);
  EXPECT_EQ(states, (std::vector<int>{1}));
}

}  // namespace
