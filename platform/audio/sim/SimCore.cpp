// The simulated audio system: endpoints, defaults, the notification
// dispatcher, the period clock and the control API.
#include "platform/audio/sim/SimCore.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/audio/detail/AudioCom.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/SignalStack.h"

namespace audio_sim::detail {

namespace {

// True while this thread is in RunTick's unlocked phase. WaitClockIdle reads it so that a control
// call made from a capture source or render tap does not wait for the very period it is part of.
thread_local bool tlInClockWork = false;

void LogThreadFailure(const char* where, const char* what) {
  char line[512];
  std::snprintf(line, sizeof line, "audio stand-in %s: %s", where, what);
  writeLog(3, line);
}

using audio_detail::FloatMixFormat;

bool IsActive(const Endpoint& ep) { return ep.present && ep.state == DEVICE_STATE_ACTIVE; }

// Keeps period g of what a render endpoint played, mono, for its echo paths.
void RecordHistory(Endpoint& ep, uint64_t g) {
  // The period's first frame comes from the total elapsed periods, not from adding up rounded
  // counts, so rounding does not build up. The ring is indexed by absolute frame number modulo its
  // size: with 96000 slots, frame 96010 lands in slot 10.
  const uint64_t first = g * ep.rate / kTicksPerSecond;
  const size_t size = ep.history.size();
  const float* mix = ep.mix.data();
  for (uint32_t f = 0; f < ep.mixFrames; ++f) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < ep.channels; ++c) sum += mix[static_cast<size_t>(f) * ep.channels + c];
    ep.history[(first + f) % size] = sum / static_cast<float>(ep.channels);
  }
}

// Adds to a capture stream's period g what the speaker played the echo delay
// earlier (nearest earlier speaker frame), scaled, on every channel.
void AddEcho(const Endpoint& mic, const Endpoint& speaker, uint64_t g, Stream& s) {
  const uint64_t rate = s.fmt.rate;
  const uint64_t first = g * rate / kTicksPerSecond;
  // RunTick records the speaker's history before it makes capture data, so this period's frames
  // are already included and even a zero delay finds its sound.
  const uint64_t speakerEnd = (g + 1) * speaker.rate / kTicksPerSecond;  // frames recorded so far
  const size_t size = speaker.history.size();
  for (uint32_t f = 0; f < s.stagingFrames; ++f) {
    // Converts a microphone frame number to the speaker's rate: at 16000 and 48000 Hz, microphone
    // frame 100 is speaker frame 300. With a delay of 240 frames it then hears frame 60.
    uint64_t at = (first + f) * speaker.rate / rate;
    if (at < mic.echoDelayFrames) continue;  // before the speaker's first frame
    at -= mic.echoDelayFrames;
    // Skips frames the speaker has not played yet and frames already overwritten in the ring.
    if (at >= speakerEnd || speakerEnd - at > size) continue;
    const float v = speaker.history[at % size] * mic.echoGain;
    for (uint16_t c = 0; c < s.fmt.channels; ++c) s.staging[static_cast<size_t>(f) * s.fmt.channels + c] += v;
  }
}

}  // namespace

bool IsActiveEndpoint(const Endpoint& ep) { return IsActive(ep); }

Endpoint::~Endpoint() {
  // The property values own their strings or blobs, so they are cleared with the endpoint.
  for (auto& p : props) PropVariantClear(&p.second);
}

System& Sys() {
  // Never deleted, because the detached clock and dispatcher threads may still be using it while
  // the process ends.
  static System* sys = new System;
  return *sys;
}

// Looks among the listed endpoints only, so a removed one is not found even while its streams live
// on. The caller holds mu.
std::shared_ptr<Endpoint> System::Find(const std::wstring& id) {
  for (auto& ep : endpoints)
    if (ep->id == id) return ep;
  return nullptr;
}

// Gives the first injected failure that matches the operation and endpoint, or S_OK. An empty id
// in the failure matches every endpoint. With a count of 2, two calls fail and then the entry is
// erased; a negative count never runs out.
HRESULT System::Fail(Op op, const std::wstring& id) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->op != op || (!it->id.empty() && it->id != id)) continue;
    HRESULT hr = it->hr;
    if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
    return hr;
  }
  return S_OK;
}

// Queues a notice for the dispatcher thread, which the first notice starts. The caller holds mu,
// so notices are delivered in the order of the changes they describe.
void System::Post(Notice n) {
  n.lastRegistration = registrationCounter;
  queue.push_back(std::move(n));
  // FlushNotifications compares this count with deliveredCount, so each queued notice must later
  // be counted as delivered or dropped.
  ++queuedCount;
  if (!dispatcherStarted) {
    dispatcherStarted = true;
    win32_standin::StartThread([this] { DispatchLoop(); }).detach();
  }
  dispatchCv.notify_one();
}

// Starts the clock thread on first use, and wakes it in any case, because it sleeps without a
// timeout while no stream is started.
void System::EnsureClock() {
  if (!clockStarted) {
    clockStarted = true;
    win32_standin::StartThread([this] { ClockLoop(); }).detach();
  }
  clockCv.notify_all();
}

// Waits out RunTick's unlocked phase, in which sources, taps and mixes are used without mu. Once
// this returns with the lock held, the clock thread cannot enter that phase until the caller lets
// go, so those objects can be replaced.
void System::WaitClockIdle(std::unique_lock<std::mutex>& lock) {
  if (tlInClockWork) return;  // called from a source or tap: the clock waits for us
  clockIdleCv.wait(lock, [this] { return !clockBusy; });
}

// Recounts the started streams rather than adjusting a number, and forgets removed endpoints whose
// last stream has gone. The clock stays asleep while the count is 0, so it must be brought up to
// date after a stream starts, stops or goes.
void System::UpdateStartedCount() {
  removed.erase(std::remove_if(removed.begin(), removed.end(), [](auto& ep) { return ep->streams.empty(); }),
                removed.end());
  int n = 0;
  for (auto* list : {&endpoints, &removed})
    for (auto& ep : *list)
      for (auto& s : ep->streams)
        if (s->started) ++n;
  startedStreams = n;
  if (n > 0) EnsureClock();
}

void System::InvalidateStreamsOf(Endpoint& ep) {
  // The streams stay in the list and may still be marked started; RunTick passes over them.
  for (auto& s : ep.streams) s->invalidated = true;
}

// Keeps each role's default while it is active. Otherwise the first active endpoint of that flow
// in list order takes over, or none, which is told with an empty id and nullId set. Call it after
// the list or a state has changed.
void System::ChooseDefaults(EDataFlow flow) {
  for (int role = 0; role < 3; ++role) {
    std::wstring& cur = defaults[flow][role];
    auto ep = cur.empty() ? nullptr : Find(cur);
    if (ep && IsActive(*ep)) continue;
    std::wstring next;
    for (auto& e : endpoints)
      if (e->flow == flow && IsActive(*e)) {
        next = e->id;
        break;
      }
    // True when there was no default and there still is none: nothing changed, so no notice.
    if (next == cur) continue;
    cur = next;
    Notice n;
    n.kind = Notice::DefaultChanged;
    n.flow = flow;
    n.role = static_cast<ERole>(role);
    n.id = next;
    n.nullId = next.empty();
    Post(std::move(n));
  }
}

void System::PostStreamChange(const std::shared_ptr<Endpoint>& ep) {
  if (ep->streamObservers.empty()) return;
  Notice n;
  n.kind = Notice::StreamChanged;
  n.ep = ep;
  n.id = ep->id;
  Post(std::move(n));
}

void System::DeliverStreamChange(std::unique_lock<std::mutex>& lock, const Notice& n) {
  // Observers may be added or removed while the lock is off, which would break a loop over the
  // list itself. So the tokens are copied and each is looked up again just before its call.
  std::vector<int> tokens;
  for (auto& o : n.ep->streamObservers) tokens.push_back(o.first);
  for (int token : tokens) {
    std::function<void()> call;
    for (auto& o : n.ep->streamObservers)
      if (o.first == token) call = o.second;
    if (!call) continue;  // removed meanwhile
    // Set before unlocking: RemoveStreamObserver and Reset wait on it until the call has ended.
    observerInFlight = token;
    lock.unlock();
    try {
      call();
    } catch (const std::exception& e) {
      LogThreadFailure("stream observer", e.what());
    } catch (...) {
      LogThreadFailure("stream observer", "unknown exception");
    }
    // Destroys the copy, and whatever it captured, while the lock is off and before the token is
    // cleared. A waiting RemoveStreamObserver therefore returns only after this copy is gone.
    call = nullptr;
    lock.lock();
    observerInFlight = 0;
    idleCv.notify_all();
  }
}

void System::DispatchLoop() {
  pthread_setname_np(pthread_self(), "sim-notify");
  std::unique_lock<std::mutex> lock(mu);
  // Kept so that FlushNotifications, Reset and RemoveStreamObserver can tell when they run inside
  // a callback, where waiting for the dispatcher would never end.
  dispatcherThread = std::this_thread::get_id();
  for (;;) {
    try {
      dispatchCv.wait(lock, [this] { return !queue.empty(); });
      Notice n = std::move(queue.front());
      queue.pop_front();
      if (n.kind == Notice::StreamChanged) {
        DeliverStreamChange(lock, n);
        // Counted after the delivery, not when taken from the queue, so a flush also waits for the
        // callbacks themselves.
        ++deliveredCount;
        idleCv.notify_all();
        continue;
      }
      if (n.kind == Notice::Volume) {
        audio_detail::DeliverToRegistered(lock, n.ep->volumeCallbacks, n, inFlight, idleCv, LogThreadFailure);
      } else {
        audio_detail::DeliverToRegistered(lock, clients, n, inFlight, idleCv, LogThreadFailure);
      }
      ++deliveredCount;
      idleCv.notify_all();
    } catch (const std::exception& e) {
      // An exception may arrive with the lock released, and the next wait needs it held.
      if (!lock.owns_lock()) lock.lock();
      LogThreadFailure("dispatcher", e.what());
    }
  }
}

void System::ClockLoop() {
  pthread_setname_np(pthread_self(), "sim-clock");
  std::unique_lock<std::mutex> lock(mu);
  clockThread = std::this_thread::get_id();
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(1000000 / kTicksPerSecond);
  auto next = clock::now();
  bool idle = true;
  for (;;) {
    try {
      // Nothing to time: no started stream, or periods come from AdvanceClock. The wait has no
      // timeout, so whoever changes either condition must notify clockCv.
      if (startedStreams == 0 || manualClock) {
        idle = true;
        clockCv.wait(lock);
        continue;
      }
      auto now = clock::now();
      // The first pass after idling only sets the schedule. The first period comes one period
      // later, and the idle time is not caught up.
      if (idle) {
        idle = false;
        next = now + period;
        continue;
      }
      if (now < next || now < stalledUntil) {
        clockCv.wait_until(lock, std::max(next, stalledUntil));
        continue;
      }
      // Run every period that is due; a long stall skips ahead and marks the gap.
      int due = static_cast<int>((now - next) / period) + 1;
      // `due` is the period at `next` plus the whole periods since: 25 ms late at a 10 ms period
      // gives 2 + 1 = 3. Past the limit the missed periods are dropped, a single one runs and the
      // schedule starts again from now.
      if (due > kMaxCatchUpTicks) {
        for (auto& ep : endpoints)
          for (auto& s : ep->streams) s->pendingDiscontinuity = true;
        next = now;
        due = 1;
      }
      // manualClock is tested each time because RunTick releases the lock, and SetManualClock may
      // take effect in between.
      for (int i = 0; i < due && !manualClock; ++i) {
        // Applications are signalled once after the whole batch and cannot be counted on to refill
        // between its periods. So only the first period takes frames from the render streams; the
        // later ones just make capture data.
        RunTick(lock, false, i == 0);
        next += period;
      }
      SignalStarted(nullptr);
    } catch (const std::exception& e) {
      RecoverClock(lock, e.what());
    } catch (...) {
      RecoverClock(lock, "unknown exception");
    }
  }
}

// Restores what RunTick leaves behind when something throws in its unlocked phase: the thread's
// flag, the lock and clockBusy. With clockBusy left set, every WaitClockIdle would wait forever.
void System::RecoverClock(std::unique_lock<std::mutex>& lock, const char* what) {
  tlInClockWork = false;
  if (!lock.owns_lock()) lock.lock();
  clockBusy = false;
  clockIdleCv.notify_all();
  LogThreadFailure("clock", what);
}

void System::SignalStarted(Endpoint* only) {
  // Removed endpoints are included, so an application waiting on a lost device's event still
  // wakes.
  for (auto* list : {&endpoints, &removed})
    for (auto& ep : *list) {
      if (only && ep.get() != only) continue;
      for (auto& s : ep->streams)
        if (s->started && s->event) SignalEvent(s->event);
    }
}

// Runs one period. mu is held on entry and on return but released in between while sources and
// taps run. With `render` false the render streams are left alone; with `signal` false the caller
// signals the events itself.
void System::RunTick(std::unique_lock<std::mutex>& lock, bool signal, bool render) {
  // Advanced before the lock is released, so a control call during the unlocked phase sees the
  // number of the next period.
  const uint64_t g = tick++;
  // Entry i of work, workFirstFrame, workSource and workEcho belongs to one stream, so every
  // branch below that adds a stream pushes to all four.
  work.clear();
  workFirstFrame.clear();
  workSource.clear();
  workEndpoints.clear();
  workEcho.clear();

  // Phase 1 (locked): what runs this period; render streams give up their frames.
  for (auto& ep : endpoints) {
    bool renderHere = false;
    bool loopbackHere = false;
    Endpoint* echo = ep->echoSpeaker && IsActive(*ep->echoSpeaker) ? ep->echoSpeaker.get() : nullptr;
    for (auto& s : ep->streams) {
      if (!s->started || s->invalidated) continue;
      // Remembered so that phase 3 can tell whether the stream changed while the lock was off.
      s->workGeneration = s->generation;
      if (s->loopback) {
        // Loopback streams count from tick 0, like the endpoint's mix, so both cover the same
        // stretch of time.
        s->stagingFrames = FramesInTick(g, s->fmt.rate);
        work.push_back(s);
        workFirstFrame.push_back(g * s->fmt.rate / kTicksPerSecond);
        workSource.push_back(nullptr);
        workEcho.push_back(nullptr);
        loopbackHere = true;
      } else if (s->flow == eCapture) {
        // Capture counts from the period in which the source was set: with sourceTick0 at 500,
        // tick 502 is the source's period 2. A new source is thus read from its first frame.
        uint64_t rel = g >= ep->sourceTick0 ? g - ep->sourceTick0 : 0;
        s->stagingFrames = FramesInTick(rel, s->fmt.rate);
        work.push_back(s);
        workFirstFrame.push_back(rel * s->fmt.rate / kTicksPerSecond);
        workSource.push_back(ep->source.get());
        workEcho.push_back(echo);
      } else if (render) {
        uint32_t frames = FramesInTick(g, s->fmt.rate);
        s->stagingFrames = frames;
        // A stream that is short of data plays what it has and then silence. With 480 frames due
        // and 300 queued, 180 are silent, yet the position below still moves on by 480.
        uint32_t take = std::min(frames, s->ringFrames);
        const uint32_t bufFrames = s->bufferFrames;
        for (uint32_t f = 0; f < take; ++f) {
          // Wraps around the ring: in a buffer of 960 frames, reading from 900, the frame at
          // offset 100 is in slot 40.
          uint32_t idx = (s->ringRead + f) % bufFrames;
          StreamToFloat(&s->ring[static_cast<size_t>(idx) * s->fmt.blockAlign], &s->staging[f * s->fmt.channels],
                        s->fmt.channels, s->fmt.type);
        }
        std::fill(s->staging.begin() + static_cast<size_t>(take) * s->fmt.channels,
                  s->staging.begin() + static_cast<size_t>(frames) * s->fmt.channels, 0.0f);
        s->ringRead = (s->ringRead + take) % bufFrames;
        s->ringFrames -= take;
        s->position += frames;
        work.push_back(s);
        workFirstFrame.push_back(0);
        workSource.push_back(nullptr);
        workEcho.push_back(nullptr);
        renderHere = true;
      }
    }
    // A render endpoint mixes when it plays, when a loopback stream listens to
    // it, or when it echoes into a microphone (silence when nothing ran).
    if (renderHere || loopbackHere || !ep->history.empty()) {
      ep->mixFrames = FramesInTick(g, ep->rate);
      // Tells real playing from a silent mix made only for loopback or echo; taps and collected
      // audio get the former only.
      ep->mixPlayed = renderHere;
      size_t need = static_cast<size_t>(ep->mixFrames) * ep->channels;
      // The mix only grows, so its size may exceed this period; readers go by mixFrames.
      if (ep->mix.size() < need) ep->mix.resize(need);
      workEndpoints.push_back(ep.get());
    }
  }

  // Phase 2 (unlocked): mix render data and feed the taps, then produce
  // capture data (with any echo of this period's or earlier playing), then
  // what loopback streams hear.
  clockBusy = true;
  lock.unlock();
  tlInClockWork = true;
  for (Endpoint* ep : workEndpoints) {
    float* mix = ep->mix.data();
    std::fill(mix, mix + static_cast<size_t>(ep->mixFrames) * ep->channels, 0.0f);
    for (auto& sp : work) {
      Stream& s = *sp;
      if (s.flow != eRender || s.ep.get() != ep) continue;
      ConvertAndMix(s.staging.data(), s.stagingFrames, s.fmt.channels, s.prev.data(), mix, ep->mixFrames,
                    ep->channels);
    }
    if (ep->mixPlayed) {
      for (auto& tap : ep->taps) {
        // Caught for each tap, so one that throws neither stops the others nor costs the period.
        try {
          tap.second(mix, ep->mixFrames, ep->channels, ep->rate);
        } catch (const std::exception& e) {
          LogThreadFailure("render tap", e.what());
        } catch (...) {
          LogThreadFailure("render tap", "unknown exception");
        }
      }
    }
    if (!ep->history.empty()) RecordHistory(*ep, g);
  }
  for (size_t i = 0; i < work.size(); ++i) {
    Stream& s = *work[i];
    if (s.flow != eCapture) continue;
    size_t n = static_cast<size_t>(s.stagingFrames) * s.fmt.channels;
    // Silence first: the stream may have no source, its source may write nothing, and the loopback
    // mix is added to what is there.
    std::fill(s.staging.begin(), s.staging.begin() + n, 0.0f);
    if (s.loopback) {
      const Endpoint& ep = *s.ep;
      ConvertAndMix(ep.mix.data(), ep.mixFrames, ep.channels, s.prev.data(), s.staging.data(), s.stagingFrames,
                    s.fmt.channels);
      continue;
    }
    if (workSource[i]) {
      try {
        workSource[i]->Read(workFirstFrame[i], s.staging.data(), s.stagingFrames, s.fmt.channels, s.fmt.rate);
      } catch (const std::exception& e) {
        LogThreadFailure("capture source", e.what());
      } catch (...) {
        LogThreadFailure("capture source", "unknown exception");
      }
    }
    // After the source, because the echo is added on top of what the source wrote.
    if (workEcho[i]) AddEcho(*s.ep, *workEcho[i], g, s);
  }
  tlInClockWork = false;
  lock.lock();

  // Phase 3 (locked): publish capture packets and the played audio.
  const uint64_t qpc = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count() / 100);
  for (auto& sp : work) {
    Stream& s = *sp;
    // The stream may have been stopped, invalidated or changed while the lock was off; what was
    // made for it is then dropped.
    if (s.flow != eCapture || !s.started || s.invalidated || s.generation != s.workGeneration) continue;
    const uint32_t slots = static_cast<uint32_t>(s.packets.size());
    // The queue is limited in packets and in frames. With room for 960 frames and 480 queued,
    // another 480 still fit, and the period after that is lost. The position moves on all the
    // same, so the next packet's devicePosition shows the gap.
    if (s.count == slots || s.queuedFrames + s.stagingFrames > s.bufferFrames) {
      s.pendingDiscontinuity = true;  // overflow: this period is lost
      s.position += s.stagingFrames;
      continue;
    }
    uint32_t slot = (s.head + s.count) % slots;
    FloatToStream(s.staging.data(), &s.slotMem[static_cast<size_t>(slot) * s.slotBytes],
                  static_cast<size_t>(s.stagingFrames) * s.fmt.channels, s.fmt.type);
    CapturePacket& p = s.packets[slot];
    p.frames = s.stagingFrames;
    p.flags = (s.pendingDiscontinuity || s.firstPacket) ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    Endpoint& ep = *s.ep;
    // The count belongs to the endpoint, not to a stream: with two streams recording, a count of 2
    // is used up in one period.
    if (ep.nextPacketFlagCount > 0) {
      p.flags |= ep.nextPacketFlags;
      --ep.nextPacketFlagCount;
    }
    p.devicePosition = s.position;
    // The same time for every packet of the period, in 100 ns units (nanoseconds divided by 100).
    p.qpcPosition = qpc;
    s.pendingDiscontinuity = false;
    s.firstPacket = false;
    s.position += s.stagingFrames;
    ++s.count;
    s.queuedFrames += s.stagingFrames;
    // A withheld packet also counts in the queue above, so withholding for long overflows the
    // buffer just as a slow reader does.
    if (s.ep->withholdCapture) {
      ++s.withheld;
      s.withheldFrames += s.stagingFrames;
    }
  }
  for (Endpoint* ep : workEndpoints) {
    if (ep->collecting && ep->mixPlayed)
      ep->collected.insert(ep->collected.end(), ep->mix.begin(),
                           ep->mix.begin() + static_cast<size_t>(ep->mixFrames) * ep->channels);
  }
  work.clear();
  clockBusy = false;
  clockIdleCv.notify_all();
  if (signal) SignalStarted(nullptr);
}

}  // namespace audio_sim::detail

// ---- control API -------------------------------------------------------------

namespace audio_sim {

using namespace detail;

namespace {

void PostSimple(System& sys, Notice::Kind kind, const std::wstring& id) {
  Notice n;
  n.kind = kind;
  n.id = id;
  sys.Post(std::move(n));
}

}  // namespace

// Stores a copy, so the caller keeps its own value and clears it. VT_EMPTY removes the property.
// mu must be held, and no notice is posted here.
void detail::SetPropertyLocked(Endpoint& ep, const PROPERTYKEY& key, const PROPVARIANT& value) {
  for (auto it = ep.props.begin(); it != ep.props.end(); ++it) {
    if (it->first == key) {
      // Frees the old value's memory before it is overwritten.
      PropVariantClear(&it->second);
      if (value.vt == VT_EMPTY) ep.props.erase(it);
      else PropVariantCopy(&it->second, &value);
      return;
    }
  }
  if (value.vt == VT_EMPTY) return;
  PROPVARIANT copy;
  // The list takes over the copy's memory, so `copy` is not cleared here; the endpoint's
  // destructor does that.
  if (PropVariantCopy(&copy, &value) == S_OK) ep.props.emplace_back(key, copy);
}

void detail::PostVolumeChange(System& sys, const std::shared_ptr<Endpoint>& ep, const GUID* context) {
  if (ep->volumeCallbacks.empty()) return;  // nobody to tell
  Notice n;
  n.kind = Notice::Volume;
  n.ep = ep;
  n.id = ep->id;
  // The notice carries the volume and mute state of this moment, so a later change does not alter
  // one already queued. Without a context it holds an all-zero GUID.
  n.context = context ? *context : GUID{};
  n.muted = ep->muted;
  n.level = ep->volume;
  n.channels = ep->channels;
  sys.Post(std::move(n));
}

void Reset() {
  System& sys = Sys();
  // References and endpoints are gathered here and let go after the lock is released, because
  // their release can run outside code that calls back into this API.
  std::vector<IUnknown*> toRelease;
  std::vector<std::shared_ptr<Endpoint>> old;
  std::vector<std::pair<int, std::function<void()>>> oldObservers;  // destroyed outside the lock
  {
    std::unique_lock<std::mutex> lock(sys.mu);
    sys.manualClock = false;
    sys.clockCv.notify_all();
    // The clock holds plain pointers to endpoints until its period ends, so they may not be taken
    // apart before that.
    sys.WaitClockIdle(lock);
    sys.queue.clear();
    // Dropped notices count as delivered; otherwise a FlushNotifications already waiting would
    // never return.
    sys.deliveredCount = sys.queuedCount;
    // Waits for a callback in progress, so none is still running when its reference is released.
    // Called from a callback, Reset would be waiting for itself, hence the thread test.
    if (std::this_thread::get_id() != sys.dispatcherThread)
      sys.idleCv.wait(lock, [&] { return sys.inFlight == nullptr && sys.observerInFlight == 0; });
    sys.idleCv.notify_all();
    for (auto& r : sys.clients) toRelease.push_back(r.first);
    sys.clients.clear();
    for (auto& ep : sys.removed) {
      for (auto& s : ep->streams) s->started = false;
      ep->streams.clear();
    }
    sys.removed.clear();
    for (auto& ep : sys.endpoints) {
      for (auto& r : ep->volumeCallbacks) toRelease.push_back(r.first);
      ep->volumeCallbacks.clear();
      ep->present = false;
      sys.InvalidateStreamsOf(*ep);
      for (auto& s : ep->streams) s->started = false;
      ep->streams.clear();
      ep->taps.clear();
      for (auto& o : ep->streamObservers) oldObservers.push_back(std::move(o));
      ep->streamObservers.clear();
      ep->source.reset();
      ep->echoSpeaker.reset();
      ep->history.clear();
      ep->echoUsers = 0;
    }
    // The endpoints leave the list here but are destroyed at the end of the function, without the
    // lock.
    old.swap(sys.endpoints);
    for (auto& f : sys.defaults)
      for (auto& r : f) r.clear();
    sys.failures.clear();
    sys.startedStreams = 0;
  }
  for (auto* u : toRelease) u->Release();
}

// Returns the new endpoint's id, or an empty string for an unknown flow, a rate or channel count
// of zero, or an id already in the list.
std::wstring AddEndpoint(const EndpointDesc& desc) {
  if (desc.flow != eRender && desc.flow != eCapture) return L"";
  if (desc.channels == 0 || desc.sampleRate == 0) return L"";
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = std::make_shared<Endpoint>();
  ep->id = desc.id;
  if (ep->id.empty()) {
    wchar_t buf[96];
    // The id carries the flow and a running number in twelve hex digits: counter 26 ends in
    // 00000000001A. Reset leaves the counter alone, so generated ids do not repeat after it.
    std::swprintf(buf, 96, L"{0.0.%d.00000000}.{5153494D-0000-4000-8000-%012llX}", static_cast<int>(desc.flow),
                  static_cast<unsigned long long>(++sys.idCounter));
    ep->id = buf;
  }
  if (sys.Find(ep->id)) return L"";
  ep->flow = desc.flow;
  ep->state = desc.state;
  ep->rate = desc.sampleRate;
  ep->channels = desc.channels;
  ep->mixFormat = desc.mixFormat.empty() ? FloatMixFormat(desc.sampleRate, desc.channels, desc.channelMask)
                                         : desc.mixFormat;
  ep->volume = std::clamp(desc.volume, 0.0f, 1.0f);
  // The source's time starts with the next period, as after SetCaptureSource.
  ep->sourceTick0 = sys.tick;
  PROPVARIANT v;
  InitPropVariantFromString(desc.name.c_str(), &v);
  SetPropertyLocked(*ep, PKEY_Device_FriendlyName, v);
  PropVariantClear(&v);
  InitPropVariantFromUInt32(0, &v);
  SetPropertyLocked(*ep, PKEY_AudioEndpoint_Disable_SysFx, v);
  sys.endpoints.push_back(ep);
  // Posted before the defaults are chosen, so listeners hear of the endpoint before it is named as
  // a default.
  PostSimple(sys, Notice::Added, ep->id);
  sys.ChooseDefaults(desc.flow);
  return ep->id;
}

bool RemoveEndpoint(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto it = std::find_if(sys.endpoints.begin(), sys.endpoints.end(), [&](auto& e) { return e->id == id; });
  if (it == sys.endpoints.end()) return false;
  auto ep = *it;
  ep->present = false;
  sys.InvalidateStreamsOf(*ep);
  sys.endpoints.erase(it);
  // Kept while it has streams, so their events are still signalled and they still count as
  // started; UpdateStartedCount drops it once they are gone.
  if (!ep->streams.empty()) sys.removed.push_back(ep);
  PostSimple(sys, Notice::Removed, id);
  sys.ChooseDefaults(ep->flow);
  return true;
}

namespace {

bool SetEndpointStateLocked(System& sys, const std::wstring& id, DWORD state) {
  auto ep = sys.Find(id);
  if (!ep) return false;
  // Setting the state it already has succeeds without a notice.
  if (ep->state == state) return true;
  ep->state = state;
  // Going back to active later does not revive these streams; the application has to open new
  // ones.
  if (state != DEVICE_STATE_ACTIVE) sys.InvalidateStreamsOf(*ep);
  Notice n;
  n.kind = Notice::StateChanged;
  n.id = id;
  n.state = state;
  sys.Post(std::move(n));
  sys.ChooseDefaults(ep->flow);
  return true;
}

// Accepts exactly one state, not a combination of the bits.
bool KnownState(DWORD state) {
  return state == DEVICE_STATE_ACTIVE || state == DEVICE_STATE_DISABLED || state == DEVICE_STATE_NOTPRESENT ||
         state == DEVICE_STATE_UNPLUGGED;
}

}  // namespace

bool SetEndpointState(const std::wstring& id, DWORD state) { return SetEndpointStates({id}, state); }

bool SetEndpointStates(const std::vector<std::wstring>& ids, DWORD state) {
  if (!KnownState(state)) return false;
  System& sys = Sys();
  // One lock for the whole list: the dispatcher cannot run between two changes, so a listener told
  // of the first already finds them all made.
  std::lock_guard<std::mutex> lock(sys.mu);
  bool all = true;
  // The call stands before `&& all`, so the remaining endpoints are still changed after one was
  // not found.
  for (const std::wstring& id : ids) all = SetEndpointStateLocked(sys, id, state) && all;
  return all;
}

bool SetProperty(const std::wstring& id, const PROPERTYKEY& key, const PROPVARIANT& value) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  SetPropertyLocked(*ep, key, value);
  Notice n;
  n.kind = Notice::PropertyChanged;
  n.id = id;
  n.key = key;
  sys.Post(std::move(n));
  return true;
}

bool SetFriendlyName(const std::wstring& id, const std::wstring& name) {
  PROPVARIANT v;
  InitPropVariantFromString(name.c_str(), &v);
  bool ok = SetProperty(id, PKEY_Device_FriendlyName, v);
  PropVariantClear(&v);
  return ok;
}

static bool SetDefaultRoles(const std::wstring& id, int firstRole, int lastRole) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep || !IsActive(*ep)) return false;
  for (int role = firstRole; role <= lastRole; ++role) {
    std::wstring& cur = sys.defaults[ep->flow][role];
    // A role that already has this default posts nothing, so setting it for all three roles may
    // post fewer than three notices.
    if (cur == id) continue;
    cur = id;
    Notice n;
    n.kind = Notice::DefaultChanged;
    n.flow = ep->flow;
    n.role = static_cast<ERole>(role);
    n.id = id;
    sys.Post(std::move(n));
  }
  return true;
}

bool SetDefaultEndpoint(const std::wstring& id) { return SetDefaultRoles(id, 0, 2); }
bool SetDefaultEndpoint(const std::wstring& id, ERole role) {
  if (role < eConsole || role > eCommunications) return false;
  return SetDefaultRoles(id, role, role);
}

bool InvalidateStreams(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  // Only the streams that exist now are hit; the endpoint stays active and new ones can be opened.
  sys.InvalidateStreamsOf(*ep);
  return true;
}

bool SetEndpointVolume(const std::wstring& id, float level) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(level >= 0.0f && level <= 1.0f)) return false;
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  ep->volume = level;
  PostVolumeChange(sys, ep, nullptr);
  return true;
}

std::optional<float> GetEndpointVolume(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return std::nullopt;
  return ep->volume;
}

bool SetCaptureSource(const std::wstring& id, std::shared_ptr<CaptureSource> source) {
  System& sys = Sys();
  std::shared_ptr<CaptureSource> old;
  {
    std::unique_lock<std::mutex> lock(sys.mu);
    auto ep = sys.Find(id);
    if (!ep || ep->flow != eCapture) return false;
    // The clock reads the source without the lock, so it may be replaced only between periods.
    sys.WaitClockIdle(lock);
    old = std::move(ep->source);
    ep->source = std::move(source);
    // `tick` is the next period to run, so the new source is read from frame 0 there.
    ep->sourceTick0 = sys.tick;
  }
  return true;  // the old source goes away here, outside the lock
}

// Makes the microphone hear the speaker, replacing any earlier path. An empty speaker only removes
// the path, and the delay and gain are then not checked.
bool SetEchoPath(const std::wstring& mic, const std::wstring& speaker, int delayMs, double gainDb) {
  if (!speaker.empty() && (delayMs < 0 || delayMs > 1000 || !std::isfinite(gainDb))) return false;
  System& sys = Sys();
  std::unique_lock<std::mutex> lock(sys.mu);
  auto m = sys.Find(mic);
  if (!m || m->flow != eCapture) return false;
  std::shared_ptr<Endpoint> sp;
  if (!speaker.empty()) {
    sp = sys.Find(speaker);
    if (!sp || sp->flow != eRender) return false;
  }
  sys.WaitClockIdle(lock);
  // The history is shared by every microphone that hears this speaker and goes with the last one.
  // An empty history also lets RunTick skip the mix when nothing plays.
  if (m->echoSpeaker && --m->echoSpeaker->echoUsers == 0) m->echoSpeaker->history.clear();
  m->echoSpeaker = sp;
  if (!sp) return true;
  ++sp->echoUsers;
  // Two seconds of mono, enough for the longest delay allowed, 1000 ms. A history already in use
  // by another microphone is kept as it is.
  if (sp->history.empty()) sp->history.assign(static_cast<size_t>(sp->rate) * 2, 0.0f);
  // 50 ms at 48000 Hz gives 2400 speaker frames.
  m->echoDelayFrames = static_cast<uint32_t>(static_cast<uint64_t>(delayMs) * sp->rate / 1000);
  // Decibels to a factor: -20 dB gives 0.1 and 0 dB gives 1.
  m->echoGain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
  return true;
}

bool StartCollecting(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep || ep->flow != eRender) return false;
  ep->collecting = true;
  ep->collected.clear();
  return true;
}

RenderedAudio TakeRendered(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  RenderedAudio r;
  auto ep = sys.Find(id);
  if (!ep) return r;
  r.sampleRate = ep->rate;
  r.channels = ep->channels;
  // Hands over what was collected since the last take and leaves an empty buffer; collecting goes
  // on.
  r.samples.swap(ep->collected);
  return r;
}

bool StopCollecting(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  ep->collecting = false;
  ep->collected.clear();
  return true;
}

// Returns a token for RemoveRenderTap, or 0 for an empty tap or an endpoint that is missing or not
// for rendering.
int AddRenderTap(const std::wstring& id, RenderTap tap) {
  if (!tap) return 0;
  System& sys = Sys();
  std::unique_lock<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep || ep->flow != eRender) return 0;
  sys.WaitClockIdle(lock);
  int token = ++sys.tapCounter;
  ep->taps.emplace_back(token, std::move(tap));
  return token;
}

void RemoveRenderTap(int token) {
  System& sys = Sys();
  RenderTap old;
  std::unique_lock<std::mutex> lock(sys.mu);
  // The clock calls taps without the lock, so waiting here makes sure the tap is not in the middle
  // of a call when it is taken out.
  sys.WaitClockIdle(lock);
  for (auto& ep : sys.endpoints) {
    for (auto it = ep->taps.begin(); it != ep->taps.end(); ++it) {
      if (it->first == token) {
        old = std::move(it->second);
        ep->taps.erase(it);
        lock.unlock();
        return;
      }
    }
  }
}

// Makes the next `times` matching operations fail with `hr`; a negative count lasts until
// ClearFailures or Reset. Entries are tried in the order they were added.
void InjectFailure(Op op, HRESULT hr, const std::wstring& id, int times) {
  if (times == 0) return;
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  sys.failures.push_back(Failure{op, hr, id, times});
}

void ClearFailures() {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  sys.failures.clear();
}

bool AddSession(const std::wstring& id, DWORD processId) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  ep->sessions.push_back(processId);
  return true;
}

bool RemoveSession(const std::wstring& id, DWORD processId) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  // The same process may be listed more than once, and one call removes one entry.
  auto it = std::find(ep->sessions.begin(), ep->sessions.end(), processId);
  if (it == ep->sessions.end()) return false;
  ep->sessions.erase(it);
  return true;
}

bool SetNextPacketFlags(const std::wstring& id, DWORD flags, int packets) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep || ep->flow != eCapture) return false;
  ep->nextPacketFlags = flags;
  // Replaces any count still left from an earlier call; 0 ends it.
  ep->nextPacketFlagCount = packets;
  return true;
}

bool WithholdCapture(const std::wstring& id, bool withhold) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return false;
  ep->withholdCapture = withhold;
  if (withhold) return true;
  // The held packets were queued all along, so clearing the counters releases them together. The
  // signal then wakes the applications to fetch them.
  for (auto& s : ep->streams) s->withheld = s->withheldFrames = 0;
  sys.SignalStarted(ep.get());
  return true;
}

void SetManualClock(bool manual) {
  System& sys = Sys();
  std::unique_lock<std::mutex> lock(sys.mu);
  sys.manualClock = manual;
  sys.clockCv.notify_all();
  // After this returns no automatic period is still running, so a test can go on with AdvanceClock
  // from a steady state.
  sys.WaitClockIdle(lock);
}

void StallClock(int ms) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  // Replaces an earlier stall, so a shorter one can end it sooner. Afterwards the clock catches up
  // or, past its limit, skips ahead. AdvanceClock takes no notice of it.
  sys.stalledUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  sys.clockCv.notify_all();
}

// Runs the periods at once on the calling thread and signals the applications only after the last.
// Where they must refill or empty their buffers in between, advance in smaller steps.
void AdvanceClock(int periods) {
  System& sys = Sys();
  std::unique_lock<std::mutex> lock(sys.mu);
  sys.WaitClockIdle(lock);
  for (int i = 0; i < periods; ++i) {
    sys.RunTick(lock, false);
    sys.WaitClockIdle(lock);
  }
  sys.SignalStarted(nullptr);
}

void SignalEvents(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (ep) sys.SignalStarted(ep.get());
}

void FlushNotifications() {
  System& sys = Sys();
  std::unique_lock<std::mutex> lock(sys.mu);
  // On the dispatcher's own thread the current notice cannot finish until this returns, so it does
  // not wait.
  if (std::this_thread::get_id() == sys.dispatcherThread) return;
  // Fixed at the time of the call: notices posted while waiting are not waited for.
  uint64_t target = sys.queuedCount;
  sys.idleCv.wait(lock, [&] { return sys.deliveredCount >= target; });
}

int StartedStreamCount(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return 0;
  int n = 0;
  for (auto& s : ep->streams)
    if (s->started) ++n;
  return n;
}

// One running stream decides the answer. Otherwise a stream that ran and stopped outranks one that
// was only initialized.
StreamActivity EndpointStreamActivity(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return StreamActivity::None;
  bool initialized = false, stopped = false;
  for (auto& s : ep->streams) {
    if (s->started) return StreamActivity::Running;
    stopped = stopped || s->stoppedAfterRun;
    initialized = initialized || s->initialized;
  }
  if (stopped) return StreamActivity::Stopped;
  return initialized ? StreamActivity::Initialized : StreamActivity::None;
}

int AddStreamObserver(const std::wstring& id, std::function<void()> observer) {
  if (!observer) return 0;
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return 0;
  int token = ++sys.observerCounter;
  ep->streamObservers.emplace_back(token, std::move(observer));
  return token;
}

void RemoveStreamObserver(int token) {
  if (token == 0) return;
  System& sys = Sys();
  std::function<void()> old;  // destroyed outside the lock
  std::unique_lock<std::mutex> lock(sys.mu);
  // Removed endpoints keep their observers, so they are searched as well.
  for (auto* list : {&sys.endpoints, &sys.removed})
    for (auto& ep : *list)
      for (auto it = ep->streamObservers.begin(); it != ep->streamObservers.end(); ++it)
        if (it->first == token) {
          old = std::move(it->second);
          ep->streamObservers.erase(it);
          break;
        }
  // Once this returns the observer is no longer running, so what it uses can be destroyed. An
  // observer that removes itself runs on the dispatcher thread and must not wait.
  if (std::this_thread::get_id() != sys.dispatcherThread)
    sys.idleCv.wait(lock, [&] { return sys.observerInFlight != token; });
  lock.unlock();
}

namespace {
// Kept per thread, so applications opening streams on different threads do not take each other's
// process id.
thread_local DWORD tlProcessId = 0;
}  // namespace

void SetThreadProcessId(DWORD processId) { tlProcessId = processId; }
DWORD detail::ThreadProcessId() { return tlProcessId; }

// The period in which the source's frame 0 falls. Set against CaptureStreamStartPeriod it shows
// how far into the source a recording began: 520 against 500 is 20 periods.
std::optional<uint64_t> CaptureSourcePeriod(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep || ep->flow != eCapture) return std::nullopt;
  return ep->sourceTick0;
}

std::optional<uint64_t> CaptureStreamStartPeriod(const std::wstring& id, DWORD processId) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  auto ep = sys.Find(id);
  if (!ep) return std::nullopt;
  for (auto& s : ep->streams)
    if (s->started && s->flow == eCapture && s->processId == processId) return s->startPeriod;
  return std::nullopt;
}

// The furthest position of any stream on the endpoint, or 0 without one. Removed endpoints count
// too, so it can still be read after the device has gone.
uint64_t StreamPosition(const std::wstring& id) {
  System& sys = Sys();
  std::lock_guard<std::mutex> lock(sys.mu);
  uint64_t best = 0;
  for (auto* list : {&sys.endpoints, &sys.removed})
    for (auto& ep : *list)
      if (ep->id == id)
        for (auto& s : ep->streams) best = std::max(best, s->position);
  return best;
}

}  // namespace audio_sim
