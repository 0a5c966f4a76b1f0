#include "ui/ResultsFrame.h"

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
const wxColour kRowFill(250, 250, 250);
const wxColour kHeader(150, 150, 150);
constexpr int kPanelHeight = 257;
constexpr int kRowStep = 80;

}  // namespace

ResultsFrame::ResultsFrame(std::shared_ptr<Controller> controller, std::vector<VoiceType> voices, const std::string&,
                           const std::string& savedVoice)
    : BaseFrame(std::move(controller)), entries(std::move(voices)) {
  entries.push_back({static_cast<int>(entries.size()) + 1, "Noise Cancellation", "", ""});
  entryCount.store(static_cast<int>(entries.size()));

  wxWindow* panel = contentPanel;
  auto text = frame_helpers::NewText;

  const frame_helpers::BackLink back = frame_helpers::NewBackLink(panel, 120, fontBold11, [this] {
    StopPlayback();
    SwitchScreen(mainFrame.get());
  });
  backArrow = back.arrow;
  stepCaption = text(panel, "Step 2", {34, 120}, fontBold11);
  stepCaption->SetForegroundColour(wxColour(0, 189, 80));
  backText = back.text;
  text(panel, "Check Results", {34, 150}, fontBold14);
  recordAgainButton = frame_helpers::NewButton(panel, "Record Again", {265, 120}, {150, 52}, wxColour(244, 54, 63), fontBold14);
  recordAgainButton->Bind(wxEVT_LEFT_DOWN, &ResultsFrame::OnRecordAgainClick, this);
  text(panel, "Listen to each of the results and select your favorite one\nas your default option", {34, 185},
       fontRegular10)
      ->SetForegroundColour(wxColour(80, 80, 80));

  originalRow = new SpecialRadioButton(panel, wxID_ANY, {34, 230}, {382, 70}, false);
  originalRow->SetLabel("Original Recording");
  originalRow->SetFont(fontBold11);
  originalRow->fillColour = kRowFill;
  originalRow->SetForegroundColour(wxColour(0, 0, 0));
  originalRow->SetBackgroundColour(kWhite);
  originalRow->Bind(EVT_RADIO_PLAY_CLICKED, &ResultsFrame::OnPlayClicked, this);

  // The headers are measured on the frame, then moved into the panel.
  accentHeader = text(this, "SOFTEN ACCENT && DENOISE", {34, 0}, fontRegular10);
  accentHeader->SetForegroundColour(kHeader);
  denoiseHeader = text(this, "DENOISE ONLY", {34, 0}, fontRegular10);
  denoiseHeader->SetForegroundColour(kHeader);
  const int hA = accentHeader->GetSize().y;
  const int hD = denoiseHeader->GetSize().y;
  const int contentHeight = hA + hD + kRowStep * static_cast<int>(entries.size()) + 29;

  resultsPanel = new SpecialScrollBar(panel, {0, 318}, {450, kPanelHeight}, {450, contentHeight});
  resultsPanel->thumbColour = wxColour(0, 189, 80);
  resultsPanel->SetForegroundColour(kWhite);
  resultsPanel->SetBackgroundColour(kWhite);
  accentHeader->Reparent(resultsPanel);
  accentHeader->Move(34, 0);
  denoiseHeader->Reparent(resultsPanel);

  int y = hA + 10;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == entries.size()) {
      denoiseHeader->Move(34, y);
      y += hD + 10;
    }
    auto* row = new SpecialRadioButton(resultsPanel, wxID_ANY, {34, y}, {382, 70}, true);
    row->SetLabel(wxString::FromUTF8(entries[i].name));
    row->subtitle = entries[i].qualifier;
    row->SetFont(fontBold11);
    row->subtitleFont = fontRegular9;
    row->subtitleColour = wxColour(80, 80, 80);
    row->fillColour = kRowFill;
    row->SetForegroundColour(wxColour(0, 0, 0));
    row->SetBackgroundColour(kWhite);
    row->group = &rows;
    row->Bind(EVT_RADIO_PLAY_CLICKED, &ResultsFrame::OnPlayClicked, this);
    rows.push_back(row);
    y += kRowStep;
  }
  resultsPanel->RecordChildPositions();

  size_t selected = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == savedVoice) {
      selected = i;
      break;
    }
  }
  rows[selected]->selected = true;

  waitSpinner = frame_helpers::NewProgressAnimation(panel, {207, 340}, *progressAnimationStream);
  waitText = text(panel, "Please Wait...", {0, 390}, fontBold14);
  waitText->Move(225 - waitText->GetSize().x / 2, 390);
  waitText->Hide();

  saveDefaultButton = frame_helpers::NewButton(panel, "Save Default", {34, 590}, {382, 55}, wxColour(42, 115, 255), fontBold14);
  saveDefaultButton->Bind(wxEVT_LEFT_DOWN, &ResultsFrame::OnSaveDefaultClick, this);

  this->controller->setMicCheckPlaybackDoneCallback([this] { OnPlaybackFinished(); });
  this->controller->setVoiceConversionResultCallback(
      [this](const VoiceConversionResult& result) { OnVoiceConversionResult(result); });
}

ResultsFrame::~ResultsFrame() {
  // Waits for a report in flight; later reports find the slots empty.
  controller->clearMicCheckCallbacks();
}

void ResultsFrame::Activate(const std::vector<std::string>& names) {
  const bool newRecording = !names.empty() && names[0] == "NewRecording";
  if (newRecording) {
    // The recording frame numbered the check before showing this frame.
    awaitedCheck = controller->latestMicCheck();
    resultCount.store(0);
  }
  // With no voices nothing will report: the list is shown at once.
  if (newRecording && entryCount.load() > 1) {
    resultsPanel->Hide();
    waitText->Show();
    waitSpinner->Show();
    waitSpinner->Play();
  }
  Show(true);
}

void ResultsFrame::OnShow(wxShowEvent& event) {
  // Coming from another frame, the list starts at what is in use now (the
  // main frame may have changed it since start-up); brought back from the
  // notification area, it keeps the row the user had selected.
  const bool fromAnotherFrame = event.IsShown() && gCurrentFrame.load() != this;
  BaseFrame::OnShow(event);
  if (fromAnotherFrame) SelectOptionInUse();
  frame_helpers::ShowStepOrBack(Controller::embeddingExists(), stepCaption, backArrow, backText);
}

// The denoise type without a model of its own is the "Noise Cancellation"
// row; the accent type is the row of the voice whose model is in use. A model
// that no row offers (one given on the command line) leaves the selection.
void ResultsFrame::SelectOptionInUse() {
  std::string model;
  {
    std::lock_guard<std::mutex> lock(controller->modelNameMutex);
    model = controller->modelName;
  }
  const bool denoise = controller->getModelType() == 0;
  const size_t voiceCount = entries.size() - 1;
  size_t inUse = entries.size();
  if (denoise) {
    if (model.empty()) inUse = voiceCount;
  } else {
    for (size_t i = 0; i < voiceCount && inUse == entries.size(); ++i)
      if (entries[i].model == model) inUse = i;
  }
  if (inUse == entries.size()) return;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->selected == (i == inUse)) continue;
    rows[i]->selected = i == inUse;
    rows[i]->Refresh();
  }
}

void ResultsFrame::OnVoiceConversionResult(const VoiceConversionResult& result) {
  // Counted on the main thread, where the awaited check changes.
  CallAfter([this, result] { CountVoiceResult(result); });
}

void ResultsFrame::CountVoiceResult(const VoiceConversionResult& result) {
  if (!frame_helpers::OnMainThread("ResultsFrame::CountVoiceResult")) return;
  if (result.check != awaitedCheck) return;  // an earlier mic check's voice
  const size_t voices = entries.size() - 1;
  if (result.voice < voices && entries[result.voice].name + ".wav" == result.file) {
    SpecialRadioButton* row = rows[result.voice];
    row->playable = result.converted();
    row->Refresh();
  }
  if (resultCount.fetch_add(1) + 1 == entryCount.load() - 1) EndWaiting();
}

void ResultsFrame::EndWaiting() {
  if (!frame_helpers::OnMainThread("ResultsFrame::EndWaiting")) return;
  waitText->Hide();
  resultsPanel->Show();
  waitSpinner->Stop();
  waitSpinner->Hide();
}

void ResultsFrame::OnPlaybackFinished() {
  CallAfter([this] {
    if (!frame_helpers::OnMainThread("ResultsFrame::OnPlaybackFinished")) return;
    // A report that arrives after another row started playing belongs to
    // the earlier playback: the new row keeps its play state.
    if (playingRow && controller->micCheckPlaybackFinished.load()) SetPlaying(playingRow, false);
  });
}

void ResultsFrame::SetPlaying(SpecialRadioButton* row, bool playing) {
  row->playing = playing;
  row->RefreshRect(row->playButtonRect);
}

void ResultsFrame::StopPlayback() {
  if (!playingRow) return;
  if (playingRow->playing) {
    LogPrintf(1, "User requested to stop mic check playback");
    controller->stopMicCheckPlayback();
  }
  SetPlaying(playingRow, false);
}

void ResultsFrame::OnPlayClicked(wxCommandEvent& event) {
  auto* row = dynamic_cast<SpecialRadioButton*>(event.GetEventObject());
  if (!row || !row->playable) return;
  const bool wasPlaying = row->playing;
  if (playingRow) SetPlaying(playingRow, false);
  if (wasPlaying) {
    LogPrintf(1, "User requested to stop mic check playback");
    controller->stopMicCheckPlayback();
    return;
  }
  const std::string file = frame_text::PlaybackFileName(row->GetLabel().ToStdString(wxConvUTF8));
  playingRow = row;
  SetPlaying(row, true);
  LogPrintf(1, "User requested to replay mic check recording");
  controller->startMicCheckPlayback(file);
}

void ResultsFrame::OnRecordAgainClick(wxMouseEvent&) {
  StopPlayback();
  // The count is not reset here: until the next recording is stopped the
  // list still waits for (and then shows) the current check's voices.
  SwitchScreen(recordingFrame.get());
}

void ResultsFrame::OnSaveDefaultClick(wxMouseEvent&) {
  StopPlayback();
  Hide();
  BaseFrame* main = mainFrame.get();
  if (main) main->Move(GetPosition());
  std::string name = "Unknown";
  for (SpecialRadioButton* row : rows) {
    if (row->selected) {
      name = row->GetLabel().ToStdString(wxConvUTF8);
      break;
    }
  }
  const std::string mode = name == "Noise Cancellation" ? "denoise" : "accent";
  app_registry::WriteModeAndVoice(mode, name);
  if (!main) return;
  main->Activate({name});
  frame_helpers::MoveTrayIcon(tray.get(), main);
}
