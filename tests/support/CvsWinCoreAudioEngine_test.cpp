#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioSim.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinCoreAudioRender.h"
#include "tests/platform/SimTestUtil.h"
#include "tests/support/TraceRecorder.h"

using namespace corvash;
using namespace std::chrono_literals;

namespace {

constexpr CVSSTATUS St(HRESULT hr) { return static_cast<CVSSTATUS>(hr); }

// Waits for a condition checked every millisecond; false after `limit`.
template <class F>
bool WaitFor(F&& condition, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CaptureSink : public CvsWinCoreAudioCaptureCallbackInterface {
 public:
  void CompleteBuffer(const BYTE* data, uint32_t frames, uint32_t flags) override {
    std::lock_guard<std::mutex> lock(mu);
    const float* f = reinterpret_cast<const float*>(data);
    samples.insert(samples.end(), f, f + frames);
    packetFrames.push_back(frames);
    packetFlags.push_back(flags);
  }
  void Error(HRESULT hr) override {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(hr);
  }
  size_t Packets() {
    std::lock_guard<std::mutex> lock(mu);
    return packetFrames.size();
  }
  size_t Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors.size();
  }
  std::mutex mu;
  std::vector<float> samples;
  std::vector<uint32_t> packetFrames;
  std::vector<uint32_t> packetFlags;
  std::vector<HRESULT> errors;
};

class RenderSource : public CvsWinCoreAudioRenderCallbackInterface {
 public:
  void FillBuffer(BYTE* data, uint32_t frames) override {
    float* f = reinterpret_cast<float*>(data);
    for (uint32_t i = 0; i < frames; ++i, ++next)
      f[i] = next < toneFrames ? static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * next / 16000.0)) : 0.0f;
    std::lock_guard<std::mutex> lock(mu);
    fills.push_back(frames);
  }
  void Error(HRESULT hr) override {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(hr);
  }
  size_t Fills() {
    std::lock_guard<std::mutex> lock(mu);
    return fills.size();
  }
  uint64_t next = 0;  // worker thread only
  uint64_t toneFrames = UINT64_MAX;
  std::mutex mu;
  std::vector<uint32_t> fills;
  std::vector<HRESULT> errors;
};

class CoreAudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_sim::Reset();
    audio_sim::AddEndpoint(SimEndpoint(L"mic", L"Mic", eCapture, 48000, 2));
    audio_sim::AddEndpoint(SimEndpoint(L"spk", L"Speaker", eRender, 48000, 2));
    ASSERT_EQ(enumerator.Create(), CVSSTATUS_SUCCESS);
  }
  void TearDown() override { audio_sim::Reset(); }

  // The endpoint's mix format adapted to 16 kHz mono, as the pipelines open it.
  void Open(EDataFlow flow, CvsWinCoreAudioDevice& device, WAVEFORMATEXTENSIBLE& format) {
    ASSERT_EQ(enumerator.GetDefaultAudioEndpoint(flow, device), CVSSTATUS_SUCCESS);
    CvsWinCoreAudioClient probe;
    ASSERT_EQ(device.ActivateInterface(probe), CVSSTATUS_SUCCESS);
    ASSERT_EQ(probe.GetMixFormat(&format), CVSSTATUS_SUCCESS);
    ASSERT_TRUE(CvsWinWaveFormat::AdaptSampleRate(&format));
    ASSERT_TRUE(CvsWinWaveFormat::AdaptChannels(&format));
  }

  CvsWinCoreAudioDeviceEnumerator enumerator;
};

TEST_F(CoreAudioEngineTest, CaptureStateMachine) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eCapture, device, format);
  CaptureSink sink;
  CvsWinCoreAudioCapture engine;

  engine.Stop();  // never started: returns at once
  engine.Close();  // closed: nothing to do
  EXPECT_EQ(engine.Start(&sink), CVSSTATUS_NOT_INITIALIZED);
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioCapture::Start: not initialized"), 1);

  ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioCapture::Init: exclusive=false mEventDriven=true interval=100000",
                         CVS_LOG_INFO),
            1)
      << traces.All();
  EXPECT_EQ(traces.Count("mNumBufferFrames=320", CVS_LOG_INFO), 1);
  EXPECT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_ALREADY_DONE);
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioCapture::Init: already initialized"), 1);
  EXPECT_TRUE(engine.IsInitialized());
  EXPECT_EQ(engine.Start(nullptr), CVSSTATUS_INVALID_PARAMETER);
  EXPECT_EQ(traces.Count("nullptr == callbackInterface"), 1);

  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);  // the first stream is intact
  EXPECT_EQ(engine.Start(&sink), CVSSTATUS_ALREADY_OPEN);
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioCapture::Start: already started"), 1);
  EXPECT_TRUE(WaitFor([&] { return sink.Packets() >= 3; }));
  engine.Stop();
  EXPECT_FALSE(engine.IsStarted());
  EXPECT_TRUE(engine.IsInitialized());
  EXPECT_EQ(audio_sim::StartedStreamCount(L"mic"), 0);

  // Started again after a stop, then closed while running.
  size_t before = sink.Packets();
  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return sink.Packets() >= before + 3; }));
  engine.Close();
  EXPECT_FALSE(engine.IsInitialized());
  EXPECT_FALSE(engine.IsStarted());
  EXPECT_EQ(engine.Start(&sink), CVSSTATUS_NOT_INITIALIZED);
  ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);  // usable again
  engine.Close();
  EXPECT_TRUE(sink.errors.empty());
  // A drain that ends with AUDCLNT_S_BUFFER_EMPTY is the normal case, never an error.
  EXPECT_EQ(traces.Count("GetBuffer failed"), 0) << traces.All();
  EXPECT_EQ(traces.Count("", CVS_LOG_FATAL), 0);
}

TEST_F(CoreAudioEngineTest, FailedInitLeavesTheEngineClosed) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eCapture, device, format);
  struct Case {
    const char* what;
    audio_sim::Op op;
    HRESULT hr;
    const char* trace;
  };
  const Case cases[] = {
      {"activation", audio_sim::Op::Activate, AUDCLNT_E_DEVICE_INVALIDATED,
       "Init: mAudioDevice.ActivateAudioClient failed with hr=0x88890004"},
      {"initialise", audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED,
       "Init: mAudioClient.Initialize failed with hr=0x88890004"},
      {"event handle", audio_sim::Op::SetEventHandle, E_INVALIDARG,
       "Init: mAudioClient.SetEventHandle failed with hr=0x80070057"},
      {"buffer size", audio_sim::Op::GetBufferSize, E_FAIL, "Init: mAudioClient.GetBufferSize failed with hr=0x80004005"},
      {"service", audio_sim::Op::GetService, E_NOINTERFACE,
       "Init: CvsWinCoreAudioCaptureClient::Create failed with hr=0x80004002"},
  };
  CvsWinCoreAudioCapture engine;
  for (const Case& c : cases) {
    traces.Clear();
    audio_sim::InjectFailure(c.op, c.hr, L"mic", 1);
    EXPECT_EQ(engine.Init(device, &format, 10000), St(c.hr)) << c.what;
    EXPECT_FALSE(engine.IsInitialized()) << c.what;
    EXPECT_EQ(traces.Count(c.trace), 1) << c.what << "\n" << traces.All();
    audio_sim::ClearFailures();
  }
  ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
}

// Three packets wait when the worker wakes: three CompleteBuffer calls, and
// only the first has its discontinuity bit cleared.
TEST_F(CoreAudioEngineTest, CaptureWakeUpWithThreeQueuedPackets) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eCapture, device, format);
  audio_sim::SetManualClock(true);
  CaptureSink sink;
  CvsWinCoreAudioCapture engine;
  ASSERT_EQ(engine.Init(device, &format, 50000), CVSSTATUS_SUCCESS);
  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return audio_sim::StartedStreamCount(L"mic") == 1; }));
  audio_sim::SetNextPacketFlags(L"mic", AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT, 3);
  audio_sim::AdvanceClock(3);  // three periods, one event: one wake-up
  ASSERT_TRUE(WaitFor([&] { return sink.Packets() == 3; }));
  engine.Stop();
  std::lock_guard<std::mutex> lock(sink.mu);
  EXPECT_EQ(sink.packetFrames, (std::vector<uint32_t>{160, 160, 160}));
  EXPECT_EQ(sink.packetFlags,
            (std::vector<uint32_t>{AUDCLNT_BUFFERFLAGS_SILENT,
                                   AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT,
                                   AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT}));
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(traces.Count("", CVS_LOG_ERROR), 0) << traces.All();
}

// Frames available = buffer frames - padding; a full endpoint buffer gives no fill.
TEST_F(CoreAudioEngineTest, RenderPaddingArithmetic) {
  TraceRecorder traces(CVS_LOG_VERBOSE);
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eRender, device, format);
  ASSERT_TRUE(CvsWinWaveFormat::AdaptChannelMask(&format));
  audio_sim::SetManualClock(true);
  RenderSource source;
  CvsWinCoreAudioRender engine;
  ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
  EXPECT_EQ(traces.Count("ExclusiveMode=false EventDriven=true BufferDuration=100000 Periodicity=0", CVS_LOG_INFO), 1)
      << traces.All();
  ASSERT_EQ(engine.GetNumBufferFrames(), 320u);
  ASSERT_EQ(engine.Start(&source), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return audio_sim::StartedStreamCount(L"spk") == 1; }));

  audio_sim::AdvanceClock(1);  // empty buffer: 320 free
  ASSERT_TRUE(WaitFor([&] { return source.Fills() == 1; }));
  audio_sim::SignalEvents(L"spk");  // a wake-up with the buffer full
  ASSERT_TRUE(WaitFor([&] { return traces.Count("numFramesAvailable=0", CVS_LOG_VERBOSE) == 1; }));
  audio_sim::AdvanceClock(1);  // one period played: 160 free
  ASSERT_TRUE(WaitFor([&] { return source.Fills() == 2; }));
  std::this_thread::sleep_for(50ms);  // lets the worker release the filled frames before the clock moves
  audio_sim::AdvanceClock(2);  // two periods played: the whole buffer free
  ASSERT_TRUE(WaitFor([&] { return source.Fills() == 3; }));
  engine.Stop();
  std::lock_guard<std::mutex> lock(source.mu);
  EXPECT_EQ(source.fills, (std::vector<uint32_t>{320, 160, 320}));
  EXPECT_TRUE(source.errors.empty());
}

// The endpoint goes away while the stream runs: every wake-up reports the
// invalidation, the worker stays until Stop, and Stop returns promptly.
TEST_F(CoreAudioEngineTest, DeviceInvalidatedMidStream) {
  TraceRecorder traces;
  {
    CvsWinCoreAudioDevice device;
    WAVEFORMATEXTENSIBLE format;
    Open(eCapture, device, format);
    CaptureSink sink;
    CvsWinCoreAudioCapture engine;
    ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
    ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return sink.Packets() >= 2; }));
    audio_sim::RemoveEndpoint(L"mic");
    ASSERT_TRUE(WaitFor([&] { return sink.Errors() >= 5; }));
    EXPECT_TRUE(engine.IsStarted());
    auto t0 = std::chrono::steady_clock::now();
    engine.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // not stuck behind the failing stream
    std::lock_guard<std::mutex> lock(sink.mu);
    for (HRESULT hr : sink.errors) EXPECT_EQ(static_cast<uint32_t>(hr), 0x88890004u);
  }
  // Each failure is traced where it happened (GetBuffer, or ReleaseBuffer when
  // the endpoint went away between the two).
  EXPECT_GE(traces.Count("corvash::CvsWinCoreAudioCapture::ProcessAudio: mAudioCaptureClient."), 5) << traces.All();
  EXPECT_GE(traces.Count("failed with hr=0x88890004(AUDCLNT_E_DEVICE_INVALIDATED)"), 5);
  {
    CvsWinCoreAudioDevice device;
    WAVEFORMATEXTENSIBLE format;
    Open(eRender, device, format);
    RenderSource source;
    CvsWinCoreAudioRender engine;
    ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
    ASSERT_EQ(engine.Start(&source), CVSSTATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return source.Fills() >= 2; }));
    audio_sim::SetEndpointState(L"spk", DEVICE_STATE_DISABLED);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(source.mu);
      return source.errors.size() >= 3;
    }));
    engine.Stop();
    std::lock_guard<std::mutex> lock(source.mu);
    for (HRESULT hr : source.errors) EXPECT_EQ(static_cast<uint32_t>(hr), 0x88890004u);
  }
  EXPECT_GE(traces.Count("corvash::CvsWinCoreAudioRender::ProcessAudio: mAudioClient."), 3) << traces.All();
}

// A failed start of the stream is reported; the worker stays until Stop, so the
// engine never says "started" without a thread behind it.
TEST_F(CoreAudioEngineTest, FailedStreamStartKeepsTheWorker) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eCapture, device, format);
  CaptureSink sink;
  CvsWinCoreAudioCapture engine;
  ASSERT_EQ(engine.Init(device, &format, 10000), CVSSTATUS_SUCCESS);
  audio_sim::InjectFailure(audio_sim::Op::Start, E_OUTOFMEMORY, L"mic", 1);
  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return sink.Errors() == 1; }));
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioCapture::WorkerThreadRoutine: mAudioClient.Start failed with "
                         "hr=0x8007000e"),
            1);
  EXPECT_TRUE(engine.IsStarted());
  engine.Stop();  // joins the waiting worker
  EXPECT_EQ(traces.Count("Stream was not running.", CVS_LOG_INFO), 1);
  EXPECT_EQ(sink.Errors(), 1u);
  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);  // and the next start streams
  EXPECT_TRUE(WaitFor([&] { return sink.Packets() >= 2; }));
  engine.Stop();
}

// Real time: 2 s of a 1 kHz tone from a 48 kHz stereo microphone reach the
// capture callback at 16 kHz mono without a gap.
TEST_F(CoreAudioEngineTest, RealTimeCaptureOfATone) {
  audio_sim::SetCaptureSource(L"mic", audio_sim::MakeToneSource(1000.0, 0.5f));
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eCapture, device, format);
  CaptureSink sink;
  CvsWinCoreAudioCapture engine;
  ASSERT_EQ(engine.Init(device, &format, 500000), CVSSTATUS_SUCCESS);  // 500 ms: rides out a loaded machine
  ASSERT_EQ(engine.Start(&sink), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return audio_sim::StartedStreamCount(L"mic") == 1; }));
  std::this_thread::sleep_for(2s);
  engine.Stop();
  const uint64_t produced = audio_sim::StreamPosition(L"mic");
  std::lock_guard<std::mutex> lock(sink.mu);
  const std::vector<float>& got = sink.samples;
  std::printf("captured %zu of %llu samples the microphone produced in 2 s (%zu packets)\n", got.size(),
              static_cast<unsigned long long>(produced), sink.packetFrames.size());
  // Complete: everything the device produced arrived, except at most the
  // period that was due when the worker was told to stop.
  EXPECT_LE(got.size(), produced);
  EXPECT_LE(produced - got.size(), 160u);
  // The device ran in real time (a loaded machine may delay the last periods).
  EXPECT_NEAR(static_cast<double>(produced), 32000.0, 640.0);
  for (size_t i = 1; i < sink.packetFlags.size(); ++i)
    EXPECT_EQ(sink.packetFlags[i] & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u) << "packet " << i;
  ASSERT_GT(got.size(), 32u);
  int phase = 0;
  double best = 1e9;
  for (int k = 0; k < 16; ++k) {
    double e = 0;
    for (int i = 0; i < 16; ++i) e += std::fabs(got[i] - 0.5 * std::sin(2 * M_PI * ((k + i) % 16) / 16.0));
    if (e < best) best = e, phase = k;
  }
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - 0.5 * std::sin(2 * M_PI * static_cast<double>((phase + i) % 16) / 16.0)) > 1e-4) ++bad;
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(sink.errors.empty());
}

// Real time: a render engine fed 2 s of tone delivers it whole to the speaker.
TEST_F(CoreAudioEngineTest, RealTimeRenderOfATone) {
  audio_sim::StartCollecting(L"spk");
  CvsWinCoreAudioDevice device;
  WAVEFORMATEXTENSIBLE format;
  Open(eRender, device, format);
  ASSERT_TRUE(CvsWinWaveFormat::AdaptChannelMask(&format));
  RenderSource source;
  source.toneFrames = 32000;
  CvsWinCoreAudioRender engine;
  ASSERT_EQ(engine.Init(device, &format, 500000), CVSSTATUS_SUCCESS);  // 500 ms: rides out a loaded machine
  ASSERT_EQ(engine.Start(&source), CVSSTATUS_SUCCESS);
  std::this_thread::sleep_for(2300ms);
  engine.Stop();
  audio_sim::RenderedAudio played = audio_sim::TakeRendered(L"spk");
  ASSERT_EQ(played.channels, 2);
  ASSERT_EQ(played.sampleRate, 48000u);
  std::vector<float> left;
  for (size_t i = 0; i < played.samples.size(); i += 2) left.push_back(played.samples[i]);
  size_t first = 0;
  while (first < left.size() && left[first] == 0.0f) ++first;
  size_t last = left.size();
  while (last > first && left[last - 1] == 0.0f) --last;
  std::printf("played %zu frames, tone from %zu to %zu\n", left.size(), first, last);
  // 32000 frames at 16 kHz are 96000 at 48 kHz (interpolation smears the ends by a frame or two).
  EXPECT_NEAR(static_cast<double>(last - first), 96000.0, 6.0);
  // Continuous: every frame of the tone region follows one sine (linear
  // interpolation of 16 samples per cycle stays within 0.009 of it; a gap or
  // a repeated period would be off by up to the amplitude).
  int phase = 0;
  double best = 1e9;
  for (int k = 0; k < 48; ++k) {
    double e = 0;
    for (int i = 0; i < 96; ++i) e += std::fabs(left[first + 48 + i] - 0.5 * std::sin(2 * M_PI * (k + i) / 48.0));
    if (e < best) best = e, phase = k;
  }
  size_t bad = 0;
  for (size_t i = first + 48; i + 48 < last; ++i) {
    double expected = 0.5 * std::sin(2 * M_PI * static_cast<double>((phase + (i - first - 48)) % 48) / 48.0);
    if (std::fabs(left[i] - expected) > 0.01) ++bad;
  }
  EXPECT_EQ(bad, 0u);
  std::lock_guard<std::mutex> lock(source.mu);
  EXPECT_TRUE(source.errors.empty());
}

}  // namespace
