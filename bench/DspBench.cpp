// Kernels of the local frame processing: RNNoise alone (both builds of the
// module), the denoiser on one 20 ms frame, and the playout buffer's push and
// pull of one frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "audio/LocalFrameProcessor.h"
#include "audio/wasapi/EndpointSetup.h"
#include "media/Denoiser.h"
#include "media/FrameConversions.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "media/SmartAudioBuffer.h"
#include "third_party/rnnoise/RnnoiseModule.h"

namespace {

// Noisy speech-like input: a few harmonics plus noise, 16-bit scale.
std::vector<float> TestSignal(size_t n, float rate) {
  std::srand(3);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    float t = static_cast<float>(i) / rate;
    s[i] = 6000.0f * std::sin(2 * 3.14159265f * 180 * t) + 3000.0f * std::sin(2 * 3.14159265f * 540 * t) +
           static_cast<float>(std::rand() % 4001 - 2000);
  }
  return s;
}

// One RNNoise frame in each build of the module: the guarded one (what the
// product runs) and the bounds-checked one (sanitizer builds), measured in
// the same run so that their ratio means something on a busy machine.
void BM_RnnoiseFrame(benchmark::State& state, const QvRnnoiseVariant* variant) {
  QvRnnoise* rn = variant->create();
  if (rn == nullptr) {
    state.SkipWithError("RNNoise state could not be created");
    return;
  }
  const auto input = TestSignal(48000, 48000.0f);
  std::vector<float> frame(QV_RNNOISE_FRAME_SIZE);
  size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(input.begin() + pos, QV_RNNOISE_FRAME_SIZE, frame.begin());
    benchmark::DoNotOptimize(variant->process_frame(rn, frame.data()));
    pos = (pos + QV_RNNOISE_FRAME_SIZE) % input.size();
  }
  variant->destroy(rn);
}
BENCHMARK_CAPTURE(BM_RnnoiseFrame, guarded, &qv_rnnoise_guarded);
BENCHMARK_CAPTURE(BM_RnnoiseFrame, checked, &qv_rnnoise_checked);

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The two builds side by side on the same frames, one call each per
// iteration (which goes first alternates), each call timed on its own. Run
// one after the other, the two benchmarks above see whatever the machine was
// doing at the time, and their ratio moves with it; interleaved call by call,
// both builds meet the same machine. Counters: the median call of each build
// (a call stretched by preemption is left out alike for both), their ratio,
// and the ratio of the means for comparison.
void BM_RnnoiseGuardedVsChecked(benchmark::State& state) {
  const QvRnnoiseVariant* variants[2] = {&qv_rnnoise_guarded, &qv_rnnoise_checked};
  QvRnnoise* instances[2] = {variants[0]->create(), variants[1]->create()};
  if (instances[0] == nullptr || instances[1] == nullptr) {
    state.SkipWithError("RNNoise state could not be created");
    for (int i = 0; i < 2; ++i) variants[i]->destroy(instances[i]);  // NULL is ignored
    return;
  }
  const auto input = TestSignal(48000, 48000.0f);
  std::vector<float> frame(QV_RNNOISE_FRAME_SIZE);
  std::vector<double> ns[2];
  for (auto& v : ns) v.reserve(static_cast<size_t>(state.max_iterations));
  size_t pos = 0;
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int i = (first + k) % 2;
      std::copy_n(input.begin() + pos, QV_RNNOISE_FRAME_SIZE, frame.begin());
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(variants[i]->process_frame(instances[i], frame.data()));
      const auto end = std::chrono::steady_clock::now();
      ns[i].push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    pos = (pos + QV_RNNOISE_FRAME_SIZE) % input.size();
    first = 1 - first;
  }
  for (int i = 0; i < 2; ++i) variants[i]->destroy(instances[i]);
  if (ns[0].empty()) return;
  const double guarded = Median(ns[0]), checked = Median(ns[1]);
  state.counters["guarded_us"] = guarded / 1000.0;
  state.counters["checked_us"] = checked / 1000.0;
  state.counters["ratio"] = guarded / checked;
  state.counters["mean_ratio"] = Mean(ns[0]) / Mean(ns[1]);
}
BENCHMARK(BM_RnnoiseGuardedVsChecked);

void BM_DenoiserProcess(benchmark::State& state) {
  Denoiser d;
  d.Create();
  if (!d.HasModel()) {
    state.SkipWithError("RNNoise state could not be created");
    return;
  }
  const auto signal = TestSignal(16000, 16000.0f);
  std::vector<int16_t> input(signal.begin(), signal.end());
  std::vector<int16_t> frame(320);
  size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(input.begin() + pos, 320, frame.begin());
    d.Process(&frame[0], &frame[0]);
    d.Process(&frame[160], &frame[160]);
    benchmark::DoNotOptimize(frame.data());
    pos = (pos + 320) % input.size();
  }
}
BENCHMARK(BM_DenoiserProcess);

void BM_SmartAudioBufferPushPull(benchmark::State& state) {
  SmartAudioBuffer buf(SmartAudioBuffer::Config{});
  buf.Reset();
  std::vector<float> frame(320, 0.25f), out(320);
  for (auto _ : state) {
    buf.Push(frame);
    buf.Pull(out, 320);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SmartAudioBufferPushPull);

// One outgoing frame: pre denoiser on both halves, voice detection and gain
// control on, mic check off.
void BM_ProcessFrameLocally(benchmark::State& state) {
  gConfig.nc_pre = true;
  gConfig.vad = true;
  gConfig.agc = true;
  auto controller = std::make_shared<Controller>(nullptr, nullptr, false);
  LocalFrameProcessor processor(controller);
  processor.ApplyOptions();
  if (!processor.PreDenoiser().HasModel() || !processor.HasVoiceDetector()) {
    state.SkipWithError("RNNoise state or voice detector missing");
    return;
  }
  const auto signal = TestSignal(16000, 16000.0f);
  std::vector<float> input(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) input[i] = signal[i] / 32767.0f;
  std::vector<float> frame(320);
  size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(input.begin() + pos, 320, frame.begin());
    benchmark::DoNotOptimize(processor.ProcessFrameLocally(frame.data()));
    pos = (pos + 320) % input.size();
  }
}
BENCHMARK(BM_ProcessFrameLocally);

// The driver sample conversions on one 20 ms frame (320 samples), with
// samples beyond full scale (the gain reaches 20) so the saturation works.
constexpr uint32_t kFrameSamples = 320;

void BM_ConvertToDriverFormat(benchmark::State& state) {
  std::vector<float> in(kFrameSamples);
  for (uint32_t i = 0; i < kFrameSamples; ++i) in[i] = 1.5f * std::sin(0.05f * static_cast<float>(i));
  std::vector<int32_t> out(kFrameSamples);
  for (auto _ : state) {
    plx_wasapi::ConvertToDriverFormat(plx_wasapi::kDriverInt32, reinterpret_cast<uint8_t*>(out.data()), in.data(),
                                      kFrameSamples * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameSamples);
}
BENCHMARK(BM_ConvertToDriverFormat);

void BM_ConvertFromDriverFormat(benchmark::State& state) {
  std::vector<int32_t> samples(kFrameSamples);
  for (uint32_t i = 0; i < kFrameSamples; ++i)
    samples[i] = static_cast<int32_t>(2147483647.0 * std::sin(0.05 * static_cast<double>(i)));
  std::vector<int32_t> buffer(kFrameSamples);
  for (auto _ : state) {
    // The conversion runs in place: refill first (a 1280-byte copy, timed too).
    std::memcpy(buffer.data(), samples.data(), kFrameSamples * 4);
    plx_wasapi::ConvertFromDriverFormat(reinterpret_cast<uint8_t*>(buffer.data()), kFrameSamples * 4);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameSamples);
}
BENCHMARK(BM_ConvertFromDriverFormat);

}  // namespace

BENCHMARK_MAIN();
