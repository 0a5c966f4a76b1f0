// The PulseAudio backend against a private daemon: endpoints, defaults,
// notifications, endpoint volume, sessions, the backend choice, the pace
// of reconnecting and a server that dies while a virtual device is loaded.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PulseTestUtil.h"
#include "platform/audio/AudioPolicy.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

bool Has(const std::vector<std::wstring>& v, const std::wstring& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// The module index pactl load-module prints.
std::string LoadModule(const std::string& args) {
  std::string out;
  if (PulseTestServer::Pactl("load-module " + args, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST_F(PulseFixture, ListsSinksAndSourcesWithoutMonitorsAndAnswersTheServerDefaults) {
  auto render = Ids(eRender);
  auto capture = Ids(eCapture);
  EXPECT_TRUE(Has(render, L"test_speakers"));
  EXPECT_TRUE(Has(render, L"test_mic_feed"));
  EXPECT_TRUE(Has(capture, L"test_microphone"));
  for (auto& id : capture) EXPECT_EQ(std::wstring::npos, id.find(L".monitor")) << "monitor listed";
  // Sinks in the server's index order: the script loads the speakers first.
  ASSERT_GE(render.size(), 2u);
  EXPECT_EQ(L"test_speakers", render[0]);
  EXPECT_EQ(L"test_mic_feed", render[1]);
  auto all = Ids(eAll, DEVICE_STATEMASK_ALL);
  EXPECT_EQ(render.size() + capture.size(), all.size());

  auto speakers = Device(L"test_speakers");
  ASSERT_TRUE(speakers);
  EXPECT_EQ(L"Test Speakers", FriendlyName(speakers.get()));
  EXPECT_EQ(L"Test Microphone", FriendlyName(Device(L"test_microphone").get()));
  DWORD state = 0;
  EXPECT_EQ(S_OK, speakers->GetState(&state));
  EXPECT_EQ(DEVICE_STATE_ACTIVE, state);

  // The mix format follows the server's sample format.
  std::string format;
  ASSERT_EQ(0, PulseTestServer::Run("pactl list short sinks | awk '$2==\"test_speakers\" {print $4, $5, $6}'", &format));
  ComRef<IAudioClient> client;
  ASSERT_EQ(S_OK, speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()));
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(S_OK, client->GetMixFormat(&mix));
  EXPECT_NE(std::string::npos, format.find(std::to_string(mix->nChannels) + "ch")) << format;
  EXPECT_NE(std::string::npos, format.find(std::to_string(mix->nSamplesPerSec) + "Hz")) << format;
  EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, mix->wFormatTag);
  CoTaskMemFree(mix);

  for (ERole role : {eConsole, eMultimedia, eCommunications}) {
    EXPECT_EQ(L"test_speakers", DefaultId(eRender, role));
    EXPECT_EQ(L"test_microphone", DefaultId(eCapture, role));
  }
  ComRef<IMMDevice> none;
  EXPECT_EQ(E_NOTFOUND, enumerator->GetDevice(L"no_such_device", none.put()));
}

TEST_F(PulseFixture, HotPlugRenameAndDefaultChangesAreNotified) {
  NotificationLog log;
  ASSERT_EQ(S_OK, log.Register(enumerator.get()));

  std::string module =
      LoadModule("module-null-sink sink_name=hot_sink sink_properties=device.description=Hot");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(log.WaitFor("added hot_sink"));
  EXPECT_TRUE(Has(Ids(eRender), L"hot_sink"));
  EXPECT_EQ(L"Hot", FriendlyName(Device(L"hot_sink").get()));

  ASSERT_TRUE(server.Cli("update-sink-proplist hot_sink device.description=Renamed"));
  ASSERT_TRUE(log.WaitFor("property hot_sink name"));
  EXPECT_EQ(L"Renamed", FriendlyName(Device(L"hot_sink").get()));

  ASSERT_EQ(0, PulseTestServer::Pactl("set-default-sink hot_sink"));
  for (int role = 0; role < 3; ++role) EXPECT_TRUE(log.WaitFor("default 0 " + std::to_string(role) + " hot_sink"));
  EXPECT_EQ(L"hot_sink", DefaultId(eRender, eCommunications));

  // A device object taken before the removal reports it gone.
  auto held = Device(L"hot_sink");
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + module));
  ASSERT_TRUE(log.WaitFor("removed hot_sink"));
  EXPECT_FALSE(Has(Ids(eRender), L"hot_sink"));
  DWORD state = 0;
  held->GetState(&state);
  EXPECT_EQ(DEVICE_STATE_NOTPRESENT, state);
  ComRef<IAudioClient> client;
  EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, held->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()));
  // The server falls back to another default, and so do we.
  for (int role = 0; role < 3; ++role) EXPECT_TRUE(log.WaitFor("default 0 " + std::to_string(role) + " test_speakers"));

  ASSERT_EQ(S_OK, log.Unregister());
  const size_t before = log.Lines().size();
  ASSERT_FALSE(LoadModule("module-null-sink sink_name=late_sink").empty());
  ASSERT_EQ(0, PulseTestServer::Pactl("set-sink-volume late_sink 40%"));
  // Any notification of late_sink would have been queued before this flush returns.
  ComRef<IMMDevice> late;
  for (int i = 0; i < 200 && enumerator->GetDevice(L"late_sink", late.put()) != S_OK; ++i) usleep(20000);
  audio_pulse::FlushNotifications();
  EXPECT_EQ(before, log.Lines().size());
}

// Counts its references and can hold the dispatcher inside its first call.
class HoldingClient final : public IMMNotificationClient {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown || riid == IID_IMMNotificationClient ? this : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return Called(); }
  HRESULT OnDeviceAdded(LPCWSTR) override { return Called(); }
  HRESULT OnDeviceRemoved(LPCWSTR) override { return Called(); }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return Called(); }
  HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return Called(); }

  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    hold = on;
    cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls > 0; });
  }

  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int calls = 0;

 private:
  HRESULT Called() {
    std::unique_lock<std::mutex> lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return S_OK;
  }
};

TEST_F(PulseFixture, AClientThatUnregistersWhileAnotherIsServedIsNeverTouchedAgain) {
  // The first client holds the dispatcher inside its handler; the second,
  // queued behind it for the same notice, unregisters meanwhile. From then on
  // its owner may destroy it: the backend holds no reference to it.
  HoldingClient busy, leaving;
  ASSERT_EQ(S_OK, enumerator->RegisterEndpointNotificationCallback(&busy));
  ASSERT_EQ(S_OK, enumerator->RegisterEndpointNotificationCallback(&leaving));
  busy.Hold(true);
  const std::string module = LoadModule("module-null-sink sink_name=held_sink");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(busy.WaitEntered());
  ASSERT_EQ(S_OK, enumerator->UnregisterEndpointNotificationCallback(&leaving));
  EXPECT_EQ(1u, leaving.refs.load());  // only its owner's reference is left
  busy.Hold(false);
  audio_pulse::FlushNotifications();
  EXPECT_EQ(1u, leaving.refs.load());
  {
    std::lock_guard<std::mutex> lock(leaving.mu);
    EXPECT_EQ(0, leaving.calls);
  }
  ASSERT_EQ(S_OK, enumerator->UnregisterEndpointNotificationCallback(&busy));
  EXPECT_EQ(1u, busy.refs.load());
  EXPECT_EQ(0, PulseTestServer::Pactl("unload-module " + module));
}

TEST_F(PulseFixture, VolumeRoundTripsExactlyAndEveryChangeIsNotified) {
  auto mic = Device(L"test_microphone");
  ComRef<IAudioEndpointVolume> volume;
  ASSERT_EQ(S_OK, mic->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.putVoid()));
  VolumeLog log;
  ASSERT_EQ(S_OK, log.Register(volume.get()));
  const GUID ours = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

  // The scalar is the amplitude the device passes on: the server's volume in
  // its (cubic) percent and the gain in dB that it reports.
  struct Case {
    float level;
    const char* percent;  // what pactl reports for it
    const char* gain;
  };
  for (Case c : {Case{0.5f, " 79% ", "-6.02 dB"}, Case{0.6f, " 84% ", "-4.44 dB"}, Case{0.0f, " 0% ", "-inf dB"},
                 Case{1.0f, " 100% ", "0.00 dB"}}) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(S_OK, volume->SetMasterVolumeLevelScalar(c.level, &ours));
    float read = -1;
    ASSERT_EQ(S_OK, volume->GetMasterVolumeLevelScalar(&read));
    EXPECT_EQ(c.level, read);
    std::string out;
    ASSERT_EQ(0, PulseTestServer::Pactl("get-source-volume test_microphone", &out));
    EXPECT_NE(std::string::npos, out.find(c.percent)) << out;
    EXPECT_NE(std::string::npos, out.find(c.gain)) << out;
    // Every channel carries the same volume.
    size_t channels = 0, same = 0;
    for (size_t at = out.find('%'); at != std::string::npos; at = out.find('%', at + 1)) ++channels;
    for (size_t at = out.find(c.percent); at != std::string::npos; at = out.find(c.percent, at + 1)) ++same;
    EXPECT_EQ(channels, same) << out;
  }
  EXPECT_TRUE(log.WaitFor([&](auto& e) { return e.level == 0.5f && e.context == ours; }));
  EXPECT_TRUE(log.WaitFor([&](auto& e) { return e.level == 0.0f && e.context == ours; }));

  // A change by someone else arrives with an empty context, as its amplitude
  // (the server's 50% is an eighth).
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 32768"));
  EXPECT_TRUE(log.WaitFor([&](auto& e) { return e.level == 0.125f && e.context == GUID{}; }));

  // Setting the value it already has is still a change to tell about.
  const GUID again = {0xABCD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}};
  ASSERT_EQ(S_OK, volume->SetMasterVolumeLevelScalar(0.5f, &again));
  EXPECT_TRUE(log.WaitFor([&](auto& e) { return e.context == again; }));

  ASSERT_EQ(S_OK, volume->SetMute(TRUE, &ours));
  EXPECT_TRUE(log.WaitFor([&](auto& e) { return e.muted == TRUE; }));
  BOOL muted = FALSE;
  EXPECT_EQ(S_OK, volume->GetMute(&muted));
  EXPECT_TRUE(muted);
  EXPECT_EQ(S_FALSE, volume->SetMute(TRUE, nullptr));
  EXPECT_EQ(E_INVALIDARG, volume->SetMasterVolumeLevelScalar(1.5f, nullptr));
  EXPECT_EQ(S_OK, log.Unregister());
}

TEST_F(PulseFixture, APinnedVolumeComesBackAfterAnotherProgramMovesIt) {
  auto mic = Device(L"test_microphone");
  ComRef<IAudioEndpointVolume> volume;
  ASSERT_EQ(S_OK, mic->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.putVoid()));
  const GUID pin = {0x9999, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  ASSERT_EQ(S_OK, volume->SetMasterVolumeLevelScalar(1.0f, &pin));
  VolumeLog log;
  IAudioEndpointVolume* v = volume.get();
  // As a pinning handler does: a change that is not ours is set back (from the callback itself).
  log.reaction = [&](const AUDIO_VOLUME_NOTIFICATION_DATA& d) {
    if (d.guidEventContext != pin && d.fMasterVolume != 1.0f) v->SetMasterVolumeLevelScalar(1.0f, &pin);
  };
  ASSERT_EQ(S_OK, log.Register(volume.get()));
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 20%"));
  ASSERT_TRUE(log.WaitFor([&](auto& e) { return e.context == pin && e.level == 1.0f; }));
  std::string out;
  ASSERT_EQ(0, PulseTestServer::Pactl("get-source-volume test_microphone", &out));
  EXPECT_NE(std::string::npos, out.find("100%")) << out;
  EXPECT_EQ(S_OK, log.Unregister());
}

TEST_F(PulseFixture, SessionsAreTheStreamsOfOtherProgramsAndOurOwn) {
  auto speakers = Device(L"test_speakers");
  std::string file = WriteToneFile(server.Dir() + "/tone.raw", 300, 20);
  pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                               "-d", "test_speakers", file});
  ASSERT_GT(player, 0);
  ComRef<IAudioSessionManager2> manager;
  ASSERT_EQ(S_OK, speakers->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid()));
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    ComRef<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(S_OK, manager->GetSessionEnumerator(sessions.put()));
    int n = 0;
    sessions->GetCount(&n);
    for (int k = 0; k < n; ++k) {
      ComRef<IAudioSessionControl> control;
      sessions->GetSession(k, control.put());
      ComRef<IAudioSessionControl2> control2;
      ASSERT_EQ(S_OK, control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()));
      DWORD pid = 0;
      control2->GetProcessId(&pid);
      AudioSessionState state;
      control->GetState(&state);
      if (pid == static_cast<DWORD>(player) && state == AudioSessionStateActive) found = true;
    }
    if (!found) usleep(20000);
  }
  EXPECT_TRUE(found) << "paplay's stream is not a session of the speakers";
  kill(player, SIGTERM);
  WaitProgram(player, 10s);

  // Our own stream is a session of ours while it exists; the microphone has none of paplay's.
  ComRef<IAudioClient> client;
  ASSERT_EQ(S_OK, speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()));
  WAVEFORMATEX wf{WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0};
  ASSERT_EQ(S_OK, client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 1000000, 0, &wf,
                                     nullptr));
  ComRef<IAudioSessionEnumerator> sessions;
  ASSERT_EQ(S_OK, manager->GetSessionEnumerator(sessions.put()));
  int n = 0;
  sessions->GetCount(&n);
  bool ours = false;
  for (int k = 0; k < n; ++k) {
    ComRef<IAudioSessionControl> control;
    sessions->GetSession(k, control.put());
    ComRef<IAudioSessionControl2> control2;
    control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid());
    DWORD pid = 0;
    control2->GetProcessId(&pid);
    ours = ours || pid == static_cast<DWORD>(getpid());
  }
  EXPECT_TRUE(ours);
}

TEST_F(PulseFixture, TheStartUpChoiceFollowsTheVariableOrTheProbe) {
  EXPECT_TRUE(audio_backend::PulseServerAnswers(1s));
  setenv("QV_AUDIO_BACKEND", "pulse", 1);
  EXPECT_EQ(audio_backend::Backend::Pulse, audio_backend::ChooseAtStartup());
  EXPECT_EQ(audio_backend::Backend::Pulse, audio_backend::CurrentBackend());
  unsetenv("QV_AUDIO_BACKEND");

  // No server at the address: the probe says so within its time.
  std::string saved = getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + server.Dir() + "/nothing-here").c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(audio_backend::PulseServerAnswers(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  setenv("PULSE_SERVER", saved.c_str(), 1);
}

// Another client's sink with a 70 KB description: the client library cannot
// take it, so every listing of the sinks fails ("Protocol error") and ends
// the connection right after it was made. The reconnects keep the back-off's
// pace (100 ms after the first loss, doubling up to 1 s) instead of starting
// it over at each connection.
TEST_F(PulseFixture, AListingThatFailsEveryTimeReconnectsAtTheBackOffsPace) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> connects;
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    if (text != "audio backend (PulseAudio): connected") return;
    std::lock_guard<std::mutex> lock(mutex);
    connects.push_back(Clock::now());
  });
  ASSERT_FALSE(LoadModule("module-null-sink sink_name=wordy sink_properties=device.description=" +
                          std::string(70000, 'w')).empty());
  std::this_thread::sleep_for(4500ms);  // at the pace: connections after 0.1, 0.3, 0.7, 1.5, 2.5 and 3.5 s
  logging_standin::SetCaptureHook(nullptr);

  std::lock_guard<std::mutex> lock(mutex);
  RecordProperty("reconnects", static_cast<int>(connects.size()));
  ASSERT_GE(connects.size(), 3u) << "the backend stopped reconnecting";
  EXPECT_LE(connects.size(), 7u) << "reconnecting faster than the back-off";
  // Each connection is lost soon after it is made, so the time between two
  // is at least the delay after that loss.
  auto delay = 200ms;
  for (size_t i = 1; i < connects.size(); ++i, delay = std::min(delay * 2, std::chrono::milliseconds(1000))) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(connects[i] - connects[i - 1]);
    EXPECT_GE(gap.count(), delay.count()) << "between connections " << i << " and " << i + 1;
  }
}


// The server is away for a few seconds and comes back. While it is away every
// attempt to reconnect fails at once (nothing answers on its socket); each
// failure must lead to one next attempt, so that when it is back the backend
// holds one connection to it, not one for every attempt that failed.
TEST_F(PulseFixture, AServerAwayForSecondsGetsOneConnectionBack) {
  std::mutex mutex;
  int connects = 0;
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    if (text != "audio backend (PulseAudio): connected") return;
    std::lock_guard<std::mutex> lock(mutex);
    ++connects;
  });
  server.Kill();
  std::this_thread::sleep_for(4s);  // attempts fail after 0.1, 0.3, 0.7, 1.5, 2.5 and 3.5 s
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  ASSERT_TRUE(audio_pulse::WaitConnected(10s));
  std::this_thread::sleep_for(3s);  // past the longest delay (1 s): no attempt is still due
  logging_standin::SetCaptureHook(nullptr);

  std::string clients;
  ASSERT_EQ(0, PulseTestServer::Pactl("list clients", &clients));
  int ours = 0;
  for (size_t at = clients.find("application.name = \"Quorvel.ai\""); at != std::string::npos;
       at = clients.find("application.name = \"Quorvel.ai\"", at + 1))
    ++ours;
  EXPECT_EQ(1, ours) << "connections of the backend on the server";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(1, connects) << "connections made after the server came back";
}

// A client of its own that kills the server the moment the server announces
// a new sink, with the backend's loop held from that moment until the server
// is dead: whatever the server told the backend before, the backend hears
// nothing of the new sink before the connection ends.
class KillOnNewSink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KillOnNewSink(PulseTestServer& server) : server_(server) {
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(ctx_, [](pa_context*, void* u) {
      pa_threaded_mainloop_signal(static_cast<KillOnNewSink*>(u)->loop_, 0);
    }, this);
    pa_context_set_subscribe_callback(ctx_, OnEvent, this);
    pa_threaded_mainloop_start(loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0) {
      pa_context_state_t state;
      while ((state = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(loop_);
      if (state == PA_CONTEXT_READY) {
        pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK, [](pa_context*, int ok, void* u) {
          auto* self = static_cast<KillOnNewSink*>(u);
          self->watching_ = ok != 0;
          pa_threaded_mainloop_signal(self->loop_, 0);
        }, this);
        while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        if (op) pa_operation_unref(op);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~KillOnNewSink() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_free(loop_);
  }
  bool Watching() const { return watching_; }
  // When the server was killed; nullopt while it was not.
  std::optional<Clock::time_point> KilledAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return killedAt_;
  }

 private:
  static void OnEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* u) {
    auto* self = static_cast<KillOnNewSink*>(u);
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW || self->KilledAt()) return;
    pa_threaded_mainloop* backend = audio_pulse::detail::TheCore().loop;
    pa_threaded_mainloop_lock(backend);
    self->server_.Kill();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->killedAt_ = Clock::now();
    }
    pa_threaded_mainloop_unlock(backend);
  }

  PulseTestServer& server_;
  pa_threaded_mainloop* loop_ = pa_threaded_mainloop_new();
  pa_context* ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "server killer");
  bool watching_ = false;
  std::mutex mutex_;
  std::optional<Clock::time_point> killedAt_;
};

// The server dies between loading the virtual speakers' module and listing
// the device it made (a server that dies again while the program sets its
// devices up).
// The load gives up at once, as a server that is away, and the device comes
// with the server when it is back. The backend may have the device listed
// before the server dies (the test's client then came too late): the server
// is started again and the load tried again.
TEST_F(PulseFixture, AServerThatDiesWhileAVirtualDeviceIsLoadedEndsTheLoadAtOnce) {
  using Clock = std::chrono::steady_clock;
  const std::wstring description = L"Virtual Speakers (Quorvel.ai)";
  bool caught = false;
  for (int attempt = 1; attempt <= 5 && !caught; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::wstring loaded;
    std::string problem;
    std::optional<Clock::time_point> killed;
    Clock::time_point returned;
    {
      KillOnNewSink killer(server);
      ASSERT_TRUE(killer.Watching()) << "the test's client could not watch the server";
      loaded = audio_pulse::ProvideVirtualDevice(audio_pulse::VirtualDevice::Speakers, description, &problem);
      returned = Clock::now();
      killed = killer.KilledAt();
    }
    ASSERT_TRUE(killed.has_value()) << "the server announced no new sink";
    caught = loaded.empty();
    if (caught) {
      // A server that is away is no problem of the device's: it comes back with it.
      EXPECT_EQ("", problem);
      const double waited = std::chrono::duration<double>(returned - *killed).count();
      RecordProperty("load_after_death_s", std::to_string(waited));
      EXPECT_LT(waited, 3.0) << "the load waited for a server that had died";
    }
    std::string error;
    ASSERT_TRUE(server.Restart(&error)) << error;
    ASSERT_TRUE(audio_pulse::WaitConnected(10s));
  }
  ASSERT_TRUE(caught) << "the backend listed the device before the server died, every time";

  const std::wstring id = audio_pulse::ProvideVirtualDevice(audio_pulse::VirtualDevice::Speakers, description);
  EXPECT_EQ(L"quorvel_virtual_speakers", id);
  EXPECT_EQ(1, MarkedModules());
  EXPECT_TRUE(audio_pulse::RemoveVirtualDevice(audio_pulse::VirtualDevice::Speakers));
}

}  // namespace
