// The capture pipeline's frame tick: the road a tick takes and what it
// outputs, the gate that decides whether a tick writes, and the
// accumulation of the DMO's output.
#include <gtest/gtest.h>

#include <cmath>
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

std::vector<float> Tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  return v;
}

bool AllZero(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

TEST_F(CaptureTest, TickRoadsAndOutputs) {
  enum class Out { Input, Silence, Injection, Processed };
  struct Case {
    bool processing;
    int modelType;
    bool connected;
    bool loopback;
    bool clientError;
    int dropout;
    int mode;
    Out output;
  };
  const std::vector<Case> cases = {
      {false, 1, true, false, false, 2, 0, Out::Input},       // pass-through: the frame as it came
      {true, 0, false, false, false, 2, 1, Out::Processed},   // local denoising
      {true, 1, true, false, false, 2, 2, Out::Silence},      // accent: sent, nothing back yet
      {true, 1, true, true, false, 2, 3, Out::Injection},     // loop-back on latency: the tone
      {true, 1, false, false, false, 2, 3, Out::Injection},   // not connected
      {true, 1, true, false, true, 2, 3, Out::Injection},     // the client failed: not live
      {true, 1, false, false, false, 0, 3, Out::Processed},   // no injection sound: the local output
      {true, 1, false, false, false, 7, 3, Out::Silence},     // an unknown sound: silence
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

  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    gConfig.dropout = static_cast<uint32_t>(c.dropout);
    controller->microphoneProcessingEnabled = c.processing;
    controller->setModelType(c.modelType);
    if (!dev.IsOpen()) ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);  // each pipeline closes it
    QuorvelCapture pipeline(controller, dev);
    if (c.clientError) QuorvelCaptureTestAccess::SetClient(pipeline, failed);
    QuorvelCaptureTestAccess::SetFlags(pipeline, c.connected, c.loopback);
    const std::vector<float> input = Tone(320);
    std::vector<float> io = input;
    QuorvelCaptureTestAccess::ProcessTick(pipeline, io.data(), io.size());
    EXPECT_EQ(QuorvelCaptureTestAccess::LastMode(pipeline), c.mode);
    switch (c.output) {
      case Out::Input:
        EXPECT_EQ(io, input);
        break;
      case Out::Silence:
        EXPECT_TRUE(AllZero(io));
        break;
      case Out::Injection:
        EXPECT_EQ(io, toneStart);
        break;
      case Out::Processed:
        EXPECT_NE(io, input);
        EXPECT_NE(io, toneStart);
        break;
    }
    // A partial frame stays for the next tick: 100 samples give no output road.
    std::vector<float> small(100, 0.1f);
    QuorvelCaptureTestAccess::ProcessTick(pipeline, small.data(), small.size());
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
    }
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

TEST_F(CaptureTest, CappedPullsGrowTheAccumulationAndWarn) {
  dmo_standin::SetMaxBytesPerPull(600);  // 300 samples a pull: two pulls for 320
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  StartRecorder();
  EXPECT_TRUE(log.WaitFor("Accumulation buffer grew by 37.50 ms", 5s));
  EXPECT_TRUE(StopRun());
}

}  // namespace
