// Helpers for the integration tests of the PulseAudio backend.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PulseTestServer.h"
#include "SimTestUtil.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "platform/win32/detail/Text.h"

using namespace std::chrono_literals;

// The server's modules that carry the mark of a virtual device.
inline int MarkedModules() {
  std::string out;
  // -1 keeps a failed pactl apart from a server with no marked modules; WaitMarkedModules simply
  // tries again on it.
  if (PulseTestServer::Pactl("list short modules", &out) != 0) return -1;
  int n = 0;
  // Counts occurrences of the mark in the listing; searching on from `at + 1` keeps one from being
  // found twice.
  for (size_t at = out.find("quorvel.virtual="); at != std::string::npos; at = out.find("quorvel.virtual=", at + 1)) ++n;
  return n;
}

// Waits until the server has `n` modules of virtual devices; the last count.
inline int WaitMarkedModules(int n) {
  int count = MarkedModules();
  // 500 pauses of 20 ms make about 10 s, plus the time the pactl runs take. The caller compares
  // the returned count to tell success from a timeout.
  for (int i = 0; i < 500 && count != n; ++i) {
    usleep(20000);
    count = MarkedModules();
  }
  return count;
}

inline WAVEFORMATEX Format16k(WORD tag, WORD bits) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = tag;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 16000;
  wf.wBitsPerSample = bits;
  // With one channel a frame is one sample: 16 bits give 2 bytes and 32000 bytes per second, 32
  // bits give 4 and 64000.
  wf.nBlockAlign = bits / 8;
  wf.nAvgBytesPerSec = 16000 * wf.nBlockAlign;
  return wf;
}

// Event-driven, so a handle must be set before Start; the conversion flag lets a stream use a
// format other than the device's mix format.
constexpr DWORD kShared = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

// An event-driven stream on a device, started.
struct OpenStream {
  ComRef<IAudioClient> client;
  ComRef<IAudioCaptureClient> capture;
  ComRef<IAudioRenderClient> render;
  // Auto-reset and not signalled at first, so each wait that succeeds uses up one signal.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX wf;
  // The order matters: the stream is stopped first, the services go before the client they came
  // from, and the event is closed last because the client holds it. The checks cover an Open that
  // failed halfway.
  ~OpenStream() {
    if (client) client->Stop();
    capture.reset();
    render.reset();
    client.reset();
    CloseHandle(event);
  }
  // Stops at the first result other than S_OK and returns it, leaving what was already obtained to
  // the destructor. The duration counts units of 100 ns, so the default of 1000000 is 100 ms.
  HRESULT Open(IMMDevice* device, EDataFlow flow, const WAVEFORMATEX& format, DWORD flags = kShared,
               REFERENCE_TIME duration = 1000000) {
    wf = format;
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
    if (hr != S_OK) return hr;
    if ((hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, &wf, nullptr)) != S_OK) return hr;
    // An event-driven stream refuses to start without its handle, and the handle can be set only
    // after Initialize.
    if ((hr = client->SetEventHandle(event)) != S_OK) return hr;
    // Only the service that fits the flow is fetched; the other reference stays empty.
    hr = flow == eCapture ? client->GetService(IID_IAudioCaptureClient, capture.putVoid())
                          : client->GetService(IID_IAudioRenderClient, render.putVoid());
    if (hr != S_OK) return hr;
    return client->Start();
  }
};

// Records endpoint notifications as text lines ("added test_speakers", ...).
// A registration made through Register ends with the log at the latest, so a
// test that stops early leaves no dangling callback behind.
class NotificationLog final : public IMMNotificationClient {
 public:
  ~NotificationLog() { Unregister(); }
  HRESULT Register(IMMDeviceEnumerator* e) {
    HRESULT hr = e->RegisterEndpointNotificationCallback(this);
    if (hr == S_OK) {
      // The reference keeps the enumerator alive until Unregister has used it. There is room for
      // one registration, so call Unregister before registering again.
      e->AddRef();
      enumerator_ = e;
    }
    return hr;
  }
  HRESULT Unregister() {
    // Makes a second call harmless, such as the destructor's after a test has unregistered by
    // itself.
    if (!enumerator_) return S_FALSE;
    HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(this);
    enumerator_->Release();
    enumerator_ = nullptr;
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Hands out the pointer without AddRef, which is in order here because the counts are fixed.
    if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The test owns the log, usually as a local object, so the counts are constants and Release
  // never deletes it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    return Add("state " + Text(id) + " " + std::to_string(state));
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override { return Add("added " + Text(id)); }
  HRESULT OnDeviceRemoved(LPCWSTR id) override { return Add("removed " + Text(id)); }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    // Flow and role appear as numbers: the default render device for the console role gives
    // "default 0 0 " and the id, or "(none)" for a null id.
    return Add("default " + std::to_string(flow) + " " + std::to_string(role) + " " + Text(id));
  }
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    return Add("property " + Text(id) + (key == PKEY_Device_FriendlyName ? " name" : " other"));
  }

  // Waits until a line equal to `line` was recorded.
  bool WaitFor(const std::string& line, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // Looks through all lines since the log was made, so one recorded before the call matches at
    // once. To wait for a repetition, compare Count instead.
    return cv_.wait_for(lock, deadline, [&] {
      for (auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, which stays valid while callbacks go on adding lines.
    return lines_;
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l == line;
    return n;
  }

 private:
  static std::string Text(LPCWSTR id) { return id ? win32_standin::detail::WideToUtf8(id) : "(none)"; }
  HRESULT Add(std::string line) {
    {
      // Callbacks may run on another thread than the waiting test. The lock ends before the
      // notification, so a woken waiter does not run straight into it.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
    return S_OK;
  }
  IMMDeviceEnumerator* enumerator_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records volume notifications; an optional reaction runs inside the callback.
// Like NotificationLog, a registration through Register ends with the log.
class VolumeLog final : public IAudioEndpointVolumeCallback {
 public:
  ~VolumeLog() { Unregister(); }
  HRESULT Register(IAudioEndpointVolume* v) {
    HRESULT hr = v->RegisterControlChangeNotify(this);
    if (hr == S_OK) {
      // Keeps the volume object alive until it is unregistered; as in NotificationLog, one
      // registration at a time.
      v->AddRef();
      volume_ = v;
    }
    return hr;
  }
  HRESULT Unregister() {
    if (!volume_) return S_FALSE;
    HRESULT hr = volume_->UnregisterControlChangeNotify(this);
    volume_->Release();
    volume_ = nullptr;
    return hr;
  }
  struct Entry {
    float level;
    BOOL muted;
    GUID context;
  };
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IAudioEndpointVolumeCallback) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The data belongs to the caller and holds only during the callback, so the fields are
      // copied.
      entries_.push_back({d->fMasterVolume, d->bMuted, d->guidEventContext});
    }
    cv_.notify_all();
    // Runs with the lock released, so a reaction may change the volume and be notified again on
    // the same thread without a deadlock. The entry is visible before this, so WaitFor can return
    // while the reaction is still running.
    if (reaction) reaction(*d);
    return S_OK;
  }
  bool WaitFor(const std::function<bool(const Entry&)>& match, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // `match` runs with the lock held, so it must not call back into this log. Earlier entries
    // count too.
    return cv_.wait_for(lock, deadline, [&] {
      for (auto& e : entries_)
        if (match(e)) return true;
      return false;
    });
  }
  // Read without the lock, so set it before Register.
  std::function<void(const AUDIO_VOLUME_NOTIFICATION_DATA&)> reaction;

 private:
  IAudioEndpointVolume* volume_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// A private daemon, the pulse backend connected to it and an enumerator.
class PulseFixture : public ::testing::Test {
 protected:
  // The kind of server the test runs on; PipeWire that does not start here skips the test.
  virtual PulseTestServer::Kind ServerKind() const { return PulseTestServer::Kind::PulseAudio; }
  void SetUp() override {
    std::string error;
    // Start comes before the backend is chosen, because it sets the PULSE_SERVER through which the
    // private server is found. The macros below return from SetUp, and the test body then does not
    // run.
    if (!server.Start(&error, ServerKind())) {
      if (ServerKind() == PulseTestServer::Kind::PipeWire)
        GTEST_SKIP() << "PipeWire with its PulseAudio server could not be started here: " << error;
      FAIL() << "the private PulseAudio daemon did not start: " << error;
    }
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    ASSERT_TRUE(audio_pulse::WaitConnected(10s)) << "the backend did not connect to " << server.Socket();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                     enumerator.putVoid()));
  }

  std::vector<std::wstring> Ids(EDataFlow flow, DWORD mask = DEVICE_STATE_ACTIVE) {
    std::vector<std::wstring> ids;
    ComRef<IMMDeviceCollection> c;
    // A failed enumeration gives an empty list, the same as no matching device.
    if (enumerator->EnumAudioEndpoints(flow, mask, c.put()) != S_OK) return ids;
    UINT n = 0;
    c->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      ComRef<IMMDevice> d;
      c->Item(i, d.put());
      LPWSTR id = nullptr;
      d->GetId(&id);
      // The string is copied before CoTaskMemFree releases the one that GetId allocated.
      ids.emplace_back(id);
      CoTaskMemFree(id);
    }
    return ids;
  }
  ComRef<IMMDevice> Device(const std::wstring& id) {
    ComRef<IMMDevice> d;
    // The result is not checked: for an unknown id the caller tests the returned reference.
    enumerator->GetDevice(id.c_str(), d.put());
    return d;
  }
  std::wstring DefaultId(EDataFlow flow, ERole role) {
    ComRef<IMMDevice> d;
    // An empty id stands for a flow and role without a default device.
    if (enumerator->GetDefaultAudioEndpoint(flow, role, d.put()) != S_OK) return L"";
    LPWSTR id = nullptr;
    d->GetId(&id);
    std::wstring s(id);
    CoTaskMemFree(id);
    return s;
  }
  static std::wstring FriendlyName(IMMDevice* d) {
    ComRef<IPropertyStore> store;
    if (d->OpenPropertyStore(STGM_READ, store.put()) != S_OK) return L"";
    PROPVARIANT v;
    store->GetValue(PKEY_Device_FriendlyName, &v);
    // Copied before PropVariantClear frees the string. A value of another type gives an empty
    // name.
    std::wstring s = v.vt == VT_LPWSTR ? v.pwszVal : L"";
    PropVariantClear(&v);
    return s;
  }

  // Members are destroyed in reverse order, so the enumerator is released while the server still
  // runs.
  PulseTestServer server;
  ComRef<IMMDeviceEnumerator> enumerator;
};

// 16-bit mono PCM of a sine, for paplay --raw.
inline std::string WriteToneFile(const std::string& path, double hz, double seconds, uint32_t rate = 16000,
                                 double amplitude = 0.5) {
  std::ofstream out(path, std::ios::binary);
  const size_t n = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < n; ++i) {
    // An amplitude of 0.5 peaks near 16384; above 1 the value would no longer fit 16 bits. Samples
    // are written in the machine's byte order, one channel, so 0.5 s at 16000 Hz makes 8000
    // samples or 16000 bytes.
    int16_t s = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return path;
}

inline std::vector<float> ReadS16File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  // Dividing by 32768 maps -32768 to -1 and 16384 to 0.5. A missing file gives an empty result,
  // and an odd last byte is dropped.
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(s / 32768.0f);
  return out;
}

// Root mean square and the frequency estimated from zero crossings of the
// part of `x` louder than `floor` (0 when nothing is). Runs of 8 or more
// exact zeros are gaps: they count in gapFraction, not in the frequency.
struct ToneFigures {
  double rms = 0;
  double hz = 0;
  double gapFraction = 0;
  double seconds = 0;  // from the first sample above the floor to the last
};
inline ToneFigures Analyse(const std::vector<float>& x, uint32_t rate, float floor = 0.02f) {
  ToneFigures f;
  // These starting values make `first >= last` hold when nothing exceeds the floor. A single loud
  // sample ends there too, so past that check at least two samples are counted and the divisions
  // have a nonzero divisor.
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > floor) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= last) return f;
  double sum = 0;
  size_t crossings = 0, gapSamples = 0, zeros = 0, counted = 0;
  int sign = 0;
  // Goes one step past `last` to settle a pending run of zeros; `i <= last` is tested first and
  // the break follows, so x is not read there.
  for (size_t i = first; i <= last + 1; ++i) {
    if (i <= last && x[i] == 0.0f) {
      ++zeros;
      continue;
    }
    // A run is judged when it ends: 7 zeros are still part of the signal and count towards its
    // length, 8 are a gap and stay out of both rms and frequency.
    if (zeros >= 8) {
      gapSamples += zeros;
      sign = 0;  // no crossing across a gap
    } else {
      counted += zeros;
    }
    zeros = 0;
    if (i > last) break;
    sum += static_cast<double>(x[i]) * x[i];
    ++counted;
    const int s = x[i] < 0 ? -1 : 1;
    if (sign != 0 && s != sign) ++crossings;
    sign = s;
  }
  f.rms = std::sqrt(sum / static_cast<double>(counted));
  // A sine crosses zero twice per period: 880 crossings in 16000 counted samples at 16000 Hz give
  // 440 Hz.
  f.hz = crossings / 2.0 / (static_cast<double>(counted) / rate);
  // Taken over the whole span with its gaps, unlike rms and hz: 1600 gap samples in a span of
  // 16000 give 0.1.
  f.gapFraction = static_cast<double>(gapSamples) / static_cast<double>(last - first + 1);
  f.seconds = static_cast<double>(last - first + 1) / rate;
  return f;
}
