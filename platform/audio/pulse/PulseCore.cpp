// The PulseAudio backend's connection: the main loop, (re)connecting with
// back-off, the device listings and their differences as notifications, and
// the requests callers wait for.
#include "platform/audio/pulse/PulseCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/audio/detail/AudioCom.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/detail/Text.h"

namespace audio_pulse::detail {

namespace {

constexpr const char* kVirtualMark = "quorvel.virtual";
// The sink behind our virtual microphone is not an endpoint of its own.
constexpr const char* kHiddenMark = "mic-feed";

// Positions without a case add no bit, so the mask may name fewer speakers than there are
// channels. Front left, front right and LFE give 0x1 | 0x2 | 0x8 = 0xB. A result of 0 makes
// FloatMixFormat fall back to the usual mask for the channel count.
DWORD MaskFromChannelMap(const pa_channel_map& map) {
  DWORD mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    switch (map.map[i]) {
      case PA_CHANNEL_POSITION_MONO: mask |= SPEAKER_FRONT_CENTER; break;
      case PA_CHANNEL_POSITION_FRONT_LEFT: mask |= SPEAKER_FRONT_LEFT; break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT: mask |= SPEAKER_FRONT_RIGHT; break;
      case PA_CHANNEL_POSITION_FRONT_CENTER: mask |= SPEAKER_FRONT_CENTER; break;
      case PA_CHANNEL_POSITION_LFE: mask |= SPEAKER_LOW_FREQUENCY; break;
      case PA_CHANNEL_POSITION_REAR_LEFT: mask |= SPEAKER_BACK_LEFT; break;
      case PA_CHANNEL_POSITION_REAR_RIGHT: mask |= SPEAKER_BACK_RIGHT; break;
      case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: mask |= 0x40; break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: mask |= 0x80; break;
      case PA_CHANNEL_POSITION_REAR_CENTER: mask |= 0x100; break;
      case PA_CHANNEL_POSITION_SIDE_LEFT: mask |= SPEAKER_SIDE_LEFT; break;
      case PA_CHANNEL_POSITION_SIDE_RIGHT: mask |= SPEAKER_SIDE_RIGHT; break;
      case PA_CHANNEL_POSITION_TOP_CENTER: mask |= 0x800; break;
      default: break;
    }
  }
  return mask;
}

// Serves sinks and sources alike, since both info structs share these field names. Everything is
// copied because the server's struct is valid only during the callback. The monitor name exists
// for sinks alone, so SinkListCb adds it.
template <class Info>
DeviceInfo ToDeviceInfo(const Info& i) {
  DeviceInfo d;
  d.name = i.name ? i.name : "";
  d.index = i.index;
  d.description = win32_standin::detail::Utf8ToWide(i.description ? i.description : d.name);
  d.state = StateFromPorts(i.ports, i.n_ports);
  d.rate = i.sample_spec.rate;
  d.channels = i.sample_spec.channels;
  d.channelMask = MaskFromChannelMap(i.channel_map);
  // One level stands for the whole device: with unequal channels it is the loudest one.
  d.volume = pa_cvolume_max(&i.volume);
  d.muted = i.mute != 0;
  if (const char* mark = pa_proplist_gets(i.proplist, kVirtualMark)) d.mark = mark;
  return d;
}

void ContextStateCb(pa_context*, void* u) { static_cast<Core*>(u)->OnContextState(); }

// The event's index and its kind (new, changed, removed) are not used. Any event on a facility
// asks for the full list again, and ApplyList works out the difference.
void SubscribeCb(pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
  auto* core = static_cast<Core*>(u);
  switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    // The server's defaults first: a device that goes takes the default
    // with it, and the clients told of its going find the new one in place.
    case PA_SUBSCRIPTION_EVENT_SINK:
      core->RequestServerInfo();
      core->RequestList(eRender);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      core->RequestServerInfo();
      core->RequestList(eCapture);
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER: core->RequestServerInfo(); break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: core->RequestUses(); break;
    default: break;
  }
}

void SinkListCb(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* core = static_cast<Core*>(u);
  // The library passes eol 0 with each entry, a positive value after the last one and a negative
  // value on error, so the else branch ends the listing in both cases.
  if (eol == 0 && i) {
    DeviceInfo d = ToDeviceInfo(*i);
    if (i->monitor_source_name) d.monitor = i->monitor_source_name;
    if (d.mark != kHiddenMark) core->scratch[eRender].push_back(std::move(d));
  } else {
    core->EndList(eRender, eol > 0);
  }
}

void SourceListCb(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* core = static_cast<Core*>(u);
  if (eol == 0 && i) {
    // A monitor source merely replays what a sink plays, so it is not listed as a capture device.
    // The sink's own entry carries its name instead.
    if (i->monitor_of_sink == PA_INVALID_INDEX) core->scratch[eCapture].push_back(ToDeviceInfo(*i));
  } else {
    core->EndList(eCapture, eol > 0);
  }
}

void ServerInfoCb(pa_context*, const pa_server_info* i, void* u) { static_cast<Core*>(u)->ApplyServerInfo(i); }

// Stream lists: the sink-input listing comes first, the source outputs end it.
void SinkInputCb(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
  auto* core = static_cast<Core*>(u);
  // Streams refer to their device by server index, not by name; ApplyUses matches that against
  // Endpoint::index. A corked stream is a paused one.
  if (eol == 0 && i) core->useScratch[eRender].emplace_back(i->sink, i->corked != 0);
}
void SourceOutputCb(pa_context*, const pa_source_output_info* i, int eol, void* u) {
  auto* core = static_cast<Core*>(u);
  if (eol == 0 && i) core->useScratch[eCapture].emplace_back(i->source, i->corked != 0);
  else core->EndUses(eol > 0);
}

}  // namespace

void LogFailure(const char* where, const char* what) {
  char line[512];
  std::snprintf(line, sizeof line, "audio backend (PulseAudio) %s: %s", where, what);
  writeLog(3, line);
}

// PROPVARIANT is a plain struct without a destructor, so whatever its values own has to be
// released here.
Endpoint::~Endpoint() {
  for (auto& p : props) PropVariantClear(&p.second);
}

// The object is never deleted, so the main loop's thread and its callbacks can keep using the
// pointer while static objects are destroyed at exit.
Core& TheCore() {
  static Core* core = new Core;
  return *core;
}

// The server's scale is cubic: level 0.5 becomes the cube root of 0.5 times PA_VOLUME_NORM
// (65536), which is 52016. Levels outside 0 to 1 are clamped first.
pa_volume_t VolumeFromScalar(float level) {
  return pa_sw_volume_from_linear(std::clamp(static_cast<double>(level), 0.0, 1.0));
}

// The inverse of VolumeFromScalar. Volumes amplified past the norm read as 1.0.
float ScalarFromVolume(pa_volume_t volume) {
  if (volume >= PA_VOLUME_NORM) return 1.0f;
  const double linear = pa_sw_volume_to_linear(volume);
  // The server's volume is whole, so its cube is seldom exactly the level
  // that was set; the level of four decimals that maps to the same volume
  // is, and answering it keeps a pinned level from reading as moved.
  const auto tidy = static_cast<float>(std::round(linear * 1e4) / 1e4);
  // For example 52016 gives about 0.500001, which tidies to 0.5; that maps to 52016 again, so 0.5
  // is returned. If the rounded level maps elsewhere, the unrounded one is returned.
  return VolumeFromScalar(tidy) == volume ? tidy : static_cast<float>(linear);
}

// The delay doubles from kFirst with each attempt up to kMax. The count starts over only if the
// last connection stayed ready for kSteadyConnection, so a server that accepts and then drops us
// at once still meets growing delays.
std::chrono::milliseconds Backoff::Next(Clock::time_point now) {
  if (readySince_ && now - *readySince_ >= kSteadyConnection) attempt_ = 0;
  // Cleared so that one ready period can reset the count once, not again on later failures.
  readySince_.reset();
  const auto delay = std::min(kMax, kFirst * (1 << attempt_));
  attempt_ = std::min(attempt_ + 1, 4);  // 100 ms << 4 is past the longest delay
  return delay;
}

void Core::Start() {
  static std::once_flag once;
  std::call_once(once, [this] {
    loop = pa_threaded_mainloop_new();
    if (!loop) {
      LogFailure("start", "no main loop");
      return;
    }
    pa_threaded_mainloop_set_name(loop, "qv-pulse");
    // Taken before the thread starts, so the loop cannot dispatch anything until Connect has set
    // the context and its callbacks.
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    Connect();
    pa_threaded_mainloop_unlock(loop);
  });
}

// Runs with the main loop locked, from Start or from the reconnect timer on the loop's thread.
// Each attempt makes a new context, because one that failed or was disconnected cannot connect
// again.
void Core::Connect() {
  pa_proplist* pl = pa_proplist_new();
  pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, "Quorvel.ai");
  ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Quorvel.ai", pl);
  pa_proplist_free(pl);
  if (!ctx) {
    ScheduleReconnect();
    return;
  }
  // Both callbacks are set before connecting, since pa_context_connect may report a state change
  // before it returns.
  pa_context_set_state_callback(ctx, ContextStateCb, this);
  pa_context_set_subscribe_callback(ctx, SubscribeCb, this);
  // A connection refused at once has usually been reported already: the
  // state callback saw the failure, dropped the context and scheduled the
  // next attempt. Handling it again would schedule a second attempt, and
  // every failure would double the attempts (and the connections made once
  // the server is back).
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && ctx) OnLost();
}

void Core::OnContextState() {
  if (!ctx) return;
  switch (pa_context_get_state(ctx)) {
    case PA_CONTEXT_READY: {
      ready = true;
      backoff.Connected(Backoff::Clock::now());
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                      PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
      // Subscribing precedes the listings, so a change made while they are being answered raises
      // an event and leads to another listing instead of being missed.
      if (pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) pa_operation_unref(op);
      // The connection counts as complete when all three bits are cleared by ListingDone. Stream
      // use is requested too but is not waited for.
      listingAwaited = kSinksListed | kSourcesListed | kDefaultsRead;
      {
        std::lock_guard<std::mutex> lock(mu);
        holdNotices = true;
      }
      // Replies still due on the old context never come. A busy flag left over from it would make
      // every new request wait for them.
      sinkListBusy = sourceListBusy = relistSinks = relistSources = usesBusy = relistUses = false;
      RequestList(eRender);
      RequestList(eCapture);
      RequestServerInfo();
      RequestUses();
      writeLog(1, "audio backend (PulseAudio): connected");
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: OnLost(); break;
    default: break;
  }
}

// Drops the context, invalidates every stream, turns all endpoints into departures and schedules
// the next attempt. Safe to enter with no context; the shared lists are changed under mu, and the
// waiters are woken at the end.
void Core::OnLost() {
  bool wasReady = ready;
  ready = false;
  listingAwaited = 0;
  if (ctx) {
    // Callbacks are removed first because disconnecting changes the context's state, which would
    // otherwise call OnContextState and enter this method again.
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
  }
  for (Stream* s : streams) InvalidateStream(s);
  {
    std::lock_guard<std::mutex> lock(mu);
    connected = false;
    // A server that goes away takes every device with it; the ones it
    // brings back are added again.
    holdNotices = false;
    for (auto& ep : endpoints) DepartLocked(ep);
    endpoints.clear();
    // Emptied before UpdateDefaultsLocked: with a name still set and a listing still marked busy,
    // that method would keep the old default. With both names empty it announces a null default
    // for each flow that had one.
    serverDefault[0].clear();
    serverDefault[1].clear();
    UpdateDefaultsLocked();
    uses[0].clear();
    uses[1].clear();
    // Makes UpdateVirtualUseLocked store -1, and makes the first stream listing after reconnecting
    // count as a change.
    usesKnown = false;
    UpdateVirtualUseLocked();
    Notice n;
    n.kind = Notice::Activity;
    Post(std::move(n));
    // Ends WaitFirstListing when no server answers, so its callers need not sit out the full
    // timeout.
    ++lostCount;
    syncCv.notify_all();
  }
  if (wasReady) writeLog(2, "audio backend (PulseAudio): connection lost; reconnecting");
  ScheduleReconnect();
}

// Arms a one-shot timer on the main loop; its callback frees the event and calls Connect. The
// timer takes an absolute time, so the delay, converted from milliseconds to microseconds, is
// added to the current time.
void Core::ScheduleReconnect() {
  const auto delay = backoff.Next(Backoff::Clock::now());
  timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(delay.count()) * 1000);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  api->time_new(
      api, &tv,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* u) {
        a->time_free(e);
        static_cast<Core*>(u)->Connect();
      },
      this);
}

// At most one listing per flow runs at a time, since two would mix their entries in the same
// scratch list. Requests made meanwhile collapse into one repeat: five events during a listing
// cause one more, not five.
void Core::RequestList(EDataFlow flow) {
  if (!ready) return;
  bool& busy = flow == eRender ? sinkListBusy : sourceListBusy;
  bool& again = flow == eRender ? relistSinks : relistSources;
  if (busy) {
    again = true;
    return;
  }
  scratch[flow].clear();
  pa_operation* op = flow == eRender ? pa_context_get_sink_info_list(ctx, SinkListCb, this)
                                     : pa_context_get_source_info_list(ctx, SourceListCb, this);
  if (!op) return;
  busy = true;
  pa_operation_unref(op);
}

// Needs no busy flag: each reply is whole in itself and simply replaces the defaults.
void Core::RequestServerInfo() {
  if (!ready) return;
  if (pa_operation* op = pa_context_get_server_info(ctx, ServerInfoCb, this)) pa_operation_unref(op);
}

// Compares a complete listing with the known endpoints of one flow and posts the differences.
// Devices are matched by name, so an Endpoint object survives a change of server index, and
// holders of it keep seeing current values. Must be called without mu, which it takes itself.
void Core::ApplyList(EDataFlow flow) {
  bool& busy = flow == eRender ? sinkListBusy : sourceListBusy;
  bool& again = flow == eRender ? relistSinks : relistSources;
  // Cleared before UpdateDefaultsLocked runs below, which reads this flag to decide whether a
  // missing default may still be on its way. A pending repeat still counts as on its way.
  busy = false;
  std::vector<DeviceInfo> infos;
  infos.swap(scratch[flow]);
  std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.index < b.index; });
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::shared_ptr<Endpoint>> next;
    for (auto& d : infos) {
      std::shared_ptr<Endpoint> ep;
      for (auto& e : endpoints)
        if (e->flow == flow && e->name == d.name) ep = e;
      const bool added = !ep;
      if (added) {
        ep = std::make_shared<Endpoint>();
        ep->name = d.name;
        ep->monitor = d.monitor;
        ep->id = win32_standin::detail::Utf8ToWide(d.name);
        ep->flow = flow;
        ep->state = d.state;
        ep->description = d.description;
        ep->volume = d.volume;
        ep->muted = d.muted;
        PROPVARIANT v;
        InitPropVariantFromUInt32(0, &v);
        ep->props.emplace_back(PKEY_AudioEndpoint_Disable_SysFx, v);
      }
      // Refreshed for known endpoints too, because ApplyUses finds a stream's device by this
      // index.
      ep->index = d.index;
      if (added || ep->rate != d.rate || ep->channels != d.channels || ep->mixFormat.empty()) {
        ep->rate = d.rate;
        ep->channels = d.channels;
        ep->mixFormat = audio_detail::FloatMixFormat(d.rate, d.channels, d.channelMask);
      }
      if (added) {
        // Streams on it show with the stream listing requested below; until then it has none.
        if (usesKnown) {
          uses[flow].emplace_back(ep->name, StreamUse::None);
          UpdateVirtualUseLocked();
        }
        ArriveLocked(ep);
      } else {
        if (ep->state != d.state) {
          ep->state = d.state;
          // Streams cannot go on once the device is no longer active, for instance when its port
          // is unplugged.
          if (d.state != DEVICE_STATE_ACTIVE) InvalidateStreamsOf(*this, ep.get());
          Notice n;
          n.kind = Notice::StateChanged;
          n.id = ep->id;
          n.state = d.state;
          Post(std::move(n));
        }
        if (ep->description != d.description) {
          ep->description = d.description;
          Notice n;
          n.kind = Notice::PropertyChanged;
          n.id = ep->id;
          n.key = PKEY_Device_FriendlyName;
          Post(std::move(n));
        }
        // Must be worked out before the next two lines overwrite the old values.
        const bool changed = ep->volume != d.volume || ep->muted != d.muted;
        ep->volume = d.volume;
        ep->muted = d.muted;
        // A match with a pending entry means the server is reporting a volume set through this
        // endpoint, so the notice carries that caller's context, even if the stored values did not
        // change.
        auto own = std::find_if(ep->pending.begin(), ep->pending.end(),
                                [&](const PendingVolume& p) { return p.volume == d.volume && p.muted == d.muted; });
        if (own != ep->pending.end()) {
          GUID context = own->context;
          // Earlier entries go as well, as the server has moved past them: with A, B and C pending
          // and B reported, A and B are erased and C stays.
          ep->pending.erase(ep->pending.begin(), own + 1);
          PostVolume(ep, context);
        } else if (changed) {
          // No pending entry matches, so the change came from elsewhere and carries an all-zero
          // context.
          PostVolume(ep, GUID{});
        }
      }
      next.push_back(ep);
    }
    // Whatever this flow had before and the new listing lacks has gone. DepartLocked leaves the
    // endpoints list itself alone, which keeps this loop's iterators valid.
    for (auto& e : endpoints) {
      if (e->flow != flow) continue;
      if (std::find(next.begin(), next.end(), e) != next.end()) continue;
      DepartLocked(e);
    }
    // The list is rebuilt with render devices first and capture devices after them; the other
    // flow's entries are carried over as they were.
    std::vector<std::shared_ptr<Endpoint>> all;
    for (int f = eRender; f <= eCapture; ++f) {
      if (f == flow) all.insert(all.end(), next.begin(), next.end());
      else
        for (auto& e : endpoints)
          if (e->flow == f) all.push_back(e);
    }
    endpoints.swap(all);
    UpdateDefaultsLocked();
    syncCv.notify_all();
  }
  // Called after the block because ListingDone may lock mu, and locking a std::mutex twice on one
  // thread is undefined, usually a deadlock.
  ListingDone(flow == eRender ? kSinksListed : kSourcesListed);
  RequestUses();
  if (again) {
    again = false;
    RequestList(flow);
  }
}

// A listing the server failed to give (an error, or no answer in time) is
// no news of the devices: what arrived of it is dropped and the endpoints
// stay as the last complete listing left them, rather than all going away
// with their streams. It is asked again only when a change came meanwhile:
// a server that fails every listing is not asked in a loop.
void Core::EndList(EDataFlow flow, bool complete) {
  if (complete) {
    ApplyList(flow);
    return;
  }
  LogFailure("device listing", "the server did not list its devices; the last listing stands");
  bool& busy = flow == eRender ? sinkListBusy : sourceListBusy;
  bool& again = flow == eRender ? relistSinks : relistSources;
  busy = false;
  scratch[flow].clear();
  // A failed listing still counts as answered; otherwise this connection would never be marked
  // connected.
  ListingDone(flow == eRender ? kSinksListed : kSourcesListed);
  if (again) {
    again = false;
    RequestList(flow);
  }
}

// As for the devices: a failed stream listing leaves the use as it was.
void Core::EndUses(bool complete) {
  if (complete) {
    ApplyUses();
    return;
  }
  usesBusy = false;
  useScratch[0].clear();
  useScratch[1].clear();
  if (relistUses) {
    relistUses = false;
    RequestUses();
  }
}

// The two requests go out in this order on one connection and are answered in order, so the end of
// the source outputs means the sink inputs are in as well.
void Core::RequestUses() {
  if (!ready) return;
  if (usesBusy) {
    relistUses = true;
    return;
  }
  useScratch[0].clear();
  useScratch[1].clear();
  pa_operation* a = pa_context_get_sink_input_info_list(ctx, SinkInputCb, this);
  pa_operation* b = pa_context_get_source_output_info_list(ctx, SourceOutputCb, this);
  if (a) pa_operation_unref(a);
  if (b) pa_operation_unref(b);
  // Only the second listing's callback clears the flag, so without that request it must stay false
  // or later requests would be held back for good.
  usesBusy = b != nullptr;
}

// Stream use of every listed device, from the stream lists; observers hear of
// any change (on the dispatcher thread).
void Core::ApplyUses() {
  usesBusy = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first listing of a connection is posted as a change even if no stream exists, since use
    // goes from unknown to known.
    bool changed = !usesKnown;
    for (int flow = eRender; flow <= eCapture; ++flow) {
      std::vector<std::pair<std::string, StreamUse>> next;
      for (auto& e : endpoints) {
        if (e->flow != flow) continue;
        StreamUse use = StreamUse::None;
        // Running outranks Corked, which outranks None. Streams corked, running, corked take the
        // device through Corked, Running and Running, whatever their order ends as.
        for (auto& [index, corked] : useScratch[flow])
          if (index == e->index) use = !corked ? StreamUse::Running : use == StreamUse::None ? StreamUse::Corked : use;
        next.emplace_back(e->name, use);
      }
      changed = changed || next != uses[flow];
      uses[flow].swap(next);
    }
    usesKnown = true;
    UpdateVirtualUseLocked();
    if (changed) {
      Notice n;
      n.kind = Notice::Activity;
      Post(std::move(n));
    }
  }
  if (relistUses) {
    relistUses = false;
    RequestUses();
  }
}

// Stores the use of the virtual microphone in slot 0 and of the virtual speakers in slot 1, as the
// number of its StreamUse. The value is -1 while use is unknown or the device is not listed.
void Core::UpdateVirtualUseLocked() {
  const std::pair<int, const char*> devices[2] = {{eCapture, kVirtualMicSource}, {eRender, kVirtualSpeakersSink}};
  for (int i = 0; i < 2; ++i) {
    int use = -1;
    if (usesKnown)
      for (auto& [name, u] : uses[devices[i].first])
        if (name == devices[i].second) use = static_cast<int>(u);
    virtualUse[i].store(use);
  }
}

void Core::ApplyServerInfo(const pa_server_info* info) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // A null info is a failed request: the previous names stay, and the reply still counts towards
    // the first listing.
    if (info) {
      serverDefault[eRender] = info->default_sink_name ? info->default_sink_name : "";
      serverDefault[eCapture] = info->default_source_name ? info->default_source_name : "";
    }
    UpdateDefaultsLocked();
  }
  ListingDone(kDefaultsRead);
}

// Does something only during the first round after connecting. Once the last bit is cleared, later
// listings return at the first line, so syncs grows by one per completed connection.
void Core::ListingDone(ListingPart part) {
  if (listingAwaited == 0) return;
  listingAwaited &= ~part;
  if (listingAwaited != 0) return;
  std::lock_guard<std::mutex> lock(mu);
  connected = true;
  ++syncs;
  holdNotices = false;
  dispatchCv.notify_one();
  syncCv.notify_all();
}

// Turns the server's default names into endpoint ids and posts a notice where the result differs.
// A default that is listed but not active gives an empty id. Called with mu held, after any change
// to the endpoints or the names.
void Core::UpdateDefaultsLocked() {
  for (int flow = eRender; flow <= eCapture; ++flow) {
    std::wstring next;
    bool listed = false;
    for (auto& e : endpoints) {
      if (e->flow != flow || e->name != serverDefault[flow]) continue;
      listed = true;
      if (e->state == DEVICE_STATE_ACTIVE) next = e->id;
    }
    // A new default that is not listed yet comes with the listing that brings
    // it. One that no listing brings (a monitor, or a device we do not show)
    // is no default of ours.
    const bool listing = (flow == eRender ? sinkListBusy || relistSinks : sourceListBusy || relistSources) ||
                         (listingAwaited & (flow == eRender ? kSinksListed : kSourcesListed)) != 0;
    if (!listed && !serverDefault[flow].empty() && listing) continue;
    if (next == defaults[flow]) continue;
    defaults[flow] = next;
    // The server keeps one default per direction, so every role is told of the same device.
    for (int role = 0; role < ERole_enum_count; ++role) {
      Notice n;
      n.kind = Notice::DefaultChanged;
      n.flow = static_cast<EDataFlow>(flow);
      n.role = static_cast<ERole>(role);
      n.id = next;
      // With no default the handler receives a null id rather than an empty string, as
      // DeliverNotice reads this flag.
      n.nullId = next.empty();
      Post(std::move(n));
    }
  }
}

std::shared_ptr<Endpoint> Core::Find(const std::wstring& id) {
  for (auto& e : endpoints)
    if (e->id == id) return e;
  return nullptr;
}

// Also finds devices that have gone, so an id from a removal notice can still be looked up.
// Present endpoints win, then the most recent departure. Like Find it takes no lock, so the caller
// must hold mu.
std::shared_ptr<Endpoint> Core::FindKnown(const std::wstring& id) {
  if (auto e = Find(id)) return e;
  for (auto it = departed.rbegin(); it != departed.rend(); ++it)
    if ((*it)->id == id) return *it;
  return nullptr;
}

// Marks the endpoint gone, invalidates its streams and posts NOTPRESENT before Removed. The caller
// takes it out of endpoints.
void Core::DepartLocked(const std::shared_ptr<Endpoint>& ep) {
  ep->present = false;
  InvalidateStreamsOf(*this, ep.get());
  departed.push_back(ep);
  // Bounds the history: beyond kDepartedKept the oldest departure is forgotten, and FindKnown no
  // longer finds it.
  if (departed.size() > kDepartedKept) departed.erase(departed.begin());
  Notice gone;
  gone.kind = Notice::StateChanged;
  gone.id = ep->id;
  gone.state = DEVICE_STATE_NOTPRESENT;
  Post(std::move(gone));
  Notice removed;
  removed.kind = Notice::Removed;
  removed.id = ep->id;
  Post(std::move(removed));
}

// A device that returns has a new Endpoint, so its departed namesake is dropped. Added is posted
// first; a state notice follows only if the device is active.
void Core::ArriveLocked(const std::shared_ptr<Endpoint>& ep) {
  departed.erase(std::remove_if(departed.begin(), departed.end(), [&](auto& e) { return e->id == ep->id; }),
                 departed.end());
  Notice added;
  added.kind = Notice::Added;
  added.id = ep->id;
  Post(std::move(added));
  if (ep->state != DEVICE_STATE_ACTIVE) return;
  Notice active;
  active.kind = Notice::StateChanged;
  active.id = ep->id;
  active.state = DEVICE_STATE_ACTIVE;
  Post(std::move(active));
}

// Queues nothing when nobody listens. Level and mute are copied now, so a notice delivered late
// still tells the values of this change.
void Core::PostVolume(const std::shared_ptr<Endpoint>& ep, const GUID& context) {
  if (ep->volumeCallbacks.empty()) return;
  Notice n;
  n.kind = Notice::Volume;
  n.ep = ep;
  n.id = ep->id;
  n.context = context;
  n.muted = ep->muted ? TRUE : FALSE;
  n.level = ScalarFromVolume(ep->volume);
  n.channels = ep->channels;
  Post(std::move(n));
}

void Core::WaitFirstListing() {
  Start();
  std::unique_lock<std::mutex> lock(mu);
  // Either a completed listing or a lost connection ends the wait. Neither counter is reset here,
  // so once one has happened later calls return at once.
  syncCv.wait_for(lock, kServerTimeout, [this] { return syncs > 0 || lostCount > 0; });
}

// Unlike WaitFirstListing, a failed attempt does not end this wait: it lasts through reconnects
// until a full first listing is in, and returns false if the timeout passes first.
bool Core::WaitConnected(std::chrono::milliseconds timeout) {
  Start();
  std::unique_lock<std::mutex> lock(mu);
  return syncCv.wait_for(lock, timeout, [this] { return connected; });
}

}  // namespace audio_pulse::detail
