// The home screen: outgoing processing mode (accent softening with a voice,
// denoise only, or neither), incoming noise reduction, the devices in use,
// and the way to the mic-check results. Every choice goes to the Controller
// at once and is stored in the registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/stattext.h>
#include <wx/weakref.h>

#include "core/VoiceType.h"
#include "ui/BaseFrame.h"
#include "ui/FrameHelpers.h"

class Controller;
class RoundedPanel;
class SpecialComboBox;
class SwitchCtrl;

class MainFrame : public BaseFrame {
 public:
  MainFrame(std::shared_ptr<Controller> controller, wxWeakRef<BaseFrame> resultsFrame, bool modelFromCommandLine,
            std::vector<VoiceType> voices, std::string savedMode, std::string savedVoice, bool customerDenoise);
  ~MainFrame() override;

  void SetFeaturesState(int notReady) override;
  // Selects the option `names`[0] ("Noise Cancellation" or a voice) as the
  // user would, then shows the frame.
  void Activate(const std::vector<std::string>& names) override;

  // The devices in use (queued calls of the update operations); names longer
  // than 28 UTF-16 units are cut.
  void SetMicrophoneName(const std::wstring& name);
  void SetSpeakerName(const std::wstring& name);

  std::vector<VoiceType> voices;
  wxWeakRef<BaseFrame> resultsFrame;

  SwitchCtrl* accentSwitch = nullptr;
  SpecialComboBox* voiceCombo = nullptr;
  SwitchCtrl* denoiseOnlySwitch = nullptr;
  SwitchCtrl* incomingNoiseSwitch = nullptr;
  PlainText* microphoneLabel = nullptr;
  PlainText* speakerLabel = nullptr;
  RoundedPanel* compareVoicesButton = nullptr;

 private:
  void BuildWidgets(bool accentOn, bool denoiseOn, bool incomingOn);
  wxArrayString VoiceLabels() const;
  void ResetComboItems(const wxArrayString& items);
  int PrefixMatch(const std::string& name) const;

  void OnAccentToggled(wxCommandEvent& event);
  void OnDenoiseOnlyToggled(wxCommandEvent& event);
  void OnIncomingNoiseToggled(wxCommandEvent& event);
  void OnVoiceSelected(wxCommandEvent& event);
  void OnCompareVoicesClick(wxMouseEvent& event);
};
