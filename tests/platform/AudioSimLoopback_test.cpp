// Loopback capture and echo paths of the simulated audio system.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "tests/platform/SimTestUtil.h"

namespace {

// Event-driven streams must be given an event handle before they start, which SimStream::Open
// does.
constexpr DWORD kFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

// The derived fields must agree: 4 bytes per mono float frame times 16000 frames gives the 64000
// bytes per second.
WAVEFORMATEX Float16kMono() { return {WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0}; }

// One started stream on an endpoint with its event and service.
struct SimStream {
  ComRef<IAudioClient> client;
  ComRef<IAudioCaptureClient> capture;
  ComRef<IAudioRenderClient> render;
  HANDLE event = nullptr;
  // Stops the stream first, then drops the services before their client, and closes the event last
  // because the client was given that handle. The checks let a stream whose Open failed halfway be
  // destroyed too.
  ~SimStream() {
    if (client) client->Stop();
    capture.reset();
    render.reset();
    client.reset();
    if (event) CloseHandle(event);
  }
  HRESULT Open(IMMDeviceEnumerator* en, const std::wstring& id, DWORD flags) {
    ComRef<IMMDevice> dev;
    HRESULT hr = en->GetDevice(id.c_str(), dev.put());
    if (hr != S_OK) return hr;
    hr = dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
    if (hr != S_OK) return hr;
    WAVEFORMATEX wf = Float16kMono();
    // The duration is in units of 100 ns, so 1000000 asks for 100 ms, or 1600 frames at 16 kHz.
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 1000000, 0, &wf, nullptr);
    if (hr != S_OK) return hr;
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    client->SetEventHandle(event);
    // The service the client grants tells the stream's direction. Capture is tried first, so a
    // loopback stream on a render endpoint ends up with `capture` set and can be drained like a
    // microphone.
    if (client->GetService(IID_IAudioCaptureClient, capture.putVoid()) != S_OK &&
        client->GetService(IID_IAudioRenderClient, render.putVoid()) != S_OK)
      return E_NOINTERFACE;
    return client->Start();
  }
  // Needs an open capture stream. An empty buffer is reported with a success code other than S_OK,
  // so the loop compares with S_OK exactly; an error also just ends the loop.
  std::vector<float> Drain() {
    std::vector<float> out;
    BYTE* data;
    UINT32 frames;
    DWORD flags;
    while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK) {
      const float* f = reinterpret_cast<const float*>(data);
      // One frame is one float only because the format is mono. The copy must come before
      // ReleaseBuffer, which ends the use of `data`.
      out.insert(out.end(), f, f + frames);
      capture->ReleaseBuffer(frames);
    }
    return out;
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void Write(const std::vector<float>& samples) {
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(static_cast<UINT32>(samples.size()), &data), S_OK);
    std::copy(samples.begin(), samples.end(), reinterpret_cast<float*>(data));
    ASSERT_EQ(render->ReleaseBuffer(static_cast<UINT32>(samples.size()), 0), S_OK);
  }
};

// Neighbouring samples differ by 0.0001, so audio shifted by even one frame fails the comparison.
// Ramp(320, 0.01f) runs from 0.01 to 0.0419.
std::vector<float> Ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) / 10000.0f;
  return v;
}

class SimLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated system is shared by all tests, so each starts and ends with a reset.
    audio_sim::Reset();
    audio_sim::AddEndpoint(SimEndpoint(L"spk", L"Speaker", eRender, 16000, 1));
    audio_sim::AddEndpoint(SimEndpoint(L"mic", L"Mic", eCapture, 16000, 1));
    audio_sim::SetManualClock(true);
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               enumerator.putVoid()),
              S_OK);
  }
  void TearDown() override {
    enumerator.reset();
    audio_sim::Reset();
  }
  ComRef<IMMDeviceEnumerator> enumerator;
};

// A loopback stream hears silence while nothing plays, then exactly what the
// render stream played, period by period.
TEST_F(SimLoopbackTest, LoopbackHearsWhatTheEndpointPlays) {
  SimStream loop;
  ASSERT_EQ(loop.Open(enumerator.get(), L"spk", kFlags | AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  // A period is 10 ms, or 160 frames, so two give the 320 expected below.
  audio_sim::AdvanceClock(2);
  std::vector<float> quiet = loop.Drain();
  ASSERT_EQ(quiet.size(), 320u);
  for (float v : quiet) ASSERT_EQ(v, 0.0f);

  SimStream player;
  ASSERT_EQ(player.Open(enumerator.get(), L"spk", kFlags), S_OK);
  std::vector<float> played = Ramp(320, 0.01f);
  player.Write(played);
  audio_sim::AdvanceClock(3);  // two periods of audio, then one dry period
  std::vector<float> heard = loop.Drain();
  ASSERT_EQ(heard.size(), 480u);
  for (size_t i = 0; i < 320; ++i) ASSERT_FLOAT_EQ(heard[i], played[i]) << i;
  for (size_t i = 320; i < 480; ++i) ASSERT_EQ(heard[i], 0.0f) << i;

  SimStream onMic;
  EXPECT_EQ(onMic.Open(enumerator.get(), L"mic", kFlags | AUDCLNT_STREAMFLAGS_LOOPBACK),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  // The loopback stream is still open here, so its next read has to report the loss.
  audio_sim::RemoveEndpoint(L"spk");
  BYTE* data;
  UINT32 frames;
  DWORD flags;
  EXPECT_EQ(loop.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
}

// The microphone adds the speaker's playing 40 ms (640 frames) later at -6 dB
// to its own source; removing the path leaves the source alone.
TEST_F(SimLoopbackTest, EchoPathAddsDelayedScaledPlaying) {
  EXPECT_FALSE(audio_sim::SetEchoPath(L"spk", L"mic", 40, -6.0));  // flows swapped
  EXPECT_FALSE(audio_sim::SetEchoPath(L"mic", L"spk", 1001, -6.0));
  EXPECT_FALSE(audio_sim::SetEchoPath(L"mic", L"nope", 40, -6.0));
  ASSERT_TRUE(audio_sim::SetEchoPath(L"mic", L"spk", 40, -6.0));
  audio_sim::SetCaptureSource(L"mic", audio_sim::MakeSamplesSource(std::vector<float>(16000, 0.25f), 16000, true));
  SimStream mic;
  ASSERT_EQ(mic.Open(enumerator.get(), L"mic", kFlags), S_OK);
  SimStream player;
  ASSERT_EQ(player.Open(enumerator.get(), L"spk", kFlags), S_OK);
  std::vector<float> played = Ramp(320, 0.1f);
  player.Write(played);
  // Ten periods are 1600 frames: 640 before the echo, 320 with it and 640 after. At frame 640 the
  // expected value is 0.25 + 0.1 * 0.501, about 0.300.
  audio_sim::AdvanceClock(10);
  std::vector<float> got = mic.Drain();
  ASSERT_EQ(got.size(), 1600u);
  const float gain = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  for (size_t i = 0; i < got.size(); ++i) {
    float echo = i >= 640 && i < 960 ? played[i - 640] * gain : 0.0f;
    ASSERT_NEAR(got[i], 0.25f + echo, 1e-6) << i;
  }
  ASSERT_TRUE(audio_sim::SetEchoPath(L"mic", L"", 0, 0.0));
  player.Write(played);
  // Six periods are 960 frames, just enough for an echo delayed by 640 to show in full if the path
  // were still there.
  audio_sim::AdvanceClock(6);
  for (float v : mic.Drain()) ASSERT_NEAR(v, 0.25f, 1e-6);
}

}  // namespace
