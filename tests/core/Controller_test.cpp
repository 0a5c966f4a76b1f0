/*
 * Exercises Controller without real audio: its initial flags, its named stop events, the choices
 * it stores or forwards to the application, microphone check playback and the speaker embedding
 * loader. Playback is driven by calling renderMicCheckPlayback block by block, and the done
 * callback is counted to see when an end is reported. Several tests put rendering on its own
 * thread to check that starting, clearing and loading work together with it. File names are
 * relative, so those tests run inside a ScopedWorkDir.
 */
#include "core/Controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "tests/core/FakeApp.h"
#include "tests/core/TestSupport.h"

namespace {

TEST(ControllerTest, StartsWithTheDocumentedState) {
  FakeApp app;
  Controller c(&app, nullptr, false);
  // -1 marks that no score has arrived yet.
  EXPECT_EQ(c.networkPerformanceScore.load(), -1);
  EXPECT_FALSE(c.applicationReady || c.captureResetRequested || c.renderResetRequested || c.serverChangeRequested ||
               c.micCheckCapturing || c.deviceSelectionPending);
  EXPECT_TRUE(c.microphoneProcessingEnabled && c.speakerProcessingEnabled && c.micCheckPlaybackFinished &&
              c.micCheckPlaybackNotify);
  EXPECT_TRUE(c.getSelectedMicrophone().empty());
  EXPECT_EQ(c.getModelType(), 0);
  EXPECT_NE(c.stopCaptureEvent, nullptr);
  EXPECT_NE(c.stopRenderEvent, nullptr);
}

TEST(ControllerTest, StopEventsAreNamedAutoResetEvents) {
  // An event of the same name that already exists is opened.
  HANDLE existing = CreateEventA(nullptr, FALSE, FALSE, "QuorvelStopCaptureSignal");
  ASSERT_NE(existing, nullptr);
  FakeApp app;
  Controller c(&app, nullptr, false);
  for (const char* name : {"QuorvelStopCaptureSignal", "QuorvelStopRenderSignal"}) {
    HANDLE mine = std::string(name) == "QuorvelStopCaptureSignal" ? c.stopCaptureEvent : c.stopRenderEvent;
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr) << name;
    // Two waiters on the loop side; each signal wakes exactly one and resets.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
      waiters.emplace_back([&] {
        if (WaitForSingleObject(mine, 3000) == WAIT_OBJECT_0) ++woken;
      });
    // Gives both threads time to enter their wait, so that a signal releasing more than one of
    // them would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(SetEvent(opened));
    for (int i = 0; i < 100 && woken.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above ends at the first wake-up; this pause leaves time for a wrong second one to
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 1) << name;
    // The second signal frees the remaining waiter, so both joins finish well before the 3000 ms
    // limit.
    ASSERT_TRUE(SetEvent(opened));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2) << name;
    // Two signals woke two waiters, so nothing may be left over; a manual-reset event would still
    // be signalled here.
    EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << name;
    CloseHandle(opened);
  }
  // The existing handle sees the same event.
  ASSERT_TRUE(SetEvent(c.stopCaptureEvent));
  EXPECT_EQ(WaitForSingleObject(existing, 0), WAIT_OBJECT_0);
  CloseHandle(existing);
}

TEST(ControllerTest, ForwardsAndStoresChoices) {
  LogCapture log;
  FakeApp app;
  Controller c(&app, nullptr, true);
  c.setNetworkPerformanceScore(73);
  c.updateCaptureDeviceStatus(true);
  c.updateRenderDeviceStatus(false);
  EXPECT_EQ(c.networkPerformanceScore.load(), 73);
  EXPECT_EQ(app.scores, std::vector<int>{73});
  EXPECT_EQ(app.captureStatus, std::vector<bool>{true});
  EXPECT_EQ(app.renderStatus, std::vector<bool>{false});

  c.selectMicrophone({7, L"{0.0.1.00000000}.{abc}", L"Headset Mic \u00e9"});
  EXPECT_TRUE(c.deviceSelectionPending.load());
  // Equality of AudioDeviceInfo leaves the index out: this compares 0 with the stored 7 and still
  // matches. The index therefore gets its own check below.
  EXPECT_EQ(c.getSelectedMicrophone(), (AudioDeviceInfo{0, L"{0.0.1.00000000}.{abc}", L"Headset Mic \u00e9"}));
  EXPECT_EQ(c.getSelectedMicrophone().index, 7u);
  EXPECT_TRUE(log.Has(1, "User selected microphone: Headset Mic \u00e9"));

  c.setModelName("accent_us");
  c.setModelType(1);
  EXPECT_EQ(c.getModelType(), 1);
  EXPECT_TRUE(log.Has(1, "Model name changed to: accent_us"));

  int level = -1;
  // The return value tells whether a callback was set, so it is false before the set and again
  // after the clear.
  EXPECT_FALSE(c.callMicVolumeCallback(10));
  c.setMicVolumeCallback([&](int l) { level = l; });
  EXPECT_TRUE(c.callMicVolumeCallback(42));
  EXPECT_EQ(level, 42);
  c.clearMicVolumeCallback();
  EXPECT_FALSE(c.callMicVolumeCallback(43));
  EXPECT_EQ(level, 42);
}

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1000-sample 16-bit file to play.
    WavRecorder rec;
    rec.Start();
    rec.Append(std::vector<float>(1000, 0.25f));
    rec.recording = false;
    ASSERT_TRUE(rec.Save((dir.path() / "voice.wav").string(), false));
  }
  int Render(Controller& c, int blocks) {
    // A block is 320 samples, so the 1000-sample file needs four: three blocks give 960, and the
    // fourth takes the last 40 and reports the end.
    std::vector<float> out(320);
    for (int i = 0; i < blocks; ++i) c.renderMicCheckPlayback(out.data(), out.size());
    return 0;
  }
  ScopedWorkDir dir;
  FakeApp app;
};

TEST_F(PlaybackTest, EndIsReportedOnceAndStopsAreNot) {
  Controller c(&app, nullptr, false);
  std::atomic<int> done{0};
  c.setMicCheckPlaybackDoneCallback([&] { ++done; });
  // Both flags start set: the first render reports once before any playback.
  Render(c, 3);
  EXPECT_EQ(done.load(), 1);

  ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
  Render(c, 3);  // 960 of 1000 samples
  EXPECT_EQ(done.load(), 1);
  // The end falls in the first of these five blocks, and the four after it must not report again.
  Render(c, 5);
  EXPECT_EQ(done.load(), 2);

  ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
  Render(c, 1);
  // A stop cancels the pending report, so even ten more blocks leave the count at 2.
  c.stopMicCheckPlayback();
  Render(c, 10);
  EXPECT_EQ(done.load(), 2);

  // A playback started right after one ended still gets its own report.
  ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
  Render(c, 4);
  EXPECT_EQ(done.load(), 3);
  ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
  Render(c, 4);
  EXPECT_EQ(done.load(), 4);

  // An empty slot: the playback plays and finishes without a call.
  c.clearMicCheckCallbacks();
  ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
  // The buffer is filled with 9.0 so that finding 0.25 proves the playback wrote to it.
  std::vector<float> out(320, 9.0f);
  c.renderMicCheckPlayback(out.data(), out.size());
  EXPECT_EQ(out[0], 0.25f);
  Render(c, 4);
  EXPECT_TRUE(c.micCheckPlaybackFinished.load());
  EXPECT_EQ(done.load(), 4);
}

TEST_F(PlaybackTest, ConcurrentStartsNeverLoseAnEnd) {
  // The render thread runs while the main thread starts playbacks; every
  // playback that is not stopped ends with exactly one report.
  Controller c(&app, nullptr, false);
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread render([&] {
    std::vector<float> out(320);
    while (!stop) {
      c.renderMicCheckPlayback(out.data(), out.size());
      std::this_thread::yield();
    }
  });
  c.setMicCheckPlaybackDoneCallback([&] { ++done; });
  for (int i = 0; i < 200; ++i) {
    // Read before the start, because the render thread may reach the end before the start call
    // returns.
    const int before = done.load();
    ASSERT_TRUE(c.startMicCheckPlayback("voice.wav"));
    // Waits in steps of 200 microseconds and gives up after 2000 of them, so a lost end fails the
    // test instead of hanging it.
    for (int w = 0; w < 2000 && done.load() == before; ++w) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(done.load(), before + 1) << "playback " << i;
  }
  stop = true;
  render.join();
}

// No playback is started here: the flags of a new Controller already make the first render call
// the callback. The callback then stays inside until it is released, which keeps the call running
// while the slot is cleared.
TEST_F(PlaybackTest, ClearingASlotWaitsForARunningCall) {
  Controller c(&app, nullptr, false);
  std::atomic<bool> inCall{false}, release{false}, finished{false};
  c.setMicCheckPlaybackDoneCallback([&] {
    inCall = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  std::thread render([&] {
    std::vector<float> out(320);
    c.renderMicCheckPlayback(out.data(), out.size());
  });
  while (!inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The release must come from another thread, since this one is about to block in the clear. The
  // 100 ms make it likely that the clear is already waiting by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  c.clearMicCheckCallbacks();
  // finished is the last thing the callback sets, so seeing it right after the clear shows that
  // the clear waited for the call to end.
  EXPECT_TRUE(finished.load());  // the owner may go away now
  render.join();
  releaser.join();
}

TEST_F(PlaybackTest, LoadingAFileNeverHoldsUpTheRenderThread) {
  // The file is a FIFO: reading it blocks until the test writes. While the
  // load waits on it the render thread must keep getting the player mutex.
  Controller c(&app, nullptr, false);
  ASSERT_EQ(mkfifo("slow.wav", 0600), 0);
  std::atomic<bool> startReturned{false};
  // Opening a FIFO for reading blocks until a writer opens it, so the start needs a thread of its
  // own.
  std::thread start([&] {
    c.startMicCheckPlayback("slow.wav");
    startReturned = true;
  });
  std::atomic<int> rendered{0};
  std::thread render([&] {
    std::vector<float> out(320);
    for (int i = 0; i < 50; ++i) {
      c.renderMicCheckPlayback(out.data(), out.size());
      ++rendered;
    }
  });
  // The deadline turns a blocked render thread into a failed check instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rendered.load() < 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rendered.load(), 50);
  // Still false here, which shows that the 50 blocks were rendered while the load was waiting and
  // not after it.
  EXPECT_FALSE(startReturned.load());
  // Let the load finish: the FIFO carries the bytes of a real WAV file.
  {
    std::ofstream fifo("slow.wav", std::ios::binary);
    // Leaving the block closes the stream, which gives the reader its end of file and lets the
    // load complete.
    fifo << ReadFileBytes("voice.wav");
  }
  start.join();
  render.join();
  // The render thread had used up its 50 blocks before the data arrived, so the new playback has
  // not been consumed and cannot have finished.
  EXPECT_FALSE(c.micCheckPlaybackFinished.load());
}

// The file must be 192 * 4 = 768 bytes. 766 is not a multiple of 4, 772 is but makes 193 floats,
// and an empty file passes the multiple check and fails on the count.
TEST(SpeakerEmbeddingTest, LoaderAcceptsExactly192Floats) {
  ScopedWorkDir dir;
  LogCapture log;
  std::string good(768, '\0');
  for (int i = 0; i < 192; ++i) {
    const float v = static_cast<float>(i) / 192.0f;
    std::memcpy(&good[static_cast<size_t>(i) * 4], &v, 4);
  }
  struct Case {
    const char* what;
    std::optional<std::string> content;
    bool failure;
    const char* message;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true, "Failed to open speaker embedding file: embedding.dat"},
      {"766 bytes", std::string(766, 'a'), true,
       "Size of speaker embedding file is not valid (not a multiple of the size of a 32-bit float)"},
      {"772 bytes", std::string(772, 'a'), true, "Speaker embedding file does not contain 192 32-bit floats"},
      {"empty", std::string(), true, "Speaker embedding file does not contain 192 32-bit floats"},
      {"768 bytes", good, false, nullptr},
  };
  for (const auto& c : cases) {
    log.Clear();
    std::filesystem::remove("embedding.dat");
    if (c.content) WriteFileBytes("embedding.dat", *c.content);
    EXPECT_EQ(Controller::embeddingExists(), c.content.has_value()) << c.what;
    // Starts with two values so that an empty vector after a failure proves the loader cleared it.
    std::vector<float> out{1.0f, 2.0f};
    // The loader returns true on failure, the reverse of what the call suggests.
    EXPECT_EQ(Controller::loadSpeakerEmbedding(out), c.failure) << c.what;
    if (c.failure) {
      EXPECT_TRUE(out.empty()) << c.what;
      EXPECT_TRUE(log.Has(3, c.message)) << c.what;
    } else {
      ASSERT_EQ(out.size(), 192u);
      // The last element is compared because a load that is short or shifted would show there.
      EXPECT_EQ(out[191], 191.0f / 192.0f);
    }
  }
  // Any entry of that name counts as existing (the loader then refuses it).
  std::filesystem::remove("embedding.dat");
  // A directory passes the existence check, yet the load must fail and leave the vector empty.
  std::filesystem::create_directory("embedding.dat");
  EXPECT_TRUE(Controller::embeddingExists());
  std::vector<float> out;
  EXPECT_TRUE(Controller::loadSpeakerEmbedding(out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
