// The settings screen: the real microphone and speaker the audio engine
// uses, the virtual microphone and speaker levels, and the version.
#pragma once

#include <memory>
#include <vector>

#include <wx/animate.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "media/AudioDeviceInfo.h"
#include "ui/BaseFrame.h"
#include "ui/FrameHelpers.h"

class Controller;
class SpecialComboBox;
class SpecialSlider;
class StyledStaticText;

class SettingsFrame : public BaseFrame {
 public:
  SettingsFrame(std::shared_ptr<Controller> controller, wxWeakRef<BaseFrame> mainFrame);
  ~SettingsFrame() override;

  // Queued calls of the update operations (main thread).
  void FillMicrophoneList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected);
  void FillSpeakerList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected);
  // which: 1 microphone, 2 speaker.
  void ShowDeviceSwitchProgress(int which);
  void EndDeviceSwitchProgress(int which);

  void OnShow(wxShowEvent& event) override;

  wxWeakRef<BaseFrame> mainFrame;
  std::vector<AudioDeviceInfo> microphones;
  std::vector<AudioDeviceInfo> speakers;

  wxWindow* backArrow = nullptr;
  wxWindow* backText = nullptr;
  wxStaticBitmap* microphoneEmptyBox = nullptr;
  wxStaticBitmap* microphoneBox = nullptr;
  SpecialComboBox* microphoneCombo = nullptr;
  wxAnimationCtrlBase* switchProgress = nullptr;
  SpecialSlider* microphoneVolumeSlider = nullptr;
  PlainText* microphoneVolumeLabel = nullptr;
  wxStaticBitmap* speakerEmptyBox = nullptr;
  wxStaticBitmap* speakerBox = nullptr;
  SpecialComboBox* speakerCombo = nullptr;
  SpecialSlider* speakerVolumeSlider = nullptr;
  PlainText* speakerVolumeLabel = nullptr;
  StyledStaticText* versionText = nullptr;

 private:
  void OnMicrophoneSelected(wxCommandEvent& event);
  void OnSpeakerSelected(wxCommandEvent& event);
  void OnMicrophoneVolumeChanged(wxCommandEvent& event);
  void OnSpeakerVolumeChanged(wxCommandEvent& event);
};

// Fills a device combo from `list`: names cut at 32 UTF-16 units, the first
// entry equal to `selected` chosen (the first entry when none is).
void FillDeviceCombo(SpecialComboBox* combo, const std::vector<AudioDeviceInfo>& list,
                     const AudioDeviceInfo& selected);
