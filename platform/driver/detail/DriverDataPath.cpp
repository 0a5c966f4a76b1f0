// The virtual audio device's data path: its endpoints in the simulated audio
// system, the capture ring fed by WRITE_DATA and the render ring that feeds
// READ_DATA.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/driver/detail/DriverDevice.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/Synch.h"
#include "platform/win32/WinError.h"

namespace driver_standin::detail {

namespace {

// Events kept per direction and kind; the counts go on beyond.
constexpr size_t kMaxEvents = 100000;

void Note(std::vector<PathEvent>& events, uint64_t position, uint32_t samples) {
  if (events.size() < kMaxEvents) events.push_back({position, samples});
}

float ToFloat(int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483647.0); }

int32_t ToInt(float f) {
  const double v = std::clamp(static_cast<double>(f), -1.0, 1.0) * 2147483647.0;
  return static_cast<int32_t>(std::lrint(v));
}

// The virtual microphone's capture source: each clock period takes one
// period from the device (the same one for every stream of that period).
class MicSource final : public audio_sim::CaptureSource {
 public:
  explicit MicSource(std::weak_ptr<DriverDevice> device) : device_(std::move(device)) {}
  void Read(uint64_t firstFrame, float* out, uint32_t frames, uint32_t channels, uint32_t rate) override {
    auto device = device_.lock();
    if (!device || rate == 0 || frames == 0) return;
    const uint64_t tick = (firstFrame * 100 + rate - 1) / rate;
    device->CapturePeriod(tick, block_);
    for (uint32_t f = 0; f < frames; ++f) {
      // A stream at another rate gets the period stretched to its frames.
      const uint32_t i = rate == kSampleRate ? std::min(f, kSamplesPerPeriod - 1)
                                             : static_cast<uint32_t>(uint64_t{f} * kSamplesPerPeriod / frames);
      for (uint32_t c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = block_[i];
    }
  }

 private:
  std::weak_ptr<DriverDevice> device_;
  float block_[kSamplesPerPeriod] = {};
};

}  // namespace

void DriverDevice::ProvideEndpoint(uint32_t direction, const std::wstring& name) {
  std::lock_guard<std::mutex> endpoints(endpointMu_);
  if (onPulse_) {
    // The server's virtual device, loaded (or reloaded under its new name) by the path.
    auto& path = pulse_[direction - 1];
    if (!path) {
      path = std::make_unique<PulsePath>(weak_from_this(), direction);
      if (direction == kCapture) SetMicWake(path->Wake());
    }
    const std::wstring id = path->Provide(name);
    int observer;
    {
      std::lock_guard<std::mutex> lock(mu);
      observer = filters_[direction - 1].observer;
    }
    if (observer == 0) {
      std::weak_ptr<DriverDevice> self = weak_from_this();
      observer = audio_pulse::AddUseObserver([self, direction] {
        if (auto device = self.lock()) device->OnStreamChange(direction);
      });
    }
    std::lock_guard<std::mutex> lock(mu);
    Filter& f = filters_[direction - 1];
    // A device the server could not load now (it is gone for a while, or
    // refused) is still the path's: the path loads it once it can and names
    // its endpoint then (PathLoaded); until then the filter keeps the
    // endpoint it had, or the microphone would discard every write.
    if (!id.empty()) f.endpointId = id;
    f.name = name;
    f.observer = observer;
    f.lastState = 1;
    return;
  }
  std::wstring id, oldName;
  {
    std::lock_guard<std::mutex> lock(mu);
    id = filters_[direction - 1].endpointId;
    oldName = filters_[direction - 1].name;
  }
  // Reconfigured in place: the endpoint keeps its id.
  if (!id.empty() && audio_sim::SetEndpointState(id, DEVICE_STATE_ACTIVE)) {
    if (name != oldName) audio_sim::SetFriendlyName(id, name);
    std::lock_guard<std::mutex> lock(mu);
    filters_[direction - 1].name = name;
    return;
  }
  audio_sim::EndpointDesc desc;
  desc.name = name;
  desc.flow = direction == kCapture ? eCapture : eRender;
  desc.sampleRate = kSampleRate;
  desc.channels = 1;
  id = audio_sim::AddEndpoint(desc);
  std::weak_ptr<DriverDevice> self = weak_from_this();
  int tap = 0;
  if (direction == kCapture) {
    audio_sim::SetCaptureSource(id, std::make_shared<MicSource>(self));
  } else {
    tap = audio_sim::AddRenderTap(id, [self](const float* samples, uint32_t frames, uint32_t channels, uint32_t) {
      if (auto device = self.lock()) device->RenderPeriod(samples, frames, channels);
    });
  }
  const int observer = audio_sim::AddStreamObserver(id, [self, direction] {
    if (auto device = self.lock()) device->OnStreamChange(direction);
  });
  std::lock_guard<std::mutex> lock(mu);
  Filter& f = filters_[direction - 1];
  f.endpointId = id;
  f.name = name;
  f.observer = observer;
  f.tap = tap;
  f.lastState = 1;
}

void DriverDevice::Shutdown() {
  std::lock_guard<std::mutex> endpoints(endpointMu_);
  std::vector<Request> pending;
  Filter filters[2];
  {
    std::lock_guard<std::mutex> lock(mu);
    shutDown_ = true;
    micWake_ = nullptr;  // the path goes below
    for (auto& r : reads_) pending.push_back(r.request);
    reads_.clear();
    for (auto& [id, open] : opens_) {
      for (auto& w : open.waits) pending.push_back(w);
      open.waits.clear();
      open.registered = false;
    }
    for (int d = 0; d < 2; ++d) {
      filters[d] = std::move(filters_[d]);
      filters_[d] = Filter{};
      enabled_[d] = false;
    }
  }
  for (auto& r : pending) r->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
  if (onPulse_) {
    for (int d = 0; d < 2; ++d) {
      if (filters[d].observer) audio_pulse::RemoveUseObserver(filters[d].observer);
      pulse_[d].reset();  // stops the data path and unloads the device
    }
    return;
  }
  for (int d = 0; d < 2; ++d) {
    const Filter& f = filters[d];
    if (f.endpointId.empty()) continue;
    audio_sim::RemoveStreamObserver(f.observer);
    if (f.tap) audio_sim::RemoveRenderTap(f.tap);
    if (d == 0) audio_sim::SetCaptureSource(f.endpointId, nullptr);
    audio_sim::RemoveEndpoint(f.endpointId);
  }
}

void DriverDevice::Write(const Request& request) {
  thread_local std::vector<int32_t> samples;
  const uint32_t count = request->OutputLength() / 4;
  if (samples.size() < count) samples.resize(count);
  if (!request->WithBuffers([&](const void*, void* out) {
        if (count > 0) std::memcpy(samples.data(), out, count * 4u);
      }))
    return;
  std::wstring mic;
  {
    std::lock_guard<std::mutex> lock(mu);
    mic = filters_[0].endpointId;
  }
  const bool recording = !mic.empty() && InUse(kCapture, mic);
  uint64_t position = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    position = capWritten_;
    capWritten_ += count;
    if (!recording) {
      DiscardCapture();
    } else {
      capFresh_ += count;
      capLastWrite_ = std::chrono::steady_clock::now();
      if (micWake_) SetEvent(micWake_);
      uint32_t dropped = 0;
      uint64_t dropPosition = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (capCount_ == kRingSamples) {
          if (dropped++ == 0) dropPosition = position + i - capCount_;
          capHead_ = (capHead_ + 1) % kRingSamples;
          --capCount_;
        }
        capRing_[(capHead_ + capCount_) % kRingSamples] = samples[i];
        ++capCount_;
      }
      if (dropped > 0) {
        counts_[0].droppedSamples += dropped;
        Note(counts_[0].dropEvents, dropPosition, dropped);
      }
    }
  }
  request->Complete(ERROR_SUCCESS, request->OutputLength());
  CallWriteTaps(samples.data(), count, position);
}

bool DriverDevice::InUse(uint32_t direction, const std::wstring& endpointId) {
  if (onPulse_) {
    auto which = direction == kCapture ? audio_pulse::VirtualDevice::Mic : audio_pulse::VirtualDevice::Speakers;
    return audio_pulse::VirtualDeviceUse(which) == audio_pulse::Use::Running;
  }
  return audio_sim::EndpointStreamActivity(endpointId) == audio_sim::StreamActivity::Running;
}

void DriverDevice::CapturePeriod(uint64_t tick, float* out) {
  uint64_t shedToLog = 0, shedInAll = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (tick != capTick_) {
      capTick_ = tick;
      shedToLog = ShedStaleFill(capCount_);
      shedInAll = counts_[0].staleSamples;
      const uint32_t n = std::min(capCount_, kSamplesPerPeriod);
      TakeCapture(capBlock_, n);
      std::fill(capBlock_ + n, capBlock_ + kSamplesPerPeriod, 0.0f);
      if (n < kSamplesPerPeriod) {
        ++counts_[0].underflows;
        Note(counts_[0].underflowEvents, capDelivered_ + n, kSamplesPerPeriod - n);
      }
      capDelivered_ += kSamplesPerPeriod;
    }
    std::memcpy(out, capBlock_, sizeof capBlock_);
  }
  LogShed(shedToLog, shedInAll);
}

void DriverDevice::DiscardCapture() {
  capHead_ = capCount_ = capFresh_ = 0;
  capFilling_ = true;
  capShed_.Restart();
}

void DriverDevice::TakeCapture(float* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = ToFloat(capRing_[(capHead_ + i) % kRingSamples]);
  capHead_ = (capHead_ + n) % kRingSamples;
  capCount_ -= n;
}

DriverDevice::MicFeed DriverDevice::FeedMic(uint32_t streamHolds, bool serverTaking, uint32_t serverRanDry) {
  MicFeed feed;
  uint64_t shedToLog = 0, shedInAll = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    const uint32_t fresh = std::exchange(capFresh_, 0);
    feed.sawWrite = fresh > 0;
    const bool wasFilling = capFilling_;
    if (capFilling_) {
      // A recording began: once the server takes from the stream, what the
      // stream and the ring hold together is set to the cushion. Anything
      // more is audio that waited for the server to start (a new recording
      // can keep it waiting for a second or two), and would stay as delay
      // for the whole recording.
      if (!serverTaking) {
        feed.filling = true;
        return feed;
      }
      const uint32_t held = capCount_ + streamHolds;
      const uint32_t excess = std::min(capCount_, held > kCushionSamples ? held - kCushionSamples : 0u);
      capHead_ = (capHead_ + excess) % kRingSamples;
      capCount_ -= excess;
      capFilling_ = false;
      capCushion_.Reset();
      capShed_.SetNominal(capCushion_.Size());
    } else if (feed.sawWrite) {
      // What the stream and the ring held before this write: the low point
      // of their cycle, which the shedder watches.
      RelaxMicCushion(std::chrono::steady_clock::now());
      shedToLog = ShedStaleFill(capCount_ - std::min(capCount_, fresh) + streamHolds);
      shedInAll = counts_[0].staleSamples;
    } else if (serverTaking && streamHolds == 0 && capCount_ == 0) {
      // The server ran dry: the stream gets a period of silence, and what the
      // writer brings next waits behind it. When the writer came later than
      // the cushion allows on this machine, that is kept as a cushion a
      // period larger rather than shed (up to kMaxCushionSamples), until the
      // server has gone kCushionRelax without running dry. A server
      // that drains faster than it plays (catching up after it stopped for
      // a while) runs dry with the writer on time; that says nothing of the
      // writer, and the cushion stays.
      MicRanDry(1);
      capDelivered_ += kSamplesPerPeriod;
      feed.dry = true;
    }
    // The server reports each time it found the stream empty, a gap the
    // program recording hears as silence: one this thread just answered
    // with a period of silence counts once.
    const uint32_t unanswered = serverRanDry - std::min(serverRanDry, feed.dry ? 1u : 0u);
    if (unanswered > 0 && !wasFilling) MicRanDry(unanswered);
    feed.samples = capCount_;
  }
  LogShed(shedToLog, shedInAll);
  return feed;
}

void DriverDevice::MicRanDry(uint32_t times) {
  counts_[0].underflows += times;
  Note(counts_[0].underflowEvents, capDelivered_, times * kSamplesPerPeriod);
  const auto now = std::chrono::steady_clock::now();
  if (capCushion_.RanDry(now, now - capLastWrite_ > kWriterLate)) capShed_.SetNominal(capCushion_.Size());
}

void DriverDevice::RelaxMicCushion(std::chrono::steady_clock::time_point now) {
  // What then stands beyond the cushion is shed a second later.
  if (capCushion_.Relax(now)) capShed_.SetNominal(capCushion_.Size());
}

uint32_t DriverDevice::TakeMic(float* out, uint32_t most) {
  std::lock_guard<std::mutex> lock(mu);
  const uint32_t n = std::min(capCount_, most);
  TakeCapture(out, n);
  capDelivered_ += n;
  return n;
}

void DriverDevice::LogShed(uint64_t shedToLog, uint64_t shedInAll) {
  if (shedToLog > 0) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "virtual microphone: the ring stood beyond its cushion for a second: dropped %.0f ms (%.0f ms in all)",
                  shedToLog * 1000.0 / kSampleRate, shedInAll * 1000.0 / kSampleRate);
    writeLog(2, line);
  }
}

uint64_t DriverDevice::ShedStaleFill(uint32_t fill) {
  const auto now = StaleFillShedder::Clock::now();
  // What stands in the server's stream is shed from the ring's oldest audio.
  const uint32_t stale = capShed_.Observe(fill, now, capCount_);
  if (stale > 0) {
    Note(counts_[0].dropEvents, capWritten_ - capCount_, stale);
    counts_[0].droppedSamples += stale;
    counts_[0].staleSamples += stale;
    capHead_ = (capHead_ + stale) % kRingSamples;
    capCount_ -= stale;
  }
  return capShed_.TakeLogDue(now);
}

void DriverDevice::Read(const Request& request) {
  std::lock_guard<std::mutex> lock(mu);
  reads_.push_back({request->OpenId(), request});  // served by the render periods
}

void DriverDevice::RenderPeriod(const float* samples, uint32_t frames, uint32_t channels) {
  // On the server the speakers' monitor goes on delivering once no program
  // plays into them (the end of what the server held, then silence), where
  // the simulated speakers bring nothing. None of it belongs to a use: taken,
  // it would complete the reads a pipeline keeps pending between uses, and
  // the next use would open with it before its own sound.
  if (onPulse_ && !InUse(kRender, std::wstring())) {
    std::lock_guard<std::mutex> lock(mu);
    spkHead_ = spkCount_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    const uint64_t first = spkPlayed_;
    spkPlayed_ += frames;
    if (!enabled_[1] || frames == 0) return;
    uint32_t dropped = 0;
    uint64_t dropPosition = 0;
    for (uint32_t f = 0; f < frames; ++f) {
      if (spkCount_ == kRingSamples) {
        if (dropped++ == 0) dropPosition = first + f - spkCount_;
        spkHead_ = (spkHead_ + 1) % kRingSamples;
        --spkCount_;
      }
      spkRing_[(spkHead_ + spkCount_) % kRingSamples] = ToInt(samples[static_cast<size_t>(f) * channels]);
      ++spkCount_;
    }
    if (dropped > 0) {
      counts_[1].droppedSamples += dropped;
      Note(counts_[1].dropEvents, dropPosition, dropped);
    }
    if (reads_.empty()) {
      ++counts_[1].underflows;
      Note(counts_[1].underflowEvents, first, frames);
    }
    // The oldest pending reads take what the ring holds, each up to its capacity.
    served_.clear();
    uint32_t used = 0;
    while (spkCount_ > 0 && !reads_.empty()) {
      Request r = std::move(reads_.front().request);
      reads_.pop_front();
      const uint32_t n = std::min(spkCount_, r->OutputLength() / 4);
      for (uint32_t i = 0; i < n; ++i) servedSamples_[used + i] = spkRing_[(spkHead_ + i) % kRingSamples];
      spkHead_ = (spkHead_ + n) % kRingSamples;
      spkCount_ -= n;
      served_.push_back({std::move(r), used, n});
      used += n;
    }
  }
  for (auto& s : served_) {
    s.request->CompleteWith(ERROR_SUCCESS, [&](const void*, void* out) {
      std::memcpy(out, &servedSamples_[s.first], s.count * 4u);
      return s.count * 4u;
    });
  }
  served_.clear();
}

}  // namespace driver_standin::detail
