/*
 * Drives one sample recording as a chain of button and timer events on the main thread. Ticking
 * the box sets startEnabled, a click on start begins a one-second countdown timer, and its third
 * tick starts the two recorders and a ten-second timer, whose end sets stopEnabled. The stop click
 * takes a check number, gives it to a detached thread and brings up the results frame. The buttons
 * are swapped by Hide and Show, so their visibility and the two flags together tell which step the
 * frame is in.
 */
#include "ui/RecordingFrame.h"

#include <thread>

#include "core/Controller.h"
#include "platform/win32/SignalStack.h"
#include "platform/window/Window.h"
#include "support/LogPrintf.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/FrameHelpers.h"
#include "ui/SettingsFrame.h"

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kGreen(0, 189, 80);
const wxColour kGrey(217, 217, 217);
const wxColour kRecording(252, 134, 140);
const wxColour kStop(244, 54, 63);

const char* const kInstruction =
    "Speak slowly and clearly. This will create a personalized voice\noption named <b>My Voice</b>";
const char* const kWiredSetup = "I'm on <b>wired internet</b> with a <b>wired headset</b> in a\nquiet room";
const char* const kScript =
    "<b>After pressing Start say:</b>\n\n<i>Thank you for calling, my name is\n[Agent Name], and I'll be assisting "
    "you today.\nBefore we begin, I just want to let you know\nthat this call may be recorded for quality\nand "
    "training purposes.\n\nI'd like to understand what you're experiencing\nso I can help you as best I can - could "
    "you\nplease tell me what prompted your call today?</i>";

// Refresh only marks the panel for repainting; Update paints it at once, so the new colour does
// not wait for the event loop.
void Paint(RoundedPanel* button, const wxColour& fill) {
  button->fillColour = fill;
  button->Refresh();
  button->Update();
}

}  // namespace

// The parameter is moved into the base class, so in this body the name controller means the
// emptied parameter; code added here must use this->controller. The handlers see the member.
RecordingFrame::RecordingFrame(std::shared_ptr<Controller> controller)
    : BaseFrame(std::move(controller)),
      countdownTimer(this, ID_COUNTDOWN_TIMER),
      recordingTimer(this, ID_RECORDING_TIMER) {
  wxWindow* panel = contentPanel;
  auto text = [&](const wxString& label, wxPoint at, const wxFont& font) {
    return frame_helpers::NewText(panel, label, at, font);
  };
  // The start, countdown and stop buttons all get this one rectangle, so a step that shows one of
  // them must hide the one before it.
  auto button = [&](const char* label, const wxColour& fill, const wxColour& labelColour) {
    return frame_helpers::NewButton(panel, label, {34, 332}, {382, 52}, fill, fontBold14, labelColour);
  };

  stepCaption = text("Step 1", {34, 110}, fontBold11);
  stepCaption->SetForegroundColour(kGreen);
  // The link reads mainFrame at the click, so the weak reference can be filled in after
  // construction.
  const frame_helpers::BackLink back =
      frame_helpers::NewBackLink(panel, 110, fontBold11, [this] { SwitchScreen(mainFrame.get()); });
  backArrow = back.arrow;
  backText = back.text;
  text("Record Your Voice", {34, 132}, fontBold14);

  auto* instruction = new StyledStaticText(panel, wxID_ANY, kInstruction, {34, 162}, {330, 32});
  instruction->SetFont(fontRegular10);  // sizes it to its text
  instruction->SetForegroundColour(wxColour(80, 80, 80));
  instruction->SetBackgroundColour(kWhite);

  wiredSetupCheckBox = new StyledCheckBox(panel, wxID_ANY, kWiredSetup, {34, 208}, {340, 34});
  wiredSetupCheckBox->SetFont(fontRegular10);
  wiredSetupCheckBox->SetBackgroundColour(kWhite);
  wiredSetupCheckBox->label->SetBackgroundColour(kWhite);
  wiredSetupCheckBox->Bind(wxEVT_CHECKBOX, &RecordingFrame::OnWiredSetupChecked, this);

  auto* rule = new ColoredLine(panel, wxID_ANY, {33, 252}, {384, 1});
  rule->SetBackgroundColour(wxColour(230, 230, 230));

  frame_helpers::NewBitmap(panel, "IDP_ROUNDED_RECT_MIC", {34, 264});
  microphoneCombo = frame_helpers::NewCombo(panel, wxArrayString(), {89, 264}, fontRegular12);
  microphoneCombo->Bind(wxEVT_COMBOBOX, &RecordingFrame::OnMicrophoneSelected, this);

  startButton = button("Start Recording", kGrey, kWhite);
  startButton->Bind(wxEVT_LEFT_DOWN, &RecordingFrame::OnStartRecordingClick, this);
  countdownButton = button("Starts in 3", wxColour(254, 235, 236), wxColour(255, 0, 0));
  countdownButton->Hide();
  stopButton = button("Stop Recording", kStop, kWhite);
  stopButton->Hide();
  stopButton->Bind(wxEVT_LEFT_DOWN, &RecordingFrame::OnStopRecordingClick, this);

  scriptBox = new RoundedPanel(panel, wxID_ANY, {34, 395}, {382, 252});
  scriptBox->SetSize(382, 252);
  scriptBox->fillColour = wxColour(240, 240, 240);
  scriptBox->SetBackgroundColour(kWhite);
  // A child of scriptBox: its position counts from the box's corner, and its background repeats
  // the box's fill so that no patch shows around the text.
  auto* script = new StyledStaticText(scriptBox, wxID_ANY, kScript, {20, 18});
  script->SetFont(fontItalic13);
  script->SetBackgroundColour(wxColour(240, 240, 240));
  script->SetForegroundColour(wxColour(0, 0, 0));

  // One handler receives the ticks of both timers and tells them apart by id, so the ids must
  // differ from those of other timers owned by this frame.
  Bind(wxEVT_TIMER, &RecordingFrame::OnTimer, this);
}

RecordingFrame::~RecordingFrame() {
  countdownTimer.Stop();
  recordingTimer.Stop();
}

// The list is kept in the order in which the combo is filled, because OnMicrophoneSelected uses
// the combo's index to look up the device here.
void RecordingFrame::FillMicrophoneList(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& selected) {
  if (!frame_helpers::OnMainThread("RecordingFrame::FillMicrophoneList")) return;
  microphones = list;
  FillDeviceCombo(microphoneCombo, list, selected);
}

void RecordingFrame::OnShow(wxShowEvent& event) {
  BaseFrame::OnShow(event);
  // Asked again at each show event rather than kept from construction, so the caption or back link
  // follows the current answer.
  frame_helpers::ShowStepOrBack(Controller::embeddingExists(), stepCaption, backArrow, backText);
}

// The fill colour is the user's only sign of startEnabled, so both change together. A countdown
// that is already running does not look at the flag.
void RecordingFrame::OnWiredSetupChecked(wxCommandEvent&) {
  const bool checked = wiredSetupCheckBox->checkBox->GetValue();
  Paint(startButton, checked ? kGreen : kGrey);
  startEnabled = checked;
}

void RecordingFrame::OnMicrophoneSelected(wxCommandEvent& event) {
  const size_t index = static_cast<size_t>(event.GetInt());
  // An event without a selection carries -1, which becomes a huge size_t and is turned away here
  // together with indexes past the end.
  if (index >= microphones.size()) return;
  // The device is chosen before the reset is requested, so that code acting on the flag finds the
  // new choice.
  controller->selectMicrophone(microphones[index]);
  controller->captureResetRequested.store(true);
}

void RecordingFrame::OnStartRecordingClick(wxMouseEvent&) {
  if (!startEnabled) return;
  startButton->Hide();
  // The previous run left this label at "Starts in 1", so it is set back before the button is
  // shown.
  countdownButton->label = "Starts in 3";
  countdownButton->Show();
  countdown = 3;
  countdownTimer.Start(1000, wxTIMER_CONTINUOUS);
}

void RecordingFrame::OnTimer(wxTimerEvent& event) {
  if (event.GetId() == ID_COUNTDOWN_TIMER) {
    // Starting from 3, the first tick sees c = 3 and shows 2, the second sees 2 and shows 1, and
    // the third sees 1 and starts the recording, three seconds after the click.
    const int c = countdown;
    countdown = c - 1;
    if (c == 1) {
      countdownTimer.Stop();
      countdownButton->Hide();
      stopButton->label = "Recording...";
      Paint(stopButton, kRecording);
      // An earlier recording left this true; without the reset the button would take clicks before
      // the ten seconds are over.
      stopEnabled = false;
      stopButton->Show();
      recordingTimer.Start(10000, wxTIMER_ONE_SHOT);
      LogPrintf(1, "User started mic check");
      // Both recorders are started before the capturing flag is raised, so a thread that sees the
      // flag finds them already started.
      controller->micCheckRawRecorder.Start();
      controller->micCheckProcessedRecorder.Start();
      controller->micCheckCapturing.store(true);
    } else {
      countdownButton->label = "Starts in " + std::to_string(countdown);
    }
    countdownButton->Refresh();
    countdownButton->Update();
  } else if (event.GetId() == ID_RECORDING_TIMER) {
    recordingTimer.Stop();
    stopButton->label = "Stop Recording";
    Paint(stopButton, kStop);
    stopEnabled = true;
  } else {
    event.Skip();  // the common frame's timers (the features popup) are its own
  }
}

void RecordingFrame::OnStopRecordingClick(wxMouseEvent&) {
  if (!stopEnabled) return;
  LogPrintf(1, "User requested to stop mic check recording");
  // Numbered here, before the results frame waits for it; the thread's own
  // reference keeps the Controller alive until it ends.
  const int check = controller->beginMicCheck();
  // The thread is given the check number and no pointer to this frame, so the frame may be
  // destroyed while the processing runs.
  win32_standin::StartThread([controller = controller, check] { controller->processMicCheckRecording(check); })
      .detach();
  stopButton->Hide();
  // Leaves the frame ready for another recording: the box stays ticked and startEnabled stays
  // true, so a user who returns can start at once.
  startButton->Show();
  Hide();
  BaseFrame* results = resultsFrame.get();
  if (!results) return;
  // Moved before it is activated, so the results appear where this frame stood.
  results->Move(GetPosition());
  results->Activate({"NewRecording"});
  frame_helpers::MoveTrayIcon(tray.get(), results);
}

