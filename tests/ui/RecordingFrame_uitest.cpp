// The recording frame: confirmation, countdown, recording, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UiHarness.h"
#include "tests/ui/FrameFixture.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/RecordingFrame.h"

namespace {

// Drives a recording frame through its button cycle with simulated clicks and timers fired by
// hand, so no test sits through the countdown or the ten-second lock. The fixture builds the frame
// on the inherited controller, and the tests check the frame's widgets against the controller's
// capture flags and the log. The order of steps matters: the box must be checked before Start
// takes a click, three countdown ticks lead to recording, and one tick of the recording timer
// unlocks Stop. Other tests cover the caption, the microphone list, the features popup and the
// colours on screen.
class RecordingFrameTest : public FrameFixture {
 protected:
  RecordingFrameTest() { frame = new RecordingFrame(controller); }
  // Runs before the base fixture's destructor, so the frame goes while the fixture it was built on
  // still exists.
  ~RecordingFrameTest() override { DestroyFrame(frame); }

  // The one visible button, its label, colour and enabled state.
  struct Button {
    RoundedPanel* panel;
    std::string label;
    wxColour fill;
    bool enabled;
  };
  // Fails the test unless exactly one button is shown. The check is an EXPECT because ASSERT needs
  // a void function; the start button then stands in, so that an empty list is not indexed.
  Button Visible() {
    std::vector<RoundedPanel*> shown;
    for (RoundedPanel* b : {frame->startButton, frame->countdownButton, frame->stopButton})
      if (b->IsShown()) shown.push_back(b);
    EXPECT_EQ(shown.size(), 1u);
    RoundedPanel* b = shown.empty() ? frame->startButton : shown[0];
    // Start and stop are judged by the frame's own flags, the countdown button by its window
    // state.
    const bool enabled = b == frame->startButton ? frame->startEnabled
                         : b == frame->stopButton ? frame->stopEnabled
                                                  : b->IsEnabled();
    return {b, b->label, b->fillColour, enabled};
  }
  // Toggles the box, so the outcome depends on its state before the call. Pumping lets the click's
  // events be handled before the caller checks anything.
  void ClickCheckBox() {
    ClickOn(frame->wiredSetupCheckBox->checkBox, {6, 6});
    uitest::PumpFor(30);
  }
  void ClickButton(RoundedPanel* b) { ClickMiddle(b); }
  RecordingFrame* frame;
};

TEST_F(RecordingFrameTest, ButtonsPerTick) {
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  const wxColour grey(217, 217, 217), green(0, 189, 80), pink(254, 235, 236), recording(252, 134, 140),
      red(244, 54, 63);
  // The step name is added to each failure, since the same four checks run at many points of the
  // cycle.
  auto expect = [&](const char* when, RoundedPanel* panel, const std::string& label, const wxColour& fill,
                    bool enabled) {
    const Button b = Visible();
    EXPECT_EQ(b.panel, panel) << when;
    EXPECT_EQ(b.label, label) << when;
    EXPECT_EQ(b.fill, fill) << when;
    EXPECT_EQ(b.enabled, enabled) << when;
  };
  expect("start", frame->startButton, "Start Recording", grey, false);
  ClickButton(frame->startButton);  // disabled: takes no click
  expect("disabled click", frame->startButton, "Start Recording", grey, false);
  ClickCheckBox();
  expect("checked", frame->startButton, "Start Recording", green, true);
  ClickCheckBox();
  expect("unchecked", frame->startButton, "Start Recording", grey, false);
  ClickCheckBox();

  // Watches that capturing never shows before both recorders record.
  std::atomic<bool> watching{true}, early{false};
  // Polls from before the click until recording is established. Use only EXPECT until the join: an
  // ASSERT would return early and destroy a joinable thread, which ends the process.
  std::thread watcher([&] {
    while (watching)
      if (controller->micCheckCapturing && !(controller->micCheckRawRecorder.recording &&
                                             controller->micCheckProcessedRecorder.recording))
        early = true;
  });
  ClickButton(frame->startButton);
  expect("click", frame->countdownButton, "Starts in 3", pink, true);
  EXPECT_TRUE(frame->countdownTimer.IsRunning());
  ClickCheckBox();  // unchecking does not stop the countdown
  // The label counts down with the ticks: 3 becomes 2, then 1, and the third tick starts the
  // recording instead of showing 0.
  uitest::FireTimer(frame->countdownTimer);
  expect("tick 1", frame->countdownButton, "Starts in 2", pink, true);
  uitest::FireTimer(frame->countdownTimer);
  expect("tick 2", frame->countdownButton, "Starts in 1", pink, true);
  EXPECT_FALSE(controller->micCheckCapturing.load());
  uitest::FireTimer(frame->countdownTimer);
  expect("tick 3", frame->stopButton, "Recording...", recording, false);
  EXPECT_FALSE(frame->countdownTimer.IsRunning());
  EXPECT_TRUE(frame->recordingTimer.IsRunning());
  EXPECT_TRUE(controller->micCheckCapturing.load());
  // Ended before the Stop click below, so the order in which stopping clears the flags is not
  // judged.
  watching = false;
  watcher.join();
  EXPECT_FALSE(early.load());
  EXPECT_TRUE(log.Has(1, "User started mic check"));

  ClickButton(frame->stopButton);  // takes no click in the first 10 s
  EXPECT_TRUE(frame->stopButton->IsShown());
  EXPECT_FALSE(log.Has(1, "User requested to stop mic check recording"));
  // One tick stands for the ten seconds: the button turns red and enabled, and the timer does not
  // run again.
  uitest::FireTimer(frame->recordingTimer);
  expect("10 s", frame->stopButton, "Stop Recording", red, true);
  EXPECT_FALSE(frame->recordingTimer.IsRunning());

  // Stop: the start button comes back, following the (unchecked) box.
  controller->micCheckTailFirst = std::chrono::milliseconds(1);
  // Both tails are cut to 1 ms ahead of the Stop click, to keep the wait for the end of the
  // recording short.
  controller->micCheckTailSecond = std::chrono::milliseconds(1);
  ClickButton(frame->stopButton);
  EXPECT_TRUE(log.Has(1, "User requested to stop mic check recording"));
  // The frame hides and resets its buttons as part of the click, but the recording ends later, so
  // the capture flag is checked only after the log line has arrived.
  EXPECT_FALSE(frame->IsShown());
  EXPECT_TRUE(frame->startButton->IsShown());
  EXPECT_FALSE(frame->startEnabled);
  ASSERT_TRUE(uitest::PumpUntil([&] { return log.Has(1, "Mic check recording stopped"); }, 20000));
  EXPECT_FALSE(controller->micCheckCapturing.load());
}

TEST_F(RecordingFrameTest, StepOrBackAndMicrophoneChoice) {
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_TRUE(frame->stepCaption->IsShown());
  EXPECT_FALSE(frame->backArrow->IsShown());
  EXPECT_FALSE(frame->backText->IsShown());
  // With this file present the step caption gives way to the back arrow and text. The frame is
  // hidden and shown again for the change to appear.
  WriteFileBytes("embedding.dat", std::string(768, '\0'));
  frame->Hide();
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_FALSE(frame->stepCaption->IsShown());
  EXPECT_TRUE(frame->backArrow->IsShown());
  EXPECT_TRUE(frame->backText->IsShown());

  // The second name has 33 characters, one over the limit: the list shows the first 32 followed by
  // "...".
  const std::vector<AudioDeviceInfo> mics = {{0, L"{a}", L"Built-in"}, {1, L"{b}", std::wstring(33, L'x')}};
  frame->FillMicrophoneList(mics, mics[1]);
  EXPECT_EQ(frame->microphoneCombo->selection, 1);
  EXPECT_EQ(frame->microphoneCombo->list->items[1], wxString(std::wstring(32, L'x') + L"..."));
  wxCommandEvent e(wxEVT_COMBOBOX, frame->microphoneCombo->GetId());
  e.SetInt(0);
  e.SetEventObject(frame->microphoneCombo);
  // The handler runs inside this call, so the choice of entry 0 can be checked without pumping
  // events.
  frame->microphoneCombo->ProcessWindowEvent(e);
  EXPECT_EQ(controller->getSelectedMicrophone(), mics[0]);
  EXPECT_TRUE(controller->captureResetRequested.load());
}

// The frame's own timer handler leaves the common frame's timer alone: the
// features popup that a state change shows hides again.
TEST_F(RecordingFrameTest, FeaturesPopupHidesOnItsTimer) {
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  frame->SetFeaturesState(0);
  ASSERT_TRUE(frame->tooltipPopup->IsShown());
  ASSERT_TRUE(frame->featuresPopupTimer.IsRunning());
  uitest::FireTimer(frame->featuresPopupTimer);
  // The timer stops at once while the popup is still fading, hence the wait for it below.
  EXPECT_FALSE(frame->featuresPopupTimer.IsRunning());
  EXPECT_TRUE(uitest::PumpUntil([&] { return !frame->tooltipPopup->IsShown(); }, 5000)) << "the popup fades out";
  EXPECT_FALSE(frame->countdownTimer.IsRunning());
  EXPECT_FALSE(frame->recordingTimer.IsRunning());
}

TEST_F(RecordingFrameTest, Screenshots) {
  frame->FillMicrophoneList({{0, L"{a}", L"Headset Microphone"}}, {0, L"{a}", L"Headset Microphone"});
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  struct Shot {
    const char* name;
    RoundedPanel* button;
    wxColour fill;
  };
  // Probe points are given relative to a child window and converted by InFrame, so they follow the
  // child if the layout moves it. The pump gives the last change time to be painted.
  auto shoot = [&](const char* name, RoundedPanel* button, const wxColour& fill) {
    uitest::PumpFor(100);
    const wxImage image = uitest::Screenshot(frame, name);
    ExpectColours(image,
                  {{"button", InFrame(button, {12, 26}), fill},
                   {"script box", InFrame(frame->scriptBox, {6, 126}), wxColour(240, 240, 240)},
                   {"separator", InFrame(frame->contentPanel, {200, 252}), wxColour(230, 230, 230)},
                   {"content", InFrame(frame->contentPanel, {20, 300}), wxColour(255, 255, 255)},
                   {"check box label background",
                    InFrame(frame->wiredSetupCheckBox->label, {frame->wiredSetupCheckBox->label->GetSize().x - 2, 1}),
                    wxColour(255, 255, 255)}},
                  name);
    // Holds only while the frame shows its step caption, so this test writes no embedding.dat.
    ExpectTexts({{frame->stepCaption, "Step 1", {34, 110}}}, name);
    RecordProperty(name, DescribeTexts(frame));
    ExpectTextsFit(frame, name);
  };
  shoot("recording_start_disabled", frame->startButton, wxColour(217, 217, 217));
  ClickCheckBox();
  shoot("recording_start", frame->startButton, wxColour(0, 189, 80));
  ClickButton(frame->startButton);
  shoot("recording_countdown", frame->countdownButton, wxColour(254, 235, 236));
  // Three ticks take the countdown from 3 to the recording state, where the button is pale and
  // locked.
  for (int i = 0; i < 3; ++i) uitest::FireTimer(frame->countdownTimer);
  shoot("recording_under_10s", frame->stopButton, wxColour(252, 134, 140));
  uitest::FireTimer(frame->recordingTimer);
  shoot("recording_stoppable", frame->stopButton, wxColour(244, 54, 63));
  // The test ends without clicking Stop, so the flag set by the third tick is cleared by hand
  // before the fixture is torn down.
  controller->micCheckCapturing = false;
}

}  // namespace
