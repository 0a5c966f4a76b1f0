// The COM objects of the simulated audio system: enumerator, devices,
// collections, property stores, audio clients with their capture and render
// services, endpoint volume and audio sessions.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/audio/AudioPolicy.h"
#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/detail/Sessions.h"
#include "platform/audio/sim/SimCore.h"

namespace audio_sim::detail {
namespace {

using audio_detail::ComObject;
using audio_detail::CoTaskString;

// ---- property store ------------------------------------------------------------

class SimPropertyStore final : public ComObject<IPropertyStore> {
 public:
  // The store works on the shared endpoint and not on a copy, so it sees changes made through
  // other stores. Write access is settled when it is opened.
  SimPropertyStore(std::shared_ptr<Endpoint> ep, bool writable) : ep_(std::move(ep)), writable_(writable) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IPropertyStore}); }
  HRESULT GetCount(DWORD* c) override {
    if (!c) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    *c = static_cast<DWORD>(ep_->props.size());
    return S_OK;
  }
  // Indexes follow the order of the endpoint's property list, which is read live, so an index may
  // mean something else once the list has changed.
  HRESULT GetAt(DWORD i, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    if (i >= ep_->props.size()) return E_INVALIDARG;
    *key = ep_->props[i].first;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    // Done before anything can fail, so the caller may clear the value after a failure too.
    PropVariantInit(pv);
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    // Fail lets a call be made to fail for a given operation and endpoint. Here, as in the other
    // methods that use it, anything but S_OK is returned before the operation does its work.
    HRESULT hr = sys.Fail(Op::GetValue, ep_->id);
    if (hr != S_OK) return hr;
    for (auto& p : ep_->props)
      if (p.first == key) return PropVariantCopy(pv, &p.second);
    return S_OK;  // a missing property reads as VT_EMPTY
  }
  HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    SetPropertyLocked(*ep_, key, value);
    // The value is stored either way, but only an endpoint that is present announces the change.
    if (ep_->present) {
      Notice n;
      n.kind = Notice::PropertyChanged;
      n.id = ep_->id;
      n.key = key;
      sys.Post(std::move(n));
    }
    return S_OK;
  }
  // SetValue stores at once, so there is nothing left to write; only the access mode decides the
  // answer.
  HRESULT Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

 private:
  std::shared_ptr<Endpoint> ep_;
  bool writable_;
};

// ---- audio client ---------------------------------------------------------------

class SimAudioClient;

// Hands out the stream's queued packets one at a time, oldest first. GetBuffer and ReleaseBuffer
// must alternate, and the `held` flag that enforces this lives in the shared Stream, so two
// capture services of one client count as one reader.
class SimCaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  SimCaptureClient(IAudioClient* owner, std::shared_ptr<Stream> s) : owner_(owner), s_(std::move(s)) {
    // The service keeps its audio client alive, because the client's destructor takes the stream
    // off the endpoint.
    owner_->AddRef();
  }
  ~SimCaptureClient() override { owner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioCaptureClient}); }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePos, UINT64* qpcPos) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    HRESULT hr = sys.Fail(Op::GetBuffer, s.ep->id);
    if (hr != S_OK) return hr;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.held) return AUDCLNT_E_OUT_OF_ORDER;
    // Withheld packets are included in `count` but may not be read yet: with 3 queued and 3
    // withheld the buffer counts as empty.
    if (s.count == s.withheld) return AUDCLNT_S_BUFFER_EMPTY;
    // The caller gets a pointer straight into the slot at `head`, with no copy. The packet stays
    // at the head of the queue until ReleaseBuffer consumes it.
    const CapturePacket& p = s.packets[s.head];
    *data = &s.slotMem[static_cast<size_t>(s.head) * s.slotBytes];
    *frames = p.frames;
    *flags = p.flags;
    if (devicePos) *devicePos = p.devicePosition;
    if (qpcPos) *qpcPos = p.qpcPosition;
    s.held = true;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    HRESULT hr = sys.Fail(Op::ReleaseBuffer, s.ep->id);
    if (hr != S_OK) return hr;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s.held) return AUDCLNT_E_OUT_OF_ORDER;
    const CapturePacket& p = s.packets[s.head];
    // A packet is taken whole or not at all. For one of 480 frames, 480 consumes it, 0 leaves it
    // for the next GetBuffer, and 200 is refused with the buffer still held, so the caller must
    // release again.
    if (frames != 0 && frames != p.frames) return AUDCLNT_E_INVALID_SIZE;
    s.held = false;
    if (frames != 0) {
      // The frame total, the head and the packet count must move together, since padding is
      // computed from the first and availability from the last.
      s.queuedFrames -= p.frames;
      s.head = (s.head + 1) % static_cast<uint32_t>(s.packets.size());
      --s.count;
    }
    return S_OK;
  }
  // Uses the same withheld rule as GetBuffer, so a non-zero size means that a packet is ready. An
  // empty queue is reported as 0 frames with S_OK.
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->count > s_->withheld ? s_->packets[s_->head].frames : 0;
    return S_OK;
  }

 private:
  IAudioClient* owner_;
  std::shared_ptr<Stream> s_;
};

// The caller fills a linear write area, and ReleaseBuffer copies it into the ring. That way the
// caller sees one contiguous block even where the ring wraps.
class SimRenderClient final : public ComObject<IAudioRenderClient> {
 public:
  SimRenderClient(IAudioClient* owner, std::shared_ptr<Stream> s) : owner_(owner), s_(std::move(s)) {
    // Keeps the audio client, and with it the stream's place on the endpoint, for as long as this
    // service lives.
    owner_->AddRef();
  }
  ~SimRenderClient() override { owner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioRenderClient}); }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    HRESULT hr = sys.Fail(Op::GetBuffer, s.ep->id);
    if (hr != S_OK) return hr;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.writeHeld) return AUDCLNT_E_OUT_OF_ORDER;
    // Only free space is granted: a 960-frame buffer with 480 frames queued allows 480 more. As a
    // release cannot exceed its grant, this keeps new data from overwriting frames not yet played.
    if (frames > s.bufferFrames - s.ringFrames) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // An empty request succeeds with a null pointer and opens no write, so a release of 0 frames
    // after it must succeed too.
    if (frames == 0) return S_OK;
    s.writeHeld = true;
    s.writeRequested = frames;
    *data = s.writeArea.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    HRESULT hr = sys.Fail(Op::ReleaseBuffer, s.ep->id);
    if (hr != S_OK) return hr;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s.writeHeld) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    // Fewer frames than granted are fine, and 0 gives the grant up without queuing anything.
    if (frames > s.writeRequested) return AUDCLNT_E_INVALID_SIZE;
    const uint32_t ba = s.fmt.blockAlign;
    // The write position follows from the read position and the fill: read 900 plus 100 queued in
    // a ring of 960 gives 40. The loop wraps frame by frame from there.
    uint32_t at = (s.ringRead + s.ringFrames) % s.bufferFrames;
    for (uint32_t f = 0; f < frames; ++f) {
      uint8_t* dst = &s.ring[static_cast<size_t>((at + f) % s.bufferFrames) * ba];
      // The silent flag ignores whatever is in the write area. Zero bytes mean silence in all
      // three sample types.
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::memset(dst, 0, ba);
      else std::memcpy(dst, &s.writeArea[static_cast<size_t>(f) * ba], ba);
    }
    s.ringFrames += frames;
    s.writeHeld = false;
    s.writeRequested = 0;
    return S_OK;
  }

 private:
  IAudioClient* owner_;
  std::shared_ptr<Stream> s_;
};

// One stream on one endpoint. Initialize comes first, then SetEventHandle if the stream is
// event-driven, then Start; Reset needs a stopped stream. The Stream is shared with the endpoint's
// list and with the service objects, and the system mutex guards it.
class SimAudioClient final : public ComObject<IAudioClient> {
 public:
  explicit SimAudioClient(std::shared_ptr<Endpoint> ep) : s_(std::make_shared<Stream>()) {
    // The flow has to be read before `ep` is moved away on the next line.
    s_->flow = ep->flow;
    s_->ep = std::move(ep);
  }
  // Runs once the caller and all services have let go, as each service holds a reference to its
  // client.
  ~SimAudioClient() override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    auto& v = s_->ep->streams;
    // Finds nothing, and does no harm, if the stream was never initialised and so never joined the
    // list.
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
    // Cleared before the started count is updated, so that a destroyed stream is not counted as
    // running.
    s_->started = false;
    sys.UpdateStartedCount();
    if (s_->initialized) sys.PostStreamChange(s_->ep);
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioClient}); }

  // All checks come before the first change to the stream, so after a refusal it is still
  // uninitialised and the caller can try again with other arguments.
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME periodicity,
                     const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    Endpoint& ep = *s.ep;
    if (s.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    HRESULT hr = sys.Fail(Op::Initialize, ep.id);
    if (hr != S_OK) return hr;
    if (!IsActiveEndpoint(ep)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (mode != AUDCLNT_SHAREMODE_SHARED || duration < 0 || periodicity != 0) return E_INVALIDARG;
    if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && ep.flow == eCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    StreamFormat f;
    if (!ParseFormat(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Without automatic conversion the rate and channel count must match the endpoint. The sample
    // type may still differ, as it is not compared.
    if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && (f.rate != ep.rate || f.channels != ep.channels))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    s.fmt = f;
    s.eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    if (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) {
      // Only the stream's flow changes; the endpoint stays a render endpoint. The buffer layout
      // below and GetService both go by the stream's flow.
      s.flow = eCapture;  // a capture stream of what the render endpoint plays
      s.loopback = true;
    }
    const uint32_t perTick = MaxFramesPerTick(f.rate);
    // The duration is in units of 100 ns and is rounded up to whole frames: 10000 units (1 ms) at
    // 44100 Hz is 44.1, so 45.
    uint64_t requested = (static_cast<uint64_t>(duration) * f.rate + 9999999) / 10000000;
    // At least two ticks' worth, so a short or zero duration still leaves one tick to fill while
    // another is in use.
    s.bufferFrames = static_cast<uint32_t>(std::max<uint64_t>(requested, 2 * perTick));
    if (s.flow == eCapture) {
      // The count divides by the rounded-down frames per tick, because shorter packets need more
      // slots for the same time, and adds 2 spare. Each slot is then sized for the longest tick.
      // The fallback to 1 avoids a division by zero.
      uint32_t slots = s.bufferFrames / (f.rate / kTicksPerSecond > 0 ? f.rate / kTicksPerSecond : 1) + 2;
      s.slotBytes = perTick * f.blockAlign;
      s.slotMem.assign(static_cast<size_t>(slots) * s.slotBytes, 0);
      s.packets.assign(slots, CapturePacket{});
    } else {
      s.ring.assign(static_cast<size_t>(s.bufferFrames) * f.blockAlign, 0);
      // As large as the whole ring, because a single GetBuffer may ask for all of it.
      s.writeArea.assign(static_cast<size_t>(s.bufferFrames) * f.blockAlign, 0);
    }
    s.staging.assign(static_cast<size_t>(perTick) * f.channels, 0.0f);
    // The last input frame: a loopback stream's input is the endpoint's mix,
    // which may have more channels than the stream.
    s.prev.assign(std::max<size_t>(f.channels, ep.channels), 0.0f);
    s.initialized = true;
    // A non-zero id marks the stream as standing for another program; the session enumerator lists
    // such streams separately.
    s.processId = ThreadProcessId();
    // The stream joins the endpoint only now that its buffers are ready, so whoever walks the list
    // under the lock finds it complete.
    ep.streams.push_back(s_);
    sys.PostStreamChange(s.ep);
    return S_OK;
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    HRESULT hr = sys.Fail(Op::GetBufferSize, s_->ep->id);
    if (hr != S_OK) return hr;
    if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->bufferFrames;
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (!latency) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    *latency = kPeriodHns;
    return S_OK;
  }
  // For capture this is what can be read now, without the withheld frames; for render it is what
  // is queued and not yet played. A render client subtracts it from the buffer size to learn how
  // much it may write.
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    HRESULT hr = sys.Fail(Op::GetCurrentPadding, s_->ep->id);
    if (hr != S_OK) return hr;
    if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->flow == eCapture ? s_->queuedFrames - s_->withheldFrames : s_->ringFrames;
    return S_OK;
  }
  // Compares with the endpoint's mix format. A mismatch that could still be parsed gives S_FALSE
  // and a copy of the mix format, which the caller frees with CoTaskMemFree.
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format, WAVEFORMATEX** closest) override {
    if (!format) return E_POINTER;
    if (closest) *closest = nullptr;
    // Tested before the null check on `closest`, since callers asking about exclusive mode may
    // pass null there. Initialize refuses that mode as well.
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (!closest) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    Endpoint& ep = *s_->ep;
    if (!IsActiveEndpoint(ep)) return AUDCLNT_E_DEVICE_INVALIDATED;
    StreamFormat f;
    if (!ParseFormat(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // The sample type is not compared, so 16-bit samples at the endpoint's rate and channel count
    // are accepted, as in Initialize.
    if (f.rate == ep.rate && f.channels == ep.channels) return S_OK;
    auto* m = audio_detail::CoTaskMixFormat(ep.mixFormat);
    if (!m) return E_OUTOFMEMORY;
    *closest = m;
    return S_FALSE;
  }
  // Works before Initialize, since callers use the result to choose the format they initialise
  // with. The caller frees the copy.
  HRESULT GetMixFormat(WAVEFORMATEX** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Endpoint& ep = *s_->ep;
    HRESULT hr = sys.Fail(Op::GetMixFormat, ep.id);
    if (hr != S_OK) return hr;
    if (!IsActiveEndpoint(ep) || s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto* m = audio_detail::CoTaskMixFormat(ep.mixFormat);
    if (!m) return E_OUTOFMEMORY;
    *out = m;
    return S_OK;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* def, REFERENCE_TIME* min) override {
    // Either pointer may be null, but not both. The periods are constants, so no lock is taken.
    if (!def && !min) return E_POINTER;
    if (def) *def = kPeriodHns;
    if (min) *min = kMinPeriodHns;
    return S_OK;
  }
  // The start period is set only while the position is 0, so a stream that resumes after Stop
  // keeps its time base, and one that was Reset gets a new one.
  HRESULT Start() override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    HRESULT hr = sys.Fail(Op::Start, s.ep->id);
    if (hr != S_OK) return hr;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.started) return AUDCLNT_E_NOT_STOPPED;
    // An event-driven client would wait forever without a handle, so the start is refused until
    // SetEventHandle has been called.
    if (s.eventDriven && !s.event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    s.started = true;
    s.stoppedAfterRun = false;
    // The next period the clock runs captures position 0 (a period under way
    // has taken its work already, so it is not this stream's).
    if (s.position == 0) s.startPeriod = sys.tick;
    sys.UpdateStartedCount();
    sys.PostStreamChange(s.ep);
    return S_OK;
  }
  // Queued data stays readable after a stop; only Reset discards it. Stopping a stream that is not
  // running gives S_FALSE.
  HRESULT Stop() override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    HRESULT hr = sys.Fail(Op::Stop, s.ep->id);
    if (hr != S_OK) return hr;
    bool wasStarted = s.started;
    s.started = false;
    // Stop and Reset both advance the generation, so a value noted before either of them no longer
    // matches.
    ++s.generation;
    sys.UpdateStartedCount();
    if (wasStarted) {
      s.stoppedAfterRun = true;
      sys.PostStreamChange(s.ep);
    }
    // Tested last, unlike in the other methods: an invalidated stream is still stopped and taken
    // out of the started count before the error is reported.
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    return wasStarted ? S_OK : S_FALSE;
  }
  // Drops everything queued and rewinds to position 0, but keeps the format, the buffers and the
  // event handle, so the stream can be started again without Initialize.
  HRESULT Reset() override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.started) return AUDCLNT_E_NOT_STOPPED;
    // A caller still holding a buffer would later release it into an emptied queue, and the packet
    // count would wrap below zero.
    if (s.held || s.writeHeld) return static_cast<HRESULT>(0x8889000B);  // AUDCLNT_E_BUFFER_OPERATION_PENDING
    s.head = s.count = s.queuedFrames = s.withheld = s.withheldFrames = 0;
    s.ringRead = s.ringFrames = 0;
    s.position = 0;
    s.firstPacket = true;
    ++s.generation;
    return S_OK;
  }
  // Stores the handle as it is, so it has to stay open for as long as the stream may signal it. A
  // later call replaces it.
  HRESULT SetEventHandle(HANDLE h) override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    Stream& s = *s_;
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    HRESULT hr = sys.Fail(Op::SetEventHandle, s.ep->id);
    if (hr != S_OK) return hr;
    if (!s.eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (h == nullptr) return E_INVALIDARG;
    s.event = h;
    return S_OK;
  }
  // The lock covers only the checks. The flow may be read after it, because it no longer changes
  // once Initialize has succeeded.
  HRESULT GetService(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    {
      System& sys = Sys();
      std::lock_guard<std::mutex> lock(sys.mu);
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      HRESULT hr = sys.Fail(Op::GetService, s_->ep->id);
      if (hr != S_OK) return hr;
      if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Goes by the stream's flow, so a loopback stream on a render endpoint gets a capture service
    // and is refused a render one. Each call creates a new object on the same stream.
    if (riid == IID_IAudioCaptureClient && s_->flow == eCapture) {
      *ppv = static_cast<IAudioCaptureClient*>(new SimCaptureClient(this, s_));
      return S_OK;
    }
    if (riid == IID_IAudioRenderClient && s_->flow == eRender) {
      *ppv = static_cast<IAudioRenderClient*>(new SimRenderClient(this, s_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// ---- endpoint volume -----------------------------------------------------------

class SimEndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  // Level and mute live in the endpoint, so volume objects for the same endpoint act on the same
  // values.
  explicit SimEndpointVolume(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioEndpointVolume}); }
  // Holds a reference to the callback until it is unregistered. Registering it again succeeds
  // without a second entry or reference, so one unregistration is enough.
  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
    if (!cb) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto& v = ep_->volumeCallbacks;
    for (auto& r : v)
      if (r.first == cb) return S_OK;
    cb->AddRef();
    v.emplace_back(cb, ++Sys().registrationCounter);
    return S_OK;
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
    if (!cb) return E_POINTER;
    System& sys = Sys();
    {
      std::unique_lock<std::mutex> lock(sys.mu);
      auto& v = ep_->volumeCallbacks;
      auto it = std::find_if(v.begin(), v.end(), [&](auto& r) { return r.first == cb; });
      if (it == v.end()) return E_NOTFOUND;
      // The wait that follows is skipped on the dispatcher thread: a callback that unregisters
      // itself would otherwise wait for its own end.
      v.erase(it);
      // A delivery in flight to this callback ends before we return.
      if (std::this_thread::get_id() != sys.dispatcherThread)
        sys.idleCv.wait(lock, [&] { return sys.inFlight != cb; });
    }
    // Released outside the lock, because this may be the last reference, and a destructor that
    // calls back into the system would block on the same mutex.
    cb->Release();
    return S_OK;
  }
  HRESULT GetChannelCount(UINT* n) override {
    if (!n) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    *n = ep_->channels;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, const GUID* context) override {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::SetVolume, ep_->id);
    if (hr != S_OK) return hr;
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    ep_->volume = level;
    // Posted even when the level is the same as before, unlike SetMute, which stays quiet if
    // nothing changes.
    PostVolumeChange(sys, ep_, context);
    return S_OK;
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::GetVolume, ep_->id);
    if (hr != S_OK) return hr;
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    *level = ep_->volume;
    return S_OK;
  }
  HRESULT SetMute(BOOL mute, const GUID* context) override {
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Reduces any non-zero value to TRUE; otherwise muting with 5 would look like a change on an
    // endpoint that is already muted.
    BOOL m = mute ? TRUE : FALSE;
    if (ep_->muted == m) return S_FALSE;
    ep_->muted = m;
    PostVolumeChange(sys, ep_, context);
    return S_OK;
  }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    *mute = ep_->muted;
    return S_OK;
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// ---- audio sessions --------------------------------------------------------------

class SimSessionManager final : public ComObject<IAudioSessionManager2> {
 public:
  explicit SimSessionManager(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioSessionManager2}); }
  // Builds a snapshot under the lock, so streams opened later do not appear in an enumerator
  // already handed out. With two streams of this process, one of them started, and a stopped
  // stream for process 42, the result is this process as active and 42 as inactive.
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<std::pair<DWORD, AudioSessionState>> list;
    {
      std::lock_guard<std::mutex> lock(Sys().mu);
      if (!IsActiveEndpoint(*ep_)) return AUDCLNT_E_DEVICE_INVALIDATED;
      bool own = false, ownActive = false;
      std::vector<std::pair<DWORD, AudioSessionState>> apps;  // streams standing for other programs
      for (auto& s : ep_->streams) {
        if (s->processId != 0) {
          apps.emplace_back(s->processId, s->started ? AudioSessionStateActive : AudioSessionStateInactive);
          continue;
        }
        // Id 0 means this process. Its streams are merged into one session, which is active if at
        // least one of them is started.
        own = true;
        ownActive = ownActive || s->started;
      }
      if (own)
        list.emplace_back(static_cast<DWORD>(::getpid()),
                          ownActive ? AudioSessionStateActive : AudioSessionStateInactive);
      list.insert(list.end(), apps.begin(), apps.end());
      // These ids have no stream behind them and are listed as active.
      for (DWORD pid : ep_->sessions) list.emplace_back(pid, AudioSessionStateActive);
    }
    *out = audio_detail::NewSessionEnumerator(std::move(list));
    return S_OK;
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// ---- devices --------------------------------------------------------------------

class SimDevice final : public ComObject<IMMDevice> {
 public:
  // Sharing the endpoint keeps it valid for this device even after it is removed from the system;
  // the calls then report its absence.
  explicit SimDevice(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDevice}); }
  // Creates a new object on each call, owned by the caller. The activation parameters are ignored,
  // and the context must contain at least one known CLSCTX bit.
  HRESULT Activate(REFIID iid, DWORD ctx, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if ((ctx & CLSCTX_ALL) == 0) return E_INVALIDARG;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::Activate, ep_->id);
    if (hr != S_OK) return hr;
    if (iid == IID_IAudioClient) {
      if (!IsActiveEndpoint(*ep_)) return AUDCLNT_E_DEVICE_INVALIDATED;
      *ppv = static_cast<IAudioClient*>(new SimAudioClient(ep_));
      return S_OK;
    }
    if (iid == IID_IAudioEndpointVolume) {
      // Volume needs only an endpoint that is present, whereas streams and sessions need an active
      // one.
      if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
      *ppv = static_cast<IAudioEndpointVolume*>(new SimEndpointVolume(ep_));
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      if (!IsActiveEndpoint(*ep_)) return AUDCLNT_E_DEVICE_INVALIDATED;
      *ppv = static_cast<IAudioSessionManager2*>(new SimSessionManager(ep_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // STGM_READ is zero, so the modes are compared as whole values and cannot be tested as bits.
    if (access != STGM_READ && access != STGM_WRITE && access != STGM_READWRITE) return E_INVALIDARG;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::OpenPropertyStore, ep_->id);
    if (hr != S_OK) return hr;
    *out = new SimPropertyStore(ep_, access != STGM_READ);
    return S_OK;
  }
  // The caller frees the string with CoTaskMemFree. On any failure past the null check the pointer
  // is left null.
  HRESULT GetId(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    {
      System& sys = Sys();
      std::lock_guard<std::mutex> lock(sys.mu);
      HRESULT hr = sys.Fail(Op::GetId, ep_->id);
      if (hr != S_OK) return hr;
    }
    *out = CoTaskString(ep_->id);  // the id never changes
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // A removed endpoint reports itself as not present, whatever state it last had.
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::mutex> lock(Sys().mu);
    *state = ep_->present ? ep_->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// Holds the list as it was when enumerated. An index below GetCount therefore stays valid for Item
// even if endpoints come and go in between.
class SimCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit SimCollection(std::vector<std::shared_ptr<Endpoint>> eps) : eps_(std::move(eps)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDeviceCollection}); }
  HRESULT GetCount(UINT* n) override {
    if (!n) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::GetCount, L"");
    if (hr != S_OK) return hr;
    *n = static_cast<UINT>(eps_.size());
    return S_OK;
  }
  HRESULT Item(UINT i, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Read without the lock, as the list does not change after construction.
    if (i >= eps_.size()) return E_INVALIDARG;
    {
      System& sys = Sys();
      std::lock_guard<std::mutex> lock(sys.mu);
      HRESULT hr = sys.Fail(Op::Item, eps_[i]->id);
      if (hr != S_OK) return hr;
    }
    *out = new SimDevice(eps_[i]);
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<Endpoint>> eps_;
};

class SimEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDeviceEnumerator}); }
  // Returns the endpoints whose flow fits and whose state shares a bit with the mask, in the
  // system's order. No match gives an empty collection and S_OK, not an error.
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An empty mask could match nothing, and unknown bits are refused rather than ignored.
    if (flow < eRender || flow > eAll || mask == 0 || (mask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
    System& sys = Sys();
    std::vector<std::shared_ptr<Endpoint>> list;
    {
      std::lock_guard<std::mutex> lock(sys.mu);
      HRESULT hr = sys.Fail(Op::EnumAudioEndpoints, L"");
      if (hr != S_OK) return hr;
      for (auto& ep : sys.endpoints)
        if ((flow == eAll || ep->flow == flow) && (ep->state & mask)) list.push_back(ep);
    }
    *out = new SimCollection(std::move(list));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // eAll is refused because a default belongs to one direction. The range checks also keep both
    // indexes into the defaults table within bounds.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::GetDefaultAudioEndpoint, L"");
    if (hr != S_OK) return hr;
    const std::wstring& id = sys.defaults[flow][role];
    auto ep = id.empty() ? nullptr : sys.Find(id);
    // A role without a default and a default whose endpoint cannot be found give the same answer.
    if (!ep) return E_NOTFOUND;
    *out = new SimDevice(ep);
    return S_OK;
  }
  // The new device shares the endpoint found under this id, so devices obtained by id, by default
  // role or from a collection all act on the same state.
  HRESULT GetDevice(LPCWSTR id, IMMDevice** out) override {
    if (!out || !id) return E_POINTER;
    *out = nullptr;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::GetDevice, id);
    if (hr != S_OK) return hr;
    auto ep = sys.Find(id);
    if (!ep) return E_NOTFOUND;
    *out = new SimDevice(ep);
    return S_OK;
  }
  // Clients are told apart by pointer. A repeated registration succeeds without another reference,
  // so it must not be matched by a second unregistration, which would return E_NOTFOUND.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    System& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mu);
    HRESULT hr = sys.Fail(Op::RegisterEndpointNotification, L"");
    if (hr != S_OK) return hr;
    for (auto& r : sys.clients)
      if (r.first == client) return S_OK;
    // The list stores a raw pointer, so this reference is what keeps the client alive until it is
    // unregistered.
    client->AddRef();
    sys.clients.emplace_back(client, ++sys.registrationCounter);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    System& sys = Sys();
    {
      std::unique_lock<std::mutex> lock(sys.mu);
      auto it = std::find_if(sys.clients.begin(), sys.clients.end(), [&](auto& r) { return r.first == client; });
      if (it == sys.clients.end()) return E_NOTFOUND;
      sys.clients.erase(it);
      // Waits until a notification being delivered to this client has ended, so the caller may
      // tear it down after the return. The dispatcher thread must not wait here, since it would be
      // waiting for itself.
      if (std::this_thread::get_id() != sys.dispatcherThread)
        sys.idleCv.wait(lock, [&] { return sys.inFlight != static_cast<const void*>(client); });
    }
    // Outside the lock, since the last release may run client code that calls into the system
    // again.
    client->Release();
    return S_OK;
  }
};

}  // namespace

// The new object starts with one reference and QueryInterface adds the caller's. Dropping the
// first leaves the caller as sole owner, or destroys the object if the interface was refused.
HRESULT CreateEnumerator(REFIID riid, void** ppv) {
  auto* e = new SimEnumerator;
  HRESULT hr = e->QueryInterface(riid, ppv);
  e->Release();
  return hr;
}

}  // namespace audio_sim::detail
