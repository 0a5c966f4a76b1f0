/*
 * Runs the main screen: two outgoing modes that exclude each other, a list of voices and a
 * separate switch for incoming noise. A user action arrives as a control event, and its handler
 * stores the new state in the shared Controller, raising serverChangeRequested when another model
 * is wanted. Activate drives the same controls from code, so a choice made on another screen ends
 * in the same state. While voices are listed, combo row i must stand for voices[i], because the
 * handlers use the row number as an index.
 */
#include "ui/MainFrame.h"

#include <wx/app.h>
#include <wx/statbmp.h>

#include "core/Controller.h"
#include "platform/window/Window.h"
#include "support/LogPrintf.h"
#include "ui/AppRegistry.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/FrameHelpers.h"
#include "ui/FrameText.h"

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kSubtitle(80, 80, 80);
const wxColour kRule(230, 230, 230);

void LogMicrophoneProcessing(bool enabled) {
  LogPrintf(1, enabled ? "Microphone processing: ENABLED" : "Microphone processing: DISABLED");
}

void LogSpeakerProcessing(bool enabled) {
  LogPrintf(1, enabled ? "Speaker processing: ENABLED" : "Speaker processing: DISABLED");
}

}  // namespace

// The controller must not be null, since it is used here without a check. With a model from the
// command line both outgoing switches start off and disabled, and the saved mode and voice are
// ignored.
MainFrame::MainFrame(std::shared_ptr<Controller> controller, wxWeakRef<BaseFrame> results, bool modelFromCommandLine,
                     std::vector<VoiceType> voiceList, std::string savedMode, std::string savedVoice,
                     bool customerDenoise)
    : BaseFrame(std::move(controller)), voices(std::move(voiceList)), resultsFrame(results) {
  const bool denoiseMode = savedMode == "denoise";
  // The voices member is already filled at this point, which matters because BuildWidgets fills
  // the combo from it.
  BuildWidgets(!modelFromCommandLine && !denoiseMode, !modelFromCommandLine && denoiseMode, customerDenoise);
  if (modelFromCommandLine) {
    accentSwitch->Disable();
    denoiseOnlySwitch->Disable();
    accentSwitch->disabledLook = true;
  }

  if (!modelFromCommandLine && savedMode == "accent") {
    voiceCombo->Enable();
    const int match = PrefixMatch(savedVoice);
    // A saved name that matches no row gives -1 and leaves the combo's selection as it was built.
    if (match >= 0) voiceCombo->SetSelection(match);
    voiceCombo->Refresh();
  } else {
    voiceCombo->Disable();
  }

  // The parameter hides the member of the same name and was moved into BaseFrame, so it is empty
  // by now; `this->` reaches the pointer that still holds the controller.
  this->controller->speakerProcessingEnabled.store(customerDenoise);
  LogSpeakerProcessing(customerDenoise);
}

MainFrame::~MainFrame() {
  // Destroying this frame ends the main loop, whichever path led here; the check covers a teardown
  // in which the application object is already gone.
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

void MainFrame::BuildWidgets(bool accentOn, bool denoiseOn, bool incomingOn) {
  wxWindow* panel = contentPanel;
  auto bitmap = [&](const char* resource, wxPoint at) { return frame_helpers::NewBitmap(panel, resource, at); };
  auto text = [&](const wxString& label, wxPoint at, const wxFont& font) {
    return frame_helpers::NewText(panel, label, at, font);
  };
  // The starting value goes in through the constructor and the toggle handler is bound later, so
  // setting up a switch does not run its handler.
  auto newSwitch = [&](bool initial, wxPoint at, wxSize size) {
    auto* s = new SwitchCtrl(panel, initial, "", at);
    s->SetSize(size);
    s->SetBackgroundColour(kWhite);
    return s;
  };

  bitmap("IDP_RECORD_VOICE", {32, 129});
  // The doubled ampersand shows as one; a single one would be taken as a mnemonic mark.
  text("Soften Accent && Denoise", {75, 128}, fontBold14);
  text("Soften my accent and remove my noises", {75, 155}, fontRegular10)->SetForegroundColour(kSubtitle);
  accentSwitch = newSwitch(accentOn, {363, 132}, {54, 28});
  accentSwitch->Bind(EVT_SWITCH_TOGGLED, &MainFrame::OnAccentToggled, this);

  bitmap("IDP_ROUNDED_RECT_MINE", {34, 193});
  voiceCombo = frame_helpers::NewCombo(panel, VoiceLabels(), {89, 193}, fontRegular12);
  voiceCombo->Bind(wxEVT_COMBOBOX, &MainFrame::OnVoiceSelected, this);

  bitmap("IDP_MIC", {32, 280});
  text("Denoise Only", {75, 278}, fontBold14);
  text("Remove outgoing noises from me", {75, 306}, fontRegular10)->SetForegroundColour(kSubtitle);
  denoiseOnlySwitch = newSwitch(denoiseOn, {363, 284}, {54, 28});
  denoiseOnlySwitch->Bind(EVT_SWITCH_TOGGLED, &MainFrame::OnDenoiseOnlyToggled, this);

  auto* first = new ColoredLine(panel, wxID_ANY, {33, 345}, {384, 1});
  first->SetBackgroundColour(kRule);
  text("Reduce incoming noises from the customer", {34, 363}, fontBold11);
  incomingNoiseSwitch = newSwitch(incomingOn, {376, 362}, {41, 21});
  incomingNoiseSwitch->Bind(EVT_SWITCH_TOGGLED, &MainFrame::OnIncomingNoiseToggled, this);
  auto* second = new ColoredLine(panel, wxID_ANY, {33, 397}, {384, 1});
  second->SetBackgroundColour(kRule);

  auto* waveform = bitmap("IDP_WAVEFORM", {33, 422});
  waveform->SetSize(384, 50);

  // Depends on the panel already having its final width: at 450 the column starts at (450 - 88) /
  // 2 + 54 = 235.
  const int speakerColumn = (panel->GetSize().x - 88) / 2 + 54;
  text("Quorvel.ai microphone", {34, 510}, fontRegular9);
  microphoneLabel = text("No microphone", {34, 530}, fontBold9);
  text("Quorvel.ai speakers", {speakerColumn, 510}, fontRegular9);
  speakerLabel = text("No speakers", {speakerColumn, 530}, fontBold9);

  compareVoicesButton =
      frame_helpers::NewButton(panel, "Compare Voices", {34, 575}, {382, 55}, wxColour(42, 115, 255), fontBold14);
  compareVoicesButton->Bind(wxEVT_LEFT_DOWN, &MainFrame::OnCompareVoicesClick, this);
}

wxArrayString MainFrame::VoiceLabels() const {
  wxArrayString labels;
  for (const VoiceType& voice : voices) labels.Add(wxString::FromUTF8(frame_text::VoiceLabel(voice)));
  return labels;
}

void MainFrame::ResetComboItems(const wxArrayString& items) { voiceCombo->SetChoices(items); }

// Searches the rows now in the combo, not `voices`, so the voice rows must be in place first. The
// registry keeps a bare name while a row also carries the qualifier, hence the prefix: a saved
// "Ava" finds "Ava (US)". An empty name gives row 0 if there is one.
int MainFrame::PrefixMatch(const std::string& name) const {
  std::vector<std::wstring> items;
  for (const wxString& item : voiceCombo->list->items) items.push_back(item.ToStdWstring());
  return frame_text::FindPrefixMatch(items, wxString::FromUTF8(name).ToStdWstring());
}

void MainFrame::SetFeaturesState(int notReady) { BaseFrame::SetFeaturesState(notReady); }

void MainFrame::OnAccentToggled(wxCommandEvent& event) {
  // Cleared whichever way the switch went, because a set denoiseOnly makes the features icon and
  // popup report ready even when featuresState is 1.
  denoiseOnly = false;
  if (event.GetInt()) {
    voiceCombo->Enable();
    ResetComboItems(VoiceLabels());
    controller->microphoneProcessingEnabled.store(true);
    LogMicrophoneProcessing(true);
    denoiseOnlySwitch->SetValue(false);
    const std::string savedVoice = app_registry::ReadVoiceAndSelectAccent();
    // A saved voice that is no longer listed gives -1, which becomes 0, the first voice.
    const int index = std::max(PrefixMatch(savedVoice), 0);
    // Type and name are stored before serverChangeRequested is raised, so that whoever acts on the
    // flag finds the new model and not the previous one.
    controller->setModelType(1);
    // With no voices there is no model to take: the name is left empty.
    controller->setModelName(static_cast<size_t>(index) < voices.size() ? voices[static_cast<size_t>(index)].model
                                                                         : std::string());
    controller->serverChangeRequested.store(true);
    voiceCombo->SetSelection(index);
    voiceCombo->Refresh();
  } else {
    voiceCombo->Disable();
    // Switching off only stops the processing; the model type and name stay set and no server
    // change is requested.
    controller->microphoneProcessingEnabled.store(false);
    LogMicrophoneProcessing(false);
  }
}

void MainFrame::OnDenoiseOnlyToggled(wxCommandEvent& event) {
  denoiseOnly = true;
  if (event.GetInt()) {
    voiceCombo->Disable();
    // This row is for display while the combo is disabled. It stands for no entry in `voices`:
    // OnVoiceSelected would read its index 0 as the first voice.
    ResetComboItems(wxArrayString(1, "My Voice"));
    controller->microphoneProcessingEnabled.store(true);
    LogMicrophoneProcessing(true);
    accentSwitch->SetValue(false);
    controller->setModelType(0);
    controller->setModelName(std::string());
    controller->serverChangeRequested.store(true);
    app_registry::WriteString("SelectedMode", "denoise");
  } else {
    controller->microphoneProcessingEnabled.store(false);
    LogMicrophoneProcessing(false);
  }
}

void MainFrame::OnIncomingNoiseToggled(wxCommandEvent& event) {
  const bool on = event.GetInt() != 0;
  controller->speakerProcessingEnabled.store(on);
  LogSpeakerProcessing(on);
  app_registry::WriteDword("CustomerDenoise", on ? 1 : 0);
}

void MainFrame::OnVoiceSelected(wxCommandEvent& event) {
  const int index = event.GetInt();
  // Covers an event without a selection (-1) as well as a row beyond the voice list.
  if (index < 0 || static_cast<size_t>(index) >= voices.size()) return;
  const VoiceType& voice = voices[static_cast<size_t>(index)];
  controller->setModelName(voice.model);
  controller->serverChangeRequested.store(true);
  app_registry::WriteString("SelectedVoice", voice.name);
}

// Looks at the first name only; an empty list just shows the frame with its present mode.
void MainFrame::Activate(const std::vector<std::string>& names) {
  if (!names.empty()) {
    if (names[0] == "Noise Cancellation") {
      if (!denoiseOnlySwitch->value) {
        denoiseOnlySwitch->SetOn(true, true);
        // The switch is read again because the denoise handler may have cleared it already. A
        // further switch-off would run OnAccentToggled, which sets microphoneProcessingEnabled and
        // denoiseOnly back to false.
        if (accentSwitch->value) accentSwitch->SetOn(false, true);
      }
    } else {
      if (!accentSwitch->value) {
        accentSwitch->SetOn(true, true);
        if (denoiseOnlySwitch->value) denoiseOnlySwitch->SetOn(false, true);
      }
      // Searched after the mode switch, since OnAccentToggled puts the voice rows back in place of
      // "My Voice".
      const int index = PrefixMatch(names[0]);
      if (index >= 0) {
        voiceCombo->SetSelection(index);
        // The selection event is built by hand so that OnVoiceSelected runs as it does for a
        // user's choice, setting the model and saving the voice before the frame is shown.
        wxCommandEvent selected(wxEVT_COMBOBOX, voiceCombo->GetId());
        selected.SetInt(index);
        selected.SetEventObject(voiceCombo);
        voiceCombo->ProcessWindowEvent(selected);
        voiceCombo->Refresh();
      }
    }
  }
  Show(true);
}

// The weak reference yields null once the results frame is destroyed, and SwitchScreen then
// returns without hiding this one.
void MainFrame::OnCompareVoicesClick(wxMouseEvent&) { SwitchScreen(resultsFrame.get()); }

// Must be called on the main thread, otherwise the label keeps its old text. A name of 30 code
// units shows its first 28 and then three dots.
void MainFrame::SetMicrophoneName(const std::wstring& name) {
  if (!frame_helpers::OnMainThread("MainFrame::SetMicrophoneName")) return;
  microphoneLabel->SetLabel(frame_text::CutToUtf16Units(name, frame_text::kMainFrameDeviceUnits));
}

void MainFrame::SetSpeakerName(const std::wstring& name) {
  if (!frame_helpers::OnMainThread("MainFrame::SetSpeakerName")) return;
  speakerLabel->SetLabel(frame_text::CutToUtf16Units(name, frame_text::kMainFrameDeviceUnits));
}
