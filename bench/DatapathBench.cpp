// Whole-path driver data path benchmark, on the virtual-device stand-in and
// the simulated audio system (or, with --backend pulse, the PulseAudio
// server the client library finds), for --seconds N (default 60):
// - a 20 ms tick writes 320 samples through a DataWriter while a simulated
//   application records the virtual microphone;
// - a simulated player plays into the virtual speakers, read by a DataReader.
// Every sample carries its own stream position in its value, so each arrival
// is matched to the write (or the played period) it came from. Latency is
// from the tick that handed a write to the DataWriter (or from the period in
// which the speakers played a block) to the arrival of its first sample at
// the recording application (or at the DataReader's consumer). The tick
// runs in the middle of the simulated 10 ms period, as a timer that is not
// tied to the audio clock settles anywhere in it; a tick on the period
// boundary would race the period for the same samples.
// On PulseAudio a speaker block's latency runs from the moment the player
// handed it to the audio system (the server's own clock is not observable),
// and the tick keeps no particular phase.
// Figures count after the first second. It prints a detail line on stderr
// and ends with one summary line:
//   datapath: seconds=S mic_underflows=U mic_latency_ms=X spk_drops=D spk_latency_ms=Y cpu_us_per_10ms=Z
// (latencies are means; the detail line has the maxima and 99th percentiles,
// and how often the tick itself woke more than 5 ms late: such a tick meets
// a period that finds the ring empty, and the period of silence stays in the
// ring as latency; CPU is the whole process's, over the measured time).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/driver/BufferPool.h"
#include "audio/driver/DataReader.h"
#include "audio/driver/DataWriter.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/SimApps.h"
#include "platform/driver/VirtualDriver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kTickSamples = 320;
constexpr uint32_t kWrap = 1u << 22;  // positions carried in a sample value, modulo

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A position as a written 32-bit sample, and back from the float the recorder gets.
int32_t MicTag(uint64_t position) { return static_cast<int32_t>((position % kWrap + 1) << 8); }
int64_t MicPosition(float f) {
  if (f == 0.0f) return -1;
  return std::lround(static_cast<double>(f) * 2147483647.0 / 256.0) - 1;
}
// A position as a played float sample (exact: below 2^23 units of 2^-23), and
// back from the 32-bit sample the reader gets.
float SpeakerTag(uint64_t position) { return static_cast<float>(position % kWrap + 1) / 8388608.0f; }
int64_t SpeakerPosition(int32_t v) {
  if (v == 0) return -1;
  return std::lround(static_cast<double>(v) / 2147483647.0 * 8388608.0) - 1;
}
// Unwraps a position modulo kWrap to the one nearest `near`.
uint64_t Unwrap(int64_t wrapped, uint64_t near) {
  const int64_t base = static_cast<int64_t>(near) - static_cast<int64_t>(near % kWrap);
  int64_t best = base + wrapped;
  for (int64_t c : {best - static_cast<int64_t>(kWrap), best + static_cast<int64_t>(kWrap)})
    if (c >= 0 && std::llabs(c - static_cast<int64_t>(near)) < std::llabs(best - static_cast<int64_t>(near))) best = c;
  return static_cast<uint64_t>(std::max<int64_t>(best, 0));
}

// Plays sample positions as values; with `handed` set, notes each block's
// first position and when it was handed over.
class TaggedSource final : public audio_sim::CaptureSource {
 public:
  std::mutex* mutex = nullptr;
  std::vector<std::pair<int64_t, Clock::time_point>>* handed = nullptr;
  void Read(uint64_t firstFrame, float* out, uint32_t frames, uint32_t channels, uint32_t) override {
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = SpeakerTag(firstFrame + f);
    if (handed && frames > 0) {
      std::lock_guard<std::mutex> lock(*mutex);
      if (handed->size() < handed->capacity())
        handed->emplace_back(static_cast<int64_t>(firstFrame % kWrap), Clock::now());
    }
  }
};

// Filled entries for the writer (a fixed ring: no allocation while running).
struct Filled {
  std::mutex mutex;
  TransferEntry* ring[64] = {};
  size_t head = 0, count = 0;
  static TransferEntry* Next(void* user) {
    auto* f = static_cast<Filled*>(user);
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->count == 0) return nullptr;
    TransferEntry* e = f->ring[f->head];
    f->head = (f->head + 1) % 64;
    --f->count;
    return e;
  }
  bool Push(TransferEntry* e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 64) return false;
    ring[(head + count) % 64] = e;
    ++count;
    return true;
  }
};

// What the reader delivered: the first position of each block and when.
struct Delivered {
  BufferPool* pool = nullptr;
  std::mutex mutex;
  std::vector<std::pair<int64_t, Clock::time_point>> blocks;
  static void Consume(void* user, TransferEntry* entry, CVSSTATUS) {
    auto* d = static_cast<Delivered*>(user);
    const auto now = Clock::now();
    if (entry->GetBytesTransferred() >= 4) {
      int32_t first;
      std::memcpy(&first, entry->GetBuffer().GetData(), 4);
      std::lock_guard<std::mutex> lock(d->mutex);
      if (d->blocks.size() < d->blocks.capacity()) d->blocks.emplace_back(SpeakerPosition(first), now);
    }
    d->pool->ReturnBuffer(entry);
  }
};

struct Stats {
  double mean = 0, p99 = 0, max = 0;
  size_t n = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1)];
  s.max = v.back();
  return s;
}

int Fail(const char* what) {
  std::fprintf(stderr, "datapath_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool pulse = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "pulse") == 0 || std::strcmp(argv[i + 1], "sim") == 0)) {
      pulse = std::strcmp(argv[++i], "pulse") == 0;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--backend sim|pulse]\n", argv[0]);
      return 2;
    }
  }
  if (seconds < 2) return Fail("--seconds must be at least 2");
  if (pulse) {
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    if (!audio_pulse::WaitConnected(std::chrono::seconds(5))) return Fail("no PulseAudio server answers");
  }

  driver_standin::Install();
  int rc = 0;
  char summary[256] = {};
  {
    PlxConsDeviceInterface mic;  // the capture supervisor's handle
    PlxConsDeviceInterface speakers;  // the render supervisor's handle
    if (mic.OpenDeviceInterface() != CVSSTATUS_SUCCESS || speakers.OpenDeviceInterface() != CVSSTATUS_SUCCESS)
      return Fail("cannot open the driver");
    if (mic.CreateFilter(PlxMakeCaptureFilterDescriptor(0)) != CVSSTATUS_SUCCESS ||
        speakers.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)) != CVSSTATUS_SUCCESS)
      return Fail("cannot create the filters");
    const std::wstring micId = driver_standin::EndpointId(PLX_DIRECTION_CAPTURE);
    const std::wstring speakerId = driver_standin::EndpointId(PLX_DIRECTION_RENDER);

    // The speakers' played periods: the first position of each, and when.
    std::mutex playedMutex;
    std::vector<std::pair<int64_t, Clock::time_point>> played;
    played.reserve(static_cast<size_t>(seconds) * 100 + 1000);
    const int tap = pulse ? 0 : audio_sim::AddRenderTap(speakerId, [&](const float* s, uint32_t frames, uint32_t, uint32_t) {
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(playedMutex);
      if (frames > 0 && played.size() < played.capacity())
        played.emplace_back(s[0] == 0.0f ? -1 : std::lround(static_cast<double>(s[0]) * 8388608.0) - 1, now);
    });

    audio_sim::SimRecorder recorder;
    audio_sim::SimPlayer player;
    if (recorder.Open(micId) != S_OK || recorder.Start() != S_OK) return Fail("cannot record the virtual microphone");

    BufferPool writePool(1, 4, 160), readPool(1, 4, 160);
    if (writePool.AllocateBuffers(8) != CVSSTATUS_SUCCESS || readPool.AllocateBuffers(8) != CVSSTATUS_SUCCESS)
      return Fail("cannot allocate the buffers");
    Filled filled;
    DataWriter writer(&mic, &writePool, 160);
    Delivered delivered;
    delivered.pool = &readPool;
    delivered.blocks.reserve(static_cast<size_t>(seconds) * 100 + 1000);
    DataReader reader(&speakers, &readPool, 160);
    if (writer.Start(&Filled::Next, &filled) != CVSSTATUS_SUCCESS ||
        reader.Start(&Delivered::Consume, &delivered) != CVSSTATUS_SUCCESS)
      return Fail("cannot start the data path");
    auto source = std::make_shared<TaggedSource>();
    if (pulse) {
      source->mutex = &playedMutex;
      source->handed = &played;
    }
    if (player.Open(speakerId) != S_OK || player.Start(source) != S_OK)
      return Fail("cannot play into the virtual speakers");

    // The tick's phase: the middle of a period. A period boundary is where the
    // recording stream's position moves.
    if (!recorder.WaitForFrames(480, 5000)) return Fail("the recording application gets nothing");
    Clock::time_point boundary = Clock::now();
    for (int seen = pulse ? 2 : 0; seen < 2;) {
      const uint64_t before = audio_sim::StreamPosition(micId);
      const auto limit = Clock::now() + 100ms;
      while (audio_sim::StreamPosition(micId) == before && Clock::now() < limit) std::this_thread::yield();
      boundary = Clock::now();
      ++seen;
    }
    auto tickAt = boundary + 5ms;

    const size_t ticks = static_cast<size_t>(seconds) * 50;
    std::vector<Clock::time_point> writeTimes(ticks);
    const auto start = tickAt;
    const auto measureFrom = start + 1s;
    driver_standin::PathCounts micAt1s, spkAt1s;
    bool snapshot = false;
    double cpuAt1s = 0;
    uint64_t position = 0;
    int lostTicks = 0;
    int lateTicks = 0;
    double maxLateMs = 0;
    for (size_t k = 0; k < ticks; ++k) {
      std::this_thread::sleep_until(tickAt);
      if (!snapshot && Clock::now() >= measureFrom) {
        micAt1s = driver_standin::Counts(PLX_DIRECTION_CAPTURE);
        spkAt1s = driver_standin::Counts(PLX_DIRECTION_RENDER);
        cpuAt1s = CpuSeconds();
        snapshot = true;
      }
      writeTimes[k] = Clock::now();
      if (writeTimes[k] >= measureFrom) {
        const double late = Ms(writeTimes[k] - tickAt);
        maxLateMs = std::max(maxLateMs, late);
        if (late > 5.0) ++lateTicks;  // past the middle of the period: the period may have come first
      }
      for (uint32_t half = 0; half < 2; ++half) {
        TransferEntry* e = writePool.GetBuffer();
        if (e == nullptr) {
          ++lostTicks;
          position += 160;
          continue;
        }
        auto* p = reinterpret_cast<int32_t*>(e->GetBuffer().GetData());
        for (uint32_t i = 0; i < 160; ++i) p[i] = MicTag(position++);
        e->SetTransferRange(e->GetBuffer().GetData(), 640);
        if (!filled.Push(e)) writePool.ReturnBuffer(e);
      }
      writer.TriggerTransfer();
      tickAt += 20ms;
    }
    const auto end = Clock::now();
    const double cpu = CpuSeconds() - cpuAt1s;
    const auto micEnd = driver_standin::Counts(PLX_DIRECTION_CAPTURE);
    const auto spkEnd = driver_standin::Counts(PLX_DIRECTION_RENDER);
    std::this_thread::sleep_for(50ms);  // the last period's arrivals
    player.Close();
    reader.Stop();
    writer.Stop();
    recorder.Close();
    if (tap) audio_sim::RemoveRenderTap(tap);

    // Microphone: the first arrival of each write's first sample.
    std::vector<Clock::time_point> arrival(ticks, Clock::time_point{});
    {
      const auto samples = recorder.Samples();
      size_t i = 0;
      uint64_t near = 0;
      for (const auto& packet : recorder.Packets()) {
        for (uint32_t f = 0; f < packet.frames && i < samples.size(); ++f, ++i) {
          const int64_t wrapped = MicPosition(samples[i]);
          if (wrapped < 0) continue;
          const uint64_t pos = Unwrap(wrapped, near);
          near = pos;
          if (pos % kTickSamples == 0 && pos / kTickSamples < ticks && arrival[pos / kTickSamples] == Clock::time_point{})
            arrival[pos / kTickSamples] = packet.arrival;
        }
      }
    }
    std::vector<double> micLatency;
    size_t missing = 0;
    for (size_t k = 0; k < ticks; ++k) {
      if (writeTimes[k] < measureFrom) continue;
      if (arrival[k] == Clock::time_point{}) {
        ++missing;
        continue;
      }
      micLatency.push_back(Ms(arrival[k] - writeTimes[k]));
    }

    // Speakers: each delivered block's first sample against the period that played it.
    std::vector<double> spkLatency;
    {
      std::lock_guard<std::mutex> lock(playedMutex);
      std::lock_guard<std::mutex> dlock(delivered.mutex);
      // Periods that played the source (not silence), with unwrapped first positions.
      std::vector<std::pair<uint64_t, Clock::time_point>> periods;
      uint64_t near = 0;
      for (const auto& [wrapped, when] : played) {
        if (wrapped < 0) continue;
        near = Unwrap(wrapped, near);
        periods.emplace_back(near, when);
      }
      size_t j = 0;
      near = 0;
      for (const auto& [wrapped, when] : delivered.blocks) {
        if (wrapped < 0) continue;
        const uint64_t pos = Unwrap(wrapped, near);
        near = pos;
        if (when < measureFrom) continue;
        // The played period that holds `pos` (160 consecutive positions).
        while (j + 1 < periods.size() && periods[j + 1].first <= pos) ++j;
        // A played period holds 160 positions; a block the player handed over runs to the next one.
        const uint64_t blockEnd =
            pulse && j + 1 < periods.size() ? periods[j + 1].first : (j < periods.size() ? periods[j].first + 160 : 0);
        if (j < periods.size() && periods[j].first <= pos && pos < blockEnd)
          spkLatency.push_back(Ms(when - periods[j].second));
      }
    }

    const double measured = std::chrono::duration<double>(end - measureFrom).count();
    const uint64_t underflows = micEnd.underflows - micAt1s.underflows;
    const uint64_t drops = spkEnd.droppedSamples - spkAt1s.droppedSamples;
    const Stats micStats = Summarise(micLatency);
    const Stats spkStats = Summarise(spkLatency);
    std::fprintf(stderr,
                 "datapath detail: mic writes=%zu missing=%zu lost_ticks=%d ticks_late_over_5ms=%d tick_late_max_ms=%.1f latency_ms mean=%.3f p99=%.3f max=%.3f "
                 "dropped=%llu | spk blocks=%zu latency_ms mean=%.3f p99=%.3f max=%.3f underflows=%llu\n",
                 micStats.n, missing, lostTicks, lateTicks, maxLateMs, micStats.mean, micStats.p99, micStats.max,
                 static_cast<unsigned long long>(micEnd.droppedSamples - micAt1s.droppedSamples), spkStats.n, spkStats.mean,
                 spkStats.p99, spkStats.max, static_cast<unsigned long long>(spkEnd.underflows - spkAt1s.underflows));
    std::snprintf(summary, sizeof summary,
                "datapath: seconds=%d mic_underflows=%llu mic_latency_ms=%.3f spk_drops=%llu spk_latency_ms=%.3f "
                "cpu_us_per_10ms=%.1f\n",
                seconds, static_cast<unsigned long long>(underflows), micStats.mean, static_cast<unsigned long long>(drops),
                spkStats.mean, cpu * 1e6 / (measured * 100.0));
    if (micStats.n == 0 || spkStats.n == 0) rc = 1;
  }
  // The handles are closed (their last console lines are out): the summary comes last.
  driver_standin::Remove();
  std::fputs(summary, stdout);
  return rc;
}
