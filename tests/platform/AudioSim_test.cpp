/*
 * Drives a simulated Windows audio system through the Core Audio COM interfaces and checks the
 * results, errors and notifications that come back. A test first shapes the simulation with
 * audio_sim calls, then goes from enumerator to device, and from Activate to a client, volume or
 * session object. The simulation is shared by the whole process, so it has to be reset between
 * tests. Stream tests mostly switch to a manual clock, where audio moves by whole periods when
 * AdvanceClock is called; one test runs in real time. Notifications arrive on another thread, so
 * tests flush them before counting, and read what was recorded under the recorder's mutex.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioPolicy.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/SimApps.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "tests/platform/SimTestUtil.h"

namespace {

using namespace std::chrono_literals;

// Gives each test an empty simulation and one enumerator, plus helpers that turn COM results into
// plain values that gtest can compare and print.
class AudioSimTest : public ::testing::Test {
 protected:
  // Reset comes first so that endpoints, injected failures or a manual clock left by an earlier
  // test in the process can't leak into this one.
  void SetUp() override {
    audio_sim::Reset();
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               enumerator.putVoid()),
              S_OK);
  }
  // The fixture's own reference goes before the state behind it is wiped.
  void TearDown() override {
    enumerator.reset();
    audio_sim::Reset();
  }

  std::wstring NameOf(IMMDevice* dev) {
    ComRef<IPropertyStore> store;
    if (dev->OpenPropertyStore(STGM_READ, store.put()) != S_OK) return L"<no store>";
    PROPVARIANT v;
    PropVariantInit(&v);
    // The text is copied into a std::wstring here because PropVariantClear below frees the buffer
    // that pwszVal points to.
    std::wstring name = store->GetValue(PKEY_Device_FriendlyName, &v) == S_OK && v.vt == VT_LPWSTR ? v.pwszVal
                                                                                                     : L"<none>";
    PropVariantClear(&v);
    return name;
  }
  // GetId hands over a CoTaskMem string that the caller must free, so it is copied first. A
  // failure gives an empty string.
  std::wstring IdOf(IMMDevice* dev) {
    LPWSTR id = nullptr;
    if (dev->GetId(&id) != S_OK) return L"";
    std::wstring s = id;
    CoTaskMemFree(id);
    return s;
  }
  // Keeps the order of the collection, which the ordering test relies on. A failed enumeration
  // returns the single entry "<failed>", so it can't pass for an empty list.
  std::vector<std::wstring> Names(EDataFlow flow, DWORD mask) {
    std::vector<std::wstring> out;
    ComRef<IMMDeviceCollection> col;
    if (enumerator->EnumAudioEndpoints(flow, mask, col.put()) != S_OK) return {L"<failed>"};
    UINT n = 0;
    col->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      ComRef<IMMDevice> dev;
      col->Item(i, dev.put());
      out.push_back(NameOf(dev.get()));
    }
    return out;
  }
  // Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only this helper:
  // the calling test goes on with an empty client, so its next call on it is where trouble would
  // show.
  void OpenClient(const std::wstring& id, ComRef<IAudioClient>& client) {
    ComRef<IMMDevice> dev;
    ASSERT_EQ(enumerator->GetDevice(id.c_str(), dev.put()), S_OK);
    ASSERT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
  }

  // The callback classes below borrow this pointer without a reference, so it has to outlive every
  // client a test creates.
  ComRef<IMMDeviceEnumerator> enumerator;
};

// The format the stream tests ask for: 32-bit float, one channel, 16 kHz. One 10 ms period is
// therefore 160 frames, the number that recurs in the packet and padding checks. The channel mask
// stays 0 from the value initialisation.
WAVEFORMATEXTENSIBLE Float16kMono() {
  WAVEFORMATEXTENSIBLE wf{};
  wf.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wf.Format.nChannels = 1;
  wf.Format.nSamplesPerSec = 16000;
  wf.Format.wBitsPerSample = 32;
  wf.Format.nBlockAlign = 4;
  // 16000 frames a second times the 4-byte block. Rate, block align and this value have to agree.
  wf.Format.nAvgBytesPerSec = 64000;
  // The extension after WAVEFORMATEX: 2 bytes for Samples, 4 for the channel mask and 16 for the
  // SubFormat GUID.
  wf.Format.cbSize = 22;
  wf.Samples.wValidBitsPerSample = 32;
  wf.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return wf;
}

// The two conversion flags let a 16 kHz mono client open an endpoint that runs at another rate or
// channel count. EVENTCALLBACK obliges the client to call SetEventHandle before Start.
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                               AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

TEST_F(AudioSimTest, EnumeratesByFlowAndStateInStableOrder) {
  audio_sim::AddEndpoint(SimEndpoint(L"m1", L"Mic A", eCapture));
  audio_sim::AddEndpoint(SimEndpoint(L"s1", L"Speaker A", eRender));
  auto disabled = SimEndpoint(L"m2", L"Mic B", eCapture);
  disabled.state = DEVICE_STATE_DISABLED;
  audio_sim::AddEndpoint(disabled);
  audio_sim::AddEndpoint(SimEndpoint(L"m3", L"Mic C", eCapture));
  // m3 is added active and then changed, while m2 was disabled from the start, so both ways into a
  // non-active state are covered.
  audio_sim::SetEndpointState(L"m3", DEVICE_STATE_UNPLUGGED);
  audio_sim::AddEndpoint(SimEndpoint(L"m4", L"Mic D", eCapture));

  struct Case {
    EDataFlow flow;
    DWORD mask;
    std::vector<std::wstring> names;
  };
  // The eAll row shows that the order is the order of adding and not grouped by flow: Speaker A
  // was added between Mic A and Mic D and is expected there.
  const Case cases[] = {
      {eCapture, DEVICE_STATE_ACTIVE, {L"Mic A", L"Mic D"}},
      {eCapture, DEVICE_STATEMASK_ALL, {L"Mic A", L"Mic B", L"Mic C", L"Mic D"}},
      {eCapture, DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, {L"Mic B", L"Mic C"}},
      {eRender, DEVICE_STATE_ACTIVE, {L"Speaker A"}},
      {eAll, DEVICE_STATE_ACTIVE, {L"Mic A", L"Speaker A", L"Mic D"}},
      {eRender, DEVICE_STATE_NOTPRESENT, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.flow, c.mask), c.names) << c.flow << " mask " << c.mask;

  ComRef<IMMDeviceCollection> col;
  // 0x10 is a bit outside DEVICE_STATEMASK_ALL, which covers the low four bits, so the mask is
  // refused instead of matching nothing.
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eCapture, 0x10, col.put()), E_INVALIDARG);
  // The last argument limits the failure to one call: the next enumeration fails and the same call
  // after it succeeds.
  audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, E_OUTOFMEMORY, L"", 1);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, col.put()), E_OUTOFMEMORY);
  EXPECT_EQ(col.get(), nullptr);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, col.put()), S_OK);
  UINT n = 0;
  EXPECT_EQ(col->GetCount(&n), S_OK);
  EXPECT_EQ(n, 2u);
  ComRef<IMMDevice> dev;
  // The two active microphones have indexes 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(col->Item(2, dev.put()), E_INVALIDARG);
}

// A default exists only while some endpoint of that flow is active, and each role has its own. The
// test walks from no endpoint, through the fallback to the first one, to an explicit choice and a
// removal.
TEST_F(AudioSimTest, DefaultsFollowActiveEndpoints) {
  ComRef<IMMDevice> dev;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia, dev.put()), E_NOTFOUND);
  audio_sim::AddEndpoint(SimEndpoint(L"m1", L"Mic A", eCapture));
  audio_sim::AddEndpoint(SimEndpoint(L"m2", L"Mic B", eCapture));
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia, dev.put()), S_OK);
  EXPECT_EQ(IdOf(dev.get()), L"m1");  // the first active one
  // Sets the communications role alone. The console lookup further down still expects m1.
  ASSERT_TRUE(audio_sim::SetDefaultEndpoint(L"m2", eCommunications));
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, dev.put()), S_OK);
  EXPECT_EQ(IdOf(dev.get()), L"m2");
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, dev.put()), S_OK);
  EXPECT_EQ(IdOf(dev.get()), L"m1");
  audio_sim::RemoveEndpoint(L"m1");  // the default moves to what is left
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, dev.put()), S_OK);
  EXPECT_EQ(IdOf(dev.get()), L"m2");
  // No render endpoint was added. The lookup fails instead of falling back to a capture device.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, dev.put()), E_NOTFOUND);
  // eAll is valid for enumeration but names no single flow, so it can't have a default.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, dev.put()), E_INVALIDARG);
}

TEST_F(AudioSimTest, DevicesByIdAndTheirPropertyStores) {
  audio_sim::AddEndpoint(SimEndpoint(L"{0.0.1.00000000}.{mic}", L"Mikrofon (USB) \u00e9", eCapture));
  ComRef<IMMDevice> dev;
  EXPECT_EQ(enumerator->GetDevice(L"nope", dev.put()), E_NOTFOUND);
  ASSERT_EQ(enumerator->GetDevice(L"{0.0.1.00000000}.{mic}", dev.put()), S_OK);
  EXPECT_EQ(IdOf(dev.get()), L"{0.0.1.00000000}.{mic}");
  EXPECT_EQ(NameOf(dev.get()), L"Mikrofon (USB) \u00e9");
  DWORD state = 0;
  EXPECT_EQ(dev->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);

  // A read-only store refuses writes; a writable one takes them.
  PROPVARIANT v;
  // This 32-bit zero is used twice: first as the write that the read-only store must refuse, later
  // as a friendly name of the wrong type.
  InitPropVariantFromUInt32(0, &v);
  ComRef<IPropertyStore> ro;
  ASSERT_EQ(dev->OpenPropertyStore(STGM_READ, ro.put()), S_OK);
  EXPECT_EQ(ro->SetValue(PKEY_AudioEndpoint_Disable_SysFx, v), STG_E_ACCESSDENIED);
  ComRef<IPropertyStore> rw;
  ASSERT_EQ(dev->OpenPropertyStore(STGM_READWRITE, rw.put()), S_OK);
  PROPVARIANT one;
  InitPropVariantFromUInt32(1, &one);
  EXPECT_EQ(rw->SetValue(PKEY_AudioEndpoint_Disable_SysFx, one), S_OK);
  PROPVARIANT got;
  // Read through the store opened before the write. It sees the 1 written through rw, so both
  // stores show the endpoint's current properties and not a copy made when they were opened.
  ASSERT_EQ(ro->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &got), S_OK);
  EXPECT_EQ(got.vt, VT_UI4);
  EXPECT_EQ(got.ulVal, 1u);
  PropVariantClear(&got);

  // A property nobody set reads as empty; a friendly name of another type stays that type.
  const PROPERTYKEY other = {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 7};
  // An unknown key still returns S_OK. Callers have to look at vt, since the HRESULT alone doesn't
  // say that a value exists.
  ASSERT_EQ(ro->GetValue(other, &got), S_OK);
  EXPECT_EQ(got.vt, VT_EMPTY);
  // Replaces the name with a VT_UI4, the case that the vt check in NameOf is there for.
  audio_sim::SetProperty(L"{0.0.1.00000000}.{mic}", PKEY_Device_FriendlyName, v);
  ASSERT_EQ(ro->GetValue(PKEY_Device_FriendlyName, &got), S_OK);
  EXPECT_EQ(got.vt, VT_UI4);
  PropVariantClear(&got);
  audio_sim::InjectFailure(audio_sim::Op::OpenPropertyStore, E_ACCESSDENIED, L"{0.0.1.00000000}.{mic}", 1);
  EXPECT_EQ(dev->OpenPropertyStore(STGM_READ, rw.put()), E_ACCESSDENIED);
  // The single injected failure was used up by the call above, so this error comes from the mode
  // argument itself.
  EXPECT_EQ(dev->OpenPropertyStore(0x40, rw.put()), E_INVALIDARG);

  // A removed endpoint: GetDevice no longer finds it, old device objects say NOT PRESENT.
  audio_sim::RemoveEndpoint(L"{0.0.1.00000000}.{mic}");
  // The call on the stale device object succeeds and reports the loss through the state value,
  // whereas Activate below fails outright.
  EXPECT_EQ(dev->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  ComRef<IAudioClient> client;
  EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(enumerator->GetDevice(L"{0.0.1.00000000}.{mic}", dev.put()), E_NOTFOUND);
}

// Records notifications with the thread they arrived on; may block in a handler.
class RecordingClient final : public IMMNotificationClient {
 public:
  // The enumerator is borrowed without AddRef, so it must stay alive for as long as notifications
  // can arrive.
  explicit RecordingClient(IMMDeviceEnumerator* e) : enumerator_(e) {}
  // Success adds a reference, as COM requires, so the caller owes a Release. A refused interface
  // sets the out pointer to null.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    return Note(L"state " + std::wstring(id) + L" " + std::to_wstring(state));
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override { return Note(L"added " + std::wstring(id)); }
  HRESULT OnDeviceRemoved(LPCWSTR id) override { return Note(L"removed " + std::wstring(id)); }
  // Flow and role are written as their enum numbers, so "default 1/0 m1" means eCapture and
  // eConsole now point at m1. The id is null when no endpoint is left to be the default, which is
  // recorded as "(none)".
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    return Note(L"default " + std::to_wstring(flow) + L"/" + std::to_wstring(role) + L" " +
                (id ? std::wstring(id) : L"(none)"));
  }
  // Only the pid of the key is recorded. A change of friendly name therefore appears as "property
  // m2 14".
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    return Note(L"property " + std::wstring(id) + L" " + std::to_wstring(key.pid));
  }

  // Each handler ends here, on the thread that delivers the notification. The event is stored
  // before the handler can block, so a test that has seen entered can count on finding it in
  // events.
  HRESULT Note(std::wstring what) {
    // Handlers may enumerate again: no lock of the audio system is held here.
    ComRef<IMMDeviceCollection> col;
    // Done before mu is taken. If the audio system held a lock of its own during delivery, this
    // call would be the one to hang or fail, and a failure is written into the event text.
    HRESULT hr = enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, col.put());
    std::unique_lock<std::mutex> lock(mu);
    if (hr != S_OK) what += L" (enumeration failed)";
    events.push_back(what);
    threads.push_back(std::this_thread::get_id());
    entered = true;
    cv.notify_all();
    // Waiting gives up mu, so the test thread can lock it to inspect the events or clear hold
    // while this handler is parked.
    cv.wait(lock, [&] { return !hold; });
    return S_OK;
  }

  // Starts at 1 for the test that owns the object. Any value above that is a reference held by the
  // audio system.
  std::atomic<ULONG> refs{1};
  // Guards events, threads, hold and entered, which the test thread and the delivering thread
  // share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::wstring> events;
  std::vector<std::thread::id> threads;
  // While true, a handler stays inside Note. It must be set before the event is triggered and
  // cleared with a notify on cv, or the delivering thread stays blocked.
  bool hold = false;
  // Set by the first delivery and not cleared again, which is enough for tests that wait for a
  // single entry.
  bool entered = false;

 private:
  IMMDeviceEnumerator* enumerator_;
};

TEST_F(AudioSimTest, EndpointNotificationsArriveInOrderOnTheDispatcher) {
  RecordingClient client(enumerator.get());
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_EQ(client.refs.load(), 2u);  // the system holds a reference while registered

  audio_sim::AddEndpoint(SimEndpoint(L"m1", L"Mic A", eCapture));
  audio_sim::AddEndpoint(SimEndpoint(L"m2", L"Mic B", eCapture));
  audio_sim::SetEndpointState(L"m1", DEVICE_STATE_DISABLED);
  audio_sim::SetFriendlyName(L"m2", L"Mic B2");
  audio_sim::RemoveEndpoint(L"m2");
  // Delivery runs on another thread, so without the flush the list could be compared while events
  // are still on their way.
  audio_sim::FlushNotifications();

  // m2 brings no default change because m1 already holds all three roles. Disabling m1 (state 2)
  // moves them to m2, and removing m2 leaves nobody. That makes 14 events: 4 for m1, 1 for m2, 4
  // for the disabling, 1 for the rename and 4 for the removal.
  const std::vector<std::wstring> expected = {
      L"added m1",          L"default 1/0 m1",      L"default 1/1 m1", L"default 1/2 m1",
      L"added m2",          L"state m1 2",          L"default 1/0 m2", L"default 1/1 m2",
      L"default 1/2 m2",    L"property m2 14",      L"removed m2",     L"default 1/0 (none)",
      L"default 1/1 (none)", L"default 1/2 (none)",
  };
  {
    // The lock is confined to this block. Unregistering waits for a running handler, and a handler
    // needs mu to finish, so holding it across that call could deadlock.
    std::lock_guard<std::mutex> lock(client.mu);
    EXPECT_EQ(client.events, expected);
    for (auto& t : client.threads) {
      EXPECT_NE(t, std::this_thread::get_id());
      EXPECT_EQ(t, client.threads.front());  // one dispatcher thread
    }
  }
  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_EQ(client.refs.load(), 1u);
  // A second removal is refused, so the reference dropped by the first one isn't dropped twice.
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
  audio_sim::AddEndpoint(SimEndpoint(L"m3", L"Mic C", eCapture));
  audio_sim::FlushNotifications();
  std::lock_guard<std::mutex> lock(client.mu);
  // The same count as before: the addition of m3 reached nobody.
  EXPECT_EQ(client.events.size(), expected.size());
}

TEST_F(AudioSimTest, UnregisterWaitsForADeliveryInFlight) {
  RecordingClient client(enumerator.get());
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  {
    // hold is set before the endpoint is added, so the first delivery is certain to stop inside
    // the handler.
    std::lock_guard<std::mutex> lock(client.mu);
    client.hold = true;
  }
  audio_sim::AddEndpoint(SimEndpoint(L"s1", L"Speaker", eRender));
  {
    std::unique_lock<std::mutex> lock(client.mu);
    // Unregistering before the handler has been entered would test nothing, as there would be no
    // delivery to wait for.
    client.cv.wait(lock, [&] { return client.entered; });
  }
  std::atomic<bool> returned{false};
  // The call needs its own thread: it blocks until hold is cleared, and this thread is the one
  // that clears it.
  std::thread t([&] {
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    returned = true;
  });
  // Gives a wrongly early return time to show. A slow machine can't make the check fail, since a
  // thread that hasn't got that far also leaves returned false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // still inside the handler
  {
    std::lock_guard<std::mutex> lock(client.mu);
    client.hold = false;
    client.cv.notify_all();
  }
  t.join();
  EXPECT_TRUE(returned.load());
  audio_sim::FlushNotifications();
  std::lock_guard<std::mutex> lock(client.mu);
  EXPECT_EQ(client.events.size(), 1u);  // the queued default change went to nobody
  EXPECT_EQ(client.refs.load(), 1u);
}

TEST_F(AudioSimTest, UnregisteredClientIsLeftAloneWhileAnotherIsServed) {
  // The first client holds the dispatcher inside its handler; the second,
  // queued behind it for the same notification, unregisters meanwhile. From
  // then on its owner may destroy it: the system touches it no more.
  RecordingClient busy(enumerator.get());
  RecordingClient leaving(enumerator.get());
  // Registration order matters: busy comes first, so the dispatcher is stuck in its handler before
  // it gets to leaving.
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&busy), S_OK);
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&leaving), S_OK);
  {
    std::lock_guard<std::mutex> lock(busy.mu);
    busy.hold = true;
  }
  audio_sim::AddEndpoint(SimEndpoint(L"s1", L"Speaker", eRender));
  {
    std::unique_lock<std::mutex> lock(busy.mu);
    busy.cv.wait(lock, [&] { return busy.entered; });
  }
  // Runs directly on the test thread although the dispatcher is blocked. It must return because
  // the handler in flight belongs to another client; if it waited for any delivery at all, the
  // test would hang here.
  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&leaving), S_OK);
  EXPECT_EQ(leaving.refs.load(), 1u);  // only its owner's reference is left
  {
    std::lock_guard<std::mutex> lock(busy.mu);
    busy.hold = false;
    busy.cv.notify_all();
  }
  audio_sim::FlushNotifications();
  EXPECT_EQ(leaving.refs.load(), 1u);
  {
    std::lock_guard<std::mutex> lock(leaving.mu);
    // Not even the addition that was under way when it left was delivered to it.
    EXPECT_TRUE(leaving.events.empty());
  }
  {
    std::lock_guard<std::mutex> lock(busy.mu);
    EXPECT_EQ(busy.events.size(), 4u);  // the addition and three default changes
  }
  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&busy), S_OK);
  EXPECT_EQ(busy.refs.load(), 1u);
}

// Collects volume notifications with the same hold and entered handshake as RecordingClient, so a
// test can park a callback and watch what unregistering does meanwhile.
class VolumeRecorder final : public IAudioEndpointVolumeCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IAudioEndpointVolumeCallback) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Copies the fields out during the call instead of keeping the pointer. As in Note, recording
  // happens before the wait, and the wait releases mu.
  HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA d) override {
    std::unique_lock<std::mutex> lock(mu);
    levels.push_back(d->fMasterVolume);
    contexts.push_back(d->guidEventContext);
    channels = d->nChannels;
    // afChannelVolumes is a variable-length array with nChannels entries. Reading the last one,
    // index 1 for a stereo endpoint, shows that it is filled to its end. It needs at least one
    // channel.
    lastChannelLevel = d->afChannelVolumes[d->nChannels - 1];
    threads.push_back(std::this_thread::get_id());
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> levels;
  std::vector<GUID> contexts;
  std::vector<std::thread::id> threads;
  UINT channels = 0;
  // Below the valid range of 0 to 1, so a value that was never notified can't look like a real
  // level.
  float lastChannelLevel = -1;
  bool hold = false;
  bool entered = false;
};

TEST_F(AudioSimTest, EndpointVolumeRoundTripsAndNotifiesEveryChange) {
  audio_sim::AddEndpoint(SimEndpoint(L"vm", L"Virtual Mic", eCapture, 48000, 2));
  ComRef<IMMDevice> dev;
  ASSERT_EQ(enumerator->GetDevice(L"vm", dev.put()), S_OK);
  ComRef<IAudioEndpointVolume> vol;
  ASSERT_EQ(dev->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, vol.putVoid()), S_OK);
  VolumeRecorder rec;
  ASSERT_EQ(vol->RegisterControlChangeNotify(&rec), S_OK);

  const GUID ctx = {0xABCDEF01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The two ends of the range, values with no exact binary form and the largest float below 1. A
  // detour through decibels or another rounding step would change at least some of their bits.
  const float levels[] = {0.0f, 1.0f, 0.5f, 0.6f, 0.123456789f, std::nextafter(1.0f, 0.0f), 0.01f};
  for (float level : levels) {
    ASSERT_EQ(vol->SetMasterVolumeLevelScalar(level, &ctx), S_OK);
    float back = -1;
    ASSERT_EQ(vol->GetMasterVolumeLevelScalar(&back), S_OK);
    // A plain == would also accept -0.0 for 0.0; comparing the bytes doesn't.
    EXPECT_EQ(std::memcmp(&back, &level, sizeof back), 0) << level;  // bit for bit
  }
  // NaN is neither below 0 nor above 1, so a range check made of those two comparisons would let
  // it through. The refused calls must not notify either, which the count below confirms.
  for (float bad : {-0.01f, 1.01f, std::nanf("")})
    EXPECT_EQ(vol->SetMasterVolumeLevelScalar(bad, nullptr), E_INVALIDARG) << bad;
  audio_sim::SetEndpointVolume(L"vm", 0.8f);  // the user moves the slider
  vol->SetMasterVolumeLevelScalar(0.8f, &ctx);  // the same level again is still a change call
  audio_sim::FlushNotifications();
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    // Seven levels from the array, then the slider move and the repeated 0.8, nine in all.
    ASSERT_EQ(rec.levels.size(), std::size(levels) + 2);
    for (size_t i = 0; i < std::size(levels); ++i) {
      EXPECT_EQ(rec.levels[i], levels[i]);
      EXPECT_EQ(rec.contexts[i], ctx);
    }
    EXPECT_EQ(rec.levels[std::size(levels)], 0.8f);
    // A change made outside any client carries an empty context, which lets a client tell it from
    // a change it made itself with ctx.
    EXPECT_EQ(rec.contexts[std::size(levels)], GUID{});
    EXPECT_EQ(rec.channels, 2u);
    EXPECT_EQ(rec.lastChannelLevel, 0.8f);
    for (auto& t : rec.threads) EXPECT_NE(t, std::this_thread::get_id());
  }
  UINT ch = 0;
  EXPECT_EQ(vol->GetChannelCount(&ch), S_OK);
  EXPECT_EQ(ch, 2u);

  // Unregistering waits for a callback in flight.
  {
    // The earlier deliveries left entered true. Without clearing it here, the wait below would
    // return before the new callback has started.
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.hold = true;
    rec.entered = false;
  }
  vol->SetMasterVolumeLevelScalar(0.3f, nullptr);
  {
    std::unique_lock<std::mutex> lock(rec.mu);
    rec.cv.wait(lock, [&] { return rec.entered; });
  }
  std::atomic<bool> returned{false};
  // On its own thread for the same reason as with endpoint notifications: the call can't return
  // until this thread clears hold.
  std::thread t([&] {
    EXPECT_EQ(vol->UnregisterControlChangeNotify(&rec), S_OK);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.hold = false;
    rec.cv.notify_all();
  }
  t.join();
  EXPECT_EQ(rec.refs.load(), 1u);
  vol->SetMasterVolumeLevelScalar(0.4f, nullptr);
  audio_sim::FlushNotifications();
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.levels.back(), 0.3f);  // nothing after unregistering

  audio_sim::InjectFailure(audio_sim::Op::GetVolume, E_FAIL, L"vm", 1);
  float x;
  EXPECT_EQ(vol->GetMasterVolumeLevelScalar(&x), E_FAIL);
}

TEST_F(AudioSimTest, MixFormatIsPackedExtensibleFloatAtTheEndpointFormat) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    DWORD mask;
  };
  // The expected mask follows from the channel count: 3 is front left and right, 4 is front
  // centre, 0x3F is the 5.1 layout. For three channels no layout is expected, so the mask is 0.
  const Case cases[] = {{48000, 2, 3}, {44100, 1, 4}, {96000, 6, 0x3F}, {16000, 3, 0}};
  for (const Case& c : cases) {
    // Clears the endpoint of the previous round so that the id can be used again. The fixture's
    // enumerator keeps working across this reset.
    audio_sim::Reset();
    audio_sim::AddEndpoint(SimEndpoint(L"e", L"E", eRender, c.rate, c.channels));
    ComRef<IAudioClient> client;
    OpenClient(L"e", client);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    // Must hold before the cast below: only with 22 extra bytes is there a whole
    // WAVEFORMATEXTENSIBLE to read.
    ASSERT_EQ(mix->cbSize, 22);
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
    EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(mix->nSamplesPerSec, c.rate);
    EXPECT_EQ(mix->nChannels, c.channels);
    EXPECT_EQ(mix->nBlockAlign, c.channels * 4);
    // Bytes per second from 4-byte float samples: the first case gives 48000 * 2 * 4 = 384000.
    EXPECT_EQ(mix->nAvgBytesPerSec, c.rate * c.channels * 4);
    EXPECT_EQ(mix->wBitsPerSample, 32);
    EXPECT_EQ(ext->dwChannelMask, c.mask);
    EXPECT_EQ(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    // GetMixFormat allocates the structure and the caller frees it.
    CoTaskMemFree(mix);
  }
}

// First a table of single Initialize calls with one rule broken in each, and one valid call; then
// the order of calls that one client has to keep; then recovery after a failure.
TEST_F(AudioSimTest, InitialiseRules) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 48000, 2));
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  struct Case {
    const char* what;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    WAVEFORMATEX fmt;
    HRESULT expected;
  };
  WAVEFORMATEX pcm16 = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  // One 16-bit channel makes a 2-byte block, so an align of 4 contradicts the other fields.
  WAVEFORMATEX badAlign = {WAVE_FORMAT_PCM, 1, 16000, 32000, 4, 16, 0};
  // Consistent in itself, with 3 bytes a frame and 48000 a second, so the refusal can only come
  // from the sample size.
  WAVEFORMATEX pcm24 = {WAVE_FORMAT_PCM, 1, 16000, 48000, 3, 24, 0};
  const Case cases[] = {
      {"no conversion asked", AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, wf.Format,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive", AUDCLNT_SHAREMODE_EXCLUSIVE, kStreamFlags, wf.Format, AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
      {"bad block align", AUDCLNT_SHAREMODE_SHARED, kStreamFlags, badAlign, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"24-bit", AUDCLNT_SHAREMODE_SHARED, kStreamFlags, pcm24, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"loopback on capture", AUDCLNT_SHAREMODE_SHARED, kStreamFlags | AUDCLNT_STREAMFLAGS_LOOPBACK, wf.Format,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"16-bit PCM", AUDCLNT_SHAREMODE_SHARED, kStreamFlags, pcm16, S_OK},
  };
  for (const Case& c : cases) {
    // A client can be initialised once, so each case needs a new one.
    ComRef<IAudioClient> client;
    OpenClient(L"m", client);
    // Case stores a bare WAVEFORMATEX, which cuts off the 22 bytes that cbSize promises.
    // Extensible cases therefore point back at the complete wf, or the callee would read past the
    // end of the copy.
    const WAVEFORMATEX* f = c.fmt.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? &wf.Format : &c.fmt;
    // Durations are in units of 100 ns, so 100000 asks for 10 ms.
    EXPECT_EQ(client->Initialize(c.mode, c.flags, 100000, 0, f, nullptr), c.expected) << c.what;
  }
  ComRef<IAudioClient> client;
  OpenClient(L"m", client);
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr), S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
  // The 10 ms asked for are only 160 frames at 16 kHz; the buffer is raised to 320.
  EXPECT_EQ(frames, 320u);  // at least two periods
  // The stream was opened with EVENTCALLBACK, and no handle has been set yet.
  EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ComRef<IAudioRenderClient> wrong;
  EXPECT_EQ(client->GetService(IID_IAudioRenderClient, wrong.putVoid()), E_NOINTERFACE);
  // Stopping a stream that isn't running is a success code and not an error, so code that tests
  // for S_OK alone would misread it.
  EXPECT_EQ(client->Stop(), S_FALSE);

  audio_sim::InjectFailure(audio_sim::Op::Initialize, E_OUTOFMEMORY, L"m", 1);
  ComRef<IAudioClient> other;
  OpenClient(L"m", other);
  EXPECT_EQ(other->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr),
            E_OUTOFMEMORY);
  // The same client object is used again: a failed Initialize leaves it uninitialised, so it can
  // be retried. 500000 units are 50 ms, or 800 frames at 16 kHz.
  EXPECT_EQ(other->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 500000, 0, &wf.Format, nullptr), S_OK);
  EXPECT_EQ(other->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 800u);  // 50 ms asked
}

// A started capture stream on a manual clock: one packet per period, the event
// once per period, drained to AUDCLNT_S_BUFFER_EMPTY.
TEST_F(AudioSimTest, CapturePacketsPerPeriod) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 48000, 2));
  audio_sim::SetCaptureSource(L"m", audio_sim::MakeToneSource(1000.0, 0.5f));
  // From here on time moves only through AdvanceClock, which makes packet counts, positions and
  // event states exact.
  audio_sim::SetManualClock(true);
  ComRef<IAudioClient> client;
  OpenClient(L"m", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  // 50 ms of buffer hold five periods, so the three produced below can wait together without being
  // dropped.
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 500000, 0, &wf.Format, nullptr), S_OK);
  // Auto-reset and not signalled at first: a successful wait uses up the signal.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(client->SetEventHandle(ev), S_OK);
  ComRef<IAudioCaptureClient> cap;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, cap.putVoid()), S_OK);
  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(audio_sim::StartedStreamCount(L"m"), 1);

  BYTE* data = nullptr;
  // Starts at a value that GetBuffer must overwrite, so the check for 0 shows that an empty buffer
  // still reports its frame count.
  UINT32 frames = 99;
  DWORD flags = 99;
  UINT64 pos = 0, qpc = 0;
  EXPECT_EQ(cap->GetBuffer(&data, &frames, &flags, &pos, &qpc), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Marks one packet as silent without blanking it: the samples of that packet are compared with
  // the tone below like the others.
  audio_sim::SetNextPacketFlags(L"m", AUDCLNT_BUFFERFLAGS_SILENT, 1);
  audio_sim::AdvanceClock(3);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // signalled (once: auto-reset)
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  UINT32 padding = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  // Three periods of 160 frames that haven't been read yet.
  EXPECT_EQ(padding, 480u);

  std::vector<float> got;
  std::vector<DWORD> allFlags;
  std::vector<UINT64> positions;
  for (;;) {
    HRESULT hr = cap->GetBuffer(&data, &frames, &flags, &pos, &qpc);
    if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
    ASSERT_EQ(hr, S_OK);
    BYTE* data2;
    UINT32 frames2;
    DWORD flags2;
    // A packet has to be released before the next can be fetched. The refused call leaves the
    // first packet and its data pointer valid.
    EXPECT_EQ(cap->GetBuffer(&data2, &frames2, &flags2, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
    // A release with a wrong size is refused and the packet stays held, which is why the data can
    // still be read and released correctly afterwards.
    EXPECT_EQ(cap->ReleaseBuffer(frames + 1), AUDCLNT_E_INVALID_SIZE);
    const float* f = reinterpret_cast<const float*>(data);
    got.insert(got.end(), f, f + frames);
    allFlags.push_back(flags);
    positions.push_back(pos);
    ASSERT_EQ(cap->ReleaseBuffer(frames), S_OK);
  }
  EXPECT_EQ(cap->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  ASSERT_EQ(got.size(), 480u);
  // The first packet after Start carries the discontinuity flag even though nothing was lost; the
  // silent flag is added to it.
  EXPECT_EQ(allFlags, (std::vector<DWORD>{AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT, 0, 0}));
  EXPECT_EQ(positions, (std::vector<UINT64>{0, 160, 320}));
  // The tone, converted to the stream's rate: one cycle every 16 samples.
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0), 1e-5) << i;

  // Reset needs a stopped stream. The same call succeeds after Stop, below.
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client->Stop(), S_OK);
  audio_sim::AdvanceClock(2);  // a stopped stream gets nothing
  EXPECT_EQ(cap->GetBuffer(&data, &frames, &flags, &pos, &qpc), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(client->Reset(), S_OK);
  // The service and the client go before the event handle is closed, so nothing is left that could
  // still signal it.
  cap.reset();
  client.reset();
  CloseHandle(ev);
}

TEST_F(AudioSimTest, CaptureOverflowDropsAndMarksTheGap) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 16000, 1));
  audio_sim::SetManualClock(true);
  ComRef<IAudioClient> client;
  OpenClient(L"m", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  // A duration of 0 takes the smallest buffer, which is two periods.
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 0, 0, &wf.Format, nullptr), S_OK);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  ComRef<IAudioCaptureClient> cap;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, cap.putVoid()), S_OK);
  ASSERT_EQ(client->Start(), S_OK);
  audio_sim::AdvanceClock(5);  // a 320-frame buffer holds two periods
  std::vector<std::pair<UINT64, DWORD>> seen;
  BYTE* data;
  UINT32 frames;
  DWORD flags;
  UINT64 pos;
  while (cap->GetBuffer(&data, &frames, &flags, &pos, nullptr) == S_OK) {
    seen.emplace_back(pos, flags);
    cap->ReleaseBuffer(frames);
  }
  audio_sim::AdvanceClock(1);
  while (cap->GetBuffer(&data, &frames, &flags, &pos, nullptr) == S_OK) {
    seen.emplace_back(pos, flags);
    cap->ReleaseBuffer(frames);
  }
  // Five periods run into room for two: frames 0 to 319 are kept and 320 to 799 are dropped. The
  // next packet therefore starts at 5 * 160 = 800 and carries the flag. The position still counts
  // lost frames, so a reader can work out the size of the gap: 480.
  const std::vector<std::pair<UINT64, DWORD>> expected = {
      {0, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY}, {160, 0}, {800, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY}};
  EXPECT_EQ(seen, expected);
  client->Stop();
  cap.reset();
  client.reset();
  CloseHandle(ev);
}

TEST_F(AudioSimTest, RenderPaddingAndPlayedAudio) {
  audio_sim::AddEndpoint(SimEndpoint(L"s", L"Speaker", eRender, 48000, 2));
  audio_sim::StartCollecting(L"s");
  std::atomic<int> tapped{0};
  // The tap sees what the endpoint plays, not what the client wrote: 480 frames are 10 ms at 48
  // kHz, in stereo, although the stream is 16 kHz mono.
  int tap = audio_sim::AddRenderTap(L"s", [&](const float*, uint32_t frames, uint32_t ch, uint32_t rate) {
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(rate, 48000u);
    ++tapped;
  });
  ASSERT_NE(tap, 0);
  audio_sim::SetManualClock(true);
  ComRef<IAudioClient> client;
  OpenClient(L"s", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr), S_OK);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  ComRef<IAudioRenderClient> ren;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, ren.putVoid()), S_OK);
  UINT32 bufferFrames = 0;
  client->GetBufferSize(&bufferFrames);
  ASSERT_EQ(bufferFrames, 320u);

  BYTE* data = nullptr;
  EXPECT_EQ(ren->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(ren->GetBuffer(bufferFrames, &data), S_OK);
  // Refused, but the buffer stays open, so the samples can still be written and released properly.
  EXPECT_EQ(ren->ReleaseBuffer(bufferFrames + 1, 0), AUDCLNT_E_INVALID_SIZE);
  auto* f = reinterpret_cast<float*>(data);
  // A ramp from 0.001 to 0.320 gives every input frame its own non-zero value, so a shifted or
  // repeated frame would show.
  for (UINT32 i = 0; i < bufferFrames; ++i) f[i] = static_cast<float>(i + 1) / 1000.0f;
  // Filled before Start, so the first period already has something to play.
  ASSERT_EQ(ren->ReleaseBuffer(bufferFrames, 0), S_OK);
  UINT32 padding = 0;
  client->GetCurrentPadding(&padding);
  EXPECT_EQ(padding, 320u);
  EXPECT_EQ(ren->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);  // full

  ASSERT_EQ(client->Start(), S_OK);
  audio_sim::AdvanceClock(1);
  client->GetCurrentPadding(&padding);
  EXPECT_EQ(padding, 160u);  // one period played
  // One played period freed 160 frames, and this fills them again. With the silent flag the
  // buffer's contents don't matter: that stretch is expected to play as zeros.
  ASSERT_EQ(ren->GetBuffer(160, &data), S_OK);
  ASSERT_EQ(ren->ReleaseBuffer(160, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  audio_sim::AdvanceClock(3);  // the third period runs dry: silence
  client->GetCurrentPadding(&padding);
  EXPECT_EQ(padding, 0u);
  EXPECT_EQ(tapped.load(), 4);

  audio_sim::RenderedAudio played = audio_sim::TakeRendered(L"s");
  EXPECT_EQ(played.sampleRate, 48000u);
  EXPECT_EQ(played.channels, 2);
  // One period plus three more, each of 480 stereo frames: 3840 samples.
  ASSERT_EQ(played.samples.size(), 4u * 480 * 2);
  // 16 kHz mono upsampled to 48 kHz stereo: every third frame hits an input sample exactly.
  for (int i = 0; i < 320; ++i) {
    // Input frame i lands on output frame 3 * i + 2, so frame 0 is heard at 2 and frame 1 at 5.
    // The frames between are interpolated and aren't compared.
    float expected = static_cast<float>(i + 1) / 1000.0f;
    EXPECT_NEAR(played.samples[(3 * i + 2) * 2], expected, 1e-6) << i;
    EXPECT_EQ(played.samples[(3 * i + 2) * 2 + 1], played.samples[(3 * i + 2) * 2]);
  }
  // The last ramp sample sits at output frame 3 * 319 + 2 = 959. Frames 960 and 961 still slide
  // from it to zero, so exact silence is required from frame 962, index 1924.
  for (size_t i = 320 * 3 * 2 + 2 * 2; i < played.samples.size(); ++i) ASSERT_EQ(played.samples[i], 0.0f) << i;
  // The tap's lambda refers to a local of this test, so it has to go before the test ends.
  audio_sim::RemoveRenderTap(tap);
  client->Stop();
  ren.reset();
  client.reset();
  CloseHandle(ev);
}

TEST_F(AudioSimTest, InvalidatedStreamsFailButKeepWaking) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture));
  audio_sim::SetManualClock(true);
  ComRef<IAudioClient> client;
  OpenClient(L"m", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr), S_OK);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  ComRef<IAudioCaptureClient> cap;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, cap.putVoid()), S_OK);
  ASSERT_EQ(client->Start(), S_OK);
  audio_sim::SetEndpointState(L"m", DEVICE_STATE_UNPLUGGED);
  // The dead stream still signals its event. A client thread blocked on the event wakes up and
  // learns of the loss from GetBuffer, instead of waiting forever.
  audio_sim::AdvanceClock(1);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  BYTE* data;
  UINT32 frames;
  DWORD flags;
  EXPECT_EQ(cap->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 padding;
  EXPECT_EQ(client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  // Returns the error but still stops the stream, as the missing wake-up below shows.
  EXPECT_EQ(client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  audio_sim::AdvanceClock(1);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // stopped: no more wake-ups
  ComRef<IMMDevice> dev;
  // Unplugged isn't removed: the endpoint can still be found by id, and only activating a client
  // on it fails.
  ASSERT_EQ(enumerator->GetDevice(L"m", dev.put()), S_OK);
  ComRef<IAudioClient> again;
  EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, again.putVoid()), AUDCLNT_E_DEVICE_INVALIDATED);
  cap.reset();
  client.reset();
  CloseHandle(ev);
}

// Taps, sources and the applications' sources are outside code: whatever
// they throw stays in the clock or the application's thread.
TEST_F(AudioSimTest, CallbacksThatThrowAnythingLeaveTheClockAndTheCallerRunning) {
  audio_sim::AddEndpoint(SimEndpoint(L"s", L"Speaker", eRender, 16000, 1));
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 16000, 1));
  // Counters are atomic because callbacks may run on other threads than the one that checks them.
  std::atomic<int> reads{0};
  ASSERT_TRUE(audio_sim::SetCaptureSource(L"m", audio_sim::MakeCallbackSource([&](uint64_t, float*, uint32_t,
                                                                                   uint32_t, uint32_t) {
                                            ++reads;
                                            // An int isn't a std::exception, so a handler that
                                            // catches only that type would let it escape.
                                            throw 7;
                                          })));
  std::atomic<int> tapped{0};
  const int tap = audio_sim::AddRenderTap(L"s", [&](const float*, uint32_t, uint32_t, uint32_t) {
    ++tapped;
    throw 7;
  });
  audio_sim::SetManualClock(true);
  // The player's own source fails from its second read on, on the player's thread.
  std::atomic<int> played{0};
  audio_sim::SimPlayer player;
  ASSERT_EQ(player.Open(L"s"), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeCallbackSource([&](uint64_t, float*, uint32_t, uint32_t, uint32_t) {
              // The count goes up first, so read 1 passes and read 2 is the first to throw.
              if (++played > 1) throw 7;
            })),
            S_OK);
  audio_sim::SimRecorder recorder;
  ASSERT_EQ(recorder.Open(L"m"), S_OK);
  ASSERT_EQ(recorder.Start(), S_OK);

  audio_sim::AdvanceClock(1);
  audio_sim::AdvanceClock(1);
  // The throwing tap is called again in the second period: one failure doesn't remove it. The same
  // goes for the source's reads.
  EXPECT_EQ(tapped.load(), 2);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(recorder.WaitForFrames(320, 5000));  // silence where the source failed
  // The player fails on its own thread at its own pace, so the clock is advanced until the error
  // shows, for at most 500 turns of 10 ms.
  for (int i = 0; i < 500 && player.Error() == S_OK; ++i) {
    audio_sim::AdvanceClock(1);
    std::this_thread::sleep_for(10ms);
  }
  // The error reaches only the player whose own source threw. The recorder, fed by a failing
  // endpoint source, reports none.
  EXPECT_EQ(player.Error(), E_FAIL);
  EXPECT_EQ(recorder.Error(), S_OK);
  recorder.Close();
  player.Close();
  audio_sim::RemoveRenderTap(tap);
}

TEST_F(AudioSimTest, SessionsCarryProcessIds) {
  audio_sim::AddEndpoint(SimEndpoint(L"vs", L"Virtual Speakers", eRender));
  audio_sim::AddSession(L"vs", 4242);
  ComRef<IMMDevice> dev;
  ASSERT_EQ(enumerator->GetDevice(L"vs", dev.put()), S_OK);
  ComRef<IAudioSessionManager2> mgr;
  ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, mgr.putVoid()), S_OK);
  // Fetches a new enumerator on each call, so sessions that came or went since the last call are
  // seen.
  auto pids = [&] {
    std::vector<DWORD> out;
    ComRef<IAudioSessionEnumerator> en;
    EXPECT_EQ(mgr->GetSessionEnumerator(en.put()), S_OK);
    int n = 0;
    en->GetCount(&n);
    for (int i = 0; i < n; ++i) {
      ComRef<IAudioSessionControl> ctl;
      EXPECT_EQ(en->GetSession(i, ctl.put()), S_OK);
      // The process id is offered by the second control interface only, hence the extra query.
      ComRef<IAudioSessionControl2> ctl2;
      EXPECT_EQ(ctl->QueryInterface(IID_IAudioSessionControl2, ctl2.putVoid()), S_OK);
      DWORD pid = 0;
      ctl2->GetProcessId(&pid);
      out.push_back(pid);
    }
    return out;
  };
  EXPECT_EQ(pids(), std::vector<DWORD>{4242});
  ComRef<IAudioClient> client;
  OpenClient(L"vs", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 100000, 0, &wf.Format, nullptr), S_OK);
  // Initialising a client is what creates a session for this process. It is expected ahead of the
  // one added by hand.
  EXPECT_EQ(pids(), (std::vector<DWORD>{static_cast<DWORD>(getpid()), 4242}));
  // Releasing the client ends its session, so removing 4242 afterwards leaves an empty list.
  client.reset();
  audio_sim::RemoveSession(L"vs", 4242);
  EXPECT_TRUE(pids().empty());
}

// Real time: a 1 kHz tone from a 48 kHz stereo microphone arrives at 16 kHz
// mono complete over 2 s, one event per period.
TEST_F(AudioSimTest, RealTimeToneArrivesComplete) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 48000, 2));
  audio_sim::SetCaptureSource(L"m", audio_sim::MakeToneSource(1000.0, 0.5f));
  ComRef<IAudioClient> client;
  OpenClient(L"m", client);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  // A 1 s buffer rides out scheduling delays of a loaded machine.
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 10000000, 0, &wf.Format, nullptr), S_OK);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  ComRef<IAudioCaptureClient> cap;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, cap.putVoid()), S_OK);
  std::vector<float> got;
  // More than the 32000 samples expected in 2 s, so the vector doesn't normally reallocate while
  // packets are coming in.
  got.reserve(40000);
  int wakeups = 0;
  UINT64 expectedPos = 0;
  bool gap = false;
  ASSERT_EQ(client->Start(), S_OK);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2s) {
    // A limited wait, so the loop gets back to its 2 s check even if the event stops coming.
    if (WaitForSingleObject(ev, 200) != WAIT_OBJECT_0) continue;
    ++wakeups;
    BYTE* data;
    UINT32 frames;
    DWORD flags;
    UINT64 pos;
    // Drains all waiting packets: an auto-reset event signalled twice before this thread wakes
    // lets it through only once.
    while (cap->GetBuffer(&data, &frames, &flags, &pos, nullptr) == S_OK) {
      // Each packet has to start where the previous one ended. The flag is ignored on the first
      // packet, where a fresh stream sets it anyway.
      if (pos != expectedPos || (!got.empty() && (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY))) {
        gap = true;
        std::printf("gap at %llu (expected %llu), flags %u, after %d wake-ups\n", static_cast<unsigned long long>(pos),
                    static_cast<unsigned long long>(expectedPos), static_cast<unsigned>(flags), wakeups);
      }
      expectedPos = pos + frames;
      const float* f = reinterpret_cast<const float*>(data);
      got.insert(got.end(), f, f + frames);
      cap->ReleaseBuffer(frames);
    }
  }
  client->Stop();
  EXPECT_FALSE(gap);
  EXPECT_NEAR(static_cast<double>(got.size()), 32000.0, 320.0);  // 2 s within two periods of scheduling
  // Two seconds hold 200 periods. The lower limit leaves room for late wake-ups that cover several
  // periods at once.
  EXPECT_GT(wakeups, 150);
  // The phase search below reads the first 16 samples.
  ASSERT_GT(got.size(), 16u);
  // The tone is continuous from the first sample on: the source's own timeline.
  size_t bad = 0;
  // Find the phase from the first cycle, then check every sample against it.
  double best = 1e9;
  int offset = 0;
  // 1 kHz at 16 kHz is 16 samples a cycle, so there are 16 possible starting phases. The one with
  // the smallest summed error over the first cycle becomes the offset.
  for (int k = 0; k < 16; ++k) {
    double e = 0;
    for (int i = 0; i < 16; ++i) e += std::fabs(got[i] - 0.5 * std::sin(2 * M_PI * (k + i) / 16.0));
    if (e < best) {
      best = e;
      offset = k;
    }
  }
  // One fixed phase is applied to the whole recording, so a single lost or doubled sample would
  // put everything after it out of step.
  for (size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - 0.5 * std::sin(2 * M_PI * static_cast<double>((offset + i) % 16) / 16.0)) > 1e-4) ++bad;
  EXPECT_EQ(bad, 0u);
  cap.reset();
  client.reset();
  CloseHandle(ev);
}

}  // namespace

namespace {

// Writes the plain 44-byte WAV header followed by data as given. The caller has to supply samples
// in the layout that tag, channels and bits describe. It is void so that ASSERT_NE can be used.
void WriteWav(const std::string& path, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
              const std::vector<uint8_t>& data) {
  // Appends the low n bytes of x, lowest first, as WAV requires on any host: 8000 (0x1F40) with n
  // = 4 gives 40 1F 00 00.
  auto le = [](std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  std::vector<uint8_t> f;
  for (char c : std::string("RIFF")) f.push_back(static_cast<uint8_t>(c));
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data header make 36, plus the samples.
  le(f, static_cast<uint32_t>(36 + data.size()), 4);
  for (char c : std::string("WAVEfmt ")) f.push_back(static_cast<uint8_t>(c));
  // Length of the format chunk's body, without the extension fields.
  le(f, 16, 4);
  le(f, tag, 2);
  le(f, channels, 2);
  le(f, rate, 4);
  le(f, rate * channels * bits / 8, 4);
  le(f, channels * bits / 8, 2);
  le(f, bits, 2);
  for (char c : std::string("data")) f.push_back(static_cast<uint8_t>(c));
  le(f, static_cast<uint32_t>(data.size()), 4);
  f.insert(f.end(), data.begin(), data.end());
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(f.data(), 1, f.size(), out);
  std::fclose(out);
}

// Sources produce the stream's format: WAV files and sample lists are read at
// any rate by interpolation, callbacks are asked for exactly what is due.
TEST(AudioSimSources, WavSamplesAndCallbacks) {
  const std::string dir = ::testing::TempDir();
  // 16-bit mono at 8 kHz: 0, 16384, -16384, 8192.
  std::vector<uint8_t> pcm;
  for (int16_t s : {int16_t(0), int16_t(16384), int16_t(-16384), int16_t(8192)}) {
    // Low byte first, the order of 16-bit samples in a WAV file.
    pcm.push_back(static_cast<uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  WriteWav(dir + "/pcm.wav", WAVE_FORMAT_PCM, 1, 8000, 16, pcm);
  auto wav = audio_sim::MakeWavSource(dir + "/pcm.wav", false);
  ASSERT_NE(wav, nullptr);
  float out[12];
  wav->Read(0, out, 6, 2, 16000);  // twice the rate, two channels
  // Output frame i reads source position i / 2, between neighbours by interpolation: frame 3 lies
  // halfway between 0.5 and -0.5 and gives 0, frame 5 between -0.5 and 0.25 and gives -0.125.
  const float expected[6] = {0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.125f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(out[2 * i], expected[i]) << i;
    EXPECT_FLOAT_EQ(out[2 * i + 1], expected[i]) << i;
  }
  // Frame 8 at 16 kHz is source frame 4, one past the last of the four.
  wav->Read(8, out, 2, 1, 16000);  // past the end: silence
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);

  // 32-bit float stereo, looped, read as mono: the channels' average.
  std::vector<uint8_t> fl(16);
  const float frames[4] = {1.0f, 0.0f, -0.5f, -0.25f};
  std::memcpy(fl.data(), frames, sizeof frames);
  WriteWav(dir + "/float.wav", WAVE_FORMAT_IEEE_FLOAT, 2, 16000, 32, fl);
  auto looped = audio_sim::MakeWavSource(dir + "/float.wav", true);
  ASSERT_NE(looped, nullptr);
  // Frame 0 averages 1.0 and 0.0 to 0.5, frame 1 averages -0.5 and -0.25 to -0.375. Frames 2 and 3
  // lie beyond the end and wrap round to the same values.
  looped->Read(0, out, 4, 1, 16000);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -0.375f);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  EXPECT_FLOAT_EQ(out[3], -0.375f);

  EXPECT_EQ(audio_sim::MakeWavSource(dir + "/missing.wav", false), nullptr);
  // A well-formed file with two frames, refused for its sample size. As with a missing file, the
  // answer is a null source.
  WriteWav(dir + "/24bit.wav", WAVE_FORMAT_PCM, 1, 8000, 24, std::vector<uint8_t>(6));
  EXPECT_EQ(audio_sim::MakeWavSource(dir + "/24bit.wav", false), nullptr);

  // Through a stream: the callback is asked for each period at the stream's format.
  audio_sim::Reset();
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 48000, 2));
  std::vector<std::pair<uint64_t, uint32_t>> asked;
  audio_sim::SetCaptureSource(
      L"m", audio_sim::MakeCallbackSource([&](uint64_t first, float* o, uint32_t n, uint32_t ch, uint32_t rate) {
        // The endpoint runs at 48 kHz stereo, but the callback is asked in the client's format.
        EXPECT_EQ(ch, 1u);
        EXPECT_EQ(rate, 16000u);
        // Each sample holds its own frame number, so the packets show which frames they were
        // filled from.
        for (uint32_t i = 0; i < n; ++i) o[i] = static_cast<float>(first + i);
        asked.emplace_back(first, n);
      }));
  audio_sim::SetManualClock(true);
  ComRef<IMMDeviceEnumerator> en;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, en.putVoid()),
            S_OK);
  ComRef<IMMDevice> dev;
  ASSERT_EQ(en->GetDevice(L"m", dev.put()), S_OK);
  ComRef<IAudioClient> client;
  ASSERT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
  WAVEFORMATEXTENSIBLE wf = Float16kMono();
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 500000, 0, &wf.Format, nullptr), S_OK);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  ComRef<IAudioCaptureClient> cap;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, cap.putVoid()), S_OK);
  ASSERT_EQ(client->Start(), S_OK);
  audio_sim::AdvanceClock(2);
  BYTE* data;
  UINT32 n;
  DWORD flags;
  ASSERT_EQ(cap->GetBuffer(&data, &n, &flags, nullptr, nullptr), S_OK);
  ASSERT_EQ(n, 160u);
  EXPECT_EQ(reinterpret_cast<float*>(data)[159], 159.0f);
  cap->ReleaseBuffer(n);
  ASSERT_EQ(cap->GetBuffer(&data, &n, &flags, nullptr, nullptr), S_OK);
  // The first packet ended with 159, so no frame is skipped or asked for twice at the boundary.
  EXPECT_EQ(reinterpret_cast<float*>(data)[0], 160.0f);
  cap->ReleaseBuffer(n);
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 160}, {160, 160}}));
  client->Stop();
  cap.reset();
  client.reset();
  CloseHandle(ev);
  // This test has no fixture to clean up after it. The reset also drops the source, whose lambda
  // refers to locals of this function.
  audio_sim::Reset();
}

// A handler may unregister itself from inside a notification.
class SelfRemovingClient final : public IMMNotificationClient {
 public:
  explicit SelfRemovingClient(IMMDeviceEnumerator* e) : e_(e) {}
  // Refuses every interface. Registering this client still succeeds, so it doesn't depend on this
  // call.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  // Unregisters from within the delivery. Unregistering normally waits for a handler in flight,
  // but here that would be this very call waiting for itself, so it has to return at once.
  HRESULT OnDeviceAdded(LPCWSTR) override {
    ++calls;
    result = e_->UnregisterEndpointNotificationCallback(this);
    return S_OK;
  }
  HRESULT OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  // Counts as well, so a default change delivered after the client left would raise calls above 1.
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
    ++calls;
    return S_OK;
  }
  HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
  std::atomic<ULONG> refs{1};
  std::atomic<int> calls{0};
  // Starts as a failure, so the check for S_OK also proves that the handler ran.
  std::atomic<HRESULT> result{E_FAIL};

 private:
  IMMDeviceEnumerator* e_;
};

TEST_F(AudioSimTest, HandlerUnregistersItself) {
  SelfRemovingClient client(enumerator.get());
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture));  // added, then three default changes
  audio_sim::FlushNotifications();
  EXPECT_EQ(client.result.load(), S_OK);
  EXPECT_EQ(client.calls.load(), 1);  // nothing after it left
  EXPECT_EQ(client.refs.load(), 1u);
}

}  // namespace

namespace {

// Each sample tells its source frame (modulo 4096, exact in float).
float FrameMark(uint64_t frame) { return static_cast<float>(frame % 4096) / 4096.0f; }

}  // namespace

// Source frames count from the period in which the source was set, stream positions from the
// period in which the stream started. The two period numbers are what lets one be converted to the
// other, and the test checks that conversion sample by sample.
TEST_F(AudioSimTest, PeriodNumbersPutSourceFramesAndStreamPositionsOnOneTimeLine) {
  audio_sim::AddEndpoint(SimEndpoint(L"m", L"Mic", eCapture, 16000, 1));
  EXPECT_FALSE(audio_sim::CaptureSourcePeriod(L"nope").has_value());
  // The endpoint exists, but no recorder stream has started on it yet, so there is no period to
  // report.
  EXPECT_FALSE(audio_sim::CaptureStreamStartPeriod(L"m", audio_sim::kRecorderProcessId).has_value());
  audio_sim::SetManualClock(true);
  // Runs the clock before the source is set, so that an implementation counting from the
  // endpoint's start would give wrong marks.
  audio_sim::AdvanceClock(2);
  ASSERT_TRUE(audio_sim::SetCaptureSource(
      L"m", audio_sim::MakeCallbackSource([](uint64_t first, float* out, uint32_t frames, uint32_t channels, uint32_t) {
        for (uint32_t f = 0; f < frames; ++f)
          for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = FrameMark(first + f);
      })));
  const auto sourcePeriod = audio_sim::CaptureSourcePeriod(L"m");
  ASSERT_TRUE(sourcePeriod.has_value());
  audio_sim::AdvanceClock(3);

  audio_sim::SimRecorder recorder;
  ASSERT_EQ(recorder.Open(L"m"), S_OK);
  ASSERT_EQ(recorder.Start(), S_OK);
  const auto startPeriod = audio_sim::CaptureStreamStartPeriod(L"m", audio_sim::kRecorderProcessId);
  ASSERT_TRUE(startPeriod.has_value());
  EXPECT_EQ(*startPeriod - *sourcePeriod, 3u);  // three periods ran between the source and the start
  EXPECT_FALSE(audio_sim::CaptureStreamStartPeriod(L"m", 0).has_value());  // not this process's stream
  for (int i = 0; i < 4; ++i) audio_sim::AdvanceClock(1);
  // Four periods of 160 frames. The recorder collects on its own, so the test waits for them
  // before it reads the samples.
  ASSERT_TRUE(recorder.WaitForFrames(640, 5000));

  const auto samples = recorder.Samples();
  size_t index = 0;
  for (const auto& p : recorder.Packets()) {
    for (uint32_t k = 0; k < p.frames; ++k, ++index) {
      // Position 165 lies in the stream's second period, three after the source's start plus one,
      // so it is source frame 4 * 160 + 5 = 645.
      const uint64_t period = *startPeriod + (p.position + k) / 160;
      const uint64_t sourceFrame = (period - *sourcePeriod) * 160 + (p.position + k) % 160;
      // The highest source frame reached is 6 * 160 + 159 = 1119, well below 4096, so each mark is
      // unique here.
      ASSERT_EQ(samples[index], FrameMark(sourceFrame)) << "position " << p.position + k;
    }
  }
  // Makes sure that the packets cover all the samples; with no packets the loop would pass without
  // checking anything.
  EXPECT_EQ(index, 640u);
  recorder.Close();
}
