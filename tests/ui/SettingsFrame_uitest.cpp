// The settings frame: device lists and choices, volume levels and labels,
// the shared progress animation.
#include <gtest/gtest.h>

#include "UiHarness.h"
#include "core/AppConfig.h"
#include "tests/ui/FrameFixture.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/SettingsFrame.h"

namespace {

// Drives the frame through its controls' events and reads the results from gConfig, the controller
// and the frame's own fields. gConfig is global, so its two volumes are saved before the frame is
// made and put back afterwards; otherwise one test's levels would leak into the next.
class SettingsFrameTest : public FrameFixture {
 protected:
  SettingsFrameTest() : savedMic(gConfig.micvol.load()), savedSpk(gConfig.spkvol.load()) {
    frame = new SettingsFrame(controller, nullptr);
  }
  ~SettingsFrameTest() override {
    // The frame goes first, so that whatever it might still write to the volumes is overwritten by
    // the saved ones.
    DestroyFrame(frame);
    gConfig.micvol = savedMic;
    gConfig.spkvol = savedSpk;
  }
  // Sends only the event a drag would cause; the slider's own value and knob are not moved here.
  // The handler runs before the call returns, so a test can check its effects at once.
  static void Slide(SpecialSlider* slider, int percent) {
    wxCommandEvent e(EVT_SLIDER_VALUE_CHANGED, slider->GetId());
    e.SetInt(percent);
    e.SetEventObject(slider);
    slider->ProcessWindowEvent(e);
  }
  static void Pick(SpecialComboBox* combo, int index) {
    // Set before the event, so that a handler sees the same index in the combo and in the event.
    combo->SetSelection(index);
    wxCommandEvent e(wxEVT_COMBOBOX, combo->GetId());
    e.SetInt(index);
    e.SetEventObject(combo);
    combo->ProcessWindowEvent(e);
  }
  // Showing the frame again makes it load the levels from gConfig, which replaces the label text
  // left by a drag. The assertion inside ends this helper, not the test that called it.
  void Reshow() {
    frame->Hide();
    ASSERT_TRUE(uitest::ShowAndWait(frame));
  }
  int savedMic, savedSpk;
  SettingsFrame* frame;
};

TEST_F(SettingsFrameTest, VolumesLevelsAndLabels) {
  // The microphone's level runs from 0 to 60 and is shown as a percentage, cut to a whole number:
  // 50 * 100 / 60 is 83.3, shown as 83%. The speaker's level is the percentage itself.
  gConfig.micvol = 50;
  gConfig.spkvol = 100;
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_EQ(frame->microphoneVolumeSlider->value, 83);
  EXPECT_EQ(frame->microphoneVolumeLabel->GetLabel(), "83%");
  EXPECT_EQ(frame->speakerVolumeSlider->value, 100);
  EXPECT_EQ(frame->speakerVolumeLabel->GetLabel(), "100%");
  EXPECT_FALSE(frame->settingsIcon->IsShown());

  std::vector<int> micLevels, speakerLevels;
  Slide(frame->microphoneVolumeSlider, 10);  // no callback yet: skipped
  // The level is stored even with no callback set: 10% of 60 is 6.
  EXPECT_EQ(gConfig.micvol.load(), 6);
  controller->setMicVolumeCallback([&](int v) { micLevels.push_back(v); });
  controller->setSpeakerVolumeCallback([&](int v) { speakerLevels.push_back(v); });

  // While dragging, the label is padded to three digits; after reopening it is not, and it is
  // worked out again from the stored level. The reopened text is checked for the microphone, whose
  // two conversions both cut.
  struct Case {
    int percent;
    wxString dragging;
    int level;
    wxString reopened;
  };
  // The row for 83 shows the loss: 83% of 60 is 49.8, stored as 49, and 49 of 60 is 81.7, reopened
  // as 81%. In the same way 1% becomes 0.6, stored as 0.
  const Case cases[] = {{1, "  1%", 0, "0%"}, {83, " 83%", 49, "81%"}, {100, "100%", 60, "100%"}, {0, "  0%", 0, "0%"}};
  for (const Case& c : cases) {
    micLevels.clear();
    Slide(frame->microphoneVolumeSlider, c.percent);
    EXPECT_EQ(frame->microphoneVolumeLabel->GetLabel(), c.dragging);
    EXPECT_EQ(gConfig.micvol.load(), c.level);
    // Comparing the whole list also proves that one drag calls the callback exactly once.
    EXPECT_EQ(micLevels, std::vector<int>{c.level});
    Reshow();
    EXPECT_EQ(frame->microphoneVolumeLabel->GetLabel(), c.reopened) << c.percent;

    speakerLevels.clear();
    Slide(frame->speakerVolumeSlider, c.percent);
    EXPECT_EQ(frame->speakerVolumeLabel->GetLabel(), c.dragging);
    EXPECT_EQ(gConfig.spkvol.load(), c.percent);
    EXPECT_EQ(speakerLevels, std::vector<int>{c.percent});
  }
  // The labels keep the left edge chosen for "  0%" so that it ends at 411.
  for (PlainText* label : {frame->microphoneVolumeLabel, frame->speakerVolumeLabel}) {
    // Measures the width of the padded text in the label's font. Were it 24 pixels, the label
    // would have to start at 387. The probe is a child of the panel for one round of the loop and
    // removes itself when it goes out of scope.
    PlainText probe(frame->contentPanel, wxID_ANY, "");
    probe.SetFont(frame->fontRegular9);
    probe.SetLabel("  0%");
    EXPECT_EQ(label->GetPosition().x + probe.GetSize().x, 411);
  }
  // The callbacks hold references to this test's local vectors, while the controller belongs to
  // the fixture and lives longer.
  controller->clearMicVolumeCallback();
  controller->clearSpeakerVolumeCallback();
}

TEST_F(SettingsFrameTest, DeviceListsAndChoices) {
  // The first two names sit on either side of the length limit: 32 characters stay whole, 33 are
  // cut to 32 and get three dots.
  const std::vector<AudioDeviceInfo> mics = {
      {0, L"{mic-a}", std::wstring(32, L'm')},
      {1, L"{mic-b}", std::wstring(33, L'n')},
      {2, L"{mic-c}", L"USB Mic \u00e9"},
  };
  frame->FillMicrophoneList(mics, mics[2]);
  const wxArrayString items = frame->microphoneCombo->list->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], wxString(std::wstring(32, L'm')));
  EXPECT_EQ(items[1], wxString(std::wstring(32, L'n') + L"..."));
  EXPECT_EQ(frame->microphoneCombo->selection, 2);
  // Same name, other id: not the selected device.
  frame->FillMicrophoneList(mics, {2, L"{other}", L"USB Mic \u00e9"});
  // Devices are matched by more than their name, and when none matches the combo falls back to its
  // first row.
  EXPECT_EQ(frame->microphoneCombo->selection, 0);

  Pick(frame->microphoneCombo, 1);
  // A new microphone restarts capture alone; a new speaker, further down, asks for both render and
  // capture.
  EXPECT_TRUE(controller->captureResetRequested.load());
  EXPECT_FALSE(controller->renderResetRequested.load());
  EXPECT_TRUE(controller->deviceSelectionPending.load());
  EXPECT_EQ(controller->getSelectedMicrophone(), mics[1]);
  EXPECT_TRUE(frame->switchProgress->IsShown());
  // During a switch the empty box stands in for the normal one, until EndDeviceSwitchProgress
  // swaps them back.
  EXPECT_TRUE(frame->microphoneEmptyBox->IsShown());
  EXPECT_FALSE(frame->microphoneBox->IsShown());

  // Cleared so that the checks after the speaker's pick see what that pick set, not what the
  // microphone's left behind.
  controller->captureResetRequested = false;
  controller->deviceSelectionPending = false;
  const std::vector<AudioDeviceInfo> speakers = {{0, L"{spk-a}", L"Speakers"}, {1, L"{spk-b}", L"Headphones"}};
  frame->FillSpeakerList(speakers, speakers[1]);
  EXPECT_EQ(frame->speakerCombo->selection, 1);
  Pick(frame->speakerCombo, 1);  // the selected one again: still a restart
  EXPECT_TRUE(controller->renderResetRequested.load());
  EXPECT_TRUE(controller->captureResetRequested.load());
  EXPECT_TRUE(controller->deviceSelectionPending.load());
  EXPECT_EQ(controller->getSelectedSpeaker(), speakers[1]);
  EXPECT_TRUE(log.Has(1, "User selected speaker: Headphones"));

  // Both switches overlap: the one animation sits on the later box; the
  // first end hides it, the other empty box waits for its own end.
  EXPECT_EQ(frame->switchProgress->GetPosition(), frame->speakerEmptyBox->GetPosition() + wxPoint(10, 10));
  EXPECT_TRUE(frame->microphoneEmptyBox->IsShown());
  EXPECT_TRUE(frame->speakerEmptyBox->IsShown());
  // The argument names the device whose switch has ended: 2 for the speaker, 1 for the microphone.
  frame->EndDeviceSwitchProgress(2);
  EXPECT_FALSE(frame->switchProgress->IsShown());
  EXPECT_TRUE(frame->speakerBox->IsShown());
  EXPECT_FALSE(frame->speakerEmptyBox->IsShown());
  EXPECT_TRUE(frame->microphoneEmptyBox->IsShown());
  frame->EndDeviceSwitchProgress(1);
  EXPECT_TRUE(frame->microphoneBox->IsShown());
  EXPECT_FALSE(frame->microphoneEmptyBox->IsShown());
  // An end on an idle device changes nothing visible.
  frame->EndDeviceSwitchProgress(1);
  EXPECT_TRUE(frame->microphoneBox->IsShown());
}

TEST_F(SettingsFrameTest, Screenshots) {
  // Set before the frame is shown, because showing it loads the levels; 50 then reads 83% and 40
  // reads 40%.
  gConfig.micvol = 50;
  gConfig.spkvol = 40;
  frame->FillMicrophoneList({{0, L"{m}", L"Headset Microphone"}}, {0, L"{m}", L"Headset Microphone"});
  frame->FillSpeakerList({{0, L"{s}", L"Speakers"}}, {0, L"{s}", L"Speakers"});
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  const wxImage idle = uitest::Screenshot(frame, "settings");
  // These probes are checked on both pictures, so the progress display must not disturb the rest
  // of the frame. The knob probes start from knobX and so follow the knobs if the levels above
  // change.
  const std::vector<ColourProbe> common = {
      {"microphone slider knob", InFrame(frame->microphoneVolumeSlider, {frame->microphoneVolumeSlider->knobX + 8, 10}),
       wxColour(42, 115, 255)},
      {"speaker slider knob", InFrame(frame->speakerVolumeSlider, {frame->speakerVolumeSlider->knobX + 8, 10}),
       wxColour(0, 189, 80)},
      {"separator", InFrame(frame->contentPanel, {200, 358}), wxColour(230, 230, 230)},
      {"microphone combo field", InFrame(frame->microphoneCombo, {300, 4}), wxColour(243, 243, 243)},
      // The styled text shows the parent's white behind its text.
      {"version text background", InFrame(frame->versionText, {frame->versionText->GetSize().x - 2, 1}),
       wxColour(255, 255, 255)},
  };
  ExpectColours(idle, common, "settings");
  ExpectTexts({{frame->microphoneVolumeLabel, "83%", frame->microphoneVolumeLabel->GetPosition()},
               {frame->speakerVolumeLabel, "40%", frame->speakerVolumeLabel->GetPosition()},
               {frame->backText, "Back", {48, 120}}},
              "settings");
  // Puts the description of the frame's texts into the test report, where it can be read next to
  // the screenshot.
  RecordProperty("settings", DescribeTexts(frame));
  ExpectTextsFit(frame, "settings");

  frame->ShowDeviceSwitchProgress(1);
  // Lets the boxes swap and the animation draw before the picture.
  uitest::PumpFor(300);
  const wxImage switching = uitest::Screenshot(frame, "settings_switching");
  ExpectColours(switching, common, "settings_switching");
  // The animation's own corner shows its dark background.
  ExpectColours(switching, {{"progress background", InFrame(frame->switchProgress, {1, 1}), wxColour(22, 20, 20)}},
                "settings_switching");
  frame->EndDeviceSwitchProgress(1);
}

}  // namespace
