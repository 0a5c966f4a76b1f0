// Streams of the PulseAudio backend against a private daemon: capture and
// render at 16 kHz mono through the server's conversion, the stream rules,
// a device that goes away mid-stream, and a server that dies and comes back.
#include <signal.h>
#include <unistd.h>

#include "PulseTestUtil.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"

namespace {

struct Captured {
  std::vector<float> samples;
  int packets = 0;
  bool firstDiscontinuity = false;
  bool periodPackets = true;   // every packet 10 ms
  bool positionsFollow = true; // device positions count up packet by packet
  HRESULT failure = S_OK;
};

// Reads packets until `frames` loud frames were captured, a call fails, or the deadline.
Captured ReadCapture(OpenStream& s, size_t frames, std::chrono::seconds deadline = 15s) {
  Captured c;
  size_t loud = 0;
  uint64_t nextPosition = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (loud < frames && std::chrono::steady_clock::now() < end) {
    WaitForSingleObject(s.event, 200);
    for (;;) {
      BYTE* data = nullptr;
      UINT32 n = 0;
      DWORD flags = 0;
      UINT64 pos = 0;
      HRESULT hr = s.capture->GetBuffer(&data, &n, &flags, &pos, nullptr);
      if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
      if (hr != S_OK) {
        c.failure = hr;
        return c;
      }
      if (c.packets == 0) c.firstDiscontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
      else if (pos != nextPosition && !(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)) c.positionsFollow = false;
      nextPosition = pos + n;
      c.periodPackets = c.periodPackets && n == 160;
      ++c.packets;
      for (UINT32 i = 0; i < n; ++i) {
        float v = s.wf.wBitsPerSample == 16 ? reinterpret_cast<int16_t*>(data)[i] / 32768.0f
                                            : reinterpret_cast<float*>(data)[i];
        if (std::fabs(v) > 0.02f || loud > 0) {
          c.samples.push_back(v);
          ++loud;
        }
      }
      s.capture->ReleaseBuffer(n);
    }
  }
  return c;
}

std::string PlayInto(const std::string& sink, const std::string& file) {
  return std::to_string(SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                                      sink, file}));
}

TEST_F(PulseFixture, CaptureDeliversTheMicrophoneIn10MsPacketsAtTheRequestedFormat) {
  struct Case {
    const char* name;
    WORD tag;
    WORD bits;
  };
  std::string tone = WriteToneFile(server.Dir() + "/tone440.raw", 440, 30);
  pid_t player = std::stoi(PlayInto("test_mic_feed", tone));
  ASSERT_GT(player, 0);
  for (Case c : {Case{"float", WAVE_FORMAT_IEEE_FLOAT, 32}, Case{"pcm16", WAVE_FORMAT_PCM, 16}}) {
    SCOPED_TRACE(c.name);
    OpenStream s;
    ASSERT_EQ(S_OK, s.Open(Device(L"test_microphone").get(), eCapture, Format16k(c.tag, c.bits)));
    Captured got = ReadCapture(s, 16000);
    ASSERT_EQ(S_OK, got.failure);
    ASSERT_GE(got.samples.size(), 16000u) << "no tone reached the capture stream";
    EXPECT_TRUE(got.firstDiscontinuity);
    EXPECT_TRUE(got.periodPackets);
    EXPECT_TRUE(got.positionsFollow);
    ToneFigures f = Analyse(got.samples, 16000);
    EXPECT_NEAR(440.0, f.hz, 15.0);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), f.rms, 0.08);
    EXPECT_LT(f.gapFraction, 0.1) << "the audio came with gaps";
  }
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
}

TEST_F(PulseFixture, RenderReachesTheSpeakers) {
  std::string recorded = server.Dir() + "/speakers.raw";
  pid_t recorder = SpawnProgram({"parecord", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                                 "test_speakers.monitor", recorded});
  ASSERT_GT(recorder, 0);
  OpenStream s;
  ASSERT_EQ(S_OK, s.Open(Device(L"test_speakers").get(), eRender, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  UINT32 bufferFrames = 0;
  ASSERT_EQ(S_OK, s.client->GetBufferSize(&bufferFrames));
  EXPECT_EQ(1600u, bufferFrames);
  uint64_t written = 0;
  int wakeUps = 0;
  const uint64_t total = 16000 * 2;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (written < total && std::chrono::steady_clock::now() < end) {
    if (WaitForSingleObject(s.event, 500) == WAIT_OBJECT_0) ++wakeUps;
    UINT32 padding = 0;
    ASSERT_EQ(S_OK, s.client->GetCurrentPadding(&padding));
    UINT32 n = bufferFrames - padding;
    if (n == 0) continue;
    BYTE* data = nullptr;
    ASSERT_EQ(S_OK, s.render->GetBuffer(n, &data));
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < n; ++i) f[i] = 0.5f * std::sin(2 * M_PI * 660.0 * (written + i) / 16000.0);
    ASSERT_EQ(S_OK, s.render->ReleaseBuffer(n, 0));
    written += n;
  }
  EXPECT_GE(written, total);
  EXPECT_GT(wakeUps, 50);
  // Let the last buffer play out before the recorder stops.
  for (int i = 0; i < 100; ++i) {
    UINT32 padding = 0;
    s.client->GetCurrentPadding(&padding);
    if (padding == 0) break;
    WaitForSingleObject(s.event, 100);
  }
  usleep(300000);
  // The server reports the stream that ran out at its end.
  EXPECT_GE(audio_pulse::ServerUnderflows(s.client.get()), 1u);
  kill(recorder, SIGTERM);
  WaitProgram(recorder, 10s);
  ToneFigures f = Analyse(ReadS16File(recorded), 16000);
  EXPECT_NEAR(660.0, f.hz, 20.0);
  EXPECT_NEAR(0.5 / std::sqrt(2.0), f.rms, 0.08);
  EXPECT_LT(f.gapFraction, 0.1) << "the audio came with gaps";
}

// Fills a render stream as an event-driven client does: on each wake-up,
// whatever its buffer has room for (a steady sine), for `span`; false when a
// call fails.
bool KeepFilling(OpenStream& s, std::chrono::milliseconds span, uint64_t* written) {
  UINT32 bufferFrames = 0;
  if (s.client->GetBufferSize(&bufferFrames) != S_OK) return false;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    WaitForSingleObject(s.event, 100);
    UINT32 padding = 0;
    if (s.client->GetCurrentPadding(&padding) != S_OK || padding > bufferFrames) return false;
    const UINT32 n = bufferFrames - padding;
    if (n == 0) continue;
    BYTE* data = nullptr;
    if (s.render->GetBuffer(n, &data) != S_OK) return false;
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < n; ++i) f[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (*written + i) / 16000.0));
    if (s.render->ReleaseBuffer(n, 0) != S_OK) return false;
    *written += n;
  }
  return true;
}

// A stream into the speakers, which other programs share, at the buffer
// lengths a program asks: the sink keeps a latency of a period or more
// (rather than the shortest it has), and the stream keeps a cushion of two
// periods queued in the server beyond what its buffer counts. A writer that
// pauses leaves the server dry: the cushion grows a period, and comes back
// once the server has gone 5 s without running dry.
TEST_F(PulseFixture, RenderToTheSpeakersLeavesTheSinkItsLatencyAndKeepsACushion) {
  for (const REFERENCE_TIME duration : {REFERENCE_TIME{100000}, REFERENCE_TIME{400000}}) {
    SCOPED_TRACE(std::to_string(duration / 10000) + " ms");
    OpenStream s;
    ASSERT_EQ(S_OK, s.Open(Device(L"test_speakers").get(), eRender, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32), kShared,
                           duration));
    uint64_t written = 0;
    // An idle null sink has rendered up to 2 s ahead: it takes from the
    // stream once that has played.
    ASSERT_TRUE(KeepFilling(s, 2500ms, &written));
    EXPECT_GE(PulseTestServer::ConfiguredLatencyUs("test_speakers"), 10000);
    // Two periods, and one more for each time the server ran dry (a loaded
    // machine may leave it dry at the start).
    EXPECT_EQ(320u + 160u * audio_pulse::ServerUnderflows(s.client.get()),
              audio_pulse::RenderCushionFrames(s.client.get()));
  }

  OpenStream s;
  ASSERT_EQ(S_OK, s.Open(Device(L"test_speakers").get(), eRender, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32), kShared,
                         100000));
  uint64_t written = 0;
  ASSERT_TRUE(KeepFilling(s, 2500ms, &written));
  const uint64_t dryBefore = audio_pulse::ServerUnderflows(s.client.get());
  const uint64_t allBefore = audio_pulse::DeviceRenderUnderflows();
  const uint32_t before = audio_pulse::RenderCushionFrames(s.client.get());
  usleep(100000);  // longer than the stream holds
  ASSERT_TRUE(KeepFilling(s, 300ms, &written));
  const uint64_t dry = audio_pulse::ServerUnderflows(s.client.get()) - dryBefore;
  const uint32_t grown = audio_pulse::RenderCushionFrames(s.client.get());
  ASSERT_GE(dry, 1u) << "the server did not run dry";
  EXPECT_EQ(dry, audio_pulse::DeviceRenderUnderflows() - allBefore);
  EXPECT_EQ(before + 160 * dry, grown) << "a period more for each time the server ran dry";
  // Back where it started after quiet seconds (a loaded machine may leave
  // the server dry again meanwhile, which puts the return off).
  uint32_t cushion = grown;
  for (int i = 0; i < 30 && cushion > 320; ++i) {
    ASSERT_TRUE(KeepFilling(s, 500ms, &written));
    cushion = audio_pulse::RenderCushionFrames(s.client.get());
  }
  EXPECT_EQ(320u, cushion);
  RecordProperty("cushion_frames", std::to_string(before) + " " + std::to_string(grown));
}

// Loopback records what a render endpoint plays (the echo canceller's
// reference); a capture endpoint has nothing to loop back.
TEST_F(PulseFixture, LoopbackCapturesWhatTheSpeakersPlay) {
  std::string tone = WriteToneFile(server.Dir() + "/tone550.raw", 550, 30);
  pid_t player = std::stoi(PlayInto("test_speakers", tone));
  ASSERT_GT(player, 0);
  OpenStream s;
  ASSERT_EQ(S_OK, s.Open(Device(L"test_speakers").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32),
                         kShared | AUDCLNT_STREAMFLAGS_LOOPBACK));
  ComRef<IAudioRenderClient> render;
  EXPECT_EQ(E_NOINTERFACE, s.client->GetService(IID_IAudioRenderClient, render.putVoid()));
  Captured got = ReadCapture(s, 16000);
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  ASSERT_EQ(S_OK, got.failure);
  ASSERT_GE(got.samples.size(), 16000u) << "nothing the speakers played was captured";
  EXPECT_TRUE(got.periodPackets);
  ToneFigures f = Analyse(got.samples, 16000);
  EXPECT_NEAR(550.0, f.hz, 15.0);
  EXPECT_NEAR(0.5 / std::sqrt(2.0), f.rms, 0.08);

  OpenStream wrong;
  EXPECT_EQ(AUDCLNT_E_WRONG_ENDPOINT_TYPE, wrong.Open(Device(L"test_microphone").get(), eCapture,
                                                      Format16k(WAVE_FORMAT_IEEE_FLOAT, 32),
                                                      kShared | AUDCLNT_STREAMFLAGS_LOOPBACK));
}

TEST_F(PulseFixture, StreamCallsKeepTheirRules) {
  auto mic = Device(L"test_microphone");
  auto speakers = Device(L"test_speakers");
  WAVEFORMATEX wf = Format16k(WAVE_FORMAT_IEEE_FLOAT, 32);
  ComRef<IAudioClient> client;
  ASSERT_EQ(S_OK, mic->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()));
  // The server converts only when asked to.
  EXPECT_EQ(AUDCLNT_E_UNSUPPORTED_FORMAT,
            client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, &wf, nullptr));
  EXPECT_EQ(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED,
            client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kShared, 1000000, 0, &wf, nullptr));
  EXPECT_EQ(AUDCLNT_E_NOT_INITIALIZED, client->Start());
  ASSERT_EQ(S_OK, client->Initialize(AUDCLNT_SHAREMODE_SHARED, kShared, 1000000, 0, &wf, nullptr));
  EXPECT_EQ(AUDCLNT_E_ALREADY_INITIALIZED,
            client->Initialize(AUDCLNT_SHAREMODE_SHARED, kShared, 1000000, 0, &wf, nullptr));
  EXPECT_EQ(AUDCLNT_E_EVENTHANDLE_NOT_SET, client->Start());
  EXPECT_EQ(S_FALSE, client->Stop());
  ComRef<IAudioCaptureClient> capture;
  ASSERT_EQ(S_OK, client->GetService(IID_IAudioCaptureClient, capture.putVoid()));
  ComRef<IAudioRenderClient> wrong;
  EXPECT_EQ(E_NOINTERFACE, client->GetService(IID_IAudioRenderClient, wrong.putVoid()));
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  EXPECT_EQ(AUDCLNT_S_BUFFER_EMPTY, capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
  EXPECT_EQ(AUDCLNT_E_OUT_OF_ORDER, capture->ReleaseBuffer(0));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(S_OK, client->SetEventHandle(event));
  ASSERT_EQ(S_OK, client->Start());
  EXPECT_EQ(AUDCLNT_E_NOT_STOPPED, client->Start());
  EXPECT_EQ(AUDCLNT_E_NOT_STOPPED, client->Reset());
  // A started capture stream fills in 10 ms steps even from a silent microphone.
  UINT32 padding = 0;
  for (int i = 0; i < 100 && padding == 0; ++i) {
    WaitForSingleObject(event, 100);
    client->GetCurrentPadding(&padding);
  }
  EXPECT_GT(padding, 0u);
  EXPECT_EQ(0u, padding % 160);
  EXPECT_EQ(S_OK, client->Stop());
  EXPECT_EQ(S_OK, client->Reset());
  EXPECT_EQ(S_OK, client->GetCurrentPadding(&padding));
  EXPECT_EQ(0u, padding);
  capture.reset();
  client.reset();
  CloseHandle(event);

  ComRef<IAudioClient> out;
  ASSERT_EQ(S_OK, speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out.putVoid()));
  ASSERT_EQ(S_OK, out->Initialize(AUDCLNT_SHAREMODE_SHARED, kShared, 1000000, 0, &wf, nullptr));
  ComRef<IAudioRenderClient> render;
  ASSERT_EQ(S_OK, out->GetService(IID_IAudioRenderClient, render.putVoid()));
  EXPECT_EQ(AUDCLNT_E_BUFFER_TOO_LARGE, render->GetBuffer(1601, &data));
  ASSERT_EQ(S_OK, render->GetBuffer(1600, &data));
  EXPECT_EQ(AUDCLNT_E_OUT_OF_ORDER, render->GetBuffer(10, &data));
  EXPECT_EQ(AUDCLNT_E_INVALID_SIZE, render->ReleaseBuffer(1601, 0));
  ASSERT_EQ(S_OK, render->ReleaseBuffer(400, AUDCLNT_BUFFERFLAGS_SILENT));
  EXPECT_EQ(S_OK, out->GetCurrentPadding(&padding));
  EXPECT_EQ(400u, padding);
}

TEST_F(PulseFixture, AStreamWhoseDeviceGoesAwayFailsAsInvalidated) {
  std::string feed, mic, sink;
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=hot_feed", &feed));
  ASSERT_EQ(0, PulseTestServer::Pactl(
                   "load-module module-remap-source source_name=hot_mic master=hot_feed.monitor", &mic));
  NotificationLog log;
  ASSERT_EQ(S_OK, log.Register(enumerator.get()));
  ComRef<IMMDevice> device;
  for (int i = 0; i < 500 && enumerator->GetDevice(L"hot_mic", device.put()) != S_OK; ++i) usleep(10000);
  ASSERT_TRUE(device);
  ComRef<IMMDevice> feedDevice = Device(L"hot_feed");
  ASSERT_TRUE(feedDevice);

  OpenStream in, out;
  ASSERT_EQ(S_OK, in.Open(device.get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  ASSERT_EQ(S_OK, out.Open(feedDevice.get(), eRender, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  // Unloading the microphone's module takes the microphone; the feed sink goes next.
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + mic.substr(0, mic.find('\n'))));
  Captured got = ReadCapture(in, 1u << 30, 10s);
  EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, got.failure);
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + feed.substr(0, feed.find('\n'))));
  ASSERT_TRUE(log.WaitFor("removed hot_feed"));
  HRESULT hr = S_OK;
  for (int i = 0; i < 100 && hr == S_OK; ++i) {
    WaitForSingleObject(out.event, 100);
    UINT32 padding;
    hr = out.client->GetCurrentPadding(&padding);
  }
  EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, hr);
  BYTE* data;
  EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, out.render->GetBuffer(10, &data));
  EXPECT_EQ(S_OK, log.Unregister());
}

TEST_F(PulseFixture, AServerThatDiesAndComesBackInvalidatesStreamsAndReturnsItsEndpoints) {
  NotificationLog log;
  ASSERT_EQ(S_OK, log.Register(enumerator.get()));
  OpenStream s;
  ASSERT_EQ(S_OK, s.Open(Device(L"test_microphone").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  server.Kill();
  Captured got = ReadCapture(s, 1u << 30, 10s);
  EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, got.failure);
  ASSERT_TRUE(log.WaitFor("removed test_microphone"));
  ASSERT_TRUE(log.WaitFor("default 1 0 (none)"));
  EXPECT_TRUE(Ids(eCapture).empty());
  ComRef<IMMDevice> none;
  EXPECT_EQ(E_NOTFOUND, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, none.put()));

  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  ASSERT_TRUE(log.WaitFor("added test_microphone", 15s));
  ASSERT_TRUE(log.WaitFor("default 1 0 test_microphone"));
  ASSERT_TRUE(audio_pulse::WaitConnected(10s));
  // A new stream on the returned microphone works.
  std::string tone = WriteToneFile(server.Dir() + "/tone.raw", 500, 30);
  pid_t player = std::stoi(PlayInto("test_mic_feed", tone));
  OpenStream again;
  ASSERT_EQ(S_OK, again.Open(Device(L"test_microphone").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  Captured after = ReadCapture(again, 8000);
  EXPECT_EQ(S_OK, after.failure);
  EXPECT_NEAR(500.0, Analyse(after.samples, 16000).hz, 20.0);
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  EXPECT_EQ(S_OK, log.Unregister());
}

}  // namespace
