// The main frame: mode and voice choices reach the Controller, the registry
// and the log; device labels; the hand-over from the results frame.
#include <gtest/gtest.h>

#include <functional>

#include "UiHarness.h"
#include "platform/win32/Registry.h"
#include "platform/win32/WinError.h"
#include "tests/ui/FrameFixture.h"
#include "ui/AppRegistry.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/MainFrame.h"

namespace {

// The tests drive a MainFrame through its switches, its voice combo and Activate, then compare the
// controls, the Controller, the registry and the log with what the action should leave. Make
// stores the saved choice and the model before it builds the frame, since the frame starts from
// them, and then clears the traces of construction. Toggle and PickVoice change a control and
// notify, so the frame's own handlers do the work under test. The Controller and the registry
// outlive a single frame, so a test that builds several must reset what the previous one changed.
wxArrayString Items(const MainFrame* f) { return f->voiceCombo->list->items; }
// Positions matter: the selections expected below are indexes into this list, so 1 is Maple and 2
// is Marble.
const wxArrayString kVoiceLabels = [] {
  wxArrayString a;
  a.Add("Cedar (US)");
  a.Add("Maple (UK)");
  a.Add("Marble (AU)");
  return a;
}();
// The combo's whole content while the denoise switch is on. Turning that switch off brings the
// voice labels back.
const wxArrayString kMyVoice(1, "My Voice");

// One frame lives at a time. A test destroys the old frame before it makes another, and TearDown
// destroys the last. Where a loop ends with its frame gone, `frame` is set to null so that
// TearDown does not get a destroyed window.
class MainFrameTest : public FrameFixture {
 protected:
  // The start state as the application object leaves it: the registry
  // values, the Controller's model, then the frame.
  MainFrame* Make(const std::string& mode, bool fixed = false, bool customerDenoise = false) {
    // The saved voice is a prefix, not a full name. "Ma" fits both Maple and Marble, and the first
    // match wins, so index 1 is expected wherever the saved voice is used.
    app_registry::WriteModeAndVoice(mode, "Ma");
    // Type 0 is the denoise model, which has no name; type 1 is an accent model, which is named by
    // its voice.
    controller->setModelType(mode == "denoise" ? 0 : 1);
    controller->setModelName(mode == "denoise" ? "" : "maple_model");
    frame = new MainFrame(controller, nullptr, fixed, voices, mode, "Ma", customerDenoise);
    uitest::PumpFor(30);  // the switches take their initial state
    // Cleared only after the frame is built and its events have run, so that a later check sees
    // just what the test's own action caused.
    controller->serverChangeRequested = false;
    log.Clear();
    return frame;
  }
  void TearDown() override { DestroyFrame(frame); }
  MainFrame* frame = nullptr;
};

// Toggles a switch as the user does (the notifying path of a click).
void Toggle(SwitchCtrl* s, bool on) { s->SetOn(on, true); }

// The index is set in the control before the event goes out, so a handler reads the same value
// from either. ProcessWindowEvent runs the handlers before it returns, and callers can check the
// outcome at once.
void PickVoice(MainFrame* f, int index) {
  f->voiceCombo->SetSelection(index);
  wxCommandEvent e(wxEVT_COMBOBOX, f->voiceCombo->GetId());
  e.SetInt(index);
  e.SetEventObject(f->voiceCombo);
  f->voiceCombo->ProcessWindowEvent(e);
}

// Each case builds a fresh frame, brings it to its start state, performs one action and compares
// the complete outcome, including the values that must not change.
TEST_F(MainFrameTest, StartStatesTimesActions) {
  struct Expect {
    bool accent, denoise, comboEnabled;
    wxArrayString items;
    int selection;
    bool micProcessing;
    int modelType;
    std::string modelName;
    bool serverChange;
    std::string mode, voice;
    // The complete log of the action in order, so an extra line fails the case as much as a
    // missing one.
    std::vector<std::string> logLines;
  };
  struct Case {
    const char* what;
    std::string start;  // "accent", "denoise", "pass-accent", "pass-denoise", "fixed"
    std::function<void(MainFrame*)> action;
    Expect e;
  };
  // The line ends after the colon and space because the denoise model's name is empty.
  const std::string denoiseName = "Model name changed to: ";
  // Turning the active switch off only stops microphone processing: model, saved mode and saved
  // voice stay, and no server change is requested. Turning a switch on requests one even if the
  // model is the same as before, as in "pass-through after accent, accent on". Only accent on
  // looks up the saved voice: "denoise, denoise off" shows the labels at selection 0, while
  // "denoise, accent on" moves to 1. Picking a voice replaces the saved "Ma" with the full name
  // "Marble".
  const std::vector<Case> cases = {
      {"accent, accent off", "accent", [](MainFrame* f) { Toggle(f->accentSwitch, false); },
       {false, false, false, kVoiceLabels, 1, false, 1, "maple_model", false, "accent", "Ma",
        {"Microphone processing: DISABLED"}}},
      {"accent, denoise on", "accent", [](MainFrame* f) { Toggle(f->denoiseOnlySwitch, true); },
       {false, true, false, kMyVoice, 0, true, 0, "", true, "denoise", "Ma",
        {"Microphone processing: ENABLED", denoiseName}}},
      {"accent, voice picked", "accent", [](MainFrame* f) { PickVoice(f, 2); },
       {true, false, true, kVoiceLabels, 2, true, 1, "marble_model", true, "accent", "Marble",
        {"Model name changed to: marble_model"}}},
      {"denoise, accent on", "denoise", [](MainFrame* f) { Toggle(f->accentSwitch, true); },
       {true, false, true, kVoiceLabels, 1, true, 1, "maple_model", true, "accent", "Ma",
        {"Microphone processing: ENABLED", "Model name changed to: maple_model"}}},
      {"denoise, denoise off", "denoise", [](MainFrame* f) { Toggle(f->denoiseOnlySwitch, false); },
       {false, false, false, kVoiceLabels, 0, false, 0, "", false, "denoise", "Ma",
        {"Microphone processing: DISABLED"}}},
      {"pass-through after denoise, accent on", "pass-denoise",
       [](MainFrame* f) { Toggle(f->accentSwitch, true); },
       {true, false, true, kVoiceLabels, 1, true, 1, "maple_model", true, "accent", "Ma",
        {"Microphone processing: ENABLED", "Model name changed to: maple_model"}}},
      {"pass-through after accent, denoise on", "pass-accent",
       [](MainFrame* f) { Toggle(f->denoiseOnlySwitch, true); },
       {false, true, false, kMyVoice, 0, true, 0, "", true, "denoise", "Ma",
        {"Microphone processing: ENABLED", denoiseName}}},
      {"pass-through after accent, accent on", "pass-accent", [](MainFrame* f) { Toggle(f->accentSwitch, true); },
       {true, false, true, kVoiceLabels, 1, true, 1, "maple_model", true, "accent", "Ma",
        {"Microphone processing: ENABLED", "Model name changed to: maple_model"}}},
      {"model fixed, no action", "fixed", [](MainFrame*) {},
       {false, false, false, kVoiceLabels, 0, true, 1, "maple_model", false, "accent", "Ma", {}}},
      {"model fixed, accent on", "fixed", [](MainFrame* f) { Toggle(f->accentSwitch, true); },
       {true, false, true, kVoiceLabels, 1, true, 1, "maple_model", true, "accent", "Ma",
        {"Microphone processing: ENABLED", "Model name changed to: maple_model"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool fixed = c.start == "fixed";
    const std::string mode = c.start == "denoise" || c.start == "pass-denoise" ? "denoise" : "accent";
    Make(mode, fixed);
    // Pass-through, with both switches off, is reached by turning off the switch of the saved
    // mode. The registry and the model still hold that mode, which is what sets the two
    // pass-through starts apart.
    if (c.start == "pass-denoise") Toggle(frame->denoiseOnlySwitch, false);
    if (c.start == "pass-accent") Toggle(frame->accentSwitch, false);
    // The toggles above have logged "Microphone processing: DISABLED", which would otherwise count
    // as part of the action.
    controller->serverChangeRequested = false;
    log.Clear();

    c.action(frame);
    EXPECT_EQ(frame->accentSwitch->value, c.e.accent);
    EXPECT_EQ(frame->denoiseOnlySwitch->value, c.e.denoise);
    EXPECT_EQ(frame->voiceCombo->IsEnabled(), c.e.comboEnabled);
    EXPECT_EQ(Items(frame), c.e.items);
    EXPECT_EQ(frame->voiceCombo->selection, c.e.selection);
    EXPECT_EQ(controller->microphoneProcessingEnabled.load(), c.e.micProcessing);
    EXPECT_EQ(controller->getModelType(), c.e.modelType);
    EXPECT_EQ(controller->modelName, c.e.modelName);
    EXPECT_EQ(controller->serverChangeRequested.load(), c.e.serverChange);
    EXPECT_EQ(RegString("SelectedMode"), c.e.mode);
    EXPECT_EQ(RegString("SelectedVoice"), c.e.voice);
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) lines.push_back(l.second);
    EXPECT_EQ(lines, c.e.logLines);
    // The fixed model leaves both switches unusable and the accent switch grey.
    EXPECT_EQ(frame->accentSwitch->IsEnabled(), !fixed);
    EXPECT_EQ(frame->accentSwitch->disabledLook, fixed);
    DestroyFrame(frame);
    frame = nullptr;
    // All cases share the Controller. "accent, accent off" leaves processing disabled, and without
    // this line the next case would start that way.
    controller->microphoneProcessingEnabled = true;
  }
}

TEST_F(MainFrameTest, IncomingNoiseAndAnUnopenableKey) {
  Make("accent", false, true);
  EXPECT_TRUE(frame->incomingNoiseSwitch->value);
  EXPECT_TRUE(controller->speakerProcessingEnabled.load());
  Toggle(frame->incomingNoiseSwitch, false);
  EXPECT_FALSE(controller->speakerProcessingEnabled.load());
  EXPECT_EQ(RegDword("CustomerDenoise"), 0);
  EXPECT_TRUE(log.Has(1, "Speaker processing: DISABLED"));
  Toggle(frame->incomingNoiseSwitch, true);
  EXPECT_TRUE(controller->speakerProcessingEnabled.load());
  EXPECT_EQ(RegDword("CustomerDenoise"), 1);
  EXPECT_TRUE(log.Has(1, "Speaker processing: ENABLED"));

  // With the key unopenable every change still takes effect in memory.
  win32_standin::SetRegistryOpenFailure(HKEY_CURRENT_USER, app_registry::kAppKey, ERROR_ACCESS_DENIED);
  Toggle(frame->incomingNoiseSwitch, false);
  Toggle(frame->denoiseOnlySwitch, true);
  EXPECT_FALSE(controller->speakerProcessingEnabled.load());
  EXPECT_EQ(controller->getModelType(), 0);
  EXPECT_TRUE(frame->denoiseOnly);
  Toggle(frame->accentSwitch, true);  // nothing read: the first voice
  EXPECT_EQ(controller->modelName, "cedar_model");
  PickVoice(frame, 2);
  EXPECT_EQ(controller->modelName, "marble_model");
  EXPECT_FALSE(frame->denoiseOnly);
  // The failure has to be lifted before the registry is read again. The values are those from
  // before it: 1 from the last successful toggle, "accent" and "Ma" from Make. None of the later
  // changes was stored.
  win32_standin::ClearRegistryFailures();
  EXPECT_EQ(RegDword("CustomerDenoise"), 1);
  EXPECT_EQ(RegString("SelectedMode"), "accent");
  EXPECT_EQ(RegString("SelectedVoice"), "Ma");
}

// The frame selects the first voice whose name starts with the saved text, and index 0 if there is
// none. An exact name gets no preference: with Mapleton before Maple, a saved "Maple" selects 0.
// An empty saved name also gives 0. A voice without an accent keeps its empty brackets in the
// label.
TEST_F(MainFrameTest, ConstructionPrefixRule) {
  struct Case {
    std::vector<VoiceType> voices;
    std::string saved;
    int selection;
    wxString firstLabel;
  };
  const Case cases[] = {
      {{{1, "Cedar", "US", "c"}, {2, "Maple", "UK", "m"}, {3, "Marble", "AU", "mb"}}, "Ma", 1, "Cedar (US)"},
      {{{1, "Cedar", "US", "c"}, {2, "Maple", "UK", "m"}}, "", 0, "Cedar (US)"},
      {{{1, "Name", "", "n"}, {2, "Ma", "", "ma"}}, "Ma", 1, "Name ()"},
      {{{1, "Mapleton", "", "n"}, {2, "Maple", "", "ma"}}, "Maple", 0, "Mapleton ()"},
      {{{1, "Cedar", "US", "c"}}, "Oak", 0, "Cedar (US)"},
  };
  for (const Case& c : cases) {
    // Built without Make, because the voice list and the saved name differ from case to case and
    // reach the frame as arguments.
    frame = new MainFrame(controller, nullptr, false, c.voices, "accent", c.saved, false);
    uitest::PumpFor(30);
    EXPECT_TRUE(frame->voiceCombo->IsEnabled());
    EXPECT_EQ(frame->voiceCombo->selection, c.selection) << c.saved;
    EXPECT_EQ(Items(frame)[0], c.firstLabel);
    DestroyFrame(frame);
    frame = nullptr;
  }
  // An empty voice list: accent on leaves the model name empty.
  frame = new MainFrame(controller, nullptr, false, {}, "denoise", "", false);
  uitest::PumpFor(30);
  // A name that is not empty, so the check below proves that the switch overwrote it.
  controller->setModelName("before");
  Toggle(frame->accentSwitch, true);
  EXPECT_EQ(controller->modelName, "");
  EXPECT_EQ(controller->getModelType(), 1);
}

TEST_F(MainFrameTest, ActivateSelectsByName) {
  int comboEvents = 0;
  // Skip passes the event on to the frame's own handler; without it the counter would swallow the
  // pick and the model would not change. The counter belongs to one frame's combo, so it must be
  // bound again after each Make.
  auto count = [&](MainFrame* f) {
    f->voiceCombo->Bind(wxEVT_COMBOBOX, [&comboEvents](wxCommandEvent& e) {
      ++comboEvents;
      e.Skip();
    });
  };
  // "Noise Cancellation" from accent mode: denoise on, accent off.
  Make("accent");
  frame->Activate({"Noise Cancellation"});
  EXPECT_TRUE(frame->IsShown());
  EXPECT_TRUE(frame->denoiseOnlySwitch->value);
  EXPECT_FALSE(frame->accentSwitch->value);
  EXPECT_EQ(controller->getModelType(), 0);
  EXPECT_EQ(RegString("SelectedMode"), "denoise");
  // Already on: nothing changes.
  controller->serverChangeRequested = false;
  log.Clear();
  frame->Activate({"Noise Cancellation"});
  EXPECT_FALSE(controller->serverChangeRequested.load());
  EXPECT_TRUE(log.Lines().empty());

  // A voice: accent on, then the named voice with one combo event.
  count(frame);
  frame->Activate({"Marble"});
  EXPECT_TRUE(frame->accentSwitch->value);
  EXPECT_FALSE(frame->denoiseOnlySwitch->value);
  EXPECT_EQ(frame->voiceCombo->selection, 2);
  // Turning accent on first selects Maple by the saved "Ma", without an event. Only the move to
  // Marble by name sends one, so the count is 1 and not 2.
  EXPECT_EQ(comboEvents, 1);
  EXPECT_EQ(controller->modelName, "marble_model");
  EXPECT_EQ(RegString("SelectedVoice"), "Marble");
  EXPECT_EQ(RegString("SelectedMode"), "accent");

  // A name nothing starts with: accent stays on, no combo event.
  frame->Activate({"Oak"});
  EXPECT_EQ(comboEvents, 1);
  EXPECT_EQ(frame->voiceCombo->selection, 2);
  DestroyFrame(frame);

  // From denoise mode a name nothing starts with turns accent on, which
  // selects by the saved voice.
  Make("denoise");
  // Make has stored "Ma" again over "Marble", so the saved voice is Maple at index 1. The count
  // staying at 1 shows that the selection made by the accent switch sends no combo event.
  count(frame);
  frame->Activate({"Oak"});
  EXPECT_TRUE(frame->accentSwitch->value);
  EXPECT_EQ(frame->voiceCombo->selection, 1);
  EXPECT_EQ(controller->modelName, "maple_model");
  EXPECT_EQ(comboEvents, 1);  // only the one from the frame before
  DestroyFrame(frame);

  // With the model fixed the disabled switches still turn.
  Make("accent", true);
  frame->Activate({"Cedar"});
  EXPECT_TRUE(frame->accentSwitch->value);
  EXPECT_TRUE(frame->voiceCombo->IsEnabled());
  EXPECT_EQ(controller->modelName, "cedar_model");
  EXPECT_EQ(controller->getModelType(), 1);
}

// The limit counts UTF-16 units, and a cut must not split a surrogate pair. With 27 letters and
// the pair the name has 29 units; unit 28 is the pair's first half, so the whole pair goes and 27
// letters remain before the dots. With 26 letters and the pair it has exactly 28 and is shown
// whole.
TEST_F(MainFrameTest, DeviceLabelsAreCutAt28Units) {
  Make("accent");
  // One character outside the basic plane: two UTF-16 units, even where wchar_t is 32 bits wide
  // and the string's size is 1.
  const std::wstring pair = L"\U0001F3A4";
  struct Case {
    std::wstring name;
    wxString shown;
  };
  const Case cases[] = {
      {std::wstring(28, L'a'), wxString(std::wstring(28, L'a'))},
      {std::wstring(29, L'a'), wxString(std::wstring(28, L'a') + L"...")},
      {std::wstring(27, L'b') + pair, wxString(std::wstring(27, L'b') + L"...")},
      {std::wstring(26, L'c') + pair, wxString(std::wstring(26, L'c') + pair)},
  };
  EXPECT_EQ(frame->microphoneLabel->GetLabel(), "No microphone");
  EXPECT_EQ(frame->speakerLabel->GetLabel(), "No speakers");
  for (const Case& c : cases) {
    frame->SetMicrophoneName(c.name);
    frame->SetSpeakerName(c.name);
    EXPECT_EQ(frame->microphoneLabel->GetLabel(), c.shown);
    EXPECT_EQ(frame->speakerLabel->GetLabel(), c.shown);
  }
}

TEST_F(MainFrameTest, Screenshots) {
  struct Shot {
    const char* name;
    std::string mode;
    bool fixed;
    wxColour accentTrack, denoiseTrack;
  };
  // `on` also decides where a track is sampled: x = 8 for a switch that is on and 46 for any
  // other, the grey one included, so that the knob does not cover the point.
  const wxColour on(0, 189, 80), off(0, 0, 0), grey(201, 201, 201);
  const Shot shots[] = {
      {"main_accent", "accent", false, on, off},
      {"main_denoise", "denoise", false, off, on},
      {"main_model_fixed", "accent", true, grey, off},
  };
  for (const Shot& s : shots) {
    // The last argument turns the incoming noise switch on, which is why its track is expected in
    // the `on` colour in each shot.
    Make(s.mode, s.fixed, true);
    // 37 units long, so the label keeps the first 28, up to "Audi", and adds the dots.
    frame->SetMicrophoneName(L"Headset Microphone (USB Audio Device)");
    frame->SetSpeakerName(L"Speakers");
    ASSERT_TRUE(uitest::ShowAndWait(frame));
    uitest::PumpFor(400);  // switch animations end
    const wxImage shot = uitest::Screenshot(frame, s.name);
    wxWindow* p = frame->contentPanel;
    ExpectColours(shot,
                  {
                      {"content background", InFrame(p, {10, 300}), wxColour(255, 255, 255)},
                      // The track beside the knob: left of it when on, right of it when off.
                      {"accent switch track", InFrame(frame->accentSwitch, {s.accentTrack == on ? 8 : 46, 14}),
                       s.accentTrack},
                      {"denoise switch track", InFrame(frame->denoiseOnlySwitch, {s.denoiseTrack == on ? 8 : 46, 14}),
                       s.denoiseTrack},
                      {"incoming switch track (on)", InFrame(frame->incomingNoiseSwitch, {6, 10}), on},
                      {"compare button", InFrame(frame->compareVoicesButton, {20, 6}), wxColour(42, 115, 255)},
                      {"first separator", InFrame(p, {200, 345}), wxColour(230, 230, 230)},
                      {"second separator", InFrame(p, {200, 397}), wxColour(230, 230, 230)},
                      {"combo field", InFrame(frame->voiceCombo, {300, 4}), wxColour(243, 243, 243)},
                  },
                  s.name);
    ExpectTexts({{frame->microphoneLabel, wxString(L"Headset Microphone (USB Audi..."), {34, 530}},
                 {frame->speakerLabel, "Speakers", {235, 530}}},
                s.name);
    RecordProperty(s.name, DescribeTexts(frame));
    ExpectTextsFit(frame, s.name);
    DestroyFrame(frame);
    frame = nullptr;
  }
}

}  // namespace
