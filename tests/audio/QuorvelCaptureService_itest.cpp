// The capture pipeline against the stand-in processing service over loopback
// TLS: accent mode through the server list and direct, a stalled service,
// a server list that never answers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CaptureTestSupport.h"
#include "core/AppConfig.h"
#include "platform/system/MmTimer.h"
#include "tools/standin_service/StandinService.h"

namespace {

using namespace std::chrono_literals;

// The longest run of exact zeros in `samples` from `from` on.
size_t LongestSilence(const std::vector<float>& samples, size_t from) {
  size_t longest = 0, run = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

double Energy(const std::vector<float>& samples, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < samples.size(); ++i) e += samples[i] * samples[i];
  return e / static_cast<double>(std::max<size_t>(1, to - from));
}

class CaptureServiceTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    service = std::make_unique<standin::StandinService>(streaming_test::TlsServiceOptions());
    ASSERT_TRUE(service->Start());
    controller->setModelType(1);
    controller->setModelName("accent-test");
    mDefaultServerList = gConfig.s;
    gConfig.s = service->http()->base_url() + "/v1/models";
  }
  void TearDown() override {
    CaptureTest::TearDown();
    service->Stop();
    service.reset();
    gConfig.s = mDefaultServerList;
    gConfig.direct = false;
  }
  streaming_test::ScopedWorkDir workDir;
  std::unique_ptr<standin::StandinService> service;
  std::string mDefaultServerList;
};

TEST_F(CaptureServiceTest, AccentCallsThroughTheServerListAndDirect) {
  struct Case {
    bool direct;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.direct ? "direct" : "server list");
    log.Clear();
    gConfig.direct = c.direct;
    if (c.direct) gConfig.s = service->grpc_endpoint();
    capture = std::make_unique<QuorvelCapture>(controller, dev);
    StartRun();
    ASSERT_TRUE(log.WaitFor("Ready to establish connection to: " + service->grpc_endpoint() + ".", 10s));
    EXPECT_EQ(log.Count(c.direct ? "Connect to " + gConfig.s : "Fetching audio servers from " + gConfig.s), 1);
    const int64_t answeredBefore = service->frames_answered();
    StartRecorder();
    ASSERT_TRUE(WaitUntil([&] { return service->frames_answered() > answeredBefore + 100; }, 10000));
    EXPECT_TRUE(log.Has(1, "Audio Processing: ACCENT CONVERSION"));
    ASSERT_TRUE(recorder->WaitForFrames(32000, 10000));
    const auto samples = recorder->Samples();
    EXPECT_GT(Energy(samples, samples.size() - 8000, samples.size()), 1e-4);
    StopRecorder();
    ASSERT_TRUE(log.WaitFor("======= RX Network Stats for Microphone Path =======", 5s));
    EXPECT_TRUE(StopRun());
    EXPECT_EQ(failure, "");
    capture.reset();
    EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);  // the pipeline closed it, as the supervisor expects
  }
}

TEST_F(CaptureServiceTest, StalledServiceFallsBackWithoutGapsAndANewCallStreams) {
  standin::FaultKnobs faults;
  faults.stall_after = 100;  // two seconds of a call, then silence with the call open
  service->SetFaults(faults);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Ready to establish connection to: " + service->grpc_endpoint() + ".", 10s));
  // When each block of samples reached the driver.
  std::mutex writesMutex;
  std::vector<std::chrono::steady_clock::time_point> writes;
  const int tap = driver_standin::AddWriteTap([&](const int32_t*, uint32_t, uint64_t) {
    std::lock_guard<std::mutex> lock(writesMutex);
    writes.push_back(std::chrono::steady_clock::now());
  });
  // The tap goes before the vector it fills, however the test ends.
  struct TapGuard {
    int token;
    ~TapGuard() { driver_standin::RemoveWriteTap(token); }
  } tapGuard{tap};
  StartRecorder();
  ASSERT_TRUE(WaitUntil([&] { return service->frames_received() >= 100; }, 10000));
  const uint64_t stalledAt = recorder->FramesRecorded();
  const auto stallTime = std::chrono::steady_clock::now();
  // Five seconds into the stall: the ticks went on at their pace, every gap
  // between two writes stayed within 100 ms, and the end is the injection
  // sound (the tone), not silence.
  ASSERT_TRUE(recorder->WaitForFrames(stalledAt + 5 * 16000, 15000));
  const auto samples = recorder->Samples();
  EXPECT_GT(Energy(samples, samples.size() - 8000, samples.size()), 1e-4);
  EXPECT_TRUE(log.Has(1, "Audio Processing: ACCENT CONVERSION"));
  {
    std::lock_guard<std::mutex> lock(writesMutex);
    ASSERT_GT(writes.size(), 250u);
    std::chrono::steady_clock::duration longest{};
    // From the stall on (the call's first tick, which looks up the recording
    // applications, is not the subject here).
    for (size_t i = 1; i < writes.size(); ++i)
      if (writes[i - 1] >= stallTime) longest = std::max(longest, writes[i] - writes[i - 1]);
    EXPECT_LE(longest, 100ms);
  }
  EXPECT_EQ(log.Count("Send queue full and timeout reached. Dropping audio packet."), 0);

  // With replies back (a new call on a healthy service) frames stream again.
  service->SetFaults(standin::FaultKnobs());
  StopRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is no longer used (by another application).", 5s));
  const int64_t answered = service->frames_answered();
  StartRecorder();
  EXPECT_TRUE(WaitUntil([&] { return service->frames_answered() > answered + 50; }, 10000));
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureServiceTest, HeldServerListNeitherStallsTheMicrophoneNorTheStop) {
  standin::FaultKnobs faults;
  faults.http_never_answer = true;
  service->SetFaults(faults);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Fetching audio servers from " + gConfig.s, 10s));
  StartRecorder();
  // The fetch is held; the ticks go on in the local loop with the injection sound.
  ASSERT_TRUE(recorder->WaitForFrames(2 * 16000, 10000));
  const auto samples = recorder->Samples();
  EXPECT_LE(LongestSilence(samples, 8000), 1600u);
  EXPECT_GT(Energy(samples, samples.size() - 8000, samples.size()), 1e-4);
  // A stop during the attempt: Run returns within the fetch's 5 s time-out
  // and half a second, with nothing left running.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopRun(5500 + 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms + 1500ms);
  EXPECT_EQ(failure, "");
  capture.reset();
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

}  // namespace
