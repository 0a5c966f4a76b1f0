// The capture pipeline's run loop, connection supervision and call tracking
// on the simulated system, with watchdogs on the stop and reset races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "audio/WaitSeam.h"
#include "core/AppConfig.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/system/MmTimer.h"
#include "platform/system/WinInet.h"

namespace {

using namespace std::chrono_literals;

// A server-list address nothing listens on: every fetch fails at once.
constexpr const char* kClosedList = "http://127.0.0.1:9/v1/models";

TEST_F(CaptureTest, ResetRequestMovesToTheNewMicrophone) {
  // The run loop's 500 ms passes last 2 s, so that one pass and the start
  // stand clearly apart from two passes on a loaded machine.
  wait_seam::SetSpeedUp(0.25);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  log.Clear();
  SelectMicrophone(kMic2, L"Headset");
  controller->deviceSelectionPending = true;
  const auto asked = std::chrono::steady_clock::now();
  controller->captureResetRequested = true;
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms + 1500ms);  // one pass, and the start itself
  EXPECT_TRUE(log.Has(1, "Modifications have been detected, resetting the capture."));
  EXPECT_TRUE(log.Has(1, "Using audio capture endpoint with Name: Headset - ID: {0.0.1.00000000}.{capture-headset}"));
  EXPECT_TRUE(WaitUntil([this] { return !controller->deviceSelectionPending.load(); }));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 1u);
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, OfflineStopsWritesAndOnlineRecoversOnce) {
  wait_seam::SetSpeedUp(10);  // 2 s polls take 200 ms
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Network state: Computer is online", 10s));
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is being used (by another application).", 5s));
  ASSERT_TRUE(WaitUntil([] { return CountRequests(IOCTL_PLX_WRITE_DATA) > 20; }));

  wininet_standin::ForceConnectedState(false);
  ASSERT_TRUE(log.WaitFor("Network state: Computer is offline", 5s));
  // The flag follows the line; then a tick that saw it online ends and the
  // writer thread passes on what that tick queued.
  ASSERT_TRUE(WaitUntil([this] { return !QuorvelCaptureTestAccess::Online(*capture); }));
  QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
  std::this_thread::sleep_for(100ms);
  const size_t writes = CountRequests(IOCTL_PLX_WRITE_DATA);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), writes);

  wininet_standin::ForceConnectedState(true);
  ASSERT_TRUE(log.WaitFor("Network connection recovered. Resetting buffers...", 5s));
  EXPECT_TRUE(WaitUntil([&] { return CountRequests(IOCTL_PLX_WRITE_DATA) > writes + 20; }));
  const uint64_t heard = recorder->FramesRecorded();
  ASSERT_TRUE(recorder->WaitForFrames(heard + 8000, 5000));
  const auto samples = recorder->Samples();
  double energy = 0;
  for (size_t i = samples.size() - 4000; i < samples.size(); ++i) energy += samples[i] * samples[i];
  EXPECT_GT(energy / 4000, 1e-4);
  EXPECT_EQ(log.Count("Network connection recovered. Resetting buffers..."), 1);
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, NoRecordingApplicationMeansNoWork) {
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is being used (by another application).", 5s));
  ASSERT_TRUE(recorder->WaitForFrames(8000, 5000));
  StopRecorder();
  ASSERT_TRUE(WaitUntil([this] { return log.StartingWith("Call duration: ").size() == 1; }));
  // A tick in flight ends and the writer thread passes on what it queued.
  QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
  std::this_thread::sleep_for(100ms);
  // The next pull would fail and say so; none comes, nor any write or send.
  dmo_standin::FailProcessOutput(E_FAIL, 1);
  const size_t writes = CountRequests(IOCTL_PLX_WRITE_DATA);
  const uint64_t bypassed = QuorvelCaptureTestAccess::Client(*capture)->tx_packet_count();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), writes);
  EXPECT_EQ(log.Count("Failed to get buffer data (E_FAIL)"), 0);
  EXPECT_EQ(QuorvelCaptureTestAccess::Client(*capture)->tx_packet_count(), bypassed);
  EXPECT_TRUE(StopRun());
}

// A call that streamed nothing (local denoising) has no network statistics:
// its end says so instead of warning that too little data was collected.
TEST_F(CaptureTest, LocalCallEndsWithoutNetworkStatistics) {
  controller->setModelType(0);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is being used (by another application).", 5s));
  ASSERT_TRUE(recorder->WaitForFrames(8000, 5000));
  StopRecorder();
  ASSERT_TRUE(WaitUntil([this] { return log.StartingWith("Call duration: ").size() == 1; }));
  std::this_thread::sleep_for(200ms);  // a report after the stop would show here
  EXPECT_TRUE(log.Has(1, "No network stats for microphone path"));
  EXPECT_EQ(log.Count("Not enough data available (required: at least 3 seconds of data)"), 0);
  EXPECT_EQ(log.Count("======= TX Network Stats for Microphone Path ======="), 0);
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, MicCheckAndApplicationEachMakeACall) {
  // Each row: the uses in turn (application recording, mic check, and the
  // number of call lines given once the step has been seen) and the call
  // lines they give, in order.
  struct Step {
    bool app;
    bool check;
    size_t linesAfter;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::string appStart = "Virtual mic is being used (by another application).";
  const std::string checkStart = "Virtual mic is being used (mic test recording started).";
  const std::string appEnd = "Virtual mic is no longer used (by another application).";
  const std::string checkEnd = "Virtual mic is no longer used (mic test recording stopped).";
  const std::vector<Case> cases = {
      {{{false, true, 1}, {false, false, 2}}, {checkStart, checkEnd}},
      // The mic check ends while the application records: a new call begins.
      {{{true, false, 1}, {true, true, 2}, {true, false, 4}, {false, false, 5}},
       {appStart, checkStart, checkEnd, appStart, appEnd}},
      // The application stops while the mic check records: the check goes on as a call.
      {{{true, false, 1}, {true, true, 2}, {false, true, 4}, {false, false, 5}},
       {appStart, checkStart, appEnd, checkStart, checkEnd}},
  };
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    log.Clear();
    bool app = false;
    // Each step is held until the ticks have answered it, however slowly
    // they come.
    for (const Step& s : c.steps) {
      if (s.app && !app) StartRecorder();
      if (!s.app && app) StopRecorder();
      app = s.app;
      controller->micCheckCapturing = s.check;
      ASSERT_TRUE(WaitUntil([&] { return log.StartingWith("Virtual mic is").size() >= s.linesAfter; }, 10000))
          << "step " << (&s - c.steps.data());
    }
    std::this_thread::sleep_for(100ms);  // a late extra line would show here
    EXPECT_EQ(log.StartingWith("Virtual mic is"), c.lines);
  }
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, FailedDmoDrivesFromWasapiUntilAConnectRebuildsIt) {
  dmo_standin::FailCreation(E_FAIL, 1);
  gConfig.s = kClosedList;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_TRUE(log.Has(3, "Failed to create DMO. Echo issues might occur during calls."));
  EXPECT_TRUE(QuorvelCaptureTestAccess::WasapiDriven(*capture));
  StartRecorder();
  ASSERT_TRUE(recorder->WaitForFrames(16000, 10000));
  // Driven by the engine's packets: the tone reaches the recorder.
  const auto samples = recorder->Samples();
  double energy = 0;
  for (size_t i = samples.size() - 4000; i < samples.size(); ++i) energy += samples[i] * samples[i];
  EXPECT_GT(energy / 4000, 1e-4);

  EXPECT_FALSE(QuorvelCaptureTestAccess::ConnectToServer(*capture));  // the fetch fails
  EXPECT_FALSE(QuorvelCaptureTestAccess::WasapiDriven(*capture));
  EXPECT_TRUE(QuorvelCaptureTestAccess::HasDmo(*capture));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 1u);
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, StopAgainstWasapiDrivenTicksNeverHangs) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    dmo_standin::FailCreation(E_FAIL, 1);
    capture = std::make_unique<QuorvelCapture>(controller, dev);
    StartRun();
    ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
    StartRecorder();
    ASSERT_TRUE(recorder->WaitForFrames(1600 * (round + 1), 5000));
    // Resets and the stop race the engine's worker inside its tick.
    controller->captureResetRequested = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    EXPECT_TRUE(StopRun(10000)) << "watchdog";
    StopRecorder();
    capture.reset();
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    log.Clear();
  }
}

TEST_F(CaptureTest, ConnectsAgainstResetsLeaveOneTimerAtMost) {
  gConfig.s = kClosedList;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most.load(), mmtimer_standin::LiveTimers());
      std::this_thread::yield();
    }
  });
  std::thread connector([&] {
    for (int i = 0; i < 20; ++i) QuorvelCaptureTestAccess::ConnectToServer(*capture);
  });
  for (int i = 0; i < 5; ++i) {
    controller->captureResetRequested = true;
    std::this_thread::sleep_for(120ms);
  }
  connector.join();
  EXPECT_TRUE(StopRun(10000)) << "watchdog";
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), 1u);
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
  // Once the pipeline is gone no timer call reaches it.
  capture.reset();
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

// A connect rebuilds the voice-capture object while a tick may still hold
// the previous one. Its teardown joins the object's worker and closes its
// streams, which must never fall to the tick's thread under the tick lock:
// the previous object is gone by the time the connect returns. The tick is
// held at the start of a call (its log line), after it took its reference.
TEST_F(CaptureTest, AConnectLeavesNoPreviousDmoForATickToDestroy) {
  gConfig.s = kClosedList;  // the connect's fetch fails at once (denoise mode: the connection thread never connects)
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  ASSERT_TRUE(WaitUntil([] { return dmo_standin::LiveObjects() == 1; }));

  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    if (text != "Virtual mic is being used (by another application).") return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return released; });
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  };
  StartRecorder();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  std::atomic<int> liveAfterConnect{-1};
  std::thread connector([&] {
    QuorvelCaptureTestAccess::ConnectToServer(*capture);
    liveAfterConnect = dmo_standin::LiveObjects();
  });
  // A connect that does not wait for the held tick returns meanwhile.
  WaitUntil([&] { return liveAfterConnect.load() >= 0; }, 1500);
  release();
  connector.join();
  logging_standin::SetCaptureHook(nullptr);
  EXPECT_EQ(liveAfterConnect.load(), 1) << "the previous object was left to the tick";
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, ReconnectBackOffGrowsAndResets) {
  wait_seam::SetSpeedUp(10);  // 10 s take 1 s
  controller->setModelType(1);
  gConfig.s = kClosedList;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  std::vector<wait_seam::Clock::time_point> fetches;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Fetching audio servers from " + gConfig.s) > i; }, 10000));
    fetches.push_back(wait_seam::Now());
  }
  EXPECT_EQ(log.Count("Increasing reconnect interval."), 3);
  // 10, 15 and 20 s between the attempts (seam time; a second either way).
  for (int i = 0; i < 3; ++i) {
    const double seconds = std::chrono::duration<double>(fetches[i + 1] - fetches[i]).count();
    EXPECT_NEAR(seconds, 10 + 5 * i, 1.5) << i;
  }
  EXPECT_TRUE(StopRun());
  EXPECT_EQ(failure, "");
}

TEST(CaptureBackOffTest, ReconnectIntervalGrowsByFiveSecondsUpToFifteenMinutes) {
  const std::vector<std::pair<int, int>> cases = {
      {10000, 15000}, {20000, 25000}, {890000, 895000}, {895000, 900000}, {897000, 900000}, {900000, 900000},
  };
  for (const auto& [after, next] : cases)
    EXPECT_EQ(QuorvelCaptureTestAccess::NextReconnectIntervalMs(after), next) << after;
}

TEST_F(CaptureTest, StatusFollowsTheNetworkInDenoiseMode) {
  wait_seam::SetSpeedUp(10);
  controller->setModelType(0);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Application Status (updated): Ready", 10s));
  // The periodic health check of the (unreachable) default endpoint takes its
  // full 5 s; going offline while it runs must still show at once.
  ASSERT_TRUE(WaitUntil([this] { return !log.StartingWith("Performing health check on endpoint: ").empty(); }, 20000));
  wininet_standin::ForceConnectedState(false);
  ASSERT_TRUE(log.WaitFor("Application Status (updated): Disconnected", 10s));
  EXPECT_TRUE(log.StartingWith("HealthCheck: Timed out").empty()) << "the status waited for the health check";
  EXPECT_TRUE(StopRun());
  std::lock_guard<std::mutex> lock(app.mutex);
  EXPECT_EQ(app.connectionStatus, (std::vector<bool>{true, false}));
}

TEST_F(CaptureTest, DumpsOfACallFollowOptionD) {
  for (bool dumps : {false, true}) {
    SCOPED_TRACE(dumps);
    streaming_test::ScopedWorkDir workDir(false);
    gConfig.d = dumps;
    log.Clear();
    capture = std::make_unique<QuorvelCapture>(controller, dev);
    StartRun();
    ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
    StartRecorder();
    ASSERT_TRUE(recorder->WaitForFrames(4 * 16000, 10000));  // over the 3 s minimum
    StopRecorder();
    ASSERT_TRUE(WaitUntil([this] { return log.StartingWith("Call duration: ").size() == 1; }));
    EXPECT_TRUE(StopRun());
    capture.reset();
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(workDir.path())) {
      const std::string name = entry.path().filename().string();
      names.push_back(name.size() > 16 ? name.substr(16) : name);  // after "YYYYmmdd HHMMSS "
    }
    std::sort(names.begin(), names.end());
    if (dumps) {
      EXPECT_EQ(names, (std::vector<std::string>{"microphone.wav", "rxaudio.wav", "txaudio.wav"}));
      EXPECT_TRUE(log.Has(1, "Recording of sent and received audio has been started"));
    } else {
      EXPECT_TRUE(names.empty());
      EXPECT_FALSE(log.Has(1, "Recording of sent and received audio has been started"));
    }
    const auto activity = log.StartingWith("Agent voice activity: ");
    ASSERT_EQ(activity.size(), 1u);
    const double percent = std::stod(activity[0].substr(std::string("Agent voice activity: ").size()));
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
  }
}

TEST_F(CaptureTest, PassThroughFeedsBothMicCheckRecorders) {
  streaming_test::ScopedWorkDir workDir(false);
  controller->microphoneProcessingEnabled = false;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  controller->micCheckRawRecorder.Start();
  controller->micCheckProcessedRecorder.Start();
  controller->micCheckCapturing = true;
  ASSERT_TRUE(WaitUntil(
      [this] {
        return controller->micCheckRawRecorder.SampleCount() >= 16000 &&
               controller->micCheckProcessedRecorder.SampleCount() >= 16000;
      },
      10000));
  controller->micCheckCapturing = false;
  QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
  controller->micCheckRawRecorder.recording = false;
  controller->micCheckProcessedRecorder.recording = false;
  EXPECT_EQ(QuorvelCaptureTestAccess::LastMode(*capture), 0);  // pass-through
  EXPECT_TRUE(StopRun());
  // Both hold the same microphone frames: the saved files are alike.
  const auto raw = std::filesystem::path(workDir.path()) / "raw.wav";
  const auto processed = std::filesystem::path(workDir.path()) / "processed.wav";
  ASSERT_TRUE(controller->micCheckRawRecorder.Save(raw.string(), false));
  ASSERT_TRUE(controller->micCheckProcessedRecorder.Save(processed.string(), false));
  auto bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string rawBytes = bytes(raw);
  EXPECT_GT(rawBytes.size(), 16000u * 4);
  EXPECT_EQ(rawBytes, bytes(processed));
}

}  // namespace
