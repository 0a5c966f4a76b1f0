/*
 * Builds and takes down the surroundings in which the capture pipeline is tested: global settings,
 * simulated endpoints with tone sources, a controller with its selections and an open driver
 * interface. A test puts a pipeline in `capture` before StartRun, which executes it on a separate
 * thread and reports back through `failure` and `runEnded`. StopRun signals the controller's stop
 * event and joins that thread. Teardown ends the thread before the objects it uses are destroyed.
 */
#include "CaptureTestSupport.h"

#include <chrono>

#include "audio/WaitSeam.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "core/AppConfig.h"
#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"
#include "tests/platform/SimTestUtil.h"

// gConfig and the simulators are process-wide, so values left by an earlier test are overwritten
// here.
void UseCaptureTestSettings() {
  dmo_standin::Reset();
  wait_seam::SetSpeedUp(1);
  wininet_standin::ForceConnectedState(true);
  gConfig.bs = 10;
  gConfig.bc = 8;
  gConfig.d = false;
  gConfig.wav.clear();
  gConfig.dropout = 2;
  gConfig.direct = false;
  gConfig.disablelol = false;
  gConfig.micvol = 50;
  gConfig.vf = 75;
  gConfig.mn.clear();
  gConfig.minb = 2;
  gConfig.b = 5;
  gConfig.maxb = 8;
}

void CaptureTest::SetUp() {
  DriverTest::SetUp();
  UseCaptureTestSettings();
  for (auto [id, name, flow] : {std::tuple{kMic, L"Microphone", eCapture}, std::tuple{kMic2, L"Headset", eCapture},
                                std::tuple{kSpeaker, L"Speakers", eRender}}) {
    ASSERT_EQ(audio_sim::AddEndpoint(SimEndpoint(id, name, flow, 16000, 1)), id);
  }
  audio_sim::SetCaptureSource(kMic, audio_sim::MakeToneSource(440.0, 0.3f));
  audio_sim::SetCaptureSource(kMic2, audio_sim::MakeToneSource(660.0, 0.3f));
  ASSERT_EQ(gEnumerator.Create(), CVSSTATUS_SUCCESS);
  gApplication = &app;
  controller = std::make_shared<Controller>(&app, nullptr, false);
  SelectMicrophone(kMic, L"Microphone");
  {
    std::lock_guard<std::mutex> lock(controller->speakerMutex);
    controller->selectedSpeaker.id = kSpeaker;
    controller->selectedSpeaker.name = L"Speakers";
  }
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
}

void CaptureTest::TearDown() {
  if (runThread.joinable()) StopRun();
  StopRecorder();
  capture.reset();
  controller.reset();
  gApplication = nullptr;
  dev.Close();
  wininet_standin::ForceConnectedState(std::nullopt);
  wait_seam::SetSpeedUp(1);
  gConfig.d = false;
  gConfig.wav.clear();
  dmo_standin::Reset();
  DriverTest::TearDown();
}

void CaptureTest::SelectMicrophone(const std::wstring& id, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(controller->microphoneMutex);
  controller->selectedMicrophone.id = id;
  controller->selectedMicrophone.name = name;
}

void CaptureTest::StartRun() {
  runEnded = false;
  failure.clear();
  runThread = std::thread([this] {
    // An exception leaving a std::thread function ends the process, so its text is kept for the
    // test instead. `failure` is written before `runEnded` is set, so once RunEnded() is true the
    // text can be read.
    try {
      capture->Run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    runEnded = true;
  });
}

bool CaptureTest::StopRun(int timeoutMs) {
  SetEvent(controller->stopCaptureEvent);
  // The timeout decides the result, not how long the call takes: the join below waits for the
  // thread in either case, so `capture` is no longer in use on return.
  const bool ended = WaitUntil([this] { return runEnded.load(); }, timeoutMs);
  if (runThread.joinable()) runThread.join();
  return ended;
}

void CaptureTest::StartRecorder() {
  recorder = std::make_unique<audio_sim::SimRecorder>();
  ASSERT_EQ(recorder->Open(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE)), S_OK);
  ASSERT_EQ(recorder->Start(), S_OK);
}

void CaptureTest::StopRecorder() {
  if (recorder) recorder->Close();
  recorder.reset();
}
