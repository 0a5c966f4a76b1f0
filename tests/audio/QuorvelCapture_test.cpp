// The capture pipeline on the simulated audio system: construction, the
// sample conversion, the start failures, the frame road in the local modes
// and call tracking with a simulated recording application.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "audio/WaitSeam.h"
#include "core/AppConfig.h"
#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/system/MmTimer.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"
#include "platform/win32/Threads.h"
#include "tests/support/TraceRecorder.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes16(std::initializer_list<int16_t> values) {
  std::vector<uint8_t> out(values.size() * 2);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(ConvertToFloatTest, FormatsRatesAndChannels) {
  // 16-bit stereo at 32 kHz to mono float at 16 kHz: every second frame,
  // first channel (sample and hold).
  {
    const auto src = Bytes16({32767, 1, -32767, 2, 16384, 3, 0, 4});
    float dst[2] = {9, 9};
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(32000, 2, 2, 16000, 1, 4, src.data(), 16, dst, 8), 8);
    EXPECT_FLOAT_EQ(dst[0], 1.0f);
    EXPECT_FLOAT_EQ(dst[1], static_cast<float>(16384 / 32767.0));
  }
  // 32-bit integer, mono to stereo: the missing channel is 0.
  {
    const int32_t src[2] = {2147483647, -1073741824};
    float dst[4];
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 3, 16000, 2, 4, reinterpret_cast<const uint8_t*>(src), 8,
                                             dst, 16),
              16);
    EXPECT_FLOAT_EQ(dst[0], 1.0f);
    EXPECT_FLOAT_EQ(dst[1], 0.0f);
    EXPECT_NEAR(dst[2], -0.5f, 1e-6);
  }
  // Float: limited beyond 1.0001.
  {
    const float src[3] = {1.5f, -2.0f, 0.25f};
    float dst[3];
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 9, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 12,
                                             dst, 12),
              12);
    EXPECT_EQ(dst[0], 1.0f);
    EXPECT_EQ(dst[1], -1.0f);
    EXPECT_EQ(dst[2], 0.25f);
  }
  // An unknown code zeroes and returns 0; a size mismatch zeroes and returns -1.
  {
    const float src[2] = {0.5f, 0.5f};
    float dst[2] = {7, 7};
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 5, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 8,
                                             dst, 8),
              0);
    EXPECT_EQ(dst[0], 0.0f);
    dst[0] = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 4, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 4,
                                             dst, 8),
              -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(out,
              "ERR dest_buffer_size=8 req_dest_bytes_count=8 src_buffer_size=4 req_src_bytes_count=8 srcf=2 dstf=2 "
              "sc=1 dc=1\n");
  }
}

// The placeholder client is replaced by ConnectToServer before any stream:
// its host is not looked up, so a start logs no resolver error for it.
TEST_F(CaptureTest, ThePlaceholderClientsHostIsNotLookedUp) {
  {
    QuorvelCapture c(controller, dev);
    EXPECT_EQ(log.StartingWith("Creating audio streamer instance 0x").size(), 1u);
  }
  EXPECT_TRUE(log.StartingWith("getaddrinfo failed").empty());
  for (const auto& [level, text] : log.Lines())
    if (text.find("stream.quorvel.example") != std::string::npos) EXPECT_LT(level, 2u) << text;
}

TEST_F(CaptureTest, RefusedFilterLeavesNoVolumeSlot) {
  driver_standin::RefuseCode(IOCTL_PLX_CREATE_FILTER, ERROR_INVALID_PARAMETER, 1);
  try {
    QuorvelCapture c(controller, dev);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create the filter.");
  }
  EXPECT_TRUE(log.StartingWith("CreateFilter failed, status=").size() == 1);
  EXPECT_FALSE(controller->callMicVolumeCallback(40));
  // Built once more, the slot holds the pipeline; gone with it.
  {
    QuorvelCapture c(controller, dev);
    EXPECT_TRUE(controller->callMicVolumeCallback(40));
  }
  EXPECT_FALSE(controller->callMicVolumeCallback(40));
}

// Each start step that can fail, at Run's start and during a reset: Run
// throws the step's text after stopping what was started and joining its
// threads, and a later Run on the same pipeline starts afresh.
TEST_F(CaptureTest, StartFailuresThrowTheirTextsAndRunAgainWorks) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string line;  // the start of the error line
    std::string thrown;
    std::string resetLine = "";  // the line during a reset, when another
  };
  const std::vector<Row> rows = {
      // A reset waits for a microphone that is away (3 s), and says so when
      // it does not come: no open is tried.
      {"microphone not found", [this] { SelectMicrophone(L"{0.0.1.00000000}.{gone}", L"Gone"); },
       "GetWasapiDevice(Gone) failed with st=", "Failed to get the audio device (microphone).",
       "The microphone did not come back: Gone"},
      {"mix format unreadable", [] { audio_sim::InjectFailure(audio_sim::Op::GetMixFormat, E_FAIL, kMic, 1); },
       "InitWaveFormat failed, status=80004005.", "Cannot init wave format."},
      {"engine initialisation refused",
       [] { audio_sim::InjectFailure(audio_sim::Op::Initialize, E_OUTOFMEMORY, kMic, 1); },
       "Init capture failed, status=8007000E.", "Init capture failed."},
      // The writer's thread is the first one the start creates, the engine's
      // worker the second.
      {"writer thread not started", [] { win32_standin::FailNextResumeThread(ERROR_NOT_ENOUGH_MEMORY, 0); },
       "Start() failed, st=8", "Cannot start the data writer."},
      {"engine worker not started", [] { win32_standin::FailNextResumeThread(ERROR_NOT_ENOUGH_MEMORY, 1); },
       "Start capture failed, status=8.", "Cannot start the capture."},
  };
  auto expectFailed = [&](const Row& row, const std::string& line) {
    ASSERT_TRUE(WaitUntil([this] { return RunEnded(); }, 15000)) << "watchdog";
    runThread.join();
    EXPECT_EQ(failure, row.thrown);
    EXPECT_EQ(log.StartingWith(line).size(), 1u) << line;
    // Nothing of the failed start is left running.
    EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
    EXPECT_EQ(dmo_standin::LiveObjects(), 0);
    EXPECT_NE(audio_sim::EndpointStreamActivity(kMic), audio_sim::StreamActivity::Running);
    EXPECT_TRUE(log.Has(1, "Capturing has been stopped."));
    win32_standin::FailNextResumeThread(0);
    audio_sim::ClearFailures();
    SelectMicrophone(kMic, L"Microphone");
  };

  capture = std::make_unique<QuorvelCapture>(controller, dev);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // At Run's start.
    log.Clear();
    row.arrange();
    StartRun();
    expectFailed(row, row.line);
    // During a reset of a Run that started.
    log.Clear();
    StartRun();
    ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
    log.Clear();
    row.arrange();
    controller->captureResetRequested = true;
    expectFailed(row, row.resetLine.empty() ? row.line : row.resetLine);
    EXPECT_TRUE(log.Has(1, "Modifications have been detected, resetting the capture."));
  }
  // A start that works asks for the microphone's system effects on the way;
  // the read-only store refuses, the start goes on.
  TraceRecorder traces;
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioDevice::SetPropertyValue: SetValue failed with hr=0x80030005"), 1);
  EXPECT_TRUE(StopRun());
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

// The device-error callback: an invalidated microphone requests a restart
// while the run loop runs; anything else is logged.
TEST_F(CaptureTest, DeviceErrorsRequestARestartOrAreLogged) {
  struct Row {
    HRESULT hr;
    bool running;
    bool restart;
    uint32_t level;
    std::string line;  // empty: no line
  };
  const std::vector<Row> rows = {
      {AUDCLNT_E_DEVICE_INVALIDATED, true, true, 1,
       "The microphone device has been invalidated, requesting capture restart."},
      {AUDCLNT_E_DEVICE_INVALIDATED, false, false, 0, ""},
      {E_FAIL, true, false, 3, "QuorvelCapture::Error hr=80004005."},
      {AUDCLNT_E_NOT_INITIALIZED, false, false, 3, "QuorvelCapture::Error hr=88890001."},
  };
  QuorvelCapture pipeline(controller, dev);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<uint32_t>(row.hr) << " running " << row.running);
    controller->captureResetRequested = false;
    QuorvelCaptureTestAccess::SetRunning(pipeline, row.running);
    log.Clear();
    pipeline.Error(row.hr);
    EXPECT_EQ(controller->captureResetRequested.load(), row.restart);
    if (row.line.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(log.Lines(), (std::vector<std::pair<uint32_t, std::string>>{{row.level, row.line}}));
    }
  }
  QuorvelCaptureTestAccess::SetRunning(pipeline, false);
}

// The run loop's buffer warnings: each buffer above 800 ms is named, in a
// fixed order, at most once a minute; 800 ms or less never.
TEST_F(CaptureTest, BufferLatencyWarningsAboveEightHundredMilliseconds) {
  struct Row {
    const char* what;
    size_t micInputMs, playoutMs, accumulationMs;
    std::vector<std::string> lines;
  };
  const std::string mic = "WARNING! Mic input buffer audio latency: ";
  const std::string out = "WARNING! Mic output buffer audio latency: ";
  const std::string acc = "WARNING! Accumulation buffer audio latency: ";
  const std::vector<Row> rows = {
      {"mic input", 900, 0, 0, {mic + "900.00 ms"}},
      {"playout", 0, 900, 0, {out + "900.00 ms"}},
      {"accumulation", 0, 0, 900, {acc + "900.00 ms"}},
      {"all three, in order", 820, 900, 1000, {mic + "820.00 ms", out + "900.00 ms", acc + "1000.00 ms"}},
      {"700 ms each", 700, 700, 700, {}},
      {"800 ms each", 800, 800, 800, {}},
  };
  wait_seam::SetSpeedUp(100);  // a minute takes 0.6 s
  controller->setModelType(0);
  // The playout buffer keeps at most its maximum target (here 1200 ms; the
  // fixture sets the default back).
  gConfig.maxb = 60;
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  using Access = QuorvelCaptureTestAccess;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // No call runs, so no tick touches the buffers.
    Access::FillMicInput(*capture, row.micInputMs * 16);
    Access::FillAccumulation(*capture, row.accumulationMs * 16);
    Access::FillPlayout(*capture, row.playoutMs / 20);
    log.Clear();
    if (row.lines.empty()) {
      const auto until = wait_seam::Now() + std::chrono::seconds(150);
      while (wait_seam::Now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(log.StartingWith("WARNING!").empty());
      continue;
    }
    // Two rounds of warnings, a minute or more apart.
    ASSERT_TRUE(WaitUntil([&] { return log.StartingWith("WARNING!").size() >= row.lines.size(); }, 10000));
    const auto first = wait_seam::Now();
    EXPECT_EQ(log.StartingWith("WARNING!"), row.lines);
    ASSERT_TRUE(WaitUntil([&] { return log.StartingWith("WARNING!").size() >= 2 * row.lines.size(); }, 10000));
    EXPECT_GE(wait_seam::Now() - first, std::chrono::seconds(50));
  }
  EXPECT_TRUE(StopRun());
}

TEST_F(CaptureTest, LocalDenoiseCallReachesTheRecorderAndEnds) {
  controller->setModelType(0);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 1u);
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is being used (by another application).", 5s));
  ASSERT_TRUE(recorder->WaitForFrames(16000, 10000));
  // The tone comes through the DMO and the denoiser: the recorder hears it.
  const auto samples = recorder->Samples();
  double energy = 0;
  for (size_t i = samples.size() - 8000; i < samples.size(); ++i) energy += samples[i] * samples[i];
  EXPECT_GT(energy / 8000, 1e-4);

  StopRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is no longer used (by another application).", 5s));
  EXPECT_TRUE(WaitUntil([this] { return log.StartingWith("Call duration: ").size() == 1; }));
  // No writes once the call has ended (a tick in flight ends and the writer
  // thread passes on what it queued first).
  QuorvelCaptureTestAccess::AwaitTickInFlight(*capture);
  std::this_thread::sleep_for(100ms);
  const size_t writes = CountRequests(IOCTL_PLX_WRITE_DATA);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), writes);

  EXPECT_TRUE(StopRun());
  EXPECT_TRUE(log.Has(1, "Stopping because the event triggered (microphone)."));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

}  // namespace
