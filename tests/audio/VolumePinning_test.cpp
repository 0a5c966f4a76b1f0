// Volume pinning of the two virtual endpoints and the volume notifier it is
// built on, with the simulated system's real volume notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DriverTestSupport.h"
#include "EndpointTestSupport.h"
#include "audio/volume/AudioVolumeNotifier.h"
#include "audio/volume/VolumePinning.h"

namespace {

// Every level a watcher of the endpoint sees, in order.
class VolumeWatcher {
 public:
  // The callback captures this and is registered in the constructor body, when the mutex and the
  // vector already exist. A watcher must stay at its address while registered.
  VolumeWatcher(const std::string& name, EDataFlow flow)
      : mNotifier(AudioVolumeNotifier::EnumerateAudioEndpointsInternal(name, true, flow)) {
    mNotifier->RegisterVolumeCallback([this](const std::string&, float level) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLevels.push_back(level);
    });
  }
  // Returns a copy made under the lock, so a test can compare it while further notifications are
  // still being appended.
  std::vector<float> Levels() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLevels;
  }
  size_t Count() { return Levels().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLevels.clear();
  }

 private:
  std::mutex mMutex;
  std::vector<float> mLevels;
  // Declared last so that it is destroyed first: the callback uses the mutex and the levels, which
  // must outlive the notifier.
  std::unique_ptr<AudioVolumeNotifier> mNotifier;
};

// A missing endpoint reads as -1, outside the 0 to 1 range of real levels, so a comparison with an
// expected level fails instead of matching by chance.
float Volume(const std::wstring& id) { return audio_sim::GetEndpointVolume(id).value_or(-1.0f); }

// Lets every notification, and those queued while they were delivered, arrive.
void Settle() {
  // A user move can cause a correction, and that correction queues a notification of its own. One
  // pass could end before the later ones are delivered, so several are made.
  for (int i = 0; i < 4; ++i) audio_sim::FlushNotifications();
}

// The user moving the endpoint's volume back and forth until `done`; every
// few moves it lets the notifications catch up, so the queue stays short.
void MoveVolumeUntil(const std::wstring& id, const std::atomic<bool>& done) {
  for (int i = 0; !done.load(); ++i) {
    // Even moves go to 0.1 and odd ones to 0.9, both far from the targets used with this helper
    // (0.4 to 0.6), so each level calls for a correction while pinning is active.
    audio_sim::SetEndpointVolume(id, (i % 2) ? 0.9f : 0.1f);
    if (i % 8 == 7) audio_sim::FlushNotifications();
  }
}

// Each test gets its own simulated system. It is declared before the log, so it is built first and
// destroyed last.
class VolumePinningTest : public ::testing::Test {
 protected:
  SimAudioSystem sim;
  LogLines log;
};

TEST_F(VolumePinningTest, UserMoveIsSetBackByExactlyOneCorrection) {
  VolumeWatcher watcher("Virtual Mic (Quorvel.ai)", eCapture);
  // The endpoint is put on the target before the start, so that starting has nothing to correct
  // and the later count concerns the user's move only.
  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.5f);
  Settle();
  VolumePinning pinning(VolumePinning::Pipeline::Capture);
  pinning.SetTarget(0.5f);
  ASSERT_TRUE(pinning.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  EXPECT_EQ(pinning.MonitoredName(), "Virtual Mic (Quorvel.ai)");
  EXPECT_EQ(log.Count("Virtual microphone volume control enabled", 1), 1) << log.All();
  Settle();
  // Drops the levels seen during setup; from here the list holds only the move and what follows
  // from it.
  watcher.Clear();

  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.8f);
  ASSERT_TRUE(WaitUntil([&] { return watcher.Count() >= 2; }, 10000));
  // Waiting for two levels is not enough to prove there is no third. The extra settling lets a
  // second correction show up, as it would if the pinning reacted to its own change back to 0.5.
  Settle();
  EXPECT_EQ(watcher.Levels(), (std::vector<float>{0.8f, 0.5f}));
  EXPECT_EQ(Volume(sim.virtualMicId), 0.5f);
}

TEST_F(VolumePinningTest, StartCorrectsTheCurrentLevelOnce) {
  audio_sim::SetEndpointVolume(sim.virtualSpeakersId, 0.2f);
  VolumePinning pinning(VolumePinning::Pipeline::Render);
  pinning.SetTarget(1.0f);
  ASSERT_TRUE(pinning.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  // Read without settling first: the start itself sets the level from 0.2 to the target, before it
  // returns and without waiting for a notification.
  EXPECT_EQ(Volume(sim.virtualSpeakersId), 1.0f);
  EXPECT_EQ(log.Count("Virtual speaker volume control enabled", 1), 1) << log.All();
}

TEST_F(VolumePinningTest, OnlyChangesBeyondTheToleranceAreCorrected) {
  VolumePinning pinning(VolumePinning::Pipeline::Render);
  pinning.SetTarget(0.5f);
  audio_sim::SetEndpointVolume(sim.virtualSpeakersId, 0.5f);
  ASSERT_TRUE(pinning.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  struct Case {
    float moved;
    float expected;
  };
  // The cases place the tolerance between 0.005, which is left alone, and 0.02, which is
  // corrected. They run in sequence on one endpoint, so the second case moves from the 0.505 that
  // the first left behind.
  const Case cases[] = {{0.505f, 0.505f}, {0.52f, 0.5f}, {0.495f, 0.495f}, {0.0f, 0.5f}, {1.0f, 0.5f}};
  for (const Case& c : cases) {
    log.Clear();
    audio_sim::SetEndpointVolume(sim.virtualSpeakersId, c.moved);
    Settle();
    EXPECT_EQ(Volume(sim.virtualSpeakersId), c.expected) << c.moved;
    // The change is logged even when it is within the tolerance. At least one line is asked for,
    // not exactly one, because a correction is itself a change that can be logged.
    EXPECT_GE(log.Count("Virtual speaker volume changed.", 1), 1) << c.moved;
  }
}

TEST_F(VolumePinningTest, AnAmbiguousNameLeavesThePipelineWithoutPinning) {
  // The twin is disabled and still counts: the lookup considers endpoints that are not active, so
  // a shared name is refused rather than resolved to the active device.
  AddSimEndpoint(L"second", L"Virtual Speakers (Quorvel.ai)", eRender, DEVICE_STATE_DISABLED);
  VolumePinning pinning(VolumePinning::Pipeline::Render);
  EXPECT_FALSE(pinning.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  EXPECT_EQ(log.Count("Failed to create volume control for speaker", 3), 1) << log.All();
  EXPECT_FALSE(pinning.IsMonitoring());
  EXPECT_EQ(pinning.MonitoredName(), "");
  pinning.SetVolumePercent(30);  // nothing to set
  EXPECT_EQ(Volume(sim.virtualSpeakersId), 1.0f);
  // Without a watched endpoint the percentage is dropped altogether. The target is still the
  // initial 0.5, not 0.3.
  EXPECT_EQ(pinning.Target(), 0.5f);

  VolumePinning capture(VolumePinning::Pipeline::Capture);
  EXPECT_FALSE(capture.StartMonitoringDevice("No Such Mic"));
  // The count is 1 although the render failure above logged a line beginning with the same words,
  // so Count compares whole messages.
  EXPECT_EQ(log.Count("Failed to create volume control", 3), 1) << log.All();
}

TEST_F(VolumePinningTest, SecondStartIsRefusedWithThePipelinesOwnReaction) {
  VolumePinning render(VolumePinning::Pipeline::Render);
  ASSERT_TRUE(render.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  EXPECT_FALSE(render.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  // The two pipelines react differently to a second start: render logs a warning, while capture
  // prints to standard output. Both return false and the running watch stays.
  EXPECT_EQ(log.Count("Virtual speaker volume control already running.", 2), 1) << log.All();

  VolumePinning capture(VolumePinning::Pipeline::Capture);
  ASSERT_TRUE(capture.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(capture.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Manager] Already monitoring. Stop current monitoring first.\n");
}

TEST_F(VolumePinningTest, SettersMoveEndpointAndTarget) {
  VolumePinning render(VolumePinning::Pipeline::Render);
  VolumePinning capture(VolumePinning::Pipeline::Capture);
  ASSERT_TRUE(render.StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
  ASSERT_TRUE(capture.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  // A percentage becomes a level by dividing by 100, so 60 gives 0.6. The target has to move along
  // with the endpoint, otherwise the notification of this very change would be corrected back to
  // the old target.
  render.SetVolumePercent(100);
  capture.SetVolumePercent(60);
  Settle();
  EXPECT_EQ(Volume(sim.virtualSpeakersId), 1.0f);
  EXPECT_EQ(render.Target(), 1.0f);
  EXPECT_EQ(Volume(sim.virtualMicId), 0.6f);
  EXPECT_EQ(capture.Target(), 0.6f);

  // A failed set keeps the target, and the pinning goes on with it.
  audio_sim::InjectFailure(audio_sim::Op::SetVolume, E_FAIL, sim.virtualMicId, 1);
  capture.SetVolumePercent(20);
  EXPECT_EQ(capture.Target(), 0.6f);
  EXPECT_EQ(log.Count("Failed to set virtual mic volume immediately: SetMasterVolumeLevelScalar failed - HRESULT: "
                      "0x80004005",
                      3),
            1)
      << log.All();
  // The injected failure was good for one call and is used up, so this correction reaches the
  // endpoint. It goes to 0.6, the target kept from before the failed set, not to 0.2.
  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.3f);
  Settle();
  EXPECT_EQ(Volume(sim.virtualMicId), 0.6f);

  // Beyond full scale the endpoint refuses; the target stays.
  render.SetVolumePercent(150);
  // 150 percent becomes 1.5, which the notifier rejects with an exception. The setter turns that
  // into a log line and does not pass it on to the caller.
  EXPECT_EQ(render.Target(), 1.0f);
  EXPECT_EQ(log.Count("Failed to set virtual speaker volume immediately: Volume level must be between 0.0 and 1.0.", 3),
            1)
      << log.All();
}

TEST_F(VolumePinningTest, StopEndsTheWatchAndAllowsANewStart) {
  VolumePinning pinning(VolumePinning::Pipeline::Capture);
  pinning.SetTarget(0.5f);
  ASSERT_TRUE(pinning.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  pinning.Stop();
  EXPECT_FALSE(pinning.IsMonitoring());
  EXPECT_EQ(pinning.MonitoredName(), "");
  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.9f);
  Settle();
  EXPECT_EQ(Volume(sim.virtualMicId), 0.9f);
  // A setter after the stop changes neither endpoint nor target: the endpoint stays at 0.9, and
  // the new start below pins to 0.5, not to 0.1.
  pinning.SetVolumePercent(10);
  EXPECT_EQ(Volume(sim.virtualMicId), 0.9f);
  ASSERT_TRUE(pinning.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  EXPECT_EQ(Volume(sim.virtualMicId), 0.5f);
}

// A start that found nothing to watch (the program's own device comes back
// a moment after a sound server) is tried again at the pipeline's passes:
// quietly while the device is away, and the volume is pinned once it is back.
TEST_F(VolumePinningTest, ARetryPinsTheEndpointOnceItIsBack) {
  VolumePinning pinning(VolumePinning::Pipeline::Capture);
  pinning.SetTarget(0.6f);
  ASSERT_TRUE(audio_sim::RemoveEndpoint(sim.virtualMicId));
  EXPECT_FALSE(pinning.StartMonitoringDevice("Virtual Mic (Quorvel.ai)"));
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(pinning.RetryMonitoring("Virtual Mic (Quorvel.ai)"));
  // The single line comes from the failed start. The next check counts all level 3 messages, so
  // the three retries cannot have logged an error under another text either.
  EXPECT_EQ(log.Count("Failed to create volume control", 3), 1) << log.All();
  EXPECT_EQ(log.CountContaining("", 3), 1) << log.All();

  AddSimEndpoint(sim.virtualMicId, L"Virtual Mic (Quorvel.ai)", eCapture);
  // Moves the returned endpoint away from the target, so that reaching 0.6 below can only be the
  // work of the retry.
  audio_sim::SetEndpointVolume(sim.virtualMicId, 1.0f);
  EXPECT_TRUE(pinning.RetryMonitoring("Virtual Mic (Quorvel.ai)"));
  EXPECT_EQ(Volume(sim.virtualMicId), 0.6f);
  EXPECT_EQ(log.Count("Virtual microphone volume control enabled", 1), 1) << log.All();
  // Watching: a later pass changes nothing, a move is set back.
  EXPECT_TRUE(pinning.RetryMonitoring("Virtual Mic (Quorvel.ai)"));
  // Once the endpoint is watched, a retry returns true and does nothing, whereas a second
  // StartMonitoringDevice would be refused with false. The pipeline can therefore call it on each
  // pass.
  EXPECT_EQ(log.Count("Virtual microphone volume control enabled", 1), 1) << log.All();
  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.9f);
  Settle();
  EXPECT_EQ(Volume(sim.virtualMicId), 0.6f);
}

// Stops race user volume changes (whose corrections run on the dispatcher
// thread) and setter calls from another thread. Run under both sanitizers.
TEST_F(VolumePinningTest, StopRacesNotificationsAndSetters) {
  VolumePinning pinning(VolumePinning::Pipeline::Capture);
  // Only the slider thread takes this lock. Start and Stop below run without it, so they really
  // overlap with the setter and the unit has to protect itself.
  std::mutex pipelineLock;  // what the pipeline's setter holds
  std::atomic<bool> done{false};
  std::thread user([&] { MoveVolumeUntil(sim.virtualMicId, done); });
  std::thread slider([&] {
    for (int i = 0; !done.load(); ++i) {
      std::lock_guard<std::mutex> lock(pipelineLock);
      pinning.SetVolumePercent(i % 2 ? 40 : 60);
    }
  });
  int started = 0;
  for (int round = 0; round < 150; ++round) {
    // The slider may have left the target at 0.4 or 0.6, so each round sets it again before
    // starting.
    pinning.SetTarget(0.5f);
    started += pinning.StartMonitoringDevice("Virtual Mic (Quorvel.ai)") ? 1 : 0;
    std::this_thread::yield();
    pinning.Stop();
  }
  done = true;
  // Both threads use locals of this test by reference and end only when done is set, so they are
  // joined before anything is checked or destroyed.
  user.join();
  slider.join();
  // Each start has to succeed, which requires Stop to have finished completely: a watch still
  // registered would make the next start refuse.
  EXPECT_EQ(started, 150);
  EXPECT_FALSE(pinning.IsMonitoring());
  // Once stopped nothing corrects the endpoint any more.
  Settle();
  // 0.77 differs from the levels the user thread sets and lies beyond the tolerance of the
  // possible targets, so a leftover correction would be visible.
  audio_sim::SetEndpointVolume(sim.virtualMicId, 0.77f);
  Settle();
  EXPECT_EQ(Volume(sim.virtualMicId), 0.77f);
}

// A destroyed pinning unit receives nothing: its stop waits for a
// notification in flight.
TEST_F(VolumePinningTest, DestroyedWhileNotificationsArrive) {
  std::atomic<bool> done{false};
  std::thread user([&] { MoveVolumeUntil(sim.virtualSpeakersId, done); });
  for (int round = 0; round < 100; ++round) {
    auto pinning = std::make_unique<VolumePinning>(VolumePinning::Pipeline::Render);
    ASSERT_TRUE(pinning->StartMonitoringDevice("Virtual Speakers (Quorvel.ai)"));
    // Destroyed without calling Stop, so the destructor has to end the watch. With the default
    // target of 0.5, moves to 0.1 and 0.9 keep corrections running while it does.
    pinning.reset();
  }
  done = true;
  user.join();
}

TEST_F(VolumePinningTest, NotifierLookupAndVolumeErrors) {
  struct Case {
    std::string name;
    EDataFlow flow;
    const char* error;
  };
  AddSimEndpoint(L"d1", L"Twin", eCapture);
  AddSimEndpoint(L"d2", L"Twin", eCapture, DEVICE_STATE_UNPLUGGED);
  // The lookup is limited to the requested flow, so a microphone's name is not found among render
  // devices, and it is case-sensitive. The twins are ambiguous even though one of them is
  // unplugged.
  const Case cases[] = {
      {"Nothing", eCapture, "Audio device with friendly name 'Nothing' not found."},
      {"Virtual Mic (Quorvel.ai)", eRender, "Audio device with friendly name 'Virtual Mic (Quorvel.ai)' not found."},
      {"virtual mic (quorvel.ai)", eCapture,
       "Audio device with friendly name 'virtual mic (quorvel.ai)' not found."},
      {"Twin", eCapture, "Multiple audio devices found with friendly name 'Twin'. Please use device ID for precision."},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      AudioVolumeNotifier::EnumerateAudioEndpointsInternal(c.name, true, c.flow);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // If the lookup throws nothing, the text stays empty and the comparison fails, so no separate
    // check for a missing exception is needed.
    EXPECT_EQ(error, c.error) << c.name;
  }

  auto notifier = AudioVolumeNotifier::EnumerateAudioEndpointsInternal("Virtual Mic (Quorvel.ai)", true, eCapture);
  EXPECT_EQ(notifier->Id(), sim.virtualMicId);
  EXPECT_THROW(notifier->SetVolume(1.01f), std::out_of_range);
  // NaN compares false with both bounds, so a test for below 0 or above 1 alone would let it
  // through.
  EXPECT_THROW(notifier->SetVolume(std::nanf("")), std::out_of_range);
  audio_sim::InjectFailure(audio_sim::Op::GetVolume, E_ACCESSDENIED, sim.virtualMicId, 1);
  try {
    notifier->GetCurrentVolume();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "GetMasterVolumeLevelScalar failed - HRESULT: 0x80070005");
  }

  // A default-constructed notifier has no endpoint behind it. Each operation throws, even setting
  // a valid level such as 0.5.
  AudioVolumeNotifier empty;
  EXPECT_THROW(empty.RegisterVolumeCallback([](const std::string&, float) {}), std::runtime_error);
  EXPECT_THROW(empty.GetCurrentVolume(), std::runtime_error);
  EXPECT_THROW(empty.SetVolume(0.5f), std::runtime_error);
}

TEST_F(VolumePinningTest, NotifierNameFallbacksAndCallbackExceptions) {
  // An empty variant makes the name lookup yield no string, which differs from a failed read. The
  // endpoint is then found under the fallback name, while its own friendly name also carries the
  // id to tell nameless devices apart.
  PROPVARIANT none;
  PropVariantInit(&none);
  AddSimEndpoint(L"nameless", L"x", eRender);
  audio_sim::SetProperty(L"nameless", PKEY_Device_FriendlyName, none);
  auto unnamed = AudioVolumeNotifier::EnumerateAudioEndpointsInternal("Unknown Device", true, eRender);
  EXPECT_EQ(unnamed->FriendlyName(), "Unknown Device (ID: nameless)");

  auto notifier =
      AudioVolumeNotifier::EnumerateAudioEndpointsInternal("Virtual Speakers (Quorvel.ai)", true, eRender);
  notifier->RegisterVolumeCallback([](const std::string&, float) { throw std::runtime_error("boom"); });
  audio_sim::SetEndpointVolume(sim.virtualSpeakersId, 0.3f);
  Settle();
  EXPECT_EQ(log.Count("Exception in user volume callback for endpoint Virtual Speakers (Quorvel.ai): boom", 3), 1)
      << log.All();
  // An int is not a std::exception, so only a catch-all handler stops it. Callbacks run during
  // delivery of a notification, and what they throw must end in the log.
  notifier->RegisterVolumeCallback([](const std::string&, float) { throw 7; });
  audio_sim::SetEndpointVolume(sim.virtualSpeakersId, 0.4f);
  Settle();
  EXPECT_EQ(log.Count("Unknown exception in user volume callback for endpoint Virtual Speakers (Quorvel.ai)", 3), 1)
      << log.All();
  // The notification handler reads the level from the endpoint itself, so a failing read has to be
  // logged there.
  audio_sim::InjectFailure(audio_sim::Op::GetVolume, E_FAIL, sim.virtualSpeakersId, 1);
  audio_sim::SetEndpointVolume(sim.virtualSpeakersId, 0.45f);
  Settle();
  EXPECT_EQ(
      log.Count("OnNotify: Failed to get master volume scalar for endpoint Virtual Speakers (Quorvel.ai)", 3), 1)
      << log.All();
}

TEST(VolumeChangeCallback, AnswersItsInterfacesOnly) {
  auto* callback = new AudioVolumeNotifier::VolumeChangeCallback(nullptr, "x", nullptr);
  void* p = nullptr;
  EXPECT_EQ(callback->QueryInterface(IID_IAudioEndpointVolumeCallback, &p), S_OK);
  EXPECT_EQ(p, static_cast<IAudioEndpointVolumeCallback*>(callback));
  EXPECT_EQ(callback->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(callback->QueryInterface(IID_IAudioEndpointVolume, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(callback->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(callback->OnNotify(nullptr), S_OK);  // nothing to call
  // One reference from creation and two from the successful queries make three. The refused
  // interface and the null output pointer add none, so the last of three releases reaches 0.
  EXPECT_EQ(callback->Release(), 2u);
  EXPECT_EQ(callback->Release(), 1u);
  EXPECT_EQ(callback->Release(), 0u);
}

}  // namespace
