// The render pipeline's fill, stream, error and start/stop rules, with the
// simulated system's manual clock holding the engine's worker still so that
// the test drives FillBuffer itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "AllocationCounter.h"
#include "RenderTestSupport.h"
#include "core/AppConfig.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/SimApps.h"
#include "platform/win32/Threads.h"

namespace {

constexpr DWORD kGenFailure = 31;  // ERROR_GEN_FAILURE

class RenderFillTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    audio_sim::SetManualClock(true);
    render = MakeRender();
    ASSERT_NO_THROW(render->StartRender());
  }
  // A failed stream-state query counts as in use.
  void SetInUse(bool inUse) {
    driver_standin::ClearFailures();
    if (inUse) driver_standin::FailStreamState(driver_standin::kRender, kGenFailure);
  }
  // One device buffer of `frames` frames, as sample numbers.
  std::vector<int> Fill(uint32_t frames) {
    std::vector<float> buffer(frames, 99.0f);
    render->FillBuffer(reinterpret_cast<BYTE*>(buffer.data()), frames);
    std::vector<int> numbers;
    for (float s : buffer) numbers.push_back(NumberOf(s));
    return numbers;
  }
  void Write(size_t n, size_t first) { render->Stream()->Write(Numbered(n, first)); }
};

std::vector<int> Range(int first, int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = first + i;
  return v;
}
std::vector<int> Zeros(int n) { return std::vector<int>(n, 0); }

// A period of 160 frames plays half of the front block, the next one the
// other half; then the empty queue gives silence.
TEST_F(RenderFillTest, HalfBlocksThenSilence) {
  SetInUse(true);
  EXPECT_EQ(Fill(160), Zeros(160));  // in use, nothing queued yet
  Write(320, 1);
  EXPECT_EQ(Fill(160), Range(1, 160));
  EXPECT_EQ(render->Stream()->Available(), 0u);
  EXPECT_EQ(Fill(160), Range(161, 160));
  EXPECT_EQ(Fill(160), Zeros(160));
  EXPECT_EQ(log.Count(1, "Virtual spk is being used."), 1);
}

// Two 160-sample writes form one block only after the second; periods that
// do not divide the block carry on across blocks.
TEST_F(RenderFillTest, BlocksFormFromWholeStreamPieces) {
  SetInUse(true);
  Write(160, 1);
  EXPECT_EQ(Fill(160), Zeros(160));
  Write(160, 161);
  EXPECT_EQ(Fill(160), Range(1, 160));
  Write(640, 321);
  std::vector<int> played;
  for (int i = 0; i < 9; ++i) {
    auto part = Fill(100);
    played.insert(played.end(), part.begin(), part.end());
  }
  std::vector<int> expected = Range(161, 800);
  expected.resize(900, 0);
  EXPECT_EQ(played, expected);
}

// The speaker stops being used: queued audio is dropped; the next use starts
// from an empty queue and plays zeros until 320 samples are queued.
TEST_F(RenderFillTest, EndOfUseDropsQueuedAudio) {
  SetInUse(true);
  Write(960, 1);
  EXPECT_EQ(Fill(160), Range(1, 160));
  SetInUse(false);
  EXPECT_EQ(Fill(160), Zeros(160));
  EXPECT_TRUE(log.Has(1, "Virtual spk is no longer used."));
  EXPECT_EQ(render->Stream()->Available(), 0u);
  Write(160, 2001);  // while not in use nothing is taken
  EXPECT_EQ(Fill(160), Zeros(160));
  SetInUse(true);
  EXPECT_EQ(Fill(160), Zeros(160));  // 160 queued: no block yet
  Write(160, 2161);
  EXPECT_EQ(Fill(160), Range(2001, 160));
  EXPECT_EQ(log.Count(1, "Virtual spk is being used."), 2);
  EXPECT_TRUE(log.Has(1, "Searching for applications that are using: Virtual Speakers (Quorvel.ai)"));
}

// In steady use neither the fill nor the stream allocates.
TEST_F(RenderFillTest, SteadyFillDoesNotAllocate) {
  SetInUse(true);
  std::vector<float> piece = Numbered(160, 1);
  std::vector<float> buffer(160);
  auto cycle = [&] {
    render->Stream()->Write(piece);
    render->FillBuffer(reinterpret_cast<BYTE*>(buffer.data()), 160);
  };
  for (int i = 0; i < 20; ++i) cycle();  // the use begins; the queues reach their working size
  // The stream-state query is a control request that the device stand-in
  // handles (and logs) on the calling thread: its own allocations are
  // measured alone and left out.
  PlxStreamStatus status;
  uint64_t before = alloc_count::ThreadAllocations();
  for (int i = 0; i < 2000; ++i) dev.GetStreamState(PLX_DIRECTION_RENDER, &status);
  const uint64_t perQuery = alloc_count::ThreadAllocations() - before;
  before = alloc_count::ThreadAllocations();
  for (int i = 0; i < 2000; ++i) cycle();
  // The stand-in's request log grows now and then, so its count wavers by a
  // few; one allocation per fill would add 2000.
  EXPECT_LT(alloc_count::ThreadAllocations() - before, perQuery + 50);
  EXPECT_NE(NumberOf(buffer[0]), 0);
}

TEST_F(RenderFillTest, ErrorTable) {
  struct Case {
    bool running;
    HRESULT hr;
    const char* line;  // null: nothing logged
    bool resets;
  };
  const Case cases[] = {
      {false, AUDCLNT_E_DEVICE_INVALIDATED, nullptr, false},
      {true, AUDCLNT_E_DEVICE_INVALIDATED, "The speaker device has been invalidated, requesting render restart.", true},
      {false, E_FAIL, "QuorvelRender::Error hr=80004005.", false},
      {true, AUDCLNT_E_BUFFER_ERROR, "QuorvelRender::Error hr=88890018.", false},
  };
  for (const Case& c : cases) {
    log.Clear();
    controller->renderResetRequested = false;
    controller->captureResetRequested = false;
    render->mRunning = c.running;
    // Reported twice, as a render's streams do when their device goes.
    render->Error(c.hr);
    render->Error(c.hr);
    if (c.line) {
      EXPECT_EQ(log.Lines().size(), c.resets ? 1u : 2u) << c.line;
      EXPECT_TRUE(log.Has(c.resets ? 1 : 3, c.line)) << c.line;
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_EQ(controller->renderResetRequested.load(), c.resets);
    // The capture is asked to start again once the render has a speaker again.
    EXPECT_FALSE(controller->captureResetRequested.load());
  }
  render->mRunning = false;
}

// Option d: a use shorter than three seconds leaves no dump; a longer one
// leaves "<local time> loudspeaker.wav" with what was played.
TEST_F(RenderFillTest, SpeakerDumpBelowAndAboveThreeSeconds) {
  ScopedWorkDir dir;
  gConfig.d = true;
  for (int periods : {100, 310}) {
    log.Clear();
    SetInUse(true);
    for (int i = 0; i < periods; ++i) {
      Write(160, 1);
      Fill(160);
    }
    SetInUse(false);
    Fill(160);
    EXPECT_TRUE(log.Has(1, "Recording of speaker audio started"));
    EXPECT_TRUE(log.Has(1, "Recording of speaker audio has been stopped"));
    const bool shortUse = periods * 160 < 48000;
    EXPECT_EQ(log.Has(2, "Audio segments less than 3 seconds in length are not dumped to a WAV file"), shortUse);
    std::vector<std::filesystem::path> dumps;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().ends_with(" loudspeaker.wav")) dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), shortUse ? 0u : 1u);
    if (!shortUse) {
      EXPECT_EQ(dumps[0].filename().string().size(), std::string("20261216 162000 loudspeaker.wav").size());
      EXPECT_GE(std::filesystem::file_size(dumps[0]), 310u * 160 * 4);
    }
  }
}

// A failure at each start step the stand-ins can fail: its texts, nothing
// left running, and the next start works.
TEST_F(RenderTest, StartFailureTable) {
  struct Case {
    const char* what;
    std::function<void(RenderTest&)> inject;
    const char* text;
    const char* logged;  // prefix of the level-3 line
  };
  const std::vector<Case> cases = {
      {"no such speaker", [](RenderTest& t) { t.SelectSpeaker(L"{0.0.0.00000000}.{gone}", L"Gone"); },
       "Failed to get the audio device (speaker).", "GetWasapiDevice(Gone) failed with st="},
      {"mix format", [](RenderTest&) { audio_sim::InjectFailure(audio_sim::Op::GetMixFormat, E_FAIL, kSpeaker, 1); },
       "Cannot init wave format.", "InitWaveFormat failed, status="},
      {"engine init", [](RenderTest&) { audio_sim::InjectFailure(audio_sim::Op::Initialize, E_FAIL, kSpeaker, 1); },
       "Init render failed.", "Init render failed, status="},
      {"filter", [](RenderTest&) { driver_standin::RefuseCode(IOCTL_PLX_CREATE_FILTER, kGenFailure, 1); },
       "Cannot create the filter.", "CreateFilter failed, status="},
      {"reader", [](RenderTest&) { win32_standin::FailNextResumeThread(8); },
       "Cannot start the data reader.", "Start() failed, st="},
      {"engine start", [](RenderTest&) { win32_standin::FailNextResumeThread(8, 1); },  // the reader's thread runs
       "Cannot start the render.", "Start render failed, status="},
  };
  render = MakeRender();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    c.inject(*this);
    try {
      render->StartRender();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    bool logged = false;
    for (auto& l : log.Lines()) logged = logged || (l.first == 3 && l.second.rfind(c.logged, 0) == 0);
    EXPECT_TRUE(logged) << c.logged;
    EXPECT_FALSE(render->IsStarted());
    EXPECT_EQ(audio_sim::StartedStreamCount(kSpeaker), 0);
    EXPECT_EQ(render->PendingEntryCount(), 0u);
    if (render->Pool()) {
      EXPECT_EQ(render->Pool()->GetLentOutCount(), 0);
    }
    // The retry (the supervisor's next attempt) works.
    SelectSpeaker(kSpeaker, L"Speakers");
    ASSERT_NO_THROW(render->StartRender());
    EXPECT_TRUE(log.Has(1, "Rendering has been started."));
    EXPECT_TRUE(WaitUntil([] { return audio_sim::StartedStreamCount(kSpeaker) == 1; }));  // the worker starts it
    render->StopRender();
    EXPECT_TRUE(log.Has(1, "Rendering has been stopped."));
  }
}

// Stops while a player keeps the reader delivering: every stop ends, and
// every entry is back each time (a watchdog ends the program on a hang).
TEST_F(RenderTest, StopWhileTheReaderDelivers) {
  render = MakeRender();
  ASSERT_NO_THROW(render->StartRender());
  audio_sim::SimPlayer player;
  ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeToneSource(440.0, 0.3f)), S_OK);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      std::fprintf(stderr, "watchdog: start/stop cycles hang\n");
      std::_Exit(3);
    }
  });
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return render->PendingEntryCount() > 0; }, 20000)) << i;
    render->StopRender();
    EXPECT_EQ(render->PendingEntryCount(), 0u);
    EXPECT_EQ(render->Pool()->GetLentOutCount(), 0) << i;
    ASSERT_NO_THROW(render->StartRender());
    player.Close();  // the filter was made anew: the player opens the new endpoint
    ASSERT_EQ(player.Open(driver_standin::EndpointId(driver_standin::kRender)), S_OK);
    ASSERT_EQ(player.Start(audio_sim::MakeToneSource(440.0, 0.3f)), S_OK);
  }
  done = true;
  watchdog.join();
  player.Close();
}

// The speaker-volume slot goes to the pinning unit while the pipeline lives
// and is cleared when it goes.
TEST_F(RenderTest, SpeakerVolumeSlotEndsWithThePipeline) {
  render = MakeRender();
  ASSERT_NO_THROW(render->StartRender());
  const std::wstring virtualSpeakers = driver_standin::EndpointId(driver_standin::kRender);
  EXPECT_TRUE(controller->callSpeakerVolumeCallback(40));
  EXPECT_NEAR(audio_sim::GetEndpointVolume(virtualSpeakers).value_or(-1), 0.4f, 1e-6);
  render.reset();
  EXPECT_FALSE(controller->callSpeakerVolumeCallback(70));
}

}  // namespace
