// The voice-capture stand-in through its own interfaces: types, properties,
// device indexes, pulls, the FIFO, resting while unpulled, lost endpoints and
// the echo it removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "audio/dmo/CMediaBuffer.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/dmo/AecEngine.h"
#include "platform/dmo/MediaObject.h"
#include "tests/audio/DmoTestSupport.h"
#include "tests/platform/SimTestUtil.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

using namespace dmo_test;

class AecStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_sim::Reset();
    dmo_standin::Reset();
    AddEndpoints();
    audio_sim::SetManualClock(true);
    ASSERT_EQ(CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                               reinterpret_cast<void**>(&dmo)),
              S_OK);
    ASSERT_EQ(dmo->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)), S_OK);
    buffer = new CMediaBuffer(640);
  }
  void TearDown() override {
    if (store) store->Release();
    if (dmo) dmo->Release();
    buffer->Release();
    EXPECT_EQ(dmo_standin::LiveObjects(), 0);
    audio_sim::Reset();
    dmo_standin::Reset();
  }
  // Source mode on microphone `capture` and speaker `render` (indexes), with the PCM output type.
  HRESULT Configure(LONG capture, LONG render) { return ConfigureSourceMode(dmo, store, capture, render); }
  // One pull into the buffer (emptied first); returns the result and fills bytes/status.
  HRESULT Pull(std::vector<int16_t>* samples = nullptr, DWORD* status = nullptr) {
    buffer->SetLength(0);
    DMO_OUTPUT_DATA_BUFFER out{buffer, 0, 0, 0};
    DWORD s = 0;
    HRESULT hr = dmo->ProcessOutput(0, 1, &out, &s);
    if (status) *status = out.dwStatus;
    BYTE* data = nullptr;
    DWORD length = 0;
    buffer->GetBufferAndLength(&data, &length);
    if (samples) {
      samples->resize(length / 2);
      std::memcpy(samples->data(), data, length);
    }
    return hr;
  }

  IMediaObject* dmo = nullptr;
  IPropertyStore* store = nullptr;
  CMediaBuffer* buffer = nullptr;
};

TEST_F(AecStandinTest, AcceptsOnlyTheVoiceOutputType) {
  struct Case {
    const char* what;
    WAVEFORMATEX wf;
  };
  const Case rejected[] = {
      {"48 kHz", {WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0}},
      {"stereo", {WAVE_FORMAT_PCM, 2, 16000, 64000, 4, 16, 0}},
      {"float", {WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0}},
      {"bad block align", {WAVE_FORMAT_PCM, 1, 16000, 32000, 4, 16, 0}},
      {"bad byte rate", {WAVE_FORMAT_PCM, 1, 16000, 16000, 2, 16, 0}},
  };
  for (const Case& c : rejected) {
    WAVEFORMATEX wf = c.wf;
    DMO_MEDIA_TYPE mt = TypeOf(wf);
    EXPECT_EQ(dmo->SetOutputType(0, &mt, 0), DMO_E_TYPE_NOT_ACCEPTED) << c.what;
  }
  WAVEFORMATEX wf = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  DMO_MEDIA_TYPE mt = TypeOf(wf);
  mt.subtype = MEDIATYPE_Audio;
  EXPECT_EQ(dmo->SetOutputType(0, &mt, 0), DMO_E_TYPE_NOT_ACCEPTED);
  mt = TypeOf(wf);
  mt.cbFormat = 16;
  EXPECT_EQ(dmo->SetOutputType(0, &mt, 0), DMO_E_TYPE_NOT_ACCEPTED);
  mt = TypeOf(wf);
  EXPECT_EQ(dmo->SetOutputType(1, &mt, 0), DMO_E_INVALIDSTREAMINDEX);
  EXPECT_TRUE(dmo_standin::OutputTypeBytes().empty());
  EXPECT_EQ(dmo->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
  EXPECT_EQ(dmo->SetOutputType(0, &mt, 0), S_OK);
  EXPECT_EQ(dmo_standin::OutputTypeBytes().size(), 18u);
}

TEST_F(AecStandinTest, PropertiesTakeTheirTypeAndRange) {
  struct Case {
    DWORD pid;
    PROPVARIANT value;
    HRESULT expected;
  };
  const Case cases[] = {
      {2, Bool(true), E_INVALIDARG},  {2, Long(2), E_INVALIDARG},   {2, Long(0), S_OK},
      {3, Long(1), E_INVALIDARG},     {3, Bool(false), E_INVALIDARG}, {3, Bool(true), S_OK},
      {4, Bool(true), E_INVALIDARG},  {5, Long(1), E_INVALIDARG},   {7, Long(300), E_INVALIDARG},
      {7, Long(1024), S_OK},          {8, Bool(true), E_INVALIDARG}, {9, Long(0), E_INVALIDARG},
      {10, Long(3), E_INVALIDARG},    {11, Bool(true), E_INVALIDARG}, {12, Long(1), E_INVALIDARG},
      {13, Long(1), E_INVALIDARG},    {21, Long(0), E_INVALIDARG},  {21, Bool(false), S_OK},
      {6, Long(0), E_INVALIDARG},     {14, Bool(true), E_INVALIDARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store->SetValue(PROPERTYKEY{MFPKEY_WMAAECMA_SET, c.pid}, c.value), c.expected) << c.pid;
  EXPECT_EQ(store->SetValue(PKEY_Device_FriendlyName, Long(0)), E_INVALIDARG);
  PROPVARIANT v;
  ASSERT_EQ(store->GetValue(MFPKEY_WMAAECMA_FEATR_ECHO_LENGTH, &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 1024);
  EXPECT_EQ(dmo_standin::ReceivedProperties().size(), std::size(cases) + 1);
}

TEST_F(AecStandinTest, DeviceIndexOutOfRangeFailsAllocation) {
  EXPECT_EQ(Configure(3, 0), E_INVALIDARG);  // three capture endpoints: 0..2
  EXPECT_EQ(dmo->AllocateStreamingResources(), E_INVALIDARG);
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicA), 0);
  dmo_standin::Reset();
  store->SetValue(MFPKEY_WMAAECMA_DEVICE_INDEXES, Long((2 << 16) | 1));
  EXPECT_EQ(dmo->AllocateStreamingResources(), E_INVALIDARG);  // two render endpoints
  store->SetValue(MFPKEY_WMAAECMA_DEVICE_INDEXES, Long((1 << 16) | 1));
  EXPECT_EQ(dmo->AllocateStreamingResources(), S_OK);
  EXPECT_EQ(dmo_standin::LastResolvedEndpoints().capture, kMicA);
  EXPECT_EQ(dmo_standin::LastResolvedEndpoints().render, kSpeakers);
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicA), 1);
  EXPECT_EQ(dmo->FreeStreamingResources(), S_OK);
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicA), 0);
}

// Pulls: at most 640 bytes and the buffer's room, the cap, INCOMPLETE while
// more is held, S_FALSE when nothing is.
TEST_F(AecStandinTest, PullSizesAndStatus) {
  ASSERT_EQ(Configure(1, 1), S_OK);
  DMO_OUTPUT_DATA_BUFFER out{buffer, 0, 0, 0};
  DWORD status = 0;
  EXPECT_EQ(dmo->ProcessOutput(0, 2, &out, &status), E_INVALIDARG);
  EXPECT_EQ(dmo->ProcessOutput(0, 1, nullptr, &status), E_POINTER);
  DMO_OUTPUT_DATA_BUFFER none{nullptr, 0, 0, 0};
  EXPECT_EQ(dmo->ProcessOutput(0, 1, &none, &status), E_POINTER);

  EXPECT_EQ(Pull(), S_FALSE);
  audio_sim::AdvanceClock(4);  // 1280 bytes: the start cushion
  std::vector<int16_t> s;
  DWORD flags = 0;
  EXPECT_EQ(Pull(&s, &flags), S_OK);
  EXPECT_EQ(s.size(), 320u);
  EXPECT_EQ(flags, DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE);
  audio_sim::AdvanceClock(1);  // 1600 bytes in all
  buffer->SetLength(600);  // 40 bytes of room left
  out = {buffer, 0, 0, 0};
  EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &status), S_OK);
  BYTE* data;
  DWORD length;
  buffer->GetBufferAndLength(&data, &length);
  EXPECT_EQ(length, 640u);
  dmo_standin::SetMaxBytesPerPull(101);  // an even count: 100
  EXPECT_EQ(Pull(&s, &flags), S_OK);
  EXPECT_EQ(s.size(), 50u);
  dmo_standin::SetMaxBytesPerPull(0);
  EXPECT_EQ(Pull(&s, &flags), S_OK);
  EXPECT_EQ(s.size(), 320u);
  EXPECT_EQ(Pull(&s, &flags), S_OK);  // 1600 - 640 - 40 - 100 - 640 = 180 bytes
  EXPECT_EQ(s.size(), 90u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(Pull(&s, &flags), S_FALSE);
  EXPECT_EQ(dmo_standin::GetCounters().referenceBlocksMissing, 0u);
}

TEST_F(AecStandinTest, FifoKeepsTheLastSecond) {
  ASSERT_EQ(Configure(1, 1), S_OK);
  audio_sim::AdvanceClock(4);
  ASSERT_EQ(Pull(), S_OK);  // output has started; 320 samples stay
  for (int i = 0; i < 12; ++i) {  // 1.2 s unpulled, in steps the microphone's buffer holds
    audio_sim::AdvanceClock(10);
    ASSERT_TRUE(WaitForBlocks(4u + 10u * (i + 1)));
  }
  EXPECT_EQ(dmo_standin::GetCounters().fifoDrops, 3520u);
  int pulled = 0;
  while (Pull() == S_OK) ++pulled;
  EXPECT_EQ(pulled, 50);  // one second in 20 ms pulls
}

// Unpulled for 40 blocks: the first 25 go through the canceller, the rest
// reach the FIFO exactly as the microphone gave them; pulls wake it again.
TEST_F(AecStandinTest, TheCancellerRestsWhileNobodyPulls) {
  std::vector<float> ramp(16000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (static_cast<float>(i) - 8000.0f) / 40000.0f;
  audio_sim::SetCaptureSource(kMicA, audio_sim::MakeSamplesSource(ramp, 16000, false));
  ASSERT_EQ(Configure(1, 1), S_OK);
  audio_sim::AdvanceClock(4);
  while (Pull() == S_OK) {  // output has started, nothing is held
  }
  for (int i = 0; i < 4; ++i) {
    audio_sim::AdvanceClock(10);
    ASSERT_TRUE(WaitForBlocks(4u + 10u * (i + 1)));
  }
  EXPECT_EQ(dmo_standin::GetCounters().blocksUncancelled, 15u);

  std::vector<int16_t> output, s;
  while (Pull(&s) == S_OK) output.insert(output.end(), s.begin(), s.end());
  ASSERT_EQ(output.size(), 6400u);
  std::vector<int16_t> heard(ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) heard[i] = static_cast<int16_t>(std::lround(ramp[i] * 32767.0f));
  const std::vector<int16_t> passed(output.end() - 2400, output.end());
  const std::vector<int16_t> cancelled(output.begin(), output.begin() + 2400);
  EXPECT_NE(std::search(heard.begin(), heard.end(), passed.begin(), passed.end()), heard.end());
  EXPECT_EQ(std::search(heard.begin(), heard.end(), cancelled.begin(), cancelled.end()), heard.end());

  for (int i = 0; i < 30; ++i) {  // a consumer every 20 ms keeps it running
    audio_sim::AdvanceClock(2);
    ASSERT_TRUE(WaitForBlocks(44u + 2u * (i + 1)));
    while (Pull() == S_OK) {
    }
  }
  EXPECT_EQ(dmo_standin::GetCounters().blocksUncancelled, 15u);
}

// The speaker going away leaves a silent reference; the microphone going
// away ends the output after what was held.
TEST_F(AecStandinTest, LostEndpoints) {
  audio_sim::SetCaptureSource(kMicA, audio_sim::MakeToneSource(300.0, 0.2f));
  ASSERT_EQ(Configure(1, 1), S_OK);
  audio_sim::AdvanceClock(4);  // the start cushion
  EXPECT_EQ(Pull(), S_OK);
  audio_sim::RemoveEndpoint(kSpeakers);
  audio_sim::AdvanceClock(4);
  EXPECT_EQ(Pull(), S_OK);
  EXPECT_EQ(Pull(), S_OK);
  EXPECT_EQ(dmo_standin::GetCounters().referenceBlocksMissing, 4u);
  audio_sim::AdvanceClock(2);
  ASSERT_TRUE(WaitForBlocks(10));  // the worker took them before the microphone goes
  audio_sim::RemoveEndpoint(kMicA);
  audio_sim::AdvanceClock(2);
  int pulls = 0;  // what was held and the two blocks recorded before
  while (Pull() == S_OK) ++pulls;
  EXPECT_EQ(pulls, 2);
  EXPECT_EQ(Pull(), S_FALSE);
}

// Output starts once 40 ms are held, and then everything held comes out;
// a microphone that starts with a burst gives no more than that at first.
TEST_F(AecStandinTest, OutputWaitsForItsStartCushion) {
  audio_sim::SetCaptureSource(kMicA, audio_sim::MakeToneSource(300.0, 0.2f));
  ASSERT_EQ(Configure(1, 1), S_OK);
  audio_sim::AdvanceClock(3);
  std::vector<int16_t> got;
  EXPECT_EQ(Pull(&got), S_FALSE);
  EXPECT_TRUE(got.empty());
  audio_sim::AdvanceClock(1);
  size_t total = 0;
  while (Pull(&got) == S_OK) total += got.size();
  EXPECT_EQ(total, 640u);
}

TEST_F(AecStandinTest, OutputStartsWithNoMoreThanTheCushion) {
  struct Case {
    const char* what;
    bool burst;  // the microphone's first 100 ms come at once
    int unpulled;  // periods made before the first pull
  };
  const Case cases[] = {
      {"a microphone that starts with a burst", true, 10},
      {"an object made long before its first pull", false, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dmo->FreeStreamingResources();
    audio_sim::SetCaptureSource(kMicA, audio_sim::MakeToneSource(300.0, 0.2f));
    ASSERT_TRUE(audio_sim::WithholdCapture(kMicA, c.burst));
    ASSERT_EQ(Configure(1, 1), S_OK);
    const uint64_t before = dmo_standin::GetCounters().blocksProcessed;
    for (int i = 10; i <= c.unpulled; i += 10) {  // steps the stream's buffer holds
      audio_sim::AdvanceClock(10);
      if (!c.burst) {
        ASSERT_TRUE(WaitForBlocks(before + i));
      }
    }
    ASSERT_TRUE(audio_sim::WithholdCapture(kMicA, false));
    ASSERT_TRUE(WaitForBlocks(before + c.unpulled));
    std::vector<int16_t> got;
    size_t total = 0;
    while (Pull(&got) == S_OK) total += got.size();
    EXPECT_EQ(total, 640u);
  }
}

// Output taken to its last sample starts again only once the cushion is
// held again, so that the pulls that follow have its room for late packets;
// what came while it was dry is all kept (a stall's backlog is the shedder's).
TEST_F(AecStandinTest, OutputThatRanDryStartsAgainWithItsCushion) {
  audio_sim::SetCaptureSource(kMicA, audio_sim::MakeToneSource(300.0, 0.2f));
  ASSERT_EQ(Configure(1, 1), S_OK);
  const auto drain = [&] {
    std::vector<int16_t> got;
    size_t total = 0;
    while (Pull(&got) == S_OK) total += got.size();
    return total;
  };
  audio_sim::AdvanceClock(4);
  ASSERT_EQ(drain(), 640u);
  audio_sim::AdvanceClock(2);
  EXPECT_EQ(Pull(), S_FALSE);
  audio_sim::AdvanceClock(2);
  EXPECT_EQ(drain(), 640u);

  // A microphone that stalls while the pulls go on, then delivers 100 ms at once.
  const uint64_t before = dmo_standin::GetCounters().blocksProcessed;
  ASSERT_TRUE(audio_sim::WithholdCapture(kMicA, true));
  audio_sim::AdvanceClock(10);
  EXPECT_EQ(Pull(), S_FALSE);
  ASSERT_TRUE(audio_sim::WithholdCapture(kMicA, false));
  ASSERT_TRUE(WaitForBlocks(before + 10));
  EXPECT_EQ(drain(), 1600u);
}

// Far-end speech played on the speaker comes back into the microphone 40 ms
// later at -6 dB. `beforeBlock` runs before each 10 ms block is played.
class AecEchoTest : public AecStandinTest {
 protected:
  void SetUp() override {
    AecStandinTest::SetUp();
    far = dsp_test::Speech16k(
        "The quick brown fox jumps over the lazy dog while the echo canceller listens to every word.");
    ASSERT_GT(far.size(), 16000u * 3);
    ASSERT_TRUE(audio_sim::SetEchoPath(kMicA, kSpeakers, 40, -6.0));
    ASSERT_EQ(Configure(1, 1), S_OK);
  }
  // The canceller's output, pulled every 20 ms; the hooks run before each
  // 10 ms block is played and after it was recorded (and pulled).
  std::vector<int16_t> PlayFarEnd(const std::function<void(size_t block)>& beforeBlock,
                                  const std::function<void(size_t block)>& afterBlock = [](size_t) {}) {
    std::vector<int16_t> output;
    ComRef<IMMDeviceEnumerator> en;
    ComRef<IMMDevice> dev;
    ComRef<IAudioClient> client;
    ComRef<IAudioRenderClient> render;
    WAVEFORMATEX wf = {WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0};
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool opened =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, en.putVoid()) ==
            S_OK &&
        en->GetDevice(kSpeakers.c_str(), dev.put()) == S_OK &&
        dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()) == S_OK &&
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, &wf, nullptr) ==
            S_OK &&
        client->SetEventHandle(ev) == S_OK &&
        client->GetService(IID_IAudioRenderClient, render.putVoid()) == S_OK && client->Start() == S_OK;
    EXPECT_TRUE(opened) << "the speaker's stream did not open";
    std::vector<int16_t> s;
    for (size_t at = 0; opened && at + 160 <= far.size(); at += 160) {
      beforeBlock(at / 160);
      BYTE* data = nullptr;
      if (render->GetBuffer(160, &data) != S_OK) {
        ADD_FAILURE() << "no room in the speaker's stream";
        break;
      }
      float* f = reinterpret_cast<float*>(data);
      for (int i = 0; i < 160; ++i) f[i] = far[at + i] / 32768.0f;
      render->ReleaseBuffer(160, 0);
      audio_sim::AdvanceClock(1);
      if ((at / 160) % 2 == 1)
        while (Pull(&s) == S_OK) output.insert(output.end(), s.begin(), s.end());
      afterBlock(at / 160);
    }
    if (client) client->Stop();
    CloseHandle(ev);
    return output;
  }
  // How much quieter than the echo the output is over [from, to) (dB).
  double EchoReductionDb(const std::vector<int16_t>& output, size_t from, size_t to) const {
    std::vector<int16_t> echo(far.size(), 0);
    for (size_t i = 640; i < far.size(); ++i) echo[i] = static_cast<int16_t>(far[i - 640] * 0.5012);
    return dsp_test::EnergyDb(echo, from, to) - dsp_test::EnergyDb(output, from, to);
  }
  std::vector<int16_t> far;
};

// The output keeps little of the echo once the canceller converged.
TEST_F(AecEchoTest, RemovesTheSpeakersEcho) {
  const std::vector<int16_t> output = PlayFarEnd([](size_t) {});
  // Compare the last part, after two seconds of convergence.
  ASSERT_GE(output.size(), far.size() - 320 - dmo_standin::detail::AecEngine::kStartCushion);
  EXPECT_GT(EchoReductionDb(output, 2 * 16000, output.size() - 640), 15.0);
  EXPECT_EQ(dmo_standin::GetCounters().referenceBlocksMissing, 0u);
}

// The speaker's recording stalls for 100 ms and then comes all at once: the
// microphone blocks of the stall went without their reference, and the late
// reference is not paired with the blocks after them, so the echo is
// cancelled again once the stall is over.
TEST_F(AecEchoTest, AReferenceThatComesLateStaysPairedWithItsOwnBlocks) {
  const std::vector<int16_t> output = PlayFarEnd([](size_t block) {
    if (block == 150) audio_sim::WithholdCapture(kSpeakers, true);
    if (block == 160) audio_sim::WithholdCapture(kSpeakers, false);
  });
  ASSERT_GE(output.size(), far.size() - 320 - dmo_standin::detail::AecEngine::kStartCushion);
  EXPECT_GE(dmo_standin::GetCounters().referenceBlocksMissing, 9u);
  EXPECT_GT(EchoReductionDb(output, 2 * 16000, output.size() - 640), 15.0);
}

// From half a second on, the speaker's recording comes a moment after the
// microphone's, every 10 ms, as from a sound server whose two devices run on
// timers of their own: each microphone block is processed before its
// reference is there. The reference that follows is the current one, not
// late audio to drop, so the canceller keeps it (one block behind) and the
// echo is still cancelled.
TEST_F(AecEchoTest, AReferenceThatComesJustAfterTheMicrophoneIsKept) {
  uint64_t processed = 0;
  const std::vector<int16_t> output = PlayFarEnd(
      [&](size_t block) {
        if (block < 50) return;
        processed = dmo_standin::GetCounters().blocksProcessed;
        audio_sim::WithholdCapture(kSpeakers, true);
      },
      [&](size_t block) {
        if (block < 50) return;
        EXPECT_TRUE(WaitForBlocks(processed + 1));
        audio_sim::WithholdCapture(kSpeakers, false);
      });
  ASSERT_GE(output.size(), far.size() - 320 - dmo_standin::detail::AecEngine::kStartCushion);
  EXPECT_LE(dmo_standin::GetCounters().referenceBlocksMissing, 2u);
  EXPECT_GT(EchoReductionDb(output, 2 * 16000, output.size() - 640), 15.0);
}

}  // namespace

namespace {

// The engine's worker wait, run on its own thread; Returned() tells whether
// it came back within a generous deadline. The thread's state is shared so a
// worker that never returns can be left behind without touching freed memory.
struct WorkerRun {
  struct State {
    std::atomic<int> works{0};
    std::promise<void> done;
    bool resting = false;  // fixed before the thread starts
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::future<void> finished = state->done.get_future();
  std::thread thread;
  WorkerRun(HANDLE stop, HANDLE wake, bool resting = false) {
    state->resting = resting;
    thread = std::thread([s = state, stop, wake] {
      dmo_standin::detail::AecEngine::RunWorker(stop, wake, [&s] { ++s->works; }, &s->resting);
      s->done.set_value();
    });
  }
  int Works() const { return state->works.load(); }
  bool Returned() { return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  ~WorkerRun() {
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) thread.join();
    else thread.detach();  // still looping: leave it rather than hang the test
  }
};

TEST(AecEngineWorker, RunsOnEachWakeUntilStoppedAndEndsOnAFailedWait) {
  std::vector<std::pair<uint32_t, std::string>> lines;
  std::mutex linesMu;
  logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) {
    std::lock_guard<std::mutex> lock(linesMu);
    lines.emplace_back(level, text);
  });
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    WorkerRun run(stop, wake);
    SetEvent(wake);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.Works() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(run.Works(), 1);
    SetEvent(stop);
    EXPECT_TRUE(run.Returned());
  }
  ResetEvent(stop);
  ASSERT_TRUE(CloseHandle(wake));  // the wait on it now fails at once, every time
  {
    WorkerRun run(stop, wake);
    EXPECT_TRUE(run.Returned()) << "the worker kept waiting on a failing handle";
    EXPECT_EQ(run.Works(), 0);
  }
  logging_standin::SetCaptureHook(nullptr);
  CloseHandle(stop);
  int failures = 0;
  for (const auto& l : lines)
    if (l.first == 3 && l.second.find("wait failed") != std::string::npos) ++failures;
  EXPECT_EQ(failures, 1);
}

// Resting, the worker waits on the stop event alone: a wake handle that would
// fail every wait is not touched, the work still runs on its own cadence, and
// the stop still ends it.
TEST(AecEngineWorker, RestingRunsOnItsOwnCadenceWithoutTheWakeEvent) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(wake));
  {
    WorkerRun run(stop, wake, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.Works() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(run.Works(), 2);
    SetEvent(stop);
    EXPECT_TRUE(run.Returned());
  }
  CloseHandle(stop);
}

}  // namespace
