// The application's device choice, list publication and reaction to removed
// endpoints, on the simulated audio system.
#include "audio/supervisor/DeviceLists.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndpointTestSupport.h"
#include "core/Controller.h"
#include "tests/core/FakeApp.h"

namespace {

// Differs from E_NOTFOUND on purpose: as the result of the default query this code is logged as a
// failure, while E_NOTFOUND only gives a "no default" line.
constexpr HRESULT kFailure = static_cast<HRESULT>(0x80070015);

// The index is left as AudioDeviceInfo initialises it. Tests that care about the position go
// through Run, which appends the index to the name.
AudioDeviceInfo Dev(const std::wstring& id, const std::wstring& name) {
  AudioDeviceInfo d;
  d.id = id;
  d.name = name;
  return d;
}

class DeviceListsTest : public ::testing::Test {
 protected:
  DeviceListsTest() {
    controller = std::make_shared<Controller>(&app, nullptr, false);
    // Ties the fake application to the real update: a list update it is asked for runs
    // UpdateDeviceList with the same reset flag and exclusions. That is why tests can call the
    // activation and deactivation functions and then look at the controller and `published`
    // directly.
    app.listUpdateHook = [this](const FakeApp::ListUpdate& u) {
      UpdateDeviceList(app, *controller, u.microphone ? eCapture : eRender, u.reset, u.excluded, Recorder());
    };
  }

  // The sim world: three microphones and two speakers after the virtual pair.
  void AddDevices() {
    // The order of these calls fixes the indexes the tests expect. The virtual device of each flow
    // holds 0, so Mic A, B and C get 1, 2 and 3, and Speakers A and B get 1 and 2.
    AddSimEndpoint(L"mic-a", L"Mic A", eCapture);
    AddSimEndpoint(L"mic-b", L"Mic B", eCapture);
    AddSimEndpoint(L"mic-c", L"Mic C", eCapture);
    AddSimEndpoint(L"spk-a", L"Speakers A", eRender);
    AddSimEndpoint(L"spk-b", L"Speakers B", eRender);
  }

  PublishDeviceChoice Recorder() {
    // Stores copies of the choice and the list, so later updates cannot alter what was recorded.
    // An update that publishes nothing leaves no entry, which several tests check for.
    return [this](const AudioDeviceInfo& chosen, const std::vector<AudioDeviceInfo>& list) {
      published.push_back({chosen, list});
    };
  }

  // The choice of one list update, or the fatal text.
  std::string Run(EDataFlow flow, bool reset, const std::vector<AudioDeviceInfo>& excluded) {
    // The fake application reports a fatal end by throwing Ended, which is turned into text here
    // so that a table row can expect either a device or a fatal message in one string.
    try {
      UpdateDeviceList(app, *controller, flow, reset, excluded, Recorder());
    } catch (const FakeApp::Ended& end) {
      return "fatal: " + end.text;
    }
    // Read from the controller and not from `published`, so the answer is also right for an update
    // that keeps the old choice without publishing.
    const AudioDeviceInfo chosen = flow == eCapture ? controller->selectedMicrophone : controller->selectedSpeaker;
    // Copying wide characters one by one into a narrow string works because the device names used
    // here are plain ASCII. Mic B at position 2 becomes "Mic B#2".
    return std::string(chosen.name.begin(), chosen.name.end()) + "#" + std::to_string(chosen.index);
  }

  // Declared first and so destroyed last: the simulated system outlives the log, the application
  // and the controller that are used on top of it.
  SimAudioSystem sim;
  LogLines log;
  FakeApp app;
  std::shared_ptr<Controller> controller;
  std::vector<std::pair<AudioDeviceInfo, std::vector<AudioDeviceInfo>>> published;
};

// One row of the table: the state of the system, the arguments of the update and the outcome. In
// "excluded_default_and_first" the default mic-a is also the first real microphone and is
// excluded, so Mic B is taken. Its index stays 2, because positions count the excluded and virtual
// devices too.
struct ChoiceCase {
  const char* what;
  EDataFlow flow;
  bool reset;
  std::wstring defaultId;            // "" leaves the sim's default (the virtual device, added first)
  bool failDefault;
  // When empty, the controller keeps its initial selection. With reset false, a device given here
  // is expected to stay chosen even if it is no longer listed, unless it is excluded.
  std::optional<AudioDeviceInfo> current;
  std::vector<AudioDeviceInfo> excluded;
  // Leaves only the virtual pair, which does not count as a device to choose. The message then
  // speaks of no "active" devices, while a list whose devices are all excluded gives no "working"
  // ones.
  bool noDevices;
  std::string expected;  // "name#index" or "fatal: <box text>"
};

class DeviceChoiceTable : public DeviceListsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(DeviceChoiceTable, ChoosesStoresAndPublishes) {
  const ChoiceCase& c = GetParam();
  if (!c.noDevices) AddDevices();
  // Has to follow AddDevices, since the id must name an endpoint that already exists.
  if (!c.defaultId.empty()) audio_sim::SetDefaultEndpoint(c.defaultId);
  if (c.failDefault) audio_sim::InjectFailure(audio_sim::Op::GetDefaultAudioEndpoint, kFailure);
  // The device goes into both selections, whatever its kind. The row's flow decides which of them
  // the update and the checks look at.
  if (c.current) {
    controller->selectedMicrophone = *c.current;
    controller->selectedSpeaker = *c.current;
  }
  const std::string got = Run(c.flow, c.reset, c.excluded);
  EXPECT_EQ(got, c.expected);
  // rfind with position 0 can match only at the start, so this tests for the prefix. A fatal end
  // must not have published anything, and there is no list left to compare.
  if (got.rfind("fatal: ", 0) == 0) {
    EXPECT_TRUE(published.empty());
    return;
  }
  ASSERT_EQ(published.size(), 1u);
  // What was published has to agree with what the controller stored: the same chosen device and a
  // list of the same length.
  const auto& list = c.flow == eCapture ? controller->microphones : controller->speakers;
  EXPECT_EQ(published[0].second.size(), list.size());
  EXPECT_EQ(published[0].first, c.flow == eCapture ? controller->selectedMicrophone : controller->selectedSpeaker);
  // The choice falls back to the first usable device, but the failed query must still leave
  // exactly one line in the log.
  if (c.failDefault) {
    EXPECT_EQ(log.CountContaining("GetDefaultAudioEndpoint failed with st=", 3), 1);
  }
}

// Indexes count the virtual endpoints, which were added first.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceChoiceTable,
    ::testing::Values(
        ChoiceCase{"default_mic", eCapture, true, L"mic-b", false, {}, {}, false, "Mic B#2"},
        ChoiceCase{"virtual_default_is_no_default", eCapture, true, L"", false, {}, {}, false, "Mic A#1"},
        ChoiceCase{"virtual_default_speaker", eRender, true, L"", false, {}, {}, false, "Speakers A#1"},
        ChoiceCase{"excluded_default", eCapture, true, L"mic-b", false, {}, {Dev(L"mic-b", L"Mic B")}, false,
                   "Mic A#1"},
        ChoiceCase{"excluded_default_and_first", eCapture, true, L"mic-a", false, {},
                   {Dev(L"mic-a", L"Mic A")}, false, "Mic B#2"},
        ChoiceCase{"failing_default_query", eCapture, true, L"mic-c", true, {}, {}, false, "Mic A#1"},
        ChoiceCase{"vanished_mic_is_kept", eCapture, false, L"", false, Dev(L"gone", L"Gone Mic"), {}, false,
                   "Gone Mic#0"},
        ChoiceCase{"vanished_speaker_is_kept", eRender, false, L"", false, Dev(L"gone", L"Gone Spk"), {}, false,
                   "Gone Spk#0"},
        ChoiceCase{"kept_speaker_takes_list_index", eRender, false, L"", false, Dev(L"spk-b", L"Speakers B"), {},
                   false, "Speakers B#2"},
        ChoiceCase{"excluded_current_mic", eCapture, false, L"", false, Dev(L"mic-a", L"Mic A"),
                   {Dev(L"mic-a", L"Mic A")}, false, "Mic B#2"},
        ChoiceCase{"every_mic_excluded", eCapture, true, L"mic-a", false, {},
                   {Dev(L"mic-a", L"Mic A"), Dev(L"mic-b", L"Mic B"), Dev(L"mic-c", L"Mic C")}, false,
                   "fatal: Failed to run the application because your system has no working microphones."},
        ChoiceCase{"every_speaker_excluded", eRender, true, L"", false, {},
                   {Dev(L"spk-a", L"Speakers A"), Dev(L"spk-b", L"Speakers B")}, false,
                   "fatal: Failed to run the application because your system has no working speakers."},
        ChoiceCase{"no_microphone", eCapture, true, L"", false, {}, {}, true,
                   "fatal: Failed to run the application because your system has no active microphones."},
        ChoiceCase{"no_speaker", eRender, true, L"", false, {}, {}, true,
                   "fatal: Failed to run the application because your system has no active speakers."}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.what); });

TEST_F(DeviceListsTest, FatalEndsLogTheirLine) {
  EXPECT_EQ(Run(eCapture, true, {}), "fatal: Failed to run the application because your system has no active microphones.");
  EXPECT_EQ(log.Count("No audio input device found in the system.", 3), 1);
  // With a real speaker present but excluded, the second run gets past the "no active" check and
  // reaches the "no working" one, which logs a different line.
  AddSimEndpoint(L"spk-a", L"Speakers A", eRender);
  EXPECT_EQ(Run(eRender, true, {Dev(L"spk-a", L"Speakers A")}),
            "fatal: Failed to run the application because your system has no working speakers.");
  EXPECT_EQ(log.Count("No suitable audio output device found in the system.", 3), 1);
}

// Once a device is chosen, an update that finds its direction without any
// device (the sound server went between a notification and the update, or
// a box held the update back meanwhile) keeps the choice and waits: only
// start-up, with nothing chosen, ends the program for it.
TEST_F(DeviceListsTest, AnUpdateAfterAChoiceKeepsItWhenTheDirectionHasNoDevice) {
  AddDevices();
  audio_sim::SetDefaultEndpoint(L"mic-b");
  audio_sim::SetDefaultEndpoint(L"spk-b");
  ASSERT_EQ(Run(eCapture, true, {}), "Mic B#2");
  ASSERT_EQ(Run(eRender, true, {}), "Speakers B#2");
  // Drops the two entries of the first choices, so that an empty list below proves the later
  // updates published nothing.
  published.clear();
  // Only the virtual pair is left after this, which counts as having no device in either
  // direction.
  for (const wchar_t* id : {L"mic-a", L"mic-b", L"mic-c", L"spk-a", L"spk-b"}) audio_sim::RemoveEndpoint(id);
  for (EDataFlow flow : {eCapture, eRender}) {
    // A reset normally drops the current choice, so both values are tried: neither may do so while
    // there is nothing to replace it with.
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(flow == eCapture ? "microphone" : "speaker") + (reset ? ", reset" : ""));
      EXPECT_EQ(Run(flow, reset, {}), flow == eCapture ? "Mic B#2" : "Speakers B#2");
      EXPECT_TRUE(app.fatalTexts.empty());
      EXPECT_TRUE(published.empty());
      // The lists keep their old entries as well, 3 microphones and 2 speakers, although all those
      // devices are gone.
      EXPECT_EQ((flow == eCapture ? controller->microphones : controller->speakers).size(), flow == eCapture ? 3u : 2u);
    }
  }
  // Said once for each time a direction is left without devices, not at every update.
  EXPECT_EQ(log.Count("No active microphone: keeping the choice until one comes back.", 2), 1);
  EXPECT_EQ(log.Count("No active speaker: keeping the choice until one comes back.", 2), 1);
}

// No default (it went with its device, and the system has named no other
// yet) is a normal event: it is said, not reported as a failure, and the
// first listed device takes its place.
TEST_F(DeviceListsTest, NoDefaultIsNoError) {
  AddDevices();
  // The virtual default would lead to Mic A as well, so the two log checks below are what tell
  // this path apart from an ordinary query.
  audio_sim::InjectFailure(audio_sim::Op::GetDefaultAudioEndpoint, E_NOTFOUND);
  EXPECT_EQ(Run(eCapture, true, {}), "Mic A#1");
  EXPECT_EQ(log.CountContaining("GetDefaultAudioEndpoint failed", 3), 0);
  EXPECT_EQ(log.Count("No default microphone at the moment.", 1), 1);
}

TEST_F(DeviceListsTest, EnumerationFailureThrowsToTheCaller) {
  AddDevices();
  audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, kFailure);
  // Called directly and not through Run, because the exception itself is the expected result. The
  // empty fatalTexts shows that UpdateDeviceList leaves the reaction to its caller.
  EXPECT_THROW(UpdateDeviceList(app, *controller, eCapture, true, {}, Recorder()), std::runtime_error);
  EXPECT_TRUE(app.fatalTexts.empty());
}

class DeactivationTest : public DeviceListsTest {
 protected:
  void SetUp() override {
    AddDevices();
    // The defaults are the second real devices and not the first, so a choice that followed the
    // default can be told from one that fell back to the head of the list.
    audio_sim::SetDefaultEndpoint(L"mic-b");
    audio_sim::SetDefaultEndpoint(L"spk-b");
    ASSERT_EQ(Run(eCapture, true, {}), "Mic B#2");
    ASSERT_EQ(Run(eRender, true, {}), "Speakers B#2");
    // The tests count updates and publications from the deactivation on, so those of the set-up
    // are dropped.
    app.listUpdates.clear();
    published.clear();
  }
  // Calls the reaction on the test thread without going through a notification, so nothing has to
  // be flushed before checking.
  bool Deactivated() { return onAudioDeviceDeactivated(&app, controller); }
};

TEST_F(DeactivationTest, ChosenMicrophoneRemovedResetsToTheDefaultWithAWarning) {
  audio_sim::RemoveEndpoint(L"mic-b");
  // The new default is Mic C and not Mic A, the first one left, so the test can see that the reset
  // follows the default.
  audio_sim::SetDefaultEndpoint(L"mic-c");
  EXPECT_TRUE(Deactivated());
  ASSERT_EQ(app.warnings.size(), 1u);
  EXPECT_EQ(app.warnings[0].first, "A device change has been detected. Resetting to the default microphone.");
  EXPECT_FALSE(app.warnings[0].second);
  ASSERT_EQ(app.listUpdates.size(), 2u);
  // Microphones are updated first and speakers second. Only the direction that lost its chosen
  // device is reset; the other one is just listed again.
  EXPECT_TRUE(app.listUpdates[0].microphone && app.listUpdates[0].reset);
  EXPECT_TRUE(!app.listUpdates[1].microphone && !app.listUpdates[1].reset);
  EXPECT_EQ(controller->selectedMicrophone, Dev(L"mic-c", L"Mic C"));
  EXPECT_EQ(controller->selectedSpeaker, Dev(L"spk-b", L"Speakers B"));
  EXPECT_EQ(controller->microphones.size(), 2u);
}

TEST_F(DeactivationTest, ChosenSpeakerRemovedResetsSpeakersOnly) {
  // The endpoint still exists here but is no longer active, which has to count as a loss just like
  // a removal.
  audio_sim::SetEndpointState(L"spk-b", DEVICE_STATE_UNPLUGGED);
  EXPECT_TRUE(Deactivated());
  ASSERT_EQ(app.warnings.size(), 1u);
  EXPECT_EQ(app.warnings[0].first, "A device change has been detected. Resetting to the default speakers.");
  ASSERT_EQ(app.listUpdates.size(), 2u);
  EXPECT_FALSE(app.listUpdates[0].reset);
  EXPECT_TRUE(app.listUpdates[1].reset);
  EXPECT_EQ(controller->selectedMicrophone, Dev(L"mic-b", L"Mic B"));
  // The system's default went elsewhere; whatever it is, it is an active speaker.
  EXPECT_EQ(controller->speakers.size(), 1u);
  EXPECT_EQ(controller->selectedSpeaker, Dev(L"spk-a", L"Speakers A"));
}

// Mic A was not chosen, so both directions are updated without a reset. The microphone list
// shrinks from 3 to 2, and each of the two updates publishes once.
TEST_F(DeactivationTest, OtherDeviceRemovedPublishesWithoutWarningOrChange) {
  audio_sim::RemoveEndpoint(L"mic-a");
  EXPECT_TRUE(Deactivated());
  EXPECT_TRUE(app.warnings.empty());
  ASSERT_EQ(app.listUpdates.size(), 2u);
  EXPECT_FALSE(app.listUpdates[0].reset);
  EXPECT_FALSE(app.listUpdates[1].reset);
  EXPECT_EQ(controller->selectedMicrophone, Dev(L"mic-b", L"Mic B"));
  EXPECT_EQ(controller->microphones.size(), 2u);
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(DeactivationTest, PendingUserChoiceChangesNothing) {
  // While a choice by the user is pending, the reaction still returns true but asks for no update,
  // so the removed Mic B stays selected.
  controller->deviceSelectionPending = true;
  audio_sim::RemoveEndpoint(L"mic-b");
  EXPECT_TRUE(Deactivated());
  EXPECT_TRUE(app.warnings.empty());
  EXPECT_TRUE(app.listUpdates.empty());
  EXPECT_EQ(controller->selectedMicrophone, Dev(L"mic-b", L"Mic B"));
}

// Every microphone gone at once (the sound server went away) leaves nothing
// to choose: the choice and its list stay, with no warning and no fatal end,
// and the speakers are published as usual. The way back is an activation.
TEST_F(DeactivationTest, EveryMicrophoneGoneKeepsTheChoiceUntilOneComesBack) {
  for (const wchar_t* id : {L"mic-a", L"mic-b", L"mic-c"}) audio_sim::RemoveEndpoint(id);
  EXPECT_TRUE(Deactivated());
  EXPECT_TRUE(app.warnings.empty());
  EXPECT_TRUE(app.fatalTexts.empty());
  // The microphone update is left out altogether, so the single entry is the one for the speakers.
  ASSERT_EQ(app.listUpdates.size(), 1u);
  EXPECT_FALSE(app.listUpdates[0].microphone);
  EXPECT_EQ(controller->selectedMicrophone, Dev(L"mic-b", L"Mic B"));
  EXPECT_EQ(controller->microphones.size(), 3u);

  app.listUpdates.clear();
  // No microphone has returned at this point, so this stands for an activation elsewhere: again
  // only the speakers are updated.
  EXPECT_TRUE(onAudioDeviceActivated(&app));
  ASSERT_EQ(app.listUpdates.size(), 1u) << "a direction with no device is not published";
  EXPECT_FALSE(app.listUpdates[0].microphone);
  EXPECT_TRUE(app.fatalTexts.empty());
}

}  // namespace
