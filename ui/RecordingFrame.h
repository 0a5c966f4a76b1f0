// Step 1 of the mic check: confirm a quiet wired set-up, pick the
// microphone, count down, record the script for at least ten seconds, then
// hand the recording to the Controller's mic-check processing and show the
// results frame.
#pragma once

#include <memory>
#include <vector>

#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "media/AudioDeviceInfo.h"
#include "ui/BaseFrame.h"
#include "ui/FrameHelpers.h"

class Controller;
class RoundedPanel;
class SpecialComboBox;
class StyledCheckBox;
class StyledStaticText;

class RecordingFrame : public BaseFrame {
 public:
  enum { ID_COUNTDOWN_TIMER = 1, ID_RECORDING_TIMER = 2 };

  explicit RecordingFrame(std::shared_ptr<Controller> controller);
  ~RecordingFrame() override;

  // Queued call of the update operations (main thread).
  void FillMicrophoneList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected);

  void OnShow(wxShowEvent& event) override;

  wxWeakRef<BaseFrame> mainFrame;
  wxWeakRef<BaseFrame> resultsFrame;
  std::vector<AudioDeviceInfo> microphones;
  int countdown = 0;
  wxTimer countdownTimer;
  wxTimer recordingTimer;

  PlainText* stepCaption = nullptr;
  wxWindow* backArrow = nullptr;
  wxWindow* backText = nullptr;
  StyledCheckBox* wiredSetupCheckBox = nullptr;
  SpecialComboBox* microphoneCombo = nullptr;
  RoundedPanel* startButton = nullptr;
  RoundedPanel* countdownButton = nullptr;
  RoundedPanel* stopButton = nullptr;
  RoundedPanel* scriptBox = nullptr;
  // Whether the start and stop buttons take clicks. GTK leaves a panel that
  // was clicked while disabled deaf to clicks after it is enabled again, so
  // the buttons stay enabled windows and their handlers check these.
  bool startEnabled = false;
  bool stopEnabled = false;

 private:
  void OnStartRecordingClick(wxMouseEvent& event);
  void OnStopRecordingClick(wxMouseEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnMicrophoneSelected(wxCommandEvent& event);
  void OnWiredSetupChecked(wxCommandEvent& event);
};
