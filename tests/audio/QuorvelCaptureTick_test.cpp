// The capture pipeline's frame tick: the road a tick takes and what it
// outputs, the gate that decides whether a tick writes, and the
// accumulation of the DMO's output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "audio/WaitSeam.h"
#include "core/AppConfig.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/system/WinInet.h"
#include "platform/win32/WinError.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::StreamerState;

std::vector<float> Tone(size_t n, double hz) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0));
  return v;
}

// One tick per row: the road its frames take and what it outputs. Frames
// that come back from the client (the local roads' own frames, or a frame
// already waiting) pass the post denoiser only with processing on and the
// accent model; the expected outputs are made by a processor of their own.
TEST_F(CaptureTest, TickRoadsAndOutputs) {
  enum class Out {
    Input,         // the frame as it came
    Silence,
    Injection,     // the injection sound
    Local,         // the frame processed locally
    LocalPost,     // ... and then through the post denoiser
    Waiting,       // the frame that was waiting in the client
    WaitingPost,   // ... through the post denoiser
  };
  struct Case {
    bool processing;
    int modelType;
    bool connected;
    bool loopback;
    bool clientError;
    int dropout;
    bool frameWaiting;  // a frame waits in the client before the tick
    int mode;
    Out output;
  };
  const std::vector<Case> cases = {
      {false, 1, true, false, false, 2, false, 0, Out::Input},         // pass-through
      {false, 1, true, false, false, 2, true, 0, Out::Waiting},        // pass-through: no post denoiser
      {true, 0, false, false, false, 2, false, 1, Out::Local},         // local denoising
      {true, 0, false, false, false, 2, true, 1, Out::Waiting},        // local: no post denoiser
      {true, 1, true, false, false, 2, false, 2, Out::Silence},        // accent: sent, nothing back yet
      {true, 1, true, false, false, 2, true, 2, Out::WaitingPost},     // accent: a reply, post-denoised
      {true, 1, true, true, false, 2, false, 3, Out::Injection},       // loop-back on latency: the tone
      {true, 1, false, false, false, 2, false, 3, Out::Injection},     // not connected
      {true, 1, true, false, true, 2, false, 3, Out::Injection},       // the client failed: not live
      {true, 1, false, false, false, 0, false, 3, Out::LocalPost},     // no injection sound: local, post-denoised
      {true, 1, false, false, false, 7, false, 3, Out::Silence},       // an unknown sound: silence
  };
  // A client that has failed: its stream cannot be set up.
  streaming_test::ScopedWorkDir workDir;
  auto failed = std::make_shared<quorvel_streamer::AudioStreamer>("127.0.0.1:9", "m", 0, std::vector<float>());
  failed->StartStreaming();
  ASSERT_TRUE(WaitUntil([&] { return failed->GetStreamerState() == StreamerState::ERROR; }, 10000));

  WavPlayer tone;
  ASSERT_TRUE(tone.LoadResource(104));
  std::vector<float> toneStart(320);
  tone.Read(toneStart.data(), 320, false);
  const std::vector<float> input = Tone(320, 440.0);
  const std::vector<float> waiting = Tone(320, 1000.0);

  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    gConfig.dropout = static_cast<uint32_t>(c.dropout);
    controller->microphoneProcessingEnabled = c.processing;
    controller->setModelType(c.modelType);
    if (!dev.IsOpen()) {
      ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);  // each pipeline closes it
    }
    QuorvelCapture pipeline(controller, dev);
    if (c.clientError) QuorvelCaptureTestAccess::SetClient(pipeline, failed);
    if (c.frameWaiting) {
      QuorvelCaptureTestAccess::Client(pipeline)->SendBypassServer(quorvel_streamer::FrameView(waiting.data(), 320));
    }
    QuorvelCaptureTestAccess::SetFlags(pipeline, c.connected, c.loopback);
    std::vector<float> io = input;
    QuorvelCaptureTestAccess::ProcessTick(pipeline, io.data(), io.size());
    EXPECT_EQ(QuorvelCaptureTestAccess::LastMode(pipeline), c.mode);

    // The expected output, from fresh processing states as the pipeline's.
    LocalFrameProcessor reference(controller);
    reference.ApplyOptions();
    std::vector<float> expected, withoutPost;
    switch (c.output) {
      case Out::Input:
        expected = input;
        break;
      case Out::Silence:
        expected.assign(320, 0.0f);
        break;
      case Out::Injection:
        expected = toneStart;
        break;
      case Out::Local:
      case Out::LocalPost:
        expected = input;
        reference.ProcessFrameLocally(expected.data());
        withoutPost = expected;
        if (c.output == Out::LocalPost) reference.PostDenoise(expected.data());
        break;
      case Out::Waiting:
      case Out::WaitingPost:
        expected = waiting;
        withoutPost = expected;
        if (c.output == Out::WaitingPost) reference.PostDenoise(expected.data());
        break;
    }
    EXPECT_EQ(io, expected);
    // The post denoiser leaves its mark: the rows with and without it differ.
    if (c.output == Out::LocalPost || c.output == Out::WaitingPost) {
      EXPECT_NE(io, withoutPost);
    }
    // A partial frame stays for the next tick: 100 samples give no output road.
    std::vector<float> small(100, 0.1f);
    QuorvelCaptureTestAccess::ProcessTick(pipeline, small.data(), small.size());
  }
}

// The state-change log names the road the tick takes: its mode line follows
// the live rule, and a flip of the live rule alone (the client failing while
// the pipeline counts as connected) is a state change of its own.
TEST_F(CaptureTest, StateChangeLogFollowsTheLiveRule) {
  streaming_test::ScopedWorkDir workDir;
  auto failed = std::make_shared<quorvel_streamer::AudioStreamer>("127.0.0.1:9", "m", 0, std::vector<float>());
  failed->StartStreaming();
  ASSERT_TRUE(WaitUntil([&] { return failed->GetStreamerState() == StreamerState::ERROR; }, 10000));
  controller->setModelType(1);
  QuorvelCapture pipeline(controller, dev);
  const auto placeholder = QuorvelCaptureTestAccess::Client(pipeline);
  QuorvelCaptureTestAccess::SetFlags(pipeline, true, false);
  const std::string accent = "Audio Processing: ACCENT CONVERSION";
  const std::string local = "Audio Processing: LOCAL DENOISING or AUDIO INJECTION (no server connection)";
  struct Step {
    bool clientFailed;
    int mode;
    std::string line;
  };
  const std::vector<Step> steps = {{false, 2, accent}, {true, 3, local}, {false, 2, accent}};
  for (const Step& step : steps) {
    SCOPED_TRACE(&step - steps.data());
    log.Clear();
    QuorvelCaptureTestAccess::SetClient(pipeline, step.clientFailed ? failed : placeholder);
    std::vector<float> io = Tone(320, 440.0);
    QuorvelCaptureTestAccess::ProcessTick(pipeline, io.data(), io.size());
    EXPECT_EQ(QuorvelCaptureTestAccess::LastMode(pipeline), step.mode);
    EXPECT_EQ(log.Count("State change detected..."), 1);
    EXPECT_TRUE(log.Has(1, "Server connected: YES"));
    EXPECT_EQ(log.StartingWith("Audio Processing: "), std::vector<std::string>{step.line});
  }
}

TEST_F(CaptureTest, TheGateDecidesWhatIsWritten) {
  struct Case {
    bool recording;
    bool micCheck;
    bool online;
    bool failedQuery;
    bool writes;
  };
  const std::vector<Case> cases = {
      {false, false, true, false, false}, {true, false, true, false, true},  {false, true, true, false, true},
      {true, false, false, false, false}, {false, true, false, false, false}, {false, false, true, true, true},
  };
  wait_seam::SetSpeedUp(10);  // the monitor's 2 s polls take 200 ms
  controller->setModelType(0);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Network state: Computer is online", 10s));
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    if (c.recording) StartRecorder();
    controller->micCheckCapturing = c.micCheck;
    if (c.failedQuery) driver_standin::FailStreamState(PLX_DIRECTION_CAPTURE, ERROR_GEN_FAILURE);
    // The online flag as the monitor would set it (its poll is 2 s).
    if (!c.online) {
      wininet_standin::ForceConnectedState(false);
      ASSERT_TRUE(log.WaitFor("Network state: Computer is offline", 5s));
      ASSERT_TRUE(WaitUntil([this] { return !QuorvelCaptureTestAccess::Online(*capture); }));
    }
    // A tick in flight under the previous state ends, and the writer thread
    // passes on what it queued.
    QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
    std::this_thread::sleep_for(100ms);
    const size_t before = CountRequests(IOCTL_PLX_WRITE_DATA);
    std::this_thread::sleep_for(300ms);
    const size_t written = CountRequests(IOCTL_PLX_WRITE_DATA) - before;
    if (c.writes) {
      EXPECT_GE(written, 5u);
    } else {
      EXPECT_EQ(written, 0u);
    }
    driver_standin::ClearFailures();
    controller->micCheckCapturing = false;
    StopRecorder();
    if (!c.online) {
      log.Clear();
      wininet_standin::ForceConnectedState(true);
      ASSERT_TRUE(log.WaitFor("Network connection recovered. Resetting buffers...", 5s));
    }
  }
  EXPECT_TRUE(StopRun());
}

// A short tick keeps the half frame that did come; every later tick tops it
// up and takes a frame, so it would stay as delay for the rest of the call.
// Once it stood for a second it goes, with one log line.
TEST_F(CaptureTest, AHalfFrameLeftByAShortTickGoesWithinASecond) {
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  StartRecorder();
  ASSERT_TRUE(WaitUntil([&] { return capture->Gaps().samplesWritten >= 16000; }, 10000));
  EXPECT_EQ(QuorvelCaptureTestAccess::Accumulated(*capture), 0u) << "a frame's take leaves nothing";
  QuorvelCaptureTestAccess::LeavePartialFrame(*capture, 160);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(QuorvelCaptureTestAccess::Accumulated(*capture), 160u) << "shed before it stood a second";
  ASSERT_TRUE(WaitUntil([&] { return QuorvelCaptureTestAccess::Accumulated(*capture) == 0; }, 3000));
  EXPECT_EQ(capture->Gaps().accumulationDrops, 160u);
  EXPECT_TRUE(log.WaitFor("Accumulation buffer stood for a second: dropped 10.00 ms", 1s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(QuorvelCaptureTestAccess::Accumulated(*capture), 0u);
  EXPECT_EQ(capture->Gaps().accumulationDrops, 160u) << "nothing more goes in steady state";
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, CappedPullsGrowTheAccumulationAndWarn) {
  dmo_standin::SetMaxBytesPerPull(600);  // 300 samples a pull: two pulls for 320
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  StartRecorder();
  // A tick needs 320 samples: with an empty buffer that takes two capped
  // pulls, the second as full as the simulated microphone has filled it
  // (timing decides), so each warning lies between 30 ms (480 samples, the
  // warning's threshold) and 37.5 ms (two full pulls of 300).
  const std::string prefix = "Accumulation buffer grew by ";
  ASSERT_TRUE(WaitUntil([&] { return !log.StartingWith(prefix).empty(); }, 10000));
  for (const std::string& line : log.StartingWith(prefix)) {
    SCOPED_TRACE(line);
    ASSERT_EQ(line.substr(line.size() - 3), " ms");
    const double grown = std::stod(line.substr(prefix.size()));
    EXPECT_GE(grown, 30.0);
    EXPECT_LE(grown, 37.5);
  }
  EXPECT_TRUE(StopRun());
}

}  // namespace
