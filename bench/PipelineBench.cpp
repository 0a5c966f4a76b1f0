// Whole capture pipeline: the microphone plays espeak-ng speech mixed with
// pink noise at +5 dB SNR, a speaker serves the echo canceller, a simulated
// application records the virtual microphone. Local denoise mode, then accent
// mode against the stand-in service in a process of its own (echo mode).
//
// Usage: pipeline_bench [--seconds N] [--fault] [--backend sim|pulse]
// Per mode one line:
//   pipeline: mode=<m> frames=N gaps=G added_latency_ms=X snr_gain_db=Y cpu_us_per_frame=Z
//             product_cpu_us_per_frame=P harness_cpu_us_per_frame=H dropped_ms=D
// With --fault (accent; the service killed 20 s into the call, restarted 5 s later):
//   pipeline: mode=fault injection_ms=I longest_gap_ms=L resumed_after_s=R
//
// sim (the default): input and output lie on the simulated system's period
// clock: the sample the microphone delivered in period P and the one the
// recorder got in period P are at the same place, so X is the lag (in whole
// samples) at which what the recorder got correlates best with what the
// microphone played, near where their 20 ms energy envelopes match, the
// largest over 5 s windows after the first 2 s of the recording. (The
// samples' own correlation peaks at every pitch period of voiced speech;
// alone, which peak won moved by up to 20 ms between windows of an
// unchanged delay.) Standard error also shows the lag at which the samples
// reached the driver (placed at the recorder's position when they came) and
// how the gaps split.
// pulse: a private PulseAudio daemon (own runtime folder, -n, minimal
// script) with a test microphone fed by a player; a second recorder takes the
// test microphone as the reference, and both recordings are placed by their
// packets' arrival times. The daemon asks for the scheduling a desktop's
// sound server runs with (its I/O threads at real-time priority); standard
// error says whether it got it.
// G: runs of silence for want of data that the pipeline counted (a tick
// without DMO or playout samples) plus periods the virtual microphone was
// short of samples. Y: on 20 ms frames aligned by their window's lag, the
// output/input energy change where the clean speech speaks minus that where
// it is silent. Z: the process's CPU time per frame written; P and H split
// it: H is the simulated world's threads (the simulated system's clock and
// notification threads, the simulated programs that play into the
// microphone and record the virtual microphone, named "sim-clock",
// "sim-notify", "sim-app") and the bench's write tap, timed on the thread it
// runs on; P is the rest (threads that ended during the run included).
// Standard error shows the CPU per frame by thread name. D: audio the road
// shed after a hiccup left it standing (the accumulation, the voice-capture
// object's output, the virtual microphone's ring, the playout buffer).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "audio/capture/QuorvelCapture.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "PulseTestServer.h"
#include "RecordingLines.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/SimApps.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"
#include "tools/standin_service/TestCerts.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using recording_lines::AtPositions;
using recording_lines::At16k;
using recording_lines::ByArrival;
constexpr int kRate = 16000;
const std::wstring kMic = L"{0.0.1.00000000}.{bench-mic}";
const std::wstring kSpeaker = L"{0.0.0.00000000}.{bench-speaker}";

// What the sim microphone plays: the mix (speech + noise) and the speech
// alone, looped, from the source's first frame on.
struct MicSignal {
  std::vector<float> mix;
  std::vector<float> clean;
};

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

pid_t StartService(const std::string& cert, const std::string& key, int grpcPort, int httpPort) {
  const std::string program = QV_STANDIN_SERVICE_PROGRAM;
  std::vector<std::string> args = {program,      "--port", std::to_string(grpcPort), "--http-port", std::to_string(httpPort),
                                   "--cert",     cert,     "--key",                  key,           "--mode",
                                   "echo",       "--accent-model", "accent-bench"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void StopService(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// CPU time (ns) of each of this process's threads by id, with its name.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
};
std::map<int, ThreadTime> ThreadTimes() {
  std::map<int, ThreadTime> times;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadTime t;
    std::ifstream(entry.path() / "comm") >> t.name;
    std::ifstream(entry.path() / "schedstat") >> t.ns;
    times[std::atoi(entry.path().filename().c_str())] = t;
  }
  return times;
}

bool IsHarnessThread(const std::string& name) {
  return name == "sim-clock" || name == "sim-notify" || name == "sim-app";
}

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU (us) spent from `before` to `after` by the harness's threads, and by
// thread name (all threads).
double HarnessUs(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                 std::map<std::string, double>* byName) {
  double harness = 0;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const uint64_t start = it != before.end() && it->second.name == t.name ? it->second.ns : 0;
    const double us = static_cast<double>(t.ns - std::min(start, t.ns)) / 1000.0;
    (*byName)[t.name] += us;
    if (IsHarnessThread(t.name)) harness += us;
  }
  return harness;
}

// Three signals on one time line (16 kHz samples): what the microphone
// played, its speech alone, and what the recorder got.
struct Lines {
  std::vector<float> mic, clean, out;
};

struct Analysis {
  double worstLagMs = 0;
  double snrGainDb = 0;
};

// The lag of out against in over in[from, to): where the 20 ms energy
// envelopes match best (up to maxLag, in 1 ms steps), then to the sample
// where the samples themselves correlate best within 3 ms of that, less than
// a pitch period of voiced speech, so that the neighbouring peaks of the
// samples' correlation cannot win.
size_t WindowLag(const std::vector<float>& in, const std::vector<float>& out, size_t from, size_t to,
                 size_t maxLag) {
  constexpr size_t kRefine = kRate * 3 / 1000;
  const size_t coarse = dsp_test::MatchEnvelope(in, out, from, to, maxLag).lag;
  return dsp_test::BestLag(in, out, from, to, coarse + kRefine, coarse > kRefine ? coarse - kRefine : 0);
}

// The lag of each 5 s window after the first 2 s (the largest is the added
// latency) and the energy change on speech frames against noise-only frames,
// each frame compared with the output at its window's lag.
Analysis Analyze(const Lines& l) {
  constexpr size_t kMaxLag = kRate * 3 / 10;
  constexpr size_t kWindow = 5 * kRate;
  constexpr size_t kFrame = 320;
  const size_t length = std::min({l.mic.size(), l.clean.size(), l.out.size()});
  double peakClean = 0;
  for (size_t i = 0; i < length; ++i) peakClean = std::max(peakClean, static_cast<double>(l.clean[i] * l.clean[i]));
  Analysis a;
  double inSpeech = 0, outSpeech = 0, inNoise = 0, outNoise = 0;
  for (size_t from = 2 * kRate; from + kWindow + kMaxLag <= length; from += kWindow) {
    const size_t lag = WindowLag(l.mic, l.out, from, from + kWindow, kMaxLag);
    a.worstLagMs = std::max(a.worstLagMs, lag * 1000.0 / kRate);
    for (size_t f = from; f + kFrame <= from + kWindow; f += kFrame) {
      double c = 0, in = 0, out = 0;
      for (size_t k = f; k < f + kFrame; ++k) {
        c += l.clean[k] * l.clean[k];
        in += l.mic[k] * l.mic[k];
        out += l.out[k + lag] * l.out[k + lag];
      }
      if (c / kFrame > peakClean * 1e-3) {
        inSpeech += in;
        outSpeech += out;
      } else if (c / kFrame < peakClean * 1e-6) {
        inNoise += in;
        outNoise += out;
      }
    }
  }
  const double speechChange = 10 * std::log10((outSpeech + 1e-12) / (inSpeech + 1e-12));
  const double noiseChange = 10 * std::log10((outNoise + 1e-12) / (inNoise + 1e-12));
  a.snrGainDb = speechChange - noiseChange;
  return a;
}

// Where in the looped signal a recording of it begins (modulo the loop):
// 20 ms energy envelopes of 4 s of the recording from `from` on, against the
// loop's envelope at every 10 ms, then the best sample lag near that place.
uint64_t FindInLoop(const std::vector<float>& loop, const std::vector<float>& recording, size_t from) {
  constexpr size_t kStep = kRate / 100, kFrame = 2 * kStep, kFrames = 200;
  const size_t size = loop.size();
  if (size < kFrame || recording.size() < from + kFrames * kFrame) return 0;
  auto energy = [](const float* x, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += x[i] * x[i];
    return std::log10(e + 1e-9);
  };
  std::vector<double> rec(kFrames);
  for (size_t j = 0; j < kFrames; ++j) rec[j] = energy(&recording[from + j * kFrame], kFrame);
  std::vector<float> twice(loop);
  twice.insert(twice.end(), loop.begin(), loop.end());
  const size_t steps = size / kStep;
  std::vector<double> env(steps);
  for (size_t k = 0; k < steps; ++k) env[k] = energy(&twice[k * kStep], kFrame);
  auto centred = [](std::vector<double> v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    for (double& x : v) x -= mean;
    return v;
  };
  rec = centred(rec);
  size_t bestStep = 0;
  double best = -1e300;
  for (size_t k = 0; k < steps; ++k) {
    std::vector<double> candidate(kFrames);
    for (size_t j = 0; j < kFrames; ++j) candidate[j] = env[(k + 2 * j) % steps];
    candidate = centred(candidate);
    double score = 0;
    for (size_t j = 0; j < kFrames; ++j) score += rec[j] * candidate[j];
    if (score > best) {
      best = score;
      bestStep = k;
    }
  }
  // The recording's sample `from` is near the loop's bestStep * kStep; refine by samples.
  const uint64_t coarse = bestStep * kStep + size - kFrame;
  std::vector<float> segment(2 * kRate + 2 * kFrame);
  for (size_t j = 0; j < segment.size(); ++j) segment[j] = loop[(coarse + j) % size];
  std::vector<float> window(recording.begin() + static_cast<std::ptrdiff_t>(from),
                            recording.begin() + static_cast<std::ptrdiff_t>(from + 2 * kRate));
  const size_t lag = dsp_test::BestLag(window, segment, 0, window.size(), 2 * kFrame);
  return (coarse + lag + size * 4 - from % size) % size;
}

// The audio system the pipeline runs on: the simulated one with a microphone
// and speakers of its own, or a private PulseAudio daemon with its test
// microphone (fed by a player) and test speakers.
class World {
 public:
  explicit World(bool pulse) : pulse_(pulse) {
    if (!pulse) {
      audio_sim::Reset();
      for (auto [id, name, flow] :
           {std::tuple{kMic, L"Microphone", eCapture}, std::tuple{kSpeaker, L"Speakers", eRender}}) {
        audio_sim::EndpointDesc s;
        s.id = id;
        s.name = name;
        s.flow = flow;
        s.sampleRate = kRate;
        s.channels = 1;
        audio_sim::AddEndpoint(s);
      }
    }
    micId = pulse ? L"test_microphone" : kMic;
    speakerId = pulse ? L"test_speakers" : kSpeaker;
    const std::wstring micName = pulse ? L"Test Microphone" : L"Microphone";
    const std::wstring speakerName = pulse ? L"Test Speakers" : L"Speakers";
    driver_standin::Install();
    gEnumerator.Create();
    controller = std::make_shared<Controller>(nullptr, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(controller->microphoneMutex);
      controller->selectedMicrophone = AudioDeviceInfo{0, micId, micName};
    }
    {
      std::lock_guard<std::mutex> lock(controller->speakerMutex);
      controller->selectedSpeaker = AudioDeviceInfo{0, speakerId, speakerName};
    }
  }
  ~World() {
    controller.reset();
    driver_standin::Remove();
    if (!pulse_) audio_sim::Reset();
  }
  std::shared_ptr<Controller> controller;
  std::wstring micId, speakerId;

 private:
  const bool pulse_;
};

// Plays the microphone signal. On the simulated system it is the
// microphone's capture source (its period numbers place it); on the server a
// player feeds the test microphone and a second recorder keeps what the
// microphone gave, as the reference.
class MicPlayback {
 public:
  MicPlayback(bool pulse, std::shared_ptr<const MicSignal> signal) : pulse_(pulse), signal_(std::move(signal)) {}
  bool Start() {
    if (!pulse_) {
      audio_sim::SetCaptureSource(kMic, audio_sim::MakeCallbackSource([signal = signal_](uint64_t first, float* out,
                                                                                         uint32_t frames,
                                                                                         uint32_t channels, uint32_t) {
        for (uint32_t f = 0; f < frames; ++f) {
          const float v = signal->mix[(first + f) % signal->mix.size()];
          for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
      }));
      sourcePeriod_ = audio_sim::CaptureSourcePeriod(kMic).value_or(0);
      return true;
    }
    if (FAILED(feed_.Open(L"test_mic_feed", 100)) ||
        FAILED(feed_.Start(audio_sim::MakeSamplesSource(signal_->mix, kRate, true))))
      return false;
    return SUCCEEDED(reference_.Open(L"test_microphone")) && SUCCEEDED(reference_.Start());
  }
  void Stop() {
    if (pulse_) {
      reference_.Stop();
      feed_.Stop();
    }
  }
  // The three signals from the recorder's first sample on.
  Lines Place(const audio_sim::SimRecorder& recorder) const {
    Lines l;
    const size_t size = signal_->mix.size();
    if (!pulse_) {
      l.out = AtPositions(recorder);
      const uint64_t start = audio_sim::CaptureStreamStartPeriod(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE),
                                                                audio_sim::kRecorderProcessId)
                                 .value_or(sourcePeriod_);
      const uint64_t first = (start - sourcePeriod_) * (kRate / 100);
      l.mic.resize(l.out.size());
      l.clean.resize(l.out.size());
      for (size_t j = 0; j < l.out.size(); ++j) {
        l.mic[j] = signal_->mix[(first + j) % size];
        l.clean[j] = signal_->clean[(first + j) % size];
      }
      return l;
    }
    auto [refSamples, refPackets] = At16k(reference_);
    auto [outSamples, outPackets] = At16k(recorder);
    if (refPackets.empty() || outPackets.empty()) return l;
    // The speech alone beside the reference, found again every 5 s (a
    // player that fell behind shifts what follows).
    std::vector<float> cleanSeq(refSamples.size());
    uint64_t offset = FindInLoop(signal_->mix, refSamples, 0);
    for (size_t chunk = 0; chunk < cleanSeq.size(); chunk += 5 * kRate) {
      if (chunk + 4 * kRate + kRate <= refSamples.size()) offset = FindInLoop(signal_->mix, refSamples, chunk);
      for (size_t j = chunk; j < std::min(chunk + 5 * kRate, cleanSeq.size()); ++j)
        cleanSeq[j] = signal_->clean[(offset + j) % size];
    }
    // A recording that holds less audio than its time span lost packets on the way.
    const auto seconds = [](const auto& samples, const auto& packets) {
      return std::pair{static_cast<double>(samples.size()) / kRate,
                       std::chrono::duration<double>(packets.back().arrival - packets.front().arrival).count()};
    };
    const auto [refHeld, refSpan] = seconds(refSamples, refPackets);
    const auto [outHeld, outSpan] = seconds(outSamples, outPackets);
    std::fprintf(stderr, "pipeline_bench: audio held/span: reference %.1f/%.1f s, virtual microphone %.1f/%.1f s\n",
                 refHeld, refSpan, outHeld, outSpan);
    const Clock::time_point t0 = refPackets.front().arrival;
    const size_t length = static_cast<size_t>(
        std::chrono::duration<double>(outPackets.back().arrival - t0).count() * kRate + outPackets.back().frames);
    l.mic = ByArrival(refSamples, refPackets, t0, length);
    l.clean = ByArrival(cleanSeq, refPackets, t0, length);
    l.out = ByArrival(outSamples, outPackets, t0, length);
    return l;
  }

 private:
  const bool pulse_;
  std::shared_ptr<const MicSignal> signal_;
  uint64_t sourcePeriod_ = 0;
  audio_sim::SimPlayer feed_{41003};
  audio_sim::SimRecorder reference_{41004};
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool fault = false;
  bool pulse = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(8, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--fault") == 0) {
      fault = true;
    } else if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "pulse") == 0 || std::strcmp(argv[i + 1], "sim") == 0)) {
      pulse = std::strcmp(argv[++i], "pulse") == 0;
    } else {
      std::fprintf(stderr, "usage: pipeline_bench [--seconds N] [--fault] [--backend sim|pulse]\n");
      return 2;
    }
  }
  if (fault) seconds = std::max(seconds, 40);
  logging_standin::SetCaptureHook([](uint32_t, const std::string&) {});

  // The server comes first: it sets the environment every client reads.
  PulseTestServer server;
  if (pulse) {
    std::string error;
    server.UseDesktopScheduling();
    if (!server.Start(&error)) {
      std::fprintf(stderr, "pipeline_bench: no PulseAudio daemon: %s\n", error.c_str());
      return 1;
    }
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    if (!audio_pulse::WaitConnected(std::chrono::seconds(10))) {
      std::fprintf(stderr, "pipeline_bench: the PulseAudio daemon did not answer\n");
      return 1;
    }
  }

  // Test audio: speech at +5 dB over pink noise.
  auto speech16 = dsp_test::Speech16k(
      "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. "
      "Every good boy deserves fudge, and the rain in Spain stays mainly in the plain.");
  auto signal = std::make_shared<MicSignal>();
  signal->clean.resize(speech16.size());
  for (size_t i = 0; i < speech16.size(); ++i) signal->clean[i] = speech16[i] / 32768.0f * 0.5f;
  const auto pink16 = dsp_test::PinkNoise16k(static_cast<double>(speech16.size()) / kRate + 1, 0.5);
  double speechEnergy = 0, noiseEnergy = 0;
  for (size_t i = 0; i < signal->clean.size(); ++i) {
    speechEnergy += signal->clean[i] * signal->clean[i];
    const double n = pink16[i] / 32768.0;
    noiseEnergy += n * n;
  }
  const double noiseScale = std::sqrt(speechEnergy / noiseEnergy / std::pow(10.0, 0.5));
  signal->mix.resize(signal->clean.size());
  for (size_t i = 0; i < signal->clean.size(); ++i)
    signal->mix[i] = signal->clean[i] + static_cast<float>(pink16[i] / 32768.0 * noiseScale);

  // Working folder with the client's root bundle; certificate files for the service.
  const auto dir = std::filesystem::temp_directory_path() / ("qv_pipeline_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const standin::TestCerts& certs = standin::SharedTestCerts();
  standin::WriteClientRootBundle(dir.string(), certs);
  std::ofstream((dir / "server.pem").string()) << certs.server_cert_pem;
  std::ofstream((dir / "server.key").string()) << certs.server_key_pem;

  wininet_standin::ForceConnectedState(true);
  gConfig.bs = 10;
  gConfig.bc = 8;
  gConfig.dropout = 2;

  const std::vector<std::string> modes = fault ? std::vector<std::string>{"fault"}
                                               : std::vector<std::string>{"local", "accent"};
  for (const std::string& mode : modes) {
    World world(pulse);
    const bool accent = mode != "local";
    const int grpcPort = FreePort(), httpPort = FreePort();
    pid_t service = -1;
    if (accent) {
      service = StartService((dir / "server.pem").string(), (dir / "server.key").string(), grpcPort, httpPort);
      gConfig.s = "http://127.0.0.1:" + std::to_string(httpPort) + "/v1/models";
      world.controller->setModelType(1);
      world.controller->setModelName("accent-bench");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      world.controller->setModelType(0);
    }

    MicPlayback playback(pulse, signal);
    if (!playback.Start()) {
      std::fprintf(stderr, "pipeline_bench: cannot play into the microphone\n");
      return 1;
    }

    PlxConsDeviceInterface dev;
    dev.OpenDeviceInterface();
    auto capture = std::make_unique<QuorvelCapture>(world.controller, dev);
    std::thread run([&] {
      try {
        capture->Run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pipeline_bench: Run failed: %s\n", e.what());
      }
    });
    if (accent) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the first connection
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Writes to the driver with their times (for the longest gap) and, on
    // the simulated system, the samples at the recorder's position when they
    // came (the share of the latency before the virtual microphone's ring).
    std::mutex writesMutex;
    std::atomic<uint64_t> tapNs{0};
    std::vector<Clock::time_point> writes;
    std::vector<std::pair<uint64_t, std::vector<float>>> written;
    const std::wstring virtualMic = driver_standin::EndpointId(PLX_DIRECTION_CAPTURE);
    const int tap = driver_standin::AddWriteTap([&](const int32_t* samples, uint32_t count, uint64_t) {
      const uint64_t cpu0 = ThreadCpuNs();
      const uint64_t at = pulse ? 0 : audio_sim::StreamPosition(virtualMic);
      {
        std::lock_guard<std::mutex> lock(writesMutex);
        writes.push_back(Clock::now());
        if (!pulse) {
          written.emplace_back(at, std::vector<float>(count));
          for (uint32_t i = 0; i < count; ++i)
            written.back().second[i] = static_cast<float>(samples[i] / 2147483648.0);
        }
      }
      tapNs += ThreadCpuNs() - cpu0;
    });

    audio_sim::SimRecorder recorder;
    recorder.Open(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE));
    recorder.Start();
    // Counting begins once the call runs (the recorder's first second is the
    // call's set-up: the usage check, the buffer reset, the first pulls).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = ProcessCpuUs();
    const auto threads0 = ThreadTimes();
    const uint64_t tapNs0 = tapNs.load();
    const auto ring0 = driver_standin::Counts(PLX_DIRECTION_CAPTURE);
    const auto object0 = dmo_standin::GetCounters().staleDrops;
    const auto underflows0 = ring0.underflows;
    const auto gaps0 = capture->Gaps();

    double injectionMs = -1, resumedS = -1;
    if (fault) {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      const auto before = capture->Gaps();
      const auto killed = Clock::now();
      StopService(service, SIGKILL);
      bool restarted = false;
      uint64_t accentAtRestart = 0;
      while (Clock::now() - killed < std::chrono::seconds(seconds - 20)) {
        const auto g = capture->Gaps();
        const double since = std::chrono::duration<double>(Clock::now() - killed).count();
        if (injectionMs < 0 && g.roads[3] > before.roads[3]) injectionMs = since * 1000;
        if (!restarted && since >= 5) {
          service = StartService((dir / "server.pem").string(), (dir / "server.key").string(), grpcPort, httpPort);
          restarted = true;
          accentAtRestart = g.roads[2];
        }
        if (restarted && resumedS < 0 && g.roads[2] > accentAtRestart) resumedS = since;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const double cpu = ProcessCpuUs() - cpu0;
    std::map<std::string, double> cpuByName;
    const double harnessCpu =
        HarnessUs(threads0, ThreadTimes(), &cpuByName) + static_cast<double>(tapNs.load() - tapNs0) / 1000.0;
    const auto gaps1 = capture->Gaps();
    const auto ring1 = driver_standin::Counts(PLX_DIRECTION_CAPTURE);
    const auto underflows1 = ring1.underflows;
    const double droppedMs =
        (static_cast<double>(ring1.staleSamples - ring0.staleSamples) +
         static_cast<double>(dmo_standin::GetCounters().staleDrops - object0) +
         static_cast<double>(gaps1.accumulationDrops - std::min(gaps1.accumulationDrops, gaps0.accumulationDrops)) +
         static_cast<double>(gaps1.playoutDrops - std::min(gaps1.playoutDrops, gaps0.playoutDrops)) * 320.0) /
        16.0;
    const Lines lines = playback.Place(recorder);
    recorder.Stop();
    playback.Stop();
    driver_standin::RemoveWriteTap(tap);

    SetEvent(world.controller->stopCaptureEvent);
    run.join();
    capture.reset();
    dev.Close();
    StopService(service, SIGTERM);

    const uint64_t frames = (gaps1.samplesWritten - gaps0.samplesWritten) / 320;
    if (fault) {
      double longest = 0;
      {
        std::lock_guard<std::mutex> lock(writesMutex);
        for (size_t i = 1; i < writes.size(); ++i)
          longest = std::max(longest, std::chrono::duration<double, std::milli>(writes[i] - writes[i - 1]).count());
      }
      std::printf("pipeline: mode=fault injection_ms=%.0f longest_gap_ms=%.1f resumed_after_s=%.1f\n", injectionMs,
                  longest, resumedS);
      continue;
    }
    const Analysis analysis = Analyze(lines);
    if (!pulse) {
      Lines atWrite = lines;
      std::fill(atWrite.out.begin(), atWrite.out.end(), 0.0f);
      for (const auto& [at, samples] : written)
        for (size_t i = 0; i < samples.size() && at + i < atWrite.out.size(); ++i) atWrite.out[at + i] = samples[i];
      std::fprintf(stderr, "pipeline_bench: %s: written to the driver after %.1f ms\n", mode.c_str(),
                   Analyze(atWrite).worstLagMs);
    }
    const uint64_t gaps = (gaps1.gaps - gaps0.gaps) + (underflows1 - underflows0);
    std::fprintf(stderr, "pipeline_bench: %s: gaps: short ticks %llu, virtual microphone underflow periods %llu\n",
                 mode.c_str(), static_cast<unsigned long long>(gaps1.gaps - gaps0.gaps),
                 static_cast<unsigned long long>(underflows1 - underflows0));
    if (pulse) {
      std::fprintf(stderr, "pipeline_bench: %s: the sound server's I/O threads at real-time priority: %s\n",
                   mode.c_str(), server.RunsInRealTime() ? "yes" : "no (the system refused)");
    }
    std::string byThread;
    for (const auto& [name, us] : cpuByName) {
      if (frames == 0 || us / frames < 0.5) continue;
      char part[96];
      std::snprintf(part, sizeof part, " %s=%.0f", name.c_str(), us / frames);
      byThread += part;
    }
    std::fprintf(stderr, "pipeline_bench: %s: cpu_us_per_frame by thread:%s; write tap %.0f\n", mode.c_str(),
                 byThread.c_str(), frames ? static_cast<double>(tapNs.load() - tapNs0) / 1000.0 / frames : 0.0);
    const double perFrame = frames ? 1.0 / static_cast<double>(frames) : 0.0;
    std::printf("pipeline: mode=%s frames=%llu gaps=%llu added_latency_ms=%.1f snr_gain_db=%.1f cpu_us_per_frame=%.0f "
                "product_cpu_us_per_frame=%.0f harness_cpu_us_per_frame=%.0f dropped_ms=%.0f\n",
                mode.c_str(), static_cast<unsigned long long>(frames), static_cast<unsigned long long>(gaps),
                analysis.worstLagMs, analysis.snrGainDb, cpu * perFrame, (cpu - harnessCpu) * perFrame,
                harnessCpu * perFrame, droppedMs);
    std::fflush(stdout);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
