// The capture and render supervisor threads on the simulated system with the
// virtual-device stand-in, device failures injected into the stand-ins.
#include "audio/supervisor/Supervisors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>
#include <thread>

#include "CaptureTestSupport.h"
#include "audio/supervisor/DeviceLists.h"
#include "core/AppConfig.h"
#include "platform/win32/Synch.h"
#include "tests/platform/SimTestUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kGenFailure = 31;  // ERROR_GEN_FAILURE

class SupervisorTest : public CaptureTest {
 protected:
  static inline const std::wstring kMic3 = L"{0.0.1.00000000}.{capture-usb}";
  static inline const std::wstring kSpeaker2 = L"{0.0.0.00000000}.{capture-headphones}";

  void SetUp() override {
    CaptureTest::SetUp();
    gConfig.s = "http://127.0.0.1:9/v1/models";  // nothing listens: the pipeline stays local
    for (auto [id, name, flow] : {std::tuple{kMic3, L"USB Mic", eCapture}, std::tuple{kSpeaker2, L"Headphones", eRender}}) {
      ASSERT_EQ(audio_sim::AddEndpoint(SimEndpoint(id, name, flow, 16000, 1)), id);
    }
    audio_sim::SetCaptureSource(kMic3, audio_sim::MakeToneSource(550.0, 0.3f));
    app.listUpdateHook = [this](const FakeApp::ListUpdate& u) {
      UpdateDeviceList(app, *controller, u.microphone ? eCapture : eRender, u.reset, u.excluded, nullptr);
    };
  }
  void TearDown() override {
    Stop(controller ? controller->stopCaptureEvent : nullptr, captureThread);
    Stop(controller ? controller->stopRenderEvent : nullptr, renderThread);
    CaptureTest::TearDown();
  }

  // Runs a supervisor on a thread of its own; its result arrives in the future.
  std::future<uint32_t> Start(uint32_t (*routine)(IQuorvelApp*, std::shared_ptr<Controller>), std::thread& thread) {
    auto task = std::make_shared<std::packaged_task<uint32_t()>>([this, routine] { return routine(&app, controller); });
    std::future<uint32_t> result = task->get_future();
    thread = std::thread([task] { (*task)(); });
    return result;
  }
  // Signals the stop event and joins; false when the thread did not end in 10 s.
  bool Stop(HANDLE event, std::thread& thread, std::future<uint32_t>* result = nullptr) {
    if (!thread.joinable()) return true;
    SetEvent(event);
    bool ended = true;
    if (result) ended = result->wait_for(10s) == std::future_status::ready;
    if (ended) thread.join();
    else thread.detach();
    return ended;
  }

  // Every captured log line, for the message of a failed wait.
  std::string LogText() const {
    std::string all;
    for (const auto& [level, text] : log.Lines()) all += std::to_string(level) + " " + text + "\n";
    return all;
  }

  std::thread captureThread, renderThread;
};

TEST_F(SupervisorTest, MicrophoneFailingTwiceIsExcludedAndTheThirdRuns) {
  audio_sim::InjectFailure(audio_sim::Op::Initialize, E_FAIL, kMic);
  audio_sim::InjectFailure(audio_sim::Op::Initialize, E_FAIL, kMic2);
  auto result = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(WaitUntil([this] { return audio_sim::StartedStreamCount(kMic3) >= 1; }, 30000)) << LogText();
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_EQ(app.warnings.size(), 2u);
    EXPECT_EQ(app.warnings[0].first, "A device 'Microphone' has a problem and cannot be used: Init capture failed.");
    EXPECT_EQ(app.warnings[1].first, "A device 'Headset' has a problem and cannot be used: Init capture failed.");
    EXPECT_TRUE(app.warnings[0].second && app.warnings[1].second);  // the thread waited for each box
    ASSERT_EQ(app.listUpdates.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(app.listUpdates[i].microphone && app.listUpdates[i].reset);
      EXPECT_EQ(app.listUpdates[i].excluded.size(), i + 1);  // the exclusions only grow
    }
  }
  EXPECT_EQ(controller->getSelectedMicrophone().id, kMic3);
  EXPECT_EQ(log.Count("Capture.Run failed with exception: Init capture failed."), 2);
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &result));
  EXPECT_EQ(result.get(), 0u);
}

TEST_F(SupervisorTest, SeveralResetRequestsBetweenPassesRestartOnce) {
  auto result = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(log.WaitFor("Rendering has been started.", 10s));
  for (int i = 0; i < 3; ++i) controller->renderResetRequested = true;
  ASSERT_TRUE(log.WaitFor("Modifications have been detected, resetting the render.", 5s));
  ASSERT_TRUE(WaitUntil([this] { return log.Count("Rendering has been started.") == 2; }));
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &result));
  EXPECT_EQ(result.get(), 0u);
  EXPECT_EQ(log.Count("Modifications have been detected, resetting the render."), 1);
  EXPECT_EQ(log.Count("Rendering has been started."), 2);
}

TEST_F(SupervisorTest, RefusedDriverOpenSilencesOneDirectionOnly) {
  driver_standin::RefuseCode(IOCTL_PLX_SET_INTERFACE_VERSION, kGenFailure, 1);
  auto render = Start(CmdWasapiRender, renderThread);
  ASSERT_EQ(render.wait_for(10s), std::future_status::ready);
  renderThread.join();
  EXPECT_NE(render.get(), 0u);
  EXPECT_EQ(log.StartingWith("OpenDeviceInterface() failed, st=").size(), 1u);
  auto capture = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &capture));
  EXPECT_EQ(capture.get(), 0u);
}

TEST_F(SupervisorTest, SpeakerRefusedAfterEngineInitGivesWayToTheSecond) {
  driver_standin::RefuseCode(IOCTL_PLX_CREATE_FILTER, kGenFailure, 1);
  auto result = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(WaitUntil([] { return audio_sim::StartedStreamCount(kSpeaker2) >= 1; }, 20000));
  EXPECT_EQ(controller->getSelectedSpeaker().id, kSpeaker2);
  EXPECT_EQ(log.Count("Render.Run failed with exception: Cannot create the filter."), 1);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_EQ(app.warnings.size(), 1u);
    EXPECT_EQ(app.warnings[0].first, "A device 'Speakers' has a problem and cannot be used: Cannot create the filter.");
  }
  EXPECT_EQ(audio_sim::StartedStreamCount(kSpeaker), 0);
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &result));
}

TEST_F(SupervisorTest, StopEventsEndBothThreadsAbortPathsAndCloseHandles) {
  const int before = driver_standin::OpenHandleCount();
  auto capture = Start(CmdWasapiCapture, captureThread);
  auto render = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  ASSERT_TRUE(log.WaitFor("Rendering has been started.", 10s));
  EXPECT_EQ(driver_standin::OpenHandleCount(), before + 2);
  driver_standin::ClearRequestLog();
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &capture));
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &render));
  EXPECT_EQ(capture.get(), 0u);
  EXPECT_EQ(render.get(), 0u);
  EXPECT_TRUE(log.Has(1, "Stopping because the event triggered (speaker)."));
  EXPECT_GE(CountRequests(IOCTL_PLX_ABORT_DATA_PATH, 1), 1u);  // the pipelines abort too
  EXPECT_GE(CountRequests(IOCTL_PLX_ABORT_DATA_PATH, 2), 1u);
  EXPECT_EQ(driver_standin::OpenHandleCount(), before);
  // The pipelines abort through interfaces that are still open.
  for (const auto& [level, text] : log.Lines())
    EXPECT_FALSE(level == 3 && text.find("Abort") != std::string::npos) << text;
}

TEST_F(SupervisorTest, NewlyPluggedDeviceRepublishesBothListsKeepingTheChoice) {
  auto result = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s)) << LogText();
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    app.listUpdates.clear();
  }
  const std::wstring plugged = L"{0.0.1.00000000}.{capture-plugged}";
  audio_sim::EndpointDesc desc = SimEndpoint(plugged, L"Plugged Mic", eCapture, 16000, 1);
  desc.state = DEVICE_STATE_UNPLUGGED;
  ASSERT_EQ(audio_sim::AddEndpoint(desc), plugged);
  ASSERT_TRUE(audio_sim::SetEndpointState(plugged, DEVICE_STATE_ACTIVE));
  ASSERT_TRUE(WaitUntil(
      [this] {
        std::lock_guard<std::mutex> lock(app.mutex);
        return app.listUpdates.size() >= 2;
      },
      5000));
  std::this_thread::sleep_for(100ms);  // a late extra update would show here
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_EQ(app.listUpdates.size(), 2u);
    EXPECT_TRUE(app.listUpdates[0].microphone);
    EXPECT_FALSE(app.listUpdates[1].microphone);
    for (const auto& update : app.listUpdates) {
      EXPECT_FALSE(update.reset);
      EXPECT_TRUE(update.excluded.empty());
    }
  }
  // The republished list holds the new microphone; the choice stays.
  EXPECT_EQ(controller->getSelectedMicrophone().id, kMic);
  EXPECT_EQ(controller->getSelectedSpeaker().id, kSpeaker);
  {
    std::lock_guard<std::mutex> lock(controller->microphoneMutex);
    bool listed = false;
    for (const auto& d : controller->microphones) listed = listed || d.id == plugged;
    EXPECT_TRUE(listed);
  }
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &result));
}

// The chosen device of a direction is unplugged while both pipelines run: the
// removal handler of the capture supervisor resets that direction to the
// system default, the pipeline restarts on it, and the restarts settle.
struct UnplugCase {
  const char* what;
  EDataFlow flow;
  const char* started;  // the pipeline's start line
};

class SupervisorUnplugTest : public SupervisorTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(SupervisorUnplugTest, ChosenDeviceUnpluggedMovesToTheDefaultAndSettles) {
  const UnplugCase& c = GetParam();
  const bool mic = c.flow == eCapture;
  const std::wstring gone = mic ? kMic : kSpeaker;
  const std::wstring next = mic ? kMic3 : kSpeaker2;
  // The lists as start-up publishes them; the system default is elsewhere.
  UpdateDeviceList(app, *controller, eCapture, false, {}, nullptr);
  UpdateDeviceList(app, *controller, eRender, false, {}, nullptr);
  ASSERT_TRUE(audio_sim::SetDefaultEndpoint(next));
  auto capture = Start(CmdWasapiCapture, captureThread);
  auto render = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s)) << LogText();
  ASSERT_TRUE(log.WaitFor("Rendering has been started.", 10s)) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return audio_sim::StartedStreamCount(gone) >= 1; }, 5000)) << LogText();

  ASSERT_TRUE(audio_sim::SetEndpointState(gone, DEVICE_STATE_UNPLUGGED));
  ASSERT_TRUE(WaitUntil([&] { return audio_sim::StartedStreamCount(next) >= 1; }, 20000)) << LogText();
  std::this_thread::sleep_for(2s);  // further restarts would show here
  EXPECT_EQ((mic ? controller->getSelectedMicrophone() : controller->getSelectedSpeaker()).id, next);
  EXPECT_GE(audio_sim::StartedStreamCount(next), 1) << LogText();
  EXPECT_LE(log.Count(c.started), 4) << LogText();
  {
    const std::string reset = mic ? "A device change has been detected. Resetting to the default microphone."
                                  : "A device change has been detected. Resetting to the default speakers.";
    std::lock_guard<std::mutex> lock(app.mutex);
    int resets = 0;
    for (const auto& warning : app.warnings) resets += warning.first == reset ? 1 : 0;
    EXPECT_EQ(resets, 1);
  }
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &capture));
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &render));
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorUnplugTest,
                         ::testing::Values(UnplugCase{"microphone", eCapture, "Capturing has been started."},
                                           UnplugCase{"speaker", eRender, "Rendering has been started."}),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) { return std::string(info.param.what); });

TEST_F(SupervisorTest, ThrowingPipelineConstructionEndsThatDirectionOnly) {
  driver_standin::RefuseCode(IOCTL_PLX_CREATE_FILTER, kGenFailure, 1);  // the capture pipeline builds its filter
  auto capture = Start(CmdWasapiCapture, captureThread);
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  captureThread.join();
  EXPECT_EQ(capture.get(), 0u);
  EXPECT_EQ(log.StartingWith("The capture has ended: Cannot create the filter.").size(), 1u);
  auto render = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(log.WaitFor("Rendering has been started.", 10s));
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &render));
}

// The sound server goes away for 3.5 s and comes back in pieces: its other
// devices at once, the microphone and the speakers in use a moment later,
// in either order. Each pipeline waits for its own device from when the
// system answers again and starts once on it: no box, no reset to another
// device, one restart of each, and the capture's echo canceller on the
// speakers in the end.
enum class Order { Together, SpeakersFirst, MicrophoneFirst };
struct ReturnCase {
  const char* what;
  Order order;
};

class SupervisorReturnTest : public SupervisorTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(SupervisorReturnTest, TheDevicesInUseComingBackLateAreWaitedFor) {
  const ReturnCase& c = GetParam();
  UpdateDeviceList(app, *controller, eCapture, true, {}, nullptr);
  UpdateDeviceList(app, *controller, eRender, true, {}, nullptr);
  const AudioDeviceInfo microphone = controller->getSelectedMicrophone();
  const AudioDeviceInfo speaker = controller->getSelectedSpeaker();
  ASSERT_EQ(microphone.id, kMic);
  ASSERT_EQ(speaker.id, kSpeaker);
  auto capture = Start(CmdWasapiCapture, captureThread);
  auto render = Start(CmdWasapiRender, renderThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s)) << LogText();
  ASSERT_TRUE(log.WaitFor("Rendering has been started.", 10s)) << LogText();

  const std::vector<std::wstring> others = {kMic2, kMic3, kSpeaker2, driver_standin::EndpointId(PLX_DIRECTION_CAPTURE),
                                            driver_standin::EndpointId(PLX_DIRECTION_RENDER)};
  std::vector<std::wstring> all = others;
  all.insert(all.end(), {kMic, kSpeaker});
  ASSERT_TRUE(audio_sim::SetEndpointStates(all, DEVICE_STATE_NOTPRESENT));
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(audio_sim::SetEndpointStates(others, DEVICE_STATE_ACTIVE));
  std::this_thread::sleep_for(1500ms);
  // Back 1.5 s after the others, the second of them 1 s later.
  std::vector<std::wstring> first = {kMic, kSpeaker}, second;
  if (c.order != Order::Together) {
    first = {c.order == Order::SpeakersFirst ? kSpeaker : kMic};
    second = {c.order == Order::SpeakersFirst ? kMic : kSpeaker};
  }
  ASSERT_TRUE(audio_sim::SetEndpointStates(first, DEVICE_STATE_ACTIVE));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(audio_sim::SetEndpointStates(second, DEVICE_STATE_ACTIVE));

  ASSERT_TRUE(WaitUntil([&] { return log.Count("Rendering has been started.") >= 2; }, 10000)) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Capturing has been started.") >= 2; }, 10000)) << LogText();
  std::this_thread::sleep_for(2s);  // a second restart would show here
  EXPECT_EQ(controller->getSelectedMicrophone(), microphone);
  EXPECT_EQ(controller->getSelectedSpeaker(), speaker);
  // The capture has its echo canceller on the speakers, also when it came
  // back before them (that one built again, without a restart).
  EXPECT_FALSE(controller->captureWithoutEchoCanceller.load()) << LogText();
  EXPECT_GE(audio_sim::StartedStreamCount(kMic), 1) << LogText();
  EXPECT_GE(audio_sim::StartedStreamCount(kSpeaker), 1) << LogText();
  EXPECT_EQ(audio_sim::StartedStreamCount(kSpeaker2), 0) << LogText();
  EXPECT_EQ(log.Count("Modifications have been detected, resetting the capture."), 1) << LogText();
  EXPECT_EQ(log.Count("Modifications have been detected, resetting the render."), 1) << LogText();
  EXPECT_EQ(log.StartingWith("Capture.Run failed").size() + log.StartingWith("Render.Run failed").size(), 0u)
      << LogText();
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_TRUE(app.warnings.empty()) << app.warnings.front().first;
    EXPECT_TRUE(app.fatalTexts.empty());
  }
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &capture));
  EXPECT_TRUE(Stop(controller->stopRenderEvent, renderThread, &render));
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorReturnTest,
                         ::testing::Values(ReturnCase{"together", Order::Together},
                                           ReturnCase{"speakers_first", Order::SpeakersFirst},
                                           ReturnCase{"microphone_first", Order::MicrophoneFirst}),
                         [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.what); });

// The virtual microphone comes back a moment after the capture has started
// again without it, as after a sound server's return: its volume is pinned
// once it is there, without another restart. (The render's start provides
// the virtual speakers itself in this world.)
TEST_F(SupervisorTest, AVirtualMicrophoneBackAfterTheStartGetsItsVolumePinned) {
  UpdateDeviceList(app, *controller, eCapture, true, {}, nullptr);
  UpdateDeviceList(app, *controller, eRender, true, {}, nullptr);
  auto capture = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s)) << LogText();
  const std::wstring mic = driver_standin::EndpointId(PLX_DIRECTION_CAPTURE);
  ASSERT_TRUE(audio_sim::RemoveEndpoint(mic));
  controller->captureResetRequested = true;
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Capturing has been started.") == 2; }, 10000)) << LogText();
  EXPECT_EQ(log.Count("Failed to create volume control"), 1) << LogText();

  ASSERT_EQ(audio_sim::AddEndpoint(SimEndpoint(mic, L"Virtual Mic (Quorvel.ai)", eCapture, 16000, 1)), mic);
  ASSERT_EQ(audio_sim::SetEndpointVolume(mic, 1.0f), true);
  auto volume = [&] { return audio_sim::GetEndpointVolume(mic).value_or(-1.0f); };
  EXPECT_TRUE(WaitUntil([&] { return volume() == 0.5f; }, 10000)) << volume() << "\n" << LogText();
  EXPECT_EQ(log.Count("Virtual microphone volume control enabled"), 2) << LogText();
  EXPECT_EQ(log.Count("Failed to create volume control"), 1) << LogText();
  EXPECT_EQ(log.Count("Capturing has been started."), 2) << LogText();
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &capture));
}

// A device that is there and fails to start is excluded with a box (as
// ever); when its direction is left without any device while the box is
// open, the thread waits for one instead of ending the program.
TEST_F(SupervisorTest, ADirectionLeftWithoutDevicesUnderABoxWaitsForOne) {
  audio_sim::InjectFailure(audio_sim::Op::Initialize, E_FAIL, kMic);
  std::promise<void> boxClosed;
  std::shared_future<void> closed = boxClosed.get_future().share();
  app.warningHook = [closed](const std::string&, bool wait) {
    if (wait) closed.wait();
  };
  // A fatal end is recorded; the thread goes on, so that the test can tell.
  app.listUpdateHook = [this](const FakeApp::ListUpdate& u) {
    try {
      UpdateDeviceList(app, *controller, u.microphone ? eCapture : eRender, u.reset, u.excluded, nullptr);
    } catch (const FakeApp::Ended&) {
    }
  };
  auto result = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(WaitUntil([this] { return log.Count("Capture.Run failed with exception: Init capture failed.") == 1; },
                        10000))
      << LogText();
  // Every microphone goes while the box is open.
  ASSERT_TRUE(audio_sim::SetEndpointStates({kMic, kMic2, kMic3, driver_standin::EndpointId(PLX_DIRECTION_CAPTURE)},
                                           DEVICE_STATE_NOTPRESENT));
  std::this_thread::sleep_for(300ms);
  boxClosed.set_value();
  std::this_thread::sleep_for(1000ms);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_TRUE(app.fatalTexts.empty()) << app.fatalTexts.front();
  }
  // A microphone comes: the capture starts on it.
  ASSERT_TRUE(audio_sim::SetEndpointState(kMic3, DEVICE_STATE_ACTIVE));
  ASSERT_TRUE(WaitUntil([] { return audio_sim::StartedStreamCount(kMic3) >= 1; }, 10000)) << LogText();
  EXPECT_EQ(controller->getSelectedMicrophone().id, kMic3);
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &result));
}

// The sound server dies again while the capture sets up its stream on the
// microphone that came back with it: that is the server's outage, not the
// microphone's fault. The endpoint being set up has left for good (the
// server brings the microphone back as a new one), so the set-up gives it up
// instead of retrying it for ten seconds, the capture waits for the server
// as after any restart, and starts on the same microphone once it is back:
// no box, no exclusion.
TEST_F(SupervisorTest, AServerThatDiesAgainDuringTheSetUpIsWaitedFor) {
  UpdateDeviceList(app, *controller, eCapture, true, {}, nullptr);
  UpdateDeviceList(app, *controller, eRender, true, {}, nullptr);
  auto result = Start(CmdWasapiCapture, captureThread);
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s)) << LogText();
  const std::vector<std::wstring> others = {kMic2, kMic3, kSpeaker, kSpeaker2,
                                            driver_standin::EndpointId(PLX_DIRECTION_CAPTURE)};
  std::vector<std::wstring> all = others;
  all.push_back(kMic);
  ASSERT_TRUE(audio_sim::SetEndpointStates(all, DEVICE_STATE_NOTPRESENT));
  ASSERT_TRUE(log.WaitFor("Waiting for the microphone to be active: Microphone", 5s)) << LogText();
  // Back, but the server cannot give the microphone a stream before it dies again.
  audio_sim::InjectFailure(audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED, kMic);
  ASSERT_TRUE(audio_sim::SetEndpointStates(all, DEVICE_STATE_ACTIVE));
  const std::string opened = "Using audio capture endpoint with Name: Microphone - ID: " + std::string(kMic.begin(), kMic.end());
  ASSERT_TRUE(WaitUntil([&] { return log.Count(opened) >= 2; }, 5000)) << LogText();
  std::this_thread::sleep_for(300ms);  // in the set-up's retries
  ASSERT_TRUE(audio_sim::SetEndpointStates(others, DEVICE_STATE_NOTPRESENT));
  ASSERT_TRUE(audio_sim::RemoveEndpoint(kMic));
  std::this_thread::sleep_for(1000ms);
  audio_sim::ClearFailures();
  ASSERT_EQ(audio_sim::AddEndpoint(SimEndpoint(kMic, L"Microphone", eCapture, 16000, 1)), kMic);
  audio_sim::SetCaptureSource(kMic, audio_sim::MakeToneSource(440.0, 0.3f));
  ASSERT_TRUE(audio_sim::SetEndpointStates(others, DEVICE_STATE_ACTIVE));
  ASSERT_TRUE(WaitUntil([this] { return log.Count("Capturing has been started.") >= 2; }, 5000)) << LogText();
  EXPECT_EQ(controller->getSelectedMicrophone().id, kMic);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_TRUE(app.warnings.empty()) << app.warnings.front().first;
    for (const auto& update : app.listUpdates) EXPECT_TRUE(update.excluded.empty());
  }
  EXPECT_TRUE(Stop(controller->stopCaptureEvent, captureThread, &result));
}

}  // namespace
