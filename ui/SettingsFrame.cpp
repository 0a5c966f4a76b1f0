/*
 * Carries the user's device and volume choices to the Controller and gConfig, and shows their
 * current values. Device lists arrive through the two Fill methods, which fill a combo and keep a
 * vector in the same order; a selection turns the combo's index back into a device, shows a
 * spinner, stores the choice and raises the reset flags. The application object later queues
 * EndDeviceSwitchProgress once a device has started. Volumes are written as a slider moves and
 * read back at each show event. FillDeviceCombo also serves the recording frame.
 */
#include "ui/SettingsFrame.h"

#include <mutex>

#include "core/AppConfig.h"
#include "core/Controller.h"
#include "platform/window/Window.h"
#include "support/LogPrintf.h"
#include "ui/AppVersion.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/FrameHelpers.h"
#include "ui/FrameText.h"

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kBlue(42, 115, 255);
const wxColour kGreen(0, 189, 80);
const wxColour kRule(230, 230, 230);
constexpr int kVolumeLabelRight = 411;

wxString VersionMarkup() {
  return wxString::Format("<b>%s</b>\n<b>Version</b> %u.%u-%s (%s)", app_version::kTitle, app_version::kMajor,
                          app_version::kMinor, app_version::kBuildTag, app_version::kEnvironment);
}

}  // namespace

// Adds one item per device in list order, so a combo index is also an index into the list. Long
// names are cut for display only; the devices in the list keep their full names.
void FillDeviceCombo(SpecialComboBox* combo, const std::vector<AudioDeviceInfo>& list,
                     const AudioDeviceInfo& selected) {
  wxArrayString items;
  for (const AudioDeviceInfo& device : list)
    items.Add(wxString(frame_text::CutToUtf16Units(device.name, frame_text::kComboDeviceUnits)));
  combo->SetChoices(items);
  // Compares whole devices rather than labels, since two cut names can look alike. The first match
  // wins, and with no match no selection is set here.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == selected) {
      combo->SetSelection(static_cast<int>(i));
      break;
    }
  }
  combo->Refresh();
}

// As the controller parameter is moved into the base class, this body must not use that name; the
// handlers use the member.
SettingsFrame::SettingsFrame(std::shared_ptr<Controller> controller, wxWeakRef<BaseFrame> main)
    : BaseFrame(std::move(controller)), mainFrame(main) {
  wxWindow* panel = contentPanel;
  auto bitmap = [&](const char* resource, wxPoint at) { return frame_helpers::NewBitmap(panel, resource, at); };
  auto text = [&](const wxString& label, wxPoint at, const wxFont& font) {
    return frame_helpers::NewText(panel, label, at, font);
  };
  auto slider = [&](wxPoint at, const wxColour& colour) {
    auto* s = new SpecialSlider(panel, wxID_ANY, at, {382, 20});
    s->SetFont(fontBold14);
    s->SetBackgroundColour(kWhite);
    s->trackColour = colour;
    s->knobColour = colour;
    return s;
  };
  // Aligns the label by its right edge: a label measured as 24 wide is moved to x = 411 - 24 =
  // 387. The position is worked out once, from the initial text.
  auto volumeLabel = [&](int y) {
    auto* label = text("  0%", {0, y}, fontRegular9);
    label->Move(kVolumeLabelRight - label->GetSize().x, y);
    return label;
  };

  const frame_helpers::BackLink back =
      frame_helpers::NewBackLink(panel, 120, fontBold11, [this] { SwitchScreen(mainFrame.get()); });
  backArrow = back.arrow;
  backText = back.text;
  text("Settings", {34, 150}, fontBold14);

  text("Select Quorvel.ai microphone", {34, 205}, fontBold9);
  // The empty box lies exactly under the box with the device picture. Just one of the two is
  // shown: the empty one during a switch, as the background for the spinner.
  microphoneEmptyBox = bitmap("IDP_ROUNDED_RECT_EMPTY", {34, 232});
  microphoneEmptyBox->Hide();
  microphoneBox = bitmap("IDP_ROUNDED_RECT_MIC", {34, 232});
  microphoneCombo = frame_helpers::NewCombo(panel, wxArrayString(), {89, 232}, fontRegular12);
  microphoneCombo->Bind(wxEVT_COMBOBOX, &SettingsFrame::OnMicrophoneSelected, this);

  // One spinner serves both devices. It starts at the microphone's place, and
  // ShowDeviceSwitchProgress moves it to the box concerned.
  switchProgress = frame_helpers::NewProgressAnimation(panel, {44, 242}, *progressAnimationStream);
  switchProgress->SetBackgroundColour(wxColour(22, 20, 20));
  switchProgress->Hide();

  microphoneVolumeSlider = slider({34, 298}, kBlue);
  microphoneVolumeSlider->Bind(EVT_SLIDER_VALUE_CHANGED, &SettingsFrame::OnMicrophoneVolumeChanged, this);
  text("Virtual Microphone Volume", {34, 320}, fontRegular9);
  microphoneVolumeLabel = volumeLabel(320);

  auto* rule = new ColoredLine(panel, wxID_ANY, {33, 358}, {384, 1});
  rule->SetBackgroundColour(kRule);

  text("Select Quorvel.ai speaker", {34, 380}, fontBold9);
  speakerEmptyBox = bitmap("IDP_ROUNDED_RECT_EMPTY", {34, 407});
  speakerEmptyBox->Hide();
  speakerBox = bitmap("IDP_ROUNDED_RECT_SPK", {34, 407});
  speakerCombo = frame_helpers::NewCombo(panel, wxArrayString(), {89, 407}, fontRegular12);
  speakerCombo->Bind(wxEVT_COMBOBOX, &SettingsFrame::OnSpeakerSelected, this);

  speakerVolumeSlider = slider({34, 473}, kGreen);
  speakerVolumeSlider->Bind(EVT_SLIDER_VALUE_CHANGED, &SettingsFrame::OnSpeakerVolumeChanged, this);
  text("Virtual Speaker Volume", {34, 495}, fontRegular9);
  speakerVolumeLabel = volumeLabel(495);

  versionText = new StyledStaticText(panel, wxID_ANY, VersionMarkup(), {34, 570});
  versionText->SetFont(fontRegular9);
  versionText->SetBackgroundColour(kWhite);
}

SettingsFrame::~SettingsFrame() = default;

void SettingsFrame::FillMicrophoneList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected) {
  if (!frame_helpers::OnMainThread("SettingsFrame::FillMicrophoneList")) return;
  // Replaced together with the combo's items, so that an index from a later selection event refers
  // to this same list.
  microphones = list;
  FillDeviceCombo(microphoneCombo, list, selected);
}

void SettingsFrame::FillSpeakerList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected) {
  if (!frame_helpers::OnMainThread("SettingsFrame::FillSpeakerList")) return;
  speakers = list;
  FillDeviceCombo(speakerCombo, list, selected);
}

// Takes 1 for the microphone and 2 for the speaker. Any other value leaves the boxes alone and
// runs the spinner where it last stood.
void SettingsFrame::ShowDeviceSwitchProgress(int which) {
  wxStaticBitmap* box = which == 1 ? microphoneBox : which == 2 ? speakerBox : nullptr;
  wxStaticBitmap* empty = which == 1 ? microphoneEmptyBox : which == 2 ? speakerEmptyBox : nullptr;
  if (box) {
    box->Hide();
    empty->Show();
    // The offset is added to the empty box's position: the speaker's box at (34, 407) puts the
    // spinner at (44, 417).
    switchProgress->Move(empty->GetPosition() + wxPoint(10, 10));
  }
  switchProgress->Show();
  switchProgress->Play();
}

// Must be given the same number as the matching ShowDeviceSwitchProgress call, or the empty box
// stays on screen. The shared spinner stops whichever device is named.
void SettingsFrame::EndDeviceSwitchProgress(int which) {
  if (!frame_helpers::OnMainThread("SettingsFrame::EndDeviceSwitchProgress")) return;
  switchProgress->Stop();
  switchProgress->Hide();
  if (which == 1) {
    microphoneEmptyBox->Hide();
    microphoneBox->Show();
  } else if (which == 2) {
    speakerEmptyBox->Hide();
    speakerBox->Show();
  }
}

void SettingsFrame::OnMicrophoneSelected(wxCommandEvent& event) {
  const size_t index = static_cast<size_t>(event.GetInt());
  // An index of -1, meaning no selection, becomes a huge size_t and fails this test too.
  if (index >= microphones.size()) return;
  // The spinner cannot be left running by a device that starts very quickly: the call that ends it
  // is queued to the main thread and so waits until this handler has returned.
  ShowDeviceSwitchProgress(1);
  controller->selectMicrophone(microphones[index]);
  controller->captureResetRequested.store(true);
}

void SettingsFrame::OnSpeakerSelected(wxCommandEvent& event) {
  const size_t index = static_cast<size_t>(event.GetInt());
  if (index >= speakers.size()) return;
  ShowDeviceSwitchProgress(2);
  {
    // The pending flag and the device change under one lock, so a reader holding speakerMutex
    // never sees one without the other.
    std::lock_guard<std::mutex> lock(controller->speakerMutex);
    controller->deviceSelectionPending.store(true);
    controller->selectedSpeaker = speakers[index];
    LogPrintf(1, "User selected speaker: %ls", speakers[index].name.c_str());
  }
  // Raised after the new speaker is stored, so that code acting on a flag finds it. Unlike a
  // microphone change, a speaker change requests a reset of both directions.
  controller->renderResetRequested.store(true);
  controller->captureResetRequested.store(true);
}

void SettingsFrame::OnMicrophoneVolumeChanged(wxCommandEvent& event) {
  const int percent = event.GetInt();
  microphoneVolumeLabel->SetLabel(frame_text::PercentLabel(percent, true));
  // gConfig.micvol holds a converted level, not the slider's percentage; OnShow converts it back.
  // A direct store of the percentage would show a wrong value at the next visit.
  const int level = frame_text::MicLevelFromPercent(percent);
  // Stored before the callback is called, so a callback that reads the configuration sees the new
  // level.
  gConfig.micvol.store(level);
  controller->callMicVolumeCallback(level);
}

void SettingsFrame::OnSpeakerVolumeChanged(wxCommandEvent& event) {
  const int percent = event.GetInt();
  speakerVolumeLabel->SetLabel(frame_text::PercentLabel(percent, true));
  // The speaker's volume is kept as the percentage itself, so neither this handler nor OnShow
  // converts it.
  gConfig.spkvol.store(percent);
  controller->callSpeakerVolumeCallback(percent);
}

void SettingsFrame::OnShow(wxShowEvent& event) {
  BaseFrame::OnShow(event);
  // Follows the base class call so that these settings have the last word: this frame hides the
  // settings icon and shows the back link without the step-or-back choice of the mic-check frames.
  settingsIcon->Hide();
  backArrow->Show();
  backText->Show();
  // Slider and label are both loaded from the configuration, so each visit shows the stored volume
  // and not what the controls last held.
  const int micPercent = frame_text::MicPercentFromLevel(gConfig.micvol.load());
  microphoneVolumeSlider->SetValue(micPercent);
  microphoneVolumeLabel->SetLabel(frame_text::PercentLabel(micPercent, false));
  const int speakerPercent = gConfig.spkvol.load();
  speakerVolumeSlider->SetValue(speakerPercent);
  speakerVolumeLabel->SetLabel(frame_text::PercentLabel(speakerPercent, false));
}

