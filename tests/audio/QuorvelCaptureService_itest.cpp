// The capture pipeline against the stand-in processing service over loopback
// TLS: accent mode through the server list and direct, a stalled service and
// one that answers again, a call ending while its handshake is held, the
// speaker embedding of a route, a reconnect during a call, a server list
// that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CaptureTestSupport.h"
#include "core/AppConfig.h"
#include "platform/logging/QuorvelLogging.h"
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
  // A new pipeline run, connected to the service (which has `faults`).
  ::testing::AssertionResult StartConnected(const standin::FaultKnobs& faults = {}) {
    service->SetFaults(faults);
    capture = std::make_unique<QuorvelCapture>(controller, dev);
    StartRun();
    if (log.WaitFor("Ready to establish connection to: " + service->grpc_endpoint() + ".", 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pipeline never connected to the service";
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
    ASSERT_TRUE(StartConnected());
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
  ASSERT_TRUE(StartConnected(faults));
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
  // Five seconds into the stall: the ticks went on at their pace, no gap
  // between two writes came near a tick held by the stalled service (that
  // holds for the 1 s reply window or longer; a loaded machine may delay the
  // tick thread by a few hundred ms), and the end is the injection sound (the
  // tone), not silence.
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
    EXPECT_LE(longest, 600ms);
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

// With a long model delay the reply window outlasts the time a stalled
// service takes to fill the client's send queue: the local road that follows
// offers the service frames without ever waiting for room in that queue.
TEST_F(CaptureServiceTest, OffersToAStalledServiceNeverWaitForRoomInAFullSendQueue) {
  const nlohmann::json entry = {{"model_type", "accent"}, {"model", "accent-test"},
                                {"address", service->grpc_endpoint()}, {"model_delay_ms", 1500}};
  service->SetServerList(200, nlohmann::json::array({entry}).dump());
  standin::FaultKnobs faults;
  faults.stall_after = 100;  // two seconds of a call, then silence with the call open
  ASSERT_TRUE(StartConnected(faults));
  StartRecorder();
  ASSERT_TRUE(WaitUntil([&] { return service->frames_received() >= 100; }, 10000));
  // The reply window (3 s) passes and the call takes the local road.
  ASSERT_TRUE(WaitUntil([&] { return capture->Gaps().roads[3] >= 1; }, 10000));
  const std::string wait = "Send queue full and timeout reached. Dropping audio packet.";
  const int waitsBefore = log.Count(wait);
  const uint64_t localTicks = capture->Gaps().roads[3];
  std::this_thread::sleep_for(2s);
  const uint64_t ticks = capture->Gaps().roads[3] - localTicks;
  std::printf("%d full-queue waits before the local road, %d on it; %llu local ticks in 2 s\n", waitsBefore,
              log.Count(wait) - waitsBefore, static_cast<unsigned long long>(ticks));
  EXPECT_EQ(log.Count(wait), waitsBefore) << "a tick of the local road waited for room in the send queue";
  // A hundred at the tick's pace; ticks held 100 ms each make at most twenty.
  EXPECT_GE(ticks, 30u);
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureServiceTest, ServiceAnsweringAgainBringsTheSameCallBackToTheAccentRoad) {
  standin::FaultKnobs faults;
  faults.stall_after = 100;   // two seconds of a call, then
  faults.stall_for_ms = 3000; // three seconds of dropping what arrives, then replies again
  ASSERT_TRUE(StartConnected(faults));
  StartRecorder();
  ASSERT_TRUE(WaitUntil([&] { return service->frames_received() >= 100; }, 10000));
  // The reply window passes and the call takes the local road.
  auto ticksOn = [&](int road) { return capture->Gaps().roads[road]; };
  ASSERT_TRUE(WaitUntil([&] { return ticksOn(3) >= 5; }, 5000));
  const int64_t answeredBeforeStall = service->frames_answered();

  ASSERT_TRUE(WaitUntil([&] { return service->frames_answered() > answeredBeforeStall; }, 10000))
      << "the call never offered the service a frame after the stall";
  const auto firstReply = std::chrono::steady_clock::now();
  const uint64_t accentTicks = ticksOn(2);
  ASSERT_TRUE(WaitUntil([&] { return ticksOn(2) > accentTicks; }, 5000));
  const auto backAfter = std::chrono::steady_clock::now() - firstReply;
  const uint64_t writtenAtSwitch = capture->Gaps().samplesWritten;
  EXPECT_LE(backAfter, 1000ms);
  std::printf("accent road again %.1f ms after the first reply\n",
              std::chrono::duration<double, std::milli>(backAfter).count());

  // Two more seconds: the call stays on the accent road. The change of road
  // costs at most one frame of output (the tick that switches may find no
  // reply yet); gaps elsewhere would be the loaded machine's, not the road's.
  const uint64_t heard = recorder->FramesRecorded();
  ASSERT_TRUE(recorder->WaitForFrames(heard + 2 * 16000, 10000));
  const QuorvelCapture::GapStats gaps = capture->Gaps();
  ASSERT_EQ(gaps.positions.size(), gaps.lengths.size());
  for (size_t i = 0; i < gaps.positions.size(); ++i) {
    const bool atTheSwitch =
        gaps.positions[i] + 5 * 320 >= writtenAtSwitch && gaps.positions[i] <= writtenAtSwitch + 2 * 320;
    std::printf("gap of %llu samples at output sample %llu%s\n", static_cast<unsigned long long>(gaps.lengths[i]),
                static_cast<unsigned long long>(gaps.positions[i]), atTheSwitch ? " (at the switch)" : "");
    if (atTheSwitch) {
      EXPECT_LE(gaps.lengths[i], 320u) << "a gap at output sample " << gaps.positions[i];
    }
  }
  const uint64_t before = ticksOn(3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ticksOn(3), before);
  EXPECT_EQ(service->calls_started(), 1);
  EXPECT_EQ(log.Count("Virtual mic is being used (by another application)."), 1);
  // The state-change log follows the road.
  const std::string accent = "Audio Processing: ACCENT CONVERSION";
  const std::string local = "Audio Processing: LOCAL DENOISING or AUDIO INJECTION (no server connection)";
  EXPECT_EQ(log.StartingWith("Audio Processing: "), (std::vector<std::string>{accent, local, accent}));
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureServiceTest, CallEndAgainstAHeldHandshakeHoldsNoTick) {
  streaming_test::SilentListener listener;
  gConfig.direct = true;
  gConfig.s = "localhost:" + std::to_string(listener.port());
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Ready to establish connection to: " + gConfig.s + ".", 10s));
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Initiating StreamAudio RPC", 5s));
  ASSERT_TRUE(recorder->WaitForFrames(8000, 5000));  // past the call's first tick
  // How long a tick held the tick lock whenever the probe found it held.
  std::atomic<bool> probing{true};
  std::atomic<int64_t> longestUs{0};
  std::thread probe([&] {
    while (probing) {
      const auto asked = std::chrono::steady_clock::now();
      if (!QuorvelCaptureTestAccess::TryTickLock(*capture)) {
        QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - asked).count();
        longestUs = std::max<int64_t>(longestUs, waited);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto ended = std::chrono::steady_clock::now();
  StopRecorder();
  const bool stopped = WaitUntil(
      [&] {
        for (const auto& [level, text] : log.Lines())
          if (text == "State changed from STOPPING to STOPPED. Message: Stream stopped.") return true;
        return false;
      },
      10000);
  const auto stopTook = std::chrono::steady_clock::now() - ended;
  std::this_thread::sleep_for(100ms);
  probing = false;
  probe.join();
  ASSERT_TRUE(stopped);
  std::printf("call-end stop took %.1f ms; longest tick-lock hold seen %.1f ms\n",
              std::chrono::duration<double, std::milli>(stopTook).count(), longestUs.load() / 1000.0);
  // The stop itself waited for the held connection attempt to settle ...
  EXPECT_GE(stopTook, 400ms);
  // ... while no tick was held longer than 30 ms.
  EXPECT_LE(longestUs.load(), 30000) << "a tick held the tick lock for " << longestUs.load() << " us";
  EXPECT_TRUE(log.Has(1, "No network stats for microphone path"));
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureServiceTest, AccentRouteWithASpeakerEmbeddingSendsTheEmbeddingFile) {
  std::vector<float> embedding(192);
  for (size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(i) / 192.0f - 0.5f;
  {
    std::ofstream file(Controller::kEmbeddingFile, std::ios::binary);
    file.write(reinterpret_cast<const char*>(embedding.data()), static_cast<std::streamsize>(embedding.size() * 4));
  }
  struct Case {
    const char* name;
    bool listed;  // the accent entry names a speaker embedding
  };
  for (const Case c : {Case{"with an embedding", true}, Case{"without", false}}) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry = {{"model_type", "accent"}, {"model", "accent-test"},
                            {"address", service->grpc_endpoint()}, {"model_delay_ms", 0}};
    if (c.listed) entry["speaker_embedding"] = "speaker-1";
    service->SetServerList(200, nlohmann::json::array({entry}).dump());
    const int64_t answeredBefore = service->frames_answered();
    ASSERT_TRUE(StartConnected());
    StartRecorder();
    // Frames are answered once the call's control request has been read.
    ASSERT_TRUE(WaitUntil([&] { return service->frames_answered() > answeredBefore + 5; }, 10000));
    const auto control = service->last_control();
    ASSERT_TRUE(control);
    const std::vector<float> sent(control->triton().speaker_embedding().begin(), control->triton().speaker_embedding().end());
    EXPECT_EQ(sent, c.listed ? embedding : std::vector<float>());
    StopRecorder();
    EXPECT_TRUE(StopRun());
    capture.reset();
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  }
}

TEST_F(CaptureServiceTest, ReconnectDuringAnAccentCallRestartsTheStreamOnTheNewClient) {
  ASSERT_TRUE(StartConnected());
  StartRecorder();
  ASSERT_TRUE(WaitUntil([&] { return service->frames_answered() > 50; }, 10000));
  const auto first = QuorvelCaptureTestAccess::Client(*capture);
  controller->serverChangeRequested = true;
  ASSERT_TRUE(log.WaitFor("Server change required for capture, disconnecting.", 5s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = QuorvelCaptureTestAccess::Client(*capture);
        return now != first && now->GetStreamerState() == quorvel_streamer::StreamerState::STREAMING;
      },
      10000));
  EXPECT_EQ(first->GetStreamerState(), quorvel_streamer::StreamerState::STOPPED);
  const int64_t answered = service->frames_answered();
  EXPECT_TRUE(WaitUntil([&] { return service->frames_answered() > answered + 50; }, 10000));
  EXPECT_EQ(service->calls_started(), 2);
  EXPECT_GE(QuorvelCaptureTestAccess::Client(*capture)->tx_packet_count(), 50u);
  // One call throughout, on the accent road again.
  EXPECT_EQ(log.Count("Virtual mic is being used (by another application)."), 1);
  EXPECT_EQ(log.Count("Virtual mic is no longer used (by another application)."), 0);
  const uint64_t accentTicks = capture->Gaps().roads[2];
  EXPECT_TRUE(WaitUntil([&] { return capture->Gaps().roads[2] > accentTicks + 10; }, 5000));
  EXPECT_TRUE(StopRun());
}

// A reconnect replaces the client while a tick is still using the old one.
// The old client's last reference must not fall to the tick: letting go of
// it stops its stream, which joins the client's threads and may wait for its
// connection to settle, with the tick lock held.
TEST_F(CaptureServiceTest, AReplacedClientIsNeverStoppedOnTheTick) {
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  ASSERT_TRUE(QuorvelCaptureTestAccess::ConnectToServer(*capture));
  const quorvel_streamer::AudioStreamer* old = nullptr;
  {
    const auto first = QuorvelCaptureTestAccess::Client(*capture);
    old = first.get();
    ASSERT_TRUE(first->StartStreaming());
    ASSERT_TRUE(WaitUntil(
        [&] { return first->GetStreamerState() == quorvel_streamer::StreamerState::STREAMING; }, 10000));
  }
  char destroyedLine[96];
  std::snprintf(destroyedLine, sizeof destroyedLine, "Destroying audio streamer instance 0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(old)));

  // The tick is held at its state-change line, after it took the client.
  std::mutex mutex;
  std::condition_variable cv;
  std::thread::id tickThread;
  std::thread::id destroyedOn;
  bool tickHeld = false;
  bool reconnected = false;
  bool release = false;
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex);
    if (text == destroyedLine) destroyedOn = std::this_thread::get_id();
    if (text.rfind("Ready to establish connection to: ", 0) == 0) reconnected = true;
    if (text == "State change detected..." && std::this_thread::get_id() == tickThread) {
      tickHeld = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    cv.notify_all();
  });
  std::thread tick([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tickThread = std::this_thread::get_id();
    }
    std::vector<float> io(QuorvelCapture::kFrameSamples, 0.1f);
    QuorvelCaptureTestAccess::ProcessTickLocked(*capture, io.data(), io.size());
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return tickHeld; }));
  }
  std::thread reconnect([&] { QuorvelCaptureTestAccess::ConnectToServer(*capture); });
  const bool replaced = WaitUntil([&] { return QuorvelCaptureTestAccess::Client(*capture).get() != old; }, 10000);
  {
    // A reconnect that does not wait for the tick lets go of the old client
    // at once and goes on to its last line.
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 1s, [&] { return reconnected; });
    release = true;
    cv.notify_all();
  }
  tick.join();
  reconnect.join();
  logging_standin::SetCaptureHook(nullptr);
  ASSERT_TRUE(replaced);
  EXPECT_NE(destroyedOn, std::thread::id()) << "the old client was never destroyed";
  EXPECT_NE(destroyedOn, tickThread) << "the old client was stopped and destroyed on the tick";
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
