// The capture and render supervisor threads on the simulated system with the
// virtual-device stand-in, device failures injected into the stand-ins.
#include "audio/supervisor/Supervisors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
