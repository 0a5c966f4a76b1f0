// The road to the speakers on a private sound server: paplay plays speech
// over a quiet noise floor into the virtual speakers, the render pipeline
// carries it to the test speakers, and two loopback recorders of this
// process keep what each of the two sinks played, both placed by their
// packets' arrival times. The daemon asks for the scheduling a desktop's
// sound server runs with.
//
// Usage: speakers_bench [--seconds N] [--server pulseaudio|pipewire] [--processing]
// It ends with one summary line:
//   speakers: seconds=S added_latency_ms=X median_latency_ms=M underflows=U cutoffs=C load_avg=L
// X and M: the largest and the median lag, over 5 s windows after the first
// 2 s, at which the 20 ms energy envelope of what the test speakers played
// matches that of what the virtual speakers played: the delay the road adds.
// U: how often the server found the pipeline's stream into the test speakers
// empty over the S seconds. C: runs of 3 ms or more of exact zeros in what
// the test speakers played while the speech went on (the noise floor never
// gives one). The speaker processing (the denoiser) is off unless
// --processing is given: it makes exact zeros of the noise floor now and
// then, which would count as cut-offs. L: the one-minute load average at
// the end (/proc/loadavg).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "PulseTestServer.h"
#include "RecordingLines.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "audio/render/QuorvelRender.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/SimApps.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr size_t kRate = 16000;

double LoadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Speech over a noise floor at -50 dB, at least `seconds` long, as a 16-bit file.
bool WriteSpeech(const std::string& path, double seconds) {
  const std::vector<int16_t> sentence = dsp_test::Speech16k(
      "What the other side says is played on the speakers. The product carries it word by word, and every word "
      "arrives in its turn, without a click between the words.");
  if (sentence.empty()) return false;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -50.0 / 20.0));
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < static_cast<size_t>(seconds * kRate); ++i) {
    const double v = std::clamp(sentence[i % sentence.size()] + noise(rng), -32768.0, 32767.0);
    const auto s = static_cast<int16_t>(std::lrint(v));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return static_cast<bool>(out);
}

// A loopback recording laid on the time line from t0 (16 kHz samples).
std::vector<float> Line(const audio_sim::SimRecorder& r, Clock::time_point t0, size_t length) {
  auto [samples, packets] = recording_lines::At16k(r);
  return recording_lines::ByArrival(samples, packets, t0, length);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool pipewire = false, processing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(10, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "pulseaudio") == 0 || std::strcmp(argv[i + 1], "pipewire") == 0)) {
      pipewire = std::strcmp(argv[++i], "pipewire") == 0;
    } else if (std::strcmp(argv[i], "--processing") == 0) {
      processing = true;
    } else {
      std::fprintf(stderr, "usage: speakers_bench [--seconds N] [--server pulseaudio|pipewire] [--processing]\n");
      return 2;
    }
  }
  logging_standin::SetCaptureHook([](uint32_t, const std::string&) {});

  PulseTestServer server;
  std::string error;
  server.UseDesktopScheduling();
  if (!server.Start(&error, pipewire ? PulseTestServer::Kind::PipeWire : PulseTestServer::Kind::PulseAudio)) {
    std::fprintf(stderr, "speakers_bench: no sound server: %s\n", error.c_str());
    return 1;
  }
  audio_backend::UseBackend(audio_backend::Backend::Pulse);
  if (!audio_pulse::WaitConnected(std::chrono::seconds(10))) {
    std::fprintf(stderr, "speakers_bench: the sound server did not answer\n");
    return 1;
  }
  const std::string speech = server.Dir() + "/speech.raw";
  if (!WriteSpeech(speech, seconds + 10)) {
    std::fprintf(stderr, "speakers_bench: no speech from espeak-ng\n");
    return 1;
  }

  gConfig.bs = 10;
  gConfig.bc = 8;
  driver_standin::Install();
  gEnumerator.Create();
  auto controller = std::make_shared<Controller>(nullptr, nullptr, false);
  {
    std::lock_guard<std::mutex> lock(controller->speakerMutex);
    controller->selectedSpeaker = AudioDeviceInfo{0, L"test_speakers", L"Test Speakers"};
  }
  controller->speakerProcessingEnabled = processing;
  PlxConsDeviceInterface dev;
  dev.OpenDeviceInterface();
  auto render = std::make_unique<QuorvelRender>(controller, dev);
  try {
    render->StartRender();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speakers_bench: StartRender failed: %s\n", e.what());
    return 1;
  }
  render->mRunning = true;

  const std::wstring virtualSpeakers = driver_standin::EndpointId(driver_standin::kRender);
  audio_sim::SimRecorder played(41005), heard(41006);
  if (FAILED(played.Open(virtualSpeakers, 100, true)) || FAILED(heard.Open(L"test_speakers", 100, true)) ||
      FAILED(played.Start()) || FAILED(heard.Start())) {
    std::fprintf(stderr, "speakers_bench: cannot record the sinks' monitors\n");
    return 1;
  }
  const pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                                     "quorvel_virtual_speakers", speech});
  for (int i = 0; i < 500 && !render->IsSpeakerInUse(); ++i) std::this_thread::sleep_for(20ms);
  if (player <= 0 || !render->IsSpeakerInUse()) {
    std::fprintf(stderr, "speakers_bench: the virtual speakers were not used\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const uint64_t underflows0 = audio_pulse::DeviceRenderUnderflows();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t underflows = audio_pulse::DeviceRenderUnderflows() - underflows0;
  const double load = LoadAverage();
  heard.Stop();
  played.Stop();
  kill(player, SIGTERM);
  WaitProgram(player, std::chrono::seconds(10));
  render->mRunning = false;
  render->StopRender();
  render.reset();
  dev.Close();

  // Both recordings on one time line.
  const auto playedPackets = played.Packets(), heardPackets = heard.Packets();
  if (playedPackets.empty() || heardPackets.empty()) {
    std::fprintf(stderr, "speakers_bench: nothing was recorded\n");
    return 1;
  }
  const Clock::time_point t0 = playedPackets.front().arrival;
  const size_t length = static_cast<size_t>(
      std::chrono::duration<double>(heardPackets.back().arrival - t0).count() * kRate + heardPackets.back().frames);
  const std::vector<float> in = Line(played, t0, length), out = Line(heard, t0, length);
  constexpr size_t kWindow = 5 * kRate, kMaxLag = kRate * 3 / 10;
  std::vector<double> lags;
  for (size_t from = 2 * kRate; from + kWindow + kMaxLag <= length; from += kWindow) {
    const dsp_test::EnvelopeMatch m = dsp_test::MatchEnvelope(in, out, from, from + kWindow, kMaxLag);
    if (m.correlation >= 0.6) lags.push_back(m.lag * 1000.0 / kRate);
  }
  if (lags.empty()) {
    std::fprintf(stderr, "speakers_bench: the speech was not found in what the test speakers played\n");
    return 1;
  }
  std::vector<double> sorted = lags;
  std::sort(sorted.begin(), sorted.end());
  std::string byWindow;
  for (double lag : lags) byWindow += " " + std::to_string(static_cast<int>(std::lround(lag)));

  // Cut-offs in what the test speakers played, at their own rate.
  const std::vector<float> sink = heard.Samples();
  const auto first = std::find_if(sink.begin(), sink.end(), [](float x) { return x != 0.0f; });
  const auto last = std::find_if(sink.rbegin(), sink.rend(), [](float x) { return x != 0.0f; });
  const size_t run = heard.SampleRate() * 3 / 1000;
  size_t cutoffs = 0, zeros = 0;
  for (auto it = first; it < last.base(); ++it) {
    if (*it == 0.0f) {
      ++zeros;
      continue;
    }
    if (zeros >= run) ++cutoffs;
    zeros = 0;
  }
  std::fprintf(stderr, "speakers_bench: lag by 5 s window (ms):%s; the sound server at real-time priority: %s\n",
               byWindow.c_str(), server.RunsInRealTime() ? "yes" : "no (the system refused)");
  std::printf("speakers: seconds=%d added_latency_ms=%.1f median_latency_ms=%.1f underflows=%llu cutoffs=%zu "
              "load_avg=%.2f\n",
              seconds, sorted.back(), sorted[sorted.size() / 2], static_cast<unsigned long long>(underflows), cutoffs,
              load);
  driver_standin::Remove();
  return 0;
}
