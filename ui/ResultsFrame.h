// Step 2 of the mic check: waits for the converted samples, lists the
// original recording, each voice and the local noise cancellation, plays
// them through the Controller's mic-check player and saves the chosen one
// as the default.
//
// The two Controller callbacks run on worker threads (conversion tasks, the
// render thread); they only queue work to the main thread, where the reports
// of the awaited mic check are counted and the rows of the voices that did
// not convert lose their play button. The
// destructor empties both slots, waiting for a call in flight, so that no
// report reaches a destroyed frame.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <wx/animate.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "core/Controller.h"
#include "core/VoiceType.h"
#include "ui/BaseFrame.h"
#include "ui/FrameHelpers.h"

class Controller;
class RoundedPanel;
class SpecialRadioButton;
class SpecialScrollBar;

class ResultsFrame : public BaseFrame {
 public:
  ResultsFrame(std::shared_ptr<Controller> controller, std::vector<VoiceType> voices, const std::string& savedMode,
               const std::string& savedVoice);
  ~ResultsFrame() override;

  // "NewRecording" enters the waiting state; the frame is then shown.
  void Activate(const std::vector<std::string>& names) override;
  void OnShow(wxShowEvent& event) override;

  // Controller callbacks (worker threads).
  void OnVoiceConversionResult(const VoiceConversionResult& result);
  void OnPlaybackFinished();

  std::vector<VoiceType> entries;
  wxWeakRef<BaseFrame> mainFrame;
  wxWeakRef<BaseFrame> recordingFrame;
  std::vector<SpecialRadioButton*> rows;
  SpecialRadioButton* playingRow = nullptr;
  std::atomic<int> resultCount{0};  // reports of the awaited mic check
  std::atomic<int> entryCount{0};
  // The mic check whose voices the list shows (main thread): the newest one
  // when "NewRecording" came; reports of any other are ignored.
  int awaitedCheck = 0;

  wxWindow* backArrow = nullptr;
  PlainText* stepCaption = nullptr;
  wxWindow* backText = nullptr;
  RoundedPanel* recordAgainButton = nullptr;
  SpecialRadioButton* originalRow = nullptr;
  SpecialScrollBar* resultsPanel = nullptr;
  PlainText* accentHeader = nullptr;
  PlainText* denoiseHeader = nullptr;
  wxAnimationCtrlBase* waitSpinner = nullptr;
  PlainText* waitText = nullptr;
  RoundedPanel* saveDefaultButton = nullptr;

 private:
  // Marks the row of the option the Controller uses now.
  void SelectOptionInUse();
  void CountVoiceResult(const VoiceConversionResult& result);
  void EndWaiting();
  void StopPlayback();
  void SetPlaying(SpecialRadioButton* row, bool playing);

  void OnPlayClicked(wxCommandEvent& event);
  void OnRecordAgainClick(wxMouseEvent& event);
  void OnSaveDefaultClick(wxMouseEvent& event);
};
