// Echo-cancellation benchmark of the voice-capture object on the simulated
// audio system. A player plays far-end speech (espeak-ng) on the speaker,
// which leaks into the microphone at -6 dB, 40 ms late; the microphone's own
// source is near-end speech of another voice in some segments:
//   0-6 s far end only, 6-10 s double talk, 10-14 s near end only,
//   14-20 s far end only again.
// A VoiceDMO on that pair is pulled every 20 ms as the capture tick does
// (on the simulated system's manual clock, so the run is not real time).
// The output is aligned with the microphone by cross-correlation; then
//   erle_db = microphone / output energy over the far-end-only segments
//             (the first 2 s left out),
//   near_end_change_db = output / microphone energy over the near-end-only one,
//   cpu_us_per_frame = the stand-in's processing thread-CPU time per 20 ms.
// One summary line: "aec: erle_db=X near_end_change_db=Y cpu_us_per_frame=Z".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "DspTestAudio.h"
#include "audio/dmo/VoiceDMO.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"

namespace {

constexpr size_t kRate = 16000;
constexpr size_t kSeconds = 20;
constexpr size_t kTotal = kRate * kSeconds;
constexpr int kEchoDelayMs = 40;
constexpr double kEchoGainDb = -6.0;

const char* kFarText =
    "Good morning everyone, thank you for joining the call today. I would like to start with a short review of "
    "last week's numbers, then we can move on to the plans for the next quarter. Sales grew in every region, "
    "and the new product line did better than we expected. Customer feedback has been positive, although a few "
    "people asked for clearer documentation and faster delivery. Let us talk about how we can improve both.";
const char* kNearText =
    "Sorry to interrupt, but could you share the slides again? I think the last chart was cut off on my screen, "
    "and I would like to see the figures for the northern region before we go on. Thanks, that is much better.";

// Speech laid out from `from` to `to` (seconds), looping the text's audio as needed.
void Place(std::vector<float>& out, const std::vector<int16_t>& speech, double from, double to) {
  size_t a = static_cast<size_t>(from * kRate), b = static_cast<size_t>(to * kRate);
  for (size_t i = a, j = 0; i < b && i < out.size(); ++i, ++j) out[i] = speech[j % speech.size()] / 32768.0f;
}

double Energy(const std::vector<float>& s, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) e += double(s[i]) * s[i];
  return e;
}

double Db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }


uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// For comparison on the same machine and load: the library alone, configured
// as the stand-in configures it, on the same microphone and reference signals.
double LibraryAloneUsPerFrame(const std::vector<float>& mic, const std::vector<float>& ref) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  const webrtc::StreamConfig mono(kRate, 1);
  apm->Initialize({{mono, mono, mono, mono}});
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm->noise_suppression()->Enable(true);
  apm->voice_detection()->Enable(true);
  std::vector<float> r(160), m(160), o(160);
  const uint64_t t0 = ThreadCpuNs();
  for (size_t at = 0; at + 160 <= mic.size(); at += 160) {
    std::copy(ref.begin() + at, ref.begin() + at + 160, r.begin());
    std::copy(mic.begin() + at, mic.begin() + at + 160, m.begin());
    const float* ri[1] = {r.data()};
    float* ro[1] = {r.data()};
    apm->ProcessReverseStream(ri, mono, mono, ro);
    apm->set_stream_delay_ms(20);
    const float* mi[1] = {m.data()};
    float* oo[1] = {o.data()};
    apm->ProcessStream(mi, mono, mono, oo);
  }
  return (ThreadCpuNs() - t0) / 1000.0 / (mic.size() / 320.0);
}

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

int Run() {
  const std::vector<int16_t> farSpeech = dsp_test::Speech16k(kFarText, "en-us");
  const std::vector<int16_t> nearSpeech = dsp_test::Speech16k(kNearText, "en-gb+f3");
  std::vector<float> far(kTotal, 0.0f), nearEnd(kTotal, 0.0f);
  Place(far, farSpeech, 0, 10);
  Place(far, std::vector<int16_t>(farSpeech.begin() + farSpeech.size() / 2, farSpeech.end()), 14, 20);
  Place(nearEnd, nearSpeech, 6, 14);

  audio_sim::Reset();
  dmo_standin::Reset();
  audio_sim::EndpointDesc mic;
  mic.id = L"{0.0.1.00000000}.{bench-mic}";
  mic.name = L"Bench Microphone";
  mic.flow = eCapture;
  mic.sampleRate = kRate;
  mic.channels = 1;
  audio_sim::EndpointDesc spk = mic;
  spk.id = L"{0.0.0.00000000}.{bench-speaker}";
  spk.name = L"Bench Speaker";
  spk.flow = eRender;
  audio_sim::AddEndpoint(mic);
  audio_sim::AddEndpoint(spk);
  audio_sim::SetManualClock(true);
  audio_sim::SetEchoPath(mic.id, spk.id, kEchoDelayMs, kEchoGainDb);
  audio_sim::SetCaptureSource(mic.id, audio_sim::MakeSamplesSource(nearEnd, kRate, false));

  // The player: a shared render stream on the speaker, fed one period before each period runs.
  Ref<IMMDeviceEnumerator> en;
  Ref<IMMDevice> dev;
  Ref<IAudioClient> client;
  Ref<IAudioRenderClient> render;
  CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                   reinterpret_cast<void**>(&en.p));
  if (!en.p || en.p->GetDevice(spk.id.c_str(), &dev.p) != S_OK ||
      dev.p->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client.p)) != S_OK) {
    std::fprintf(stderr, "cannot open the speaker\n");
    return 1;
  }
  const WAVEFORMATEX wf = {WAVE_FORMAT_IEEE_FLOAT, 1, kRate, kRate * 4, 4, 32, 0};
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (client.p->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, &wf, nullptr) !=
          S_OK ||
      client.p->SetEventHandle(ev) != S_OK ||
      client.p->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render.p)) != S_OK ||
      client.p->Start() != S_OK) {
    std::fprintf(stderr, "cannot start the player\n");
    return 1;
  }

  std::vector<float> output;
  output.reserve(kTotal);
  {
    VoiceDMO dmo(mic.id, spk.id);
    std::deque<int16_t> accumulated;
    for (size_t period = 0; period < kTotal / 160; ++period) {
      BYTE* data = nullptr;
      if (render.p->GetBuffer(160, &data) == S_OK) {
        std::copy(far.begin() + period * 160, far.begin() + (period + 1) * 160, reinterpret_cast<float*>(data));
        render.p->ReleaseBuffer(160, 0);
      }
      audio_sim::AdvanceClock(1);
      if (period % 2 == 0) continue;
      // The capture tick: pull until 320 samples are held or nothing comes.
      while (accumulated.size() < 320) {
        BYTE* bytes = nullptr;
        DWORD length = 0;
        dmo.ProcessOutput(bytes, length);
        if (length == 0) break;
        const int16_t* s = reinterpret_cast<const int16_t*>(bytes);
        accumulated.insert(accumulated.end(), s, s + length / 2);
      }
      size_t n = std::min<size_t>(320, accumulated.size());
      for (size_t i = 0; i < n; ++i) output.push_back(accumulated[i] / 32767.0f);
      accumulated.erase(accumulated.begin(), accumulated.begin() + n);
    }
  }
  client.p->Stop();
  CloseHandle(ev);

  // What the microphone recorded: its own source plus the echo.
  const float gain = static_cast<float>(std::pow(10.0, kEchoGainDb / 20.0));
  const size_t delay = kRate * kEchoDelayMs / 1000;
  std::vector<float> micIn(kTotal);
  for (size_t i = 0; i < kTotal; ++i) micIn[i] = nearEnd[i] + (i >= delay ? far[i - delay] * gain : 0.0f);

  const size_t lag = dsp_test::BestLag(micIn, output, 10 * kRate, 14 * kRate - kRate / 10, kRate / 10);
  std::vector<float> aligned(kTotal, 0.0f);
  for (size_t i = 0; i + lag < output.size() && i < kTotal; ++i) aligned[i] = output[i + lag];
  const size_t end = std::min(kTotal, output.size() > lag ? output.size() - lag : 0);
  const double micFar = Energy(micIn, 2 * kRate, 6 * kRate) + Energy(micIn, 14 * kRate, end);
  const double outFar = Energy(aligned, 2 * kRate, 6 * kRate) + Energy(aligned, 14 * kRate, end);
  const double erle = Db(micFar / outFar);
  const double nearChange = Db(Energy(aligned, 10 * kRate, 14 * kRate) / Energy(micIn, 10 * kRate, 14 * kRate));
  const dmo_standin::Counters c = dmo_standin::GetCounters();
  const double cpuUs = c.blocksProcessed ? c.processingCpuNs / 1000.0 / (c.blocksProcessed / 2.0) : 0.0;
  std::fprintf(stderr, "output delay %.1f ms, blocks %llu, reference blocks missing %llu, fifo drops %llu\n",
               lag * 1000.0 / kRate, static_cast<unsigned long long>(c.blocksProcessed),
               static_cast<unsigned long long>(c.referenceBlocksMissing),
               static_cast<unsigned long long>(c.fifoDrops));
  std::fprintf(stderr, "library alone on the same input: %.0f us per 20 ms\n", LibraryAloneUsPerFrame(micIn, far));
  std::printf("aec: erle_db=%.1f near_end_change_db=%.2f cpu_us_per_frame=%.0f\n", erle, nearChange, cpuUs);
  audio_sim::Reset();
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "aec_bench: %s\n", e.what());
    return 1;
  }
}
