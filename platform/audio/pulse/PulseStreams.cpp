// Audio clients of the PulseAudio backend: a record or playback stream per
// IAudioClient, at the format the client asks for (the server converts).
//
// Samples pass between the loop thread and the client's thread through
// single-producer, single-consumer rings: capture publishes one 10 ms packet
// at a time, render hands the loop whatever the client has released. The
// client-side calls touch only the ring and the stream's own small lock
// (never taken by the loop thread), so they never wait for the server.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/pulse/PulseStream.h"
#include "platform/win32/Synch.h"

namespace audio_pulse::detail {

using audio_detail::ComObject;
using audio_sim::detail::SampleType;
using audio_sim::detail::StreamFormat;

namespace {

void StreamStateCb(pa_stream* p, void* u) {
  auto* s = static_cast<Stream*>(u);
  pa_stream_state_t st = pa_stream_get_state(p);
  {
    std::lock_guard<std::mutex> lock(s->stateMu);
    s->paState = st;
  }
  s->stateCv.notify_all();
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) InvalidateStream(s);
}

void StreamReadCb(pa_stream* p, size_t, void* u) {
  auto* s = static_cast<Stream*>(u);
  while (pa_stream_readable_size(p) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(p, &data, &n) < 0 || n == 0) break;
    s->Push(static_cast<const uint8_t*>(data), n);
    pa_stream_drop(p);
  }
}

// The server asks for more each time it takes from a render stream: what
// waits in the ring goes at once rather than at the next period, and the
// padding counts what the server holds now rather than at the last period.
void StreamWriteCb(pa_stream*, size_t, void* u) {
  auto* s = static_cast<Stream*>(u);
  if (!s->invalidated.load()) s->Feed();
}

// The cushion of a stream into one of the server's sinks: two periods to
// start with, which a desktop thread woken every period meets; a period more
// each time the server runs dry, up to 100 ms; a period back after 5 s
// without.
constexpr uint32_t kCushionPeriods = 2;
constexpr uint32_t kMaxCushionPeriods = 10;
constexpr auto kCushionRelax = std::chrono::seconds(5);

std::atomic<uint64_t> gDeviceRenderUnderflows{0};

// The server found the stream empty when its sink wanted more.
void StreamUnderflowCb(pa_stream*, void* u) {
  auto* s = static_cast<Stream*>(u);
  s->serverUnderflows.fetch_add(1);
  if (!s->toDevice) return;
  gDeviceRenderUnderflows.fetch_add(1);
  if (s->cushion.RanDry(Cushion::Clock::now())) s->cushionBytes.store(s->cushion.Size(), std::memory_order_relaxed);
}

constexpr pa_usec_t kPeriodUs = 1000000 / kPeriodsPerSecond;

void RenderTickCb(pa_mainloop_api*, pa_time_event* e, const timeval*, void* u) {
  auto* s = static_cast<Stream*>(u);
  if (s->invalidated.load()) return;  // the owner has been woken; the timer rests until it is freed
  if (s->toDevice && s->cushion.Relax(Cushion::Clock::now()))
    s->cushionBytes.store(s->cushion.Size(), std::memory_order_relaxed);
  s->Feed();
  if (s->started.load()) s->Signal();
  const pa_usec_t now = pa_rtclock_now();
  s->nextTick += kPeriodUs;
  if (s->nextTick + 5 * kPeriodUs < now) s->nextTick = now + kPeriodUs;  // a long stall: no burst of catch-up
  pa_context_rttime_restart(s->ctx, e, s->nextTick);
}

void ReleasedCb(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* u) {
  auto* s = static_cast<Stream*>(u);
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
  if (!s->invalidated.load()) s->Feed();
}

pa_sample_format_t SampleFormatOf(SampleType t) {
  switch (t) {
    case SampleType::Float32: return PA_SAMPLE_FLOAT32LE;
    case SampleType::Int16: return PA_SAMPLE_S16LE;
    case SampleType::Int32: return PA_SAMPLE_S32LE;
  }
  return PA_SAMPLE_INVALID;
}

// Ends the server stream and its timer; the loop calls back no more.
void Disconnect(Stream& s) {
  Core& core = s.core;
  if (!core.loop) return;
  pa_threaded_mainloop_lock(core.loop);
  if (s.timer) {
    pa_threaded_mainloop_get_api(core.loop)->time_free(s.timer);
    s.timer = nullptr;
  }
  if (s.releasedWatch) {
    pa_threaded_mainloop_get_api(core.loop)->io_free(s.releasedWatch);
    s.releasedWatch = nullptr;
  }
  if (s.pa) {
    pa_stream_set_state_callback(s.pa, nullptr, nullptr);
    pa_stream_set_read_callback(s.pa, nullptr, nullptr);
    pa_stream_set_write_callback(s.pa, nullptr, nullptr);
    pa_stream_set_underflow_callback(s.pa, nullptr, nullptr);
    pa_stream_state_t st = pa_stream_get_state(s.pa);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(s.pa);
    pa_stream_unref(s.pa);
    s.pa = nullptr;
  }
  if (s.ctx) {
    pa_context_unref(s.ctx);
    s.ctx = nullptr;
  }
  auto& v = core.streams;
  v.erase(std::remove(v.begin(), v.end(), &s), v.end());
  pa_threaded_mainloop_unlock(core.loop);
}

// Runs an operation on the stream without waiting for its answer.
void Fire(Stream& s, pa_operation* (*op)(pa_stream*, int, pa_stream_success_cb_t, void*), int arg) {
  pa_threaded_mainloop_lock(s.core.loop);
  if (s.pa && pa_stream_get_state(s.pa) == PA_STREAM_READY)
    if (pa_operation* o = op(s.pa, arg, nullptr, nullptr)) pa_operation_unref(o);
  pa_threaded_mainloop_unlock(s.core.loop);
}

pa_operation* Flush(pa_stream* p, int, pa_stream_success_cb_t cb, void* u) { return pa_stream_flush(p, cb, u); }

// ---- the audio client ------------------------------------------------------------------

class PulseAudioClient final : public ComObject<IAudioClient> {
 public:
  explicit PulseAudioClient(const std::shared_ptr<Endpoint>& ep) : s_(std::make_shared<Stream>(TheCore(), ep)) {}
  ~PulseAudioClient() override { Disconnect(*s_); }
  uint64_t ServerUnderflows() const { return s_->serverUnderflows.load(); }
  uint32_t CushionFrames() const {
    return s_->initialized ? s_->cushionBytes.load(std::memory_order_relaxed) / s_->fmt.blockAlign : 0;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioClient}); }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME periodicity,
                     const WAVEFORMATEX* format, LPCGUID) override;
  HRESULT GetBufferSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s.bufferFrames;
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (!latency) return E_POINTER;
    std::lock_guard<std::mutex> lock(s_->clientMu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *latency = kPeriodHns;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    Stream& s = *s_;
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.flow == eCapture)
      *frames = static_cast<UINT32>((s.published.load(std::memory_order_acquire) - s.consumed.load()) *
                                    s.periodFrames);
    else {  // never more than the buffer, as an endpoint's padding
      const uint64_t held = s.serverHeld.load(std::memory_order_relaxed);
      // Only a running stream's server plays the cushion out: what a stopped
      // one was given all stays in its buffer.
      const uint64_t cushion = s.started.load() ? s.cushionBytes.load(std::memory_order_relaxed) : 0;
      *frames = static_cast<UINT32>(std::min<uint64_t>(
          s.bufferFrames, (s.written.load() - s.played.load(std::memory_order_acquire) +
                           (held > cushion ? held - cushion : 0)) /
                              s.fmt.blockAlign));
    }
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format, WAVEFORMATEX** closest) override {
    if (!format) return E_POINTER;
    if (closest) *closest = nullptr;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (!closest) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    const Endpoint& ep = *s_->ep;
    if (!ep.present || ep.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    StreamFormat f;
    if (!audio_sim::detail::ParseFormat(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (f.rate == ep.rate && f.channels == ep.channels) return S_OK;
    *closest = audio_detail::CoTaskMixFormat(ep.mixFormat);
    return *closest ? S_FALSE : E_OUTOFMEMORY;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    const Endpoint& ep = *s_->ep;
    if (!ep.present || ep.state != DEVICE_STATE_ACTIVE || s_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *out = audio_detail::CoTaskMixFormat(ep.mixFormat);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* def, REFERENCE_TIME* min) override {
    if (!def && !min) return E_POINTER;
    if (def) *def = kPeriodHns;
    if (min) *min = kMinPeriodHns;
    return S_OK;
  }
  HRESULT Start() override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.started.load()) return AUDCLNT_E_NOT_STOPPED;
    if (s.eventDriven && !s.event.load()) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    s.started.store(true);
    Fire(s, pa_stream_cork, 0);
    return S_OK;
  }
  HRESULT Stop() override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    const bool was = s.started.exchange(false);
    if (was) Fire(s, pa_stream_cork, 1);
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    return was ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.started.load()) return AUDCLNT_E_NOT_STOPPED;
    if (s.held || s.writeHeld) return static_cast<HRESULT>(0x8889000B);  // AUDCLNT_E_BUFFER_OPERATION_PENDING
    // The loop thread is out of the stream while we hold its lock.
    pa_threaded_mainloop_lock(s.core.loop);
    s.consumed.store(s.published.load());
    s.fillBytes = 0;
    s.gap = true;
    s.position = 0;
    s.played.store(s.written.load());
    s.serverHeld.store(0);
    pa_threaded_mainloop_unlock(s.core.loop);
    Fire(s, Flush, 0);
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE h) override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (!s.eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (h == nullptr) return E_INVALIDARG;
    s.event.store(h);
    return S_OK;
  }
  HRESULT GetService(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    {
      std::lock_guard<std::mutex> lock(s_->clientMu);
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (s_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (riid == IID_IAudioCaptureClient && s_->flow == eCapture) {
      *ppv = static_cast<IAudioCaptureClient*>(NewCaptureService(this, s_));
      return S_OK;
    }
    if (riid == IID_IAudioRenderClient && s_->flow == eRender) {
      *ppv = static_cast<IAudioRenderClient*>(NewRenderService(this, s_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  HRESULT Connect();
  std::shared_ptr<Stream> s_;
};

HRESULT PulseAudioClient::Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                     REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) {
  if (!format) return E_POINTER;
  Stream& s = *s_;
  std::lock_guard<std::mutex> lock(s.clientMu);
  if (s.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  uint32_t epRate, epChannels;
  bool intoFeed;  // the virtual microphone's feed
  {
    std::lock_guard<std::mutex> cacheLock(s.core.mu);
    if (!s.ep->present || s.ep->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    epRate = s.ep->rate;
    epChannels = s.ep->channels;
    intoFeed = s.ep->name == s.core.virtualFeedName;
  }
  if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
  if (mode != AUDCLNT_SHAREMODE_SHARED || duration < 0 || periodicity != 0) return E_INVALIDARG;
  if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && s.ep->flow == eCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  // A sink without a monitor has nothing a loopback stream could record.
  if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && s.ep->monitor.empty()) return AUDCLNT_E_DEVICE_INVALIDATED;
  StreamFormat f;
  if (!audio_sim::detail::ParseFormat(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && (f.rate != epRate || f.channels != epChannels))
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  s.fmt = f;
  // Loopback: what the render endpoint plays, recorded from its monitor source.
  s.loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  s.flow = s.loopback ? eCapture : s.ep->flow;
  s.eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  s.periodFrames = std::max<uint32_t>(1, f.rate / kPeriodsPerSecond);
  const uint64_t requested = (static_cast<uint64_t>(duration) * f.rate + 9999999) / 10000000;
  s.bufferFrames = static_cast<uint32_t>(std::max<uint64_t>(requested, 2 * s.periodFrames));
  if (s.flow == eCapture) {
    s.slotLimit = std::max<uint32_t>(1, s.bufferFrames / s.periodFrames);
    s.slots = s.slotLimit + 1;
    s.slotBytes = s.periodFrames * f.blockAlign;
    s.slotMem.assign(static_cast<size_t>(s.slots) * s.slotBytes, 0);
    s.packets.assign(s.slots, Packet{});
  } else {
    // The virtual microphone's feed keeps its own buffering: the driver's
    // data path keeps its cushion.
    s.toDevice = !intoFeed;
    if (s.toDevice) {
      const uint32_t periodBytes = s.periodFrames * f.blockAlign;
      s.cushion = Cushion(kCushionPeriods * periodBytes, periodBytes, kMaxCushionPeriods * periodBytes, kCushionRelax);
      s.cushionBytes.store(s.cushion.Size());
    }
    s.ring.assign(static_cast<size_t>(s.bufferFrames) * f.blockAlign, 0);
    if (s.releasedFd < 0) s.releasedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.writeArea.assign(static_cast<size_t>(s.bufferFrames) * f.blockAlign, 0);
  }
  HRESULT hr = Connect();
  if (hr == S_OK) s.initialized = true;
  return hr;
}

HRESULT PulseAudioClient::Connect() {
  Stream& s = *s_;
  Core& core = s.core;
  if (!core.loop) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  pa_sample_spec ss;
  ss.format = SampleFormatOf(s.fmt.type);
  ss.rate = s.fmt.rate;
  ss.channels = static_cast<uint8_t>(s.fmt.channels);
  pa_channel_map map;
  if (!pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_WAVEEX)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  const uint32_t periodBytes = s.periodFrames * s.fmt.blockAlign;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = periodBytes;
  // The server holds up to half the client's buffer (2 to 5 periods): room
  // for a loop thread that wakes late, without adding more than the client asked for.
  attr.tlength = std::clamp(s.bufferFrames / 2 / s.periodFrames, 2u, 5u) * periodBytes;
  attr.prebuf = periodBytes;  // after an underrun, play again as soon as a period is there
  attr.minreq = periodBytes;
  auto streamFlags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  if (s.toDevice) {
    // The sink is shared with every other program. With the latency
    // adjusted, the server would ask it for half of what tlength leaves
    // beyond two requests, which at the shortest buffers is nothing: the
    // sink, and every program on it, would then wake every half
    // millisecond. Early requests ask it for one request's worth, a period,
    // whatever tlength is (a sink of longer blocks would want the whole
    // cushion at each wake-up); tlength is room for the client's buffer and
    // the largest cushion.
    attr.tlength = s.bufferFrames * s.fmt.blockAlign + kMaxCushionPeriods * periodBytes;
    streamFlags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_EARLY_REQUESTS |
                                                 PA_STREAM_DONT_MOVE);
  }

  pa_threaded_mainloop_lock(core.loop);
  if (!core.ready) {
    pa_threaded_mainloop_unlock(core.loop);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  pa_proplist* pl = pa_proplist_new();
  pa_proplist_sets(pl, PA_PROP_MEDIA_NAME, s.flow == eCapture ? "Quorvel.ai capture" : "Quorvel.ai playback");
  s.pa = pa_stream_new_with_proplist(core.ctx, s.flow == eCapture ? "capture" : "playback", &ss, &map, pl);
  pa_proplist_free(pl);
  int rc = -1;
  if (s.pa) {
    s.ctx = pa_context_ref(core.ctx);
    pa_stream_set_state_callback(s.pa, StreamStateCb, &s);
    if (s.flow == eCapture) {
      pa_stream_set_read_callback(s.pa, StreamReadCb, &s);
      const std::string source = s.loopback ? s.ep->monitor : s.ep->name;
      rc = pa_stream_connect_record(s.pa, source.c_str(), &attr, streamFlags);
    } else {
      pa_stream_set_write_callback(s.pa, StreamWriteCb, &s);
      pa_stream_set_underflow_callback(s.pa, StreamUnderflowCb, &s);
      rc = pa_stream_connect_playback(s.pa, s.ep->name.c_str(), &attr, streamFlags, nullptr, nullptr);
    }
    core.streams.push_back(&s);
  }
  pa_threaded_mainloop_unlock(core.loop);
  if (rc < 0) return AUDCLNT_E_ENDPOINT_CREATE_FAILED;

  pa_stream_state_t st;
  {
    std::unique_lock<std::mutex> lock(s.stateMu);
    s.stateCv.wait_for(lock, kServerTimeout, [&] {
      return s.paState == PA_STREAM_READY || s.paState == PA_STREAM_FAILED || s.paState == PA_STREAM_TERMINATED;
    });
    st = s.paState;
  }
  if (st != PA_STREAM_READY) {
    Disconnect(s);
    std::lock_guard<std::mutex> cacheLock(core.mu);
    return s.ep->present ? AUDCLNT_E_ENDPOINT_CREATE_FAILED : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (s.flow == eRender) {
    pa_threaded_mainloop_lock(core.loop);
    if (s.pa) {
      s.nextTick = pa_rtclock_now() + kPeriodUs;
      s.timer = pa_context_rttime_new(s.ctx, s.nextTick, RenderTickCb, &s);
      if (s.releasedFd >= 0)
        s.releasedWatch = pa_threaded_mainloop_get_api(core.loop)->io_new(
            pa_threaded_mainloop_get_api(core.loop), s.releasedFd, PA_IO_EVENT_INPUT, ReleasedCb, &s);
    }
    pa_threaded_mainloop_unlock(core.loop);
  }
  return S_OK;
}

}  // namespace

HRESULT CreateAudioClient(const std::shared_ptr<Endpoint>& ep, void** ppv) {
  *ppv = static_cast<IAudioClient*>(new PulseAudioClient(ep));
  return S_OK;
}

}  // namespace audio_pulse::detail

namespace audio_pulse {

uint64_t ServerUnderflows(IAudioClient* client) {
  const auto* ours = dynamic_cast<const detail::PulseAudioClient*>(client);
  return ours ? ours->ServerUnderflows() : 0;
}

uint64_t DeviceRenderUnderflows() { return detail::gDeviceRenderUnderflows.load(); }

uint32_t RenderCushionFrames(IAudioClient* client) {
  const auto* ours = dynamic_cast<const detail::PulseAudioClient*>(client);
  return ours ? ours->CushionFrames() : 0;
}

}  // namespace audio_pulse
