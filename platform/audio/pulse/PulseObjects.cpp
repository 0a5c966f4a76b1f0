// The COM objects of the PulseAudio backend: enumerator, devices,
// collections, property stores, endpoint volume and audio sessions. They
// answer from the backend's endpoint cache; volume changes and session lists
// go to the server.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "platform/audio/AudioPolicy.h"
#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/detail/Sessions.h"
#include "platform/audio/pulse/PulseCore.h"

namespace audio_pulse::detail {
namespace {

using audio_detail::ComObject;
using audio_detail::CoTaskString;

// Registers a callback once (one reference held); mu held.
void AddRegistration(Core& core, Endpoint::Registrations& regs, IUnknown* cb) {
  // The same pointer registered twice keeps one entry and one reference, so a single unregister
  // call ends it.
  for (auto& r : regs)
    if (r.first == cb) return;
  cb->AddRef();
  regs.emplace_back(cb, ++core.registrationCounter);
}

// Removes a registration; a delivery in flight to it ends before we return.
HRESULT RemoveRegistration(Core& core, Endpoint::Registrations& regs, IUnknown* cb) {
  {
    std::unique_lock<std::mutex> lock(core.mu);
    // The entry is erased before the wait, so no new delivery to the callback can start from this
    // list while we wait for the current one.
    auto it = std::find_if(regs.begin(), regs.end(), [&](auto& r) { return r.first == cb; });
    if (it == regs.end()) return E_NOTFOUND;
    regs.erase(it);
    // A callback may unregister itself while it is being delivered. On the dispatcher thread the
    // wait would then be for its own return, so it is skipped.
    if (std::this_thread::get_id() != core.dispatcherThread)
      core.idleCv.wait(lock, [&] { return core.inFlight != static_cast<const void*>(cb); });
  }
  // The release comes after mu is dropped, because the last reference may run the client's
  // destructor, which could call back into the backend.
  cb->Release();
  return S_OK;
}

// ---- property store ------------------------------------------------------------

class PulsePropertyStore final : public ComObject<IPropertyStore> {
 public:
  // The store shares the endpoint with the cache, so values set through one store show in every
  // other store on that endpoint.
  PulsePropertyStore(std::shared_ptr<Endpoint> ep, bool writable) : ep_(std::move(ep)), writable_(writable) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IPropertyStore}); }
  HRESULT GetCount(DWORD* c) override {
    if (!c) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    *c = static_cast<DWORD>(ep_->props.size() + 1);
    return S_OK;
  }
  HRESULT GetAt(DWORD i, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    // Index 0 is the friendly name and the stored values follow it. With two stored values the
    // count is 3: index 1 reads props[0], index 2 reads props[1], and index 3 is refused.
    if (i > ep_->props.size()) return E_INVALIDARG;
    *key = i == 0 ? PKEY_Device_FriendlyName : ep_->props[i - 1].first;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    std::lock_guard<std::mutex> lock(TheCore().mu);
    // The friendly name is answered from the current description and never from props, where
    // SetValue refuses to put it.
    if (key == PKEY_Device_FriendlyName) return InitPropVariantFromString(ep_->description.c_str(), pv);
    for (auto& p : ep_->props)
      if (p.first == key) return PropVariantCopy(pv, &p.second);
    return S_OK;  // a missing property reads as VT_EMPTY
  }
  // The friendly name is the server's description; other values live here.
  HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    // The friendly name is read-only even in a store opened for writing.
    if (!writable_ || key == PKEY_Device_FriendlyName) return STG_E_ACCESSDENIED;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mu);
    auto& props = ep_->props;
    auto it = std::find_if(props.begin(), props.end(), [&](auto& p) { return p.first == key; });
    if (it != props.end()) {
      PropVariantClear(&it->second);
      // Setting VT_EMPTY deletes the property, which matches how GetValue reports a missing one.
      if (value.vt == VT_EMPTY) props.erase(it);
      else PropVariantCopy(&it->second, &value);
    } else if (value.vt != VT_EMPTY) {
      PROPVARIANT copy;
      if (PropVariantCopy(&copy, &value) == S_OK) props.emplace_back(key, copy);
    }
    // A departed endpoint still takes the value, but clients are not told. For a present one the
    // notice is posted without comparing the old and new values.
    if (ep_->present) {
      Notice n;
      n.kind = Notice::PropertyChanged;
      n.id = ep_->id;
      n.key = key;
      core.Post(std::move(n));
    }
    return S_OK;
  }
  // SetValue takes effect at once, so there is nothing left to write here.
  HRESULT Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

 private:
  std::shared_ptr<Endpoint> ep_;
  bool writable_;
};

// ---- endpoint volume -----------------------------------------------------------

class PulseEndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  explicit PulseEndpointVolume(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioEndpointVolume}); }
  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
    if (!cb) return E_POINTER;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mu);
    // A departed endpoint takes no new callbacks, while unregistering makes no such check, so that
    // a client can still get its reference back after the device is gone.
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    AddRegistration(core, ep_->volumeCallbacks, cb);
    return S_OK;
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
    if (!cb) return E_POINTER;
    return RemoveRegistration(TheCore(), ep_->volumeCallbacks, cb);
  }
  HRESULT GetChannelCount(UINT* n) override {
    if (!n) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    *n = ep_->channels;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, const GUID* context) override {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    return Change(VolumeFromScalar(level), std::nullopt, context);
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    *level = ScalarFromVolume(ep_->volume);
    return S_OK;
  }
  HRESULT SetMute(BOOL mute, const GUID* context) override {
    {
      std::lock_guard<std::mutex> lock(TheCore().mu);
      if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
      // Muting what is already muted ends here, with no request and no notification. An equal
      // volume, in contrast, is still sent and notified.
      if (ep_->muted == (mute != FALSE)) return S_FALSE;
    }
    // The block above has ended because Change locks mu itself, and a std::mutex cannot be locked
    // twice by one thread.
    return Change(std::nullopt, mute != FALSE, context);
  }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    *mute = ep_->muted ? TRUE : FALSE;
    return S_OK;
  }

 private:
  // Sends a volume or mute change to the server and waits for its answer.
  // The change notification comes with the server's echo (carrying the
  // caller's context); a change to the current value is notified at once.
  HRESULT Change(std::optional<pa_volume_t> volume, std::optional<bool> mute, const GUID* context) {
    Core& core = TheCore();
    uint32_t index;
    pa_cvolume cv;
    PendingVolume pending;
    bool unchanged;
    {
      std::lock_guard<std::mutex> lock(core.mu);
      if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
      index = ep_->index;
      pending.volume = volume.value_or(ep_->volume);
      pending.muted = mute.value_or(ep_->muted);
      pending.context = context ? *context : GUID{};
      // All channels get the same level, so setting the master volume evens out any balance
      // between them.
      pa_cvolume_set(&cv, ep_->channels, pending.volume);
      unchanged = pending.volume == ep_->volume && pending.muted == ep_->muted;
      if (!unchanged) {
        // Queued before the request goes out, since the echo can arrive before the answer does.
        ep_->pending.push_back(pending);
        // At most eight changes are remembered. The ninth pushes out the oldest, so entries whose
        // echo never comes cannot pile up.
        if (ep_->pending.size() > 8) ep_->pending.erase(ep_->pending.begin());
      }
    }
    const bool sink = ep_->flow == eRender;
    bool ok;
    if (volume) {
      // Await runs this lambda before it starts waiting, so capturing index and cv by reference
      // holds even when the answer comes after the timeout. Only the reply has to live longer, and
      // the holder in AwaitOperation sees to that.
      ok = Await<bool>(core, [&](pa_context* c, Reply<bool>* r) {
        return sink ? pa_context_set_sink_volume_by_index(c, index, &cv, SuccessReply, r)
                    : pa_context_set_source_volume_by_index(c, index, &cv, SuccessReply, r);
      }, nullptr);
    } else {
      const int m = *mute ? 1 : 0;
      ok = Await<bool>(core, [&](pa_context* c, Reply<bool>* r) {
        return sink ? pa_context_set_sink_mute_by_index(c, index, m, SuccessReply, r)
                    : pa_context_set_source_mute_by_index(c, index, m, SuccessReply, r);
      }, nullptr);
    }
    std::lock_guard<std::mutex> lock(core.mu);
    if (!ok) {
      auto& p = ep_->pending;
      // The request was refused, unanswered or never sent, so its entry is withdrawn. Left in
      // place, it could lend this caller's context to a later change with the same values.
      p.erase(std::remove_if(p.begin(), p.end(), [&](const PendingVolume& x) {
        return x.volume == pending.volume && x.muted == pending.muted && x.context == pending.context;
      }), p.end());
      return ep_->present ? E_FAIL : AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // The server has the new value; reads answer it before the echo arrives.
    ep_->volume = pending.volume;
    ep_->muted = pending.muted;
    // An equal value queued no pending entry, so the notice with the caller's context is posted
    // from here.
    if (unchanged) core.PostVolume(ep_, pending.context);
    return S_OK;
  }

  std::shared_ptr<Endpoint> ep_;
};

// ---- audio sessions --------------------------------------------------------------

struct SessionRow {
  uint32_t device = PA_INVALID_INDEX;
  DWORD pid = 0;
  bool active = false;
};

// Called on the loop thread once per stream with eol 0, then once more with eol above zero at the
// end of the list or below zero on an error. Rows gather in the reply, and ok is set only by the
// closing call, so a list that breaks off is not taken for a whole one.
template <class Info>
void SessionRowCb(const Info* i, int eol, void* u) {
  auto* r = static_cast<Reply<std::vector<SessionRow>>*>(u);
  std::lock_guard<std::mutex> lock(r->m);
  if (eol != 0) {
    r->ok = eol > 0;
    return;
  }
  const char* pid = i ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  // A stream that names no process cannot be assigned to a session and is left out.
  if (!pid) return;
  SessionRow row;
  // The two info types name their device field differently, so the choice must be made at compile
  // time: the untaken branch would not compile for the other type.
  if constexpr (std::is_same_v<Info, pa_sink_input_info>) row.device = i->sink;
  else row.device = i->source;
  row.pid = static_cast<DWORD>(std::strtoul(pid, nullptr, 10));
  // A corked stream is paused, so it counts as an inactive session.
  row.active = i->corked == 0;
  r->value.push_back(row);
}

// Keeps no list of its own: each call asks the server again, so an enumerator shows the streams as
// they were at that moment.
class PulseSessionManager final : public ComObject<IAudioSessionManager2> {
 public:
  explicit PulseSessionManager(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioSessionManager2}); }
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Core& core = TheCore();
    uint32_t index;
    {
      std::lock_guard<std::mutex> lock(core.mu);
      // Unlike the volume, sessions need an active device, so an unplugged one is refused too.
      if (!ep_->present || ep_->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
      index = ep_->index;
    }
    std::vector<SessionRow> rows;
    const bool sink = ep_->flow == eRender;
    bool ok = Await<std::vector<SessionRow>>(core, [&](pa_context* c, Reply<std::vector<SessionRow>>* r) {
      return sink ? pa_context_get_sink_input_info_list(
                        c, [](pa_context*, const pa_sink_input_info* i, int eol, void* u) { SessionRowCb(i, eol, u); },
                        r)
                  : pa_context_get_source_output_info_list(
                        c, [](pa_context*, const pa_source_output_info* i, int eol, void* u) { SessionRowCb(i, eol, u); },
                        r);
    }, &rows);
    if (!ok) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    audio_detail::SessionRows list;
    // The server lists the streams of all its devices in that direction, so they are filtered by
    // index. With index 3 and rows on devices 3, 5 and 3, two rows are passed on.
    for (auto& r : rows)
      if (r.device == index) list.emplace_back(r.pid, r.active ? AudioSessionStateActive : AudioSessionStateInactive);
    *out = audio_detail::NewSessionEnumerator(std::move(list));
    return S_OK;
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// ---- devices --------------------------------------------------------------------

class PulseDevice final : public ComObject<IMMDevice> {
 public:
  explicit PulseDevice(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDevice}); }
  HRESULT Activate(REFIID iid, DWORD ctx, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if ((ctx & CLSCTX_ALL) == 0) return E_INVALIDARG;
    bool present, active;
    {
      std::lock_guard<std::mutex> lock(TheCore().mu);
      present = ep_->present;
      // The flags are a snapshot, and the device may go away right after the lock is dropped. The
      // volume and session objects therefore check the endpoint again in their own calls.
      active = present && ep_->state == DEVICE_STATE_ACTIVE;
    }
    if (iid == IID_IAudioClient) {
      if (!active) return AUDCLNT_E_DEVICE_INVALIDATED;
      return CreateAudioClient(ep_, ppv);
    }
    if (iid == IID_IAudioEndpointVolume) {
      // The volume needs only a present device, so it can be reached while the device is
      // unplugged. Streams and sessions need an active one.
      if (!present) return AUDCLNT_E_DEVICE_INVALIDATED;
      *ppv = static_cast<IAudioEndpointVolume*>(new PulseEndpointVolume(ep_));
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      if (!active) return AUDCLNT_E_DEVICE_INVALIDATED;
      *ppv = static_cast<IAudioSessionManager2*>(new PulseSessionManager(ep_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The mode must be exactly one of these three values. Combinations with other STGM flags are
    // refused.
    if (access != STGM_READ && access != STGM_WRITE && access != STGM_READWRITE) return E_INVALIDARG;
    *out = new PulsePropertyStore(ep_, access != STGM_READ);
    return S_OK;
  }
  HRESULT GetId(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = CoTaskString(ep_->id);
    // The string is a copy that the caller frees with CoTaskMemFree. A null result is reported as
    // out of memory.
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheCore().mu);
    *state = ep_->present ? ep_->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// A fixed snapshot of the endpoints. Later arrivals do not appear in it, and a device that goes
// away keeps its place and reports itself as not present, so indices stay valid and no lock is
// needed.
class PulseCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit PulseCollection(std::vector<std::shared_ptr<Endpoint>> eps) : eps_(std::move(eps)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDeviceCollection}); }
  HRESULT GetCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<UINT>(eps_.size());
    return S_OK;
  }
  HRESULT Item(UINT i, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (i >= eps_.size()) return E_INVALIDARG;
    *out = new PulseDevice(eps_[i]);
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<Endpoint>> eps_;
};

class PulseEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IMMDeviceEnumerator}); }
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An empty mask and unknown state bits are refused alike.
    if (flow < eRender || flow > eAll || mask == 0 || (mask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
    std::vector<std::shared_ptr<Endpoint>> list;
    {
      std::lock_guard<std::mutex> lock(TheCore().mu);
      for (auto& ep : TheCore().endpoints)
        if ((flow == eAll || ep->flow == flow) && (ep->state & mask)) list.push_back(ep);
    }
    *out = new PulseCollection(std::move(list));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // eAll is refused because a default belongs to one direction. This check also keeps flow
    // within the two entries of defaults. The role is only validated: all three roles get the same
    // device.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mu);
    // Find returns present endpoints only, so a default that names a device no longer there is
    // answered as not found.
    auto ep = core.defaults[flow].empty() ? nullptr : core.Find(core.defaults[flow]);
    if (!ep) return E_NOTFOUND;
    *out = new PulseDevice(ep);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** out) override {
    if (!out || !id) return E_POINTER;
    *out = nullptr;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mu);
    // FindKnown also searches the departed endpoints, so a client told of a removal can still open
    // the device by its id and read its name.
    auto ep = core.FindKnown(id);
    if (!ep) return E_NOTFOUND;
    *out = new PulseDevice(ep);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mu);
    AddRegistration(core, core.clients, client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    return RemoveRegistration(TheCore(), TheCore().clients, client);
  }
};

}  // namespace

HRESULT CreateEnumerator(REFIID riid, void** ppv) {
  // Without this wait, a program's first enumeration could find an empty cache while the server is
  // still listing. If the connection fails, the enumerator is created all the same.
  TheCore().WaitFirstListing();
  auto* e = new PulseEnumerator;
  HRESULT hr = e->QueryInterface(riid, ppv);
  // Drops the reference from creation. After a successful query the caller's own remains; after a
  // failed one this frees the object.
  e->Release();
  return hr;
}

}  // namespace audio_pulse::detail
