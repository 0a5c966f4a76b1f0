// Whole capture pipeline on the simulated audio system: the sim microphone
// plays espeak-ng speech mixed with pink noise at +5 dB SNR, a sim speaker
// serves the echo canceller, a simulated application records the virtual
// microphone. Local denoise mode, then accent mode against the stand-in
// service in a process of its own (echo mode).
//
// Usage: pipeline_bench [--seconds N] [--fault]
// Per mode one line:
//   pipeline: mode=<m> frames=N gaps=G added_latency_ms=X snr_gain_db=Y cpu_us_per_frame=Z
// With --fault (accent; the service killed 20 s into the call, restarted 5 s later):
//   pipeline: mode=fault injection_ms=I longest_gap_ms=L resumed_after_s=R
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
#include "platform/audio/AudioSim.h"
#include "platform/audio/SimApps.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"
#include "tools/standin_service/TestCerts.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000;
const std::wstring kMic = L"{0.0.1.00000000}.{bench-mic}";
const std::wstring kSpeaker = L"{0.0.0.00000000}.{bench-speaker}";

// What the sim microphone delivered: the samples in order and, per block,
// the time its first sample was handed over.
struct MicTimeline {
  std::mutex mutex;
  std::vector<float> mix;    // speech + noise, looped
  std::vector<float> clean;  // the speech alone, same length
  uint64_t delivered = 0;
  std::vector<std::pair<uint64_t, Clock::time_point>> blocks;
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

// Samples placed on a common time line (sample index = 16 kHz ticks since t0).
std::vector<float> OnTimeline(const std::vector<float>& samples,
                              const std::vector<std::pair<uint64_t, Clock::time_point>>& blocks, Clock::time_point t0,
                              size_t length) {
  std::vector<float> line(length, 0.0f);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint64_t first = blocks[b].first;
    const uint64_t end = b + 1 < blocks.size() ? blocks[b + 1].first : samples.size();
    const double at = std::chrono::duration<double>(blocks[b].second - t0).count() * kRate;
    if (at < 0) continue;
    for (uint64_t k = first; k < end && k < samples.size(); ++k) {
      const size_t index = static_cast<size_t>(at) + static_cast<size_t>(k - first);
      if (index < length) line[index] = samples[k];
    }
  }
  return line;
}

struct ModeResult {
  uint64_t frames = 0;
  uint64_t gaps = 0;
  double latencyMs = 0;
  double snrGainDb = 0;
  double cpuUsPerFrame = 0;
};

class World {
 public:
  World() {
    audio_sim::Reset();
    driver_standin::Install();
    for (auto [id, name, flow] : {std::tuple{kMic, L"Microphone", eCapture}, std::tuple{kSpeaker, L"Speakers", eRender}}) {
      audio_sim::EndpointSpec s;
      s.id = id;
      s.name = name;
      s.flow = flow;
      s.sampleRate = kRate;
      s.channels = 1;
      audio_sim::AddEndpoint(s);
    }
    gEnumerator.Create();
    controller = std::make_shared<Controller>(nullptr, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(controller->microphoneMutex);
      controller->selectedMicrophone = AudioDeviceInfo{0, kMic, L"Microphone"};
    }
    {
      std::lock_guard<std::mutex> lock(controller->speakerMutex);
      controller->selectedSpeaker = AudioDeviceInfo{0, kSpeaker, L"Speakers"};
    }
  }
  ~World() {
    controller.reset();
    driver_standin::Remove();
    audio_sim::Reset();
  }
  std::shared_ptr<Controller> controller;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool fault = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(8, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--fault") == 0) {
      fault = true;
    } else {
      std::fprintf(stderr, "usage: pipeline_bench [--seconds N] [--fault]\n");
      return 2;
    }
  }
  if (fault) seconds = std::max(seconds, 40);
  logging_standin::SetCaptureHook([](uint32_t, const std::string&) {});

  // Test audio: speech at +5 dB over pink noise.
  auto speech16 = dsp_test::Speech16k(
      "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. "
      "Every good boy deserves fudge, and the rain in Spain stays mainly in the plain.");
  std::vector<float> clean(speech16.size());
  for (size_t i = 0; i < clean.size(); ++i) clean[i] = speech16[i] / 32768.0f * 0.5f;
  const auto pink16 = dsp_test::PinkNoise16k(static_cast<double>(clean.size()) / kRate + 1, 0.5);
  double speechEnergy = 0, noiseEnergy = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    speechEnergy += clean[i] * clean[i];
    const double n = pink16[i] / 32768.0;
    noiseEnergy += n * n;
  }
  const double noiseScale = std::sqrt(speechEnergy / noiseEnergy / std::pow(10.0, 0.5));
  auto timeline = std::make_shared<MicTimeline>();
  timeline->clean = clean;
  timeline->mix.resize(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) timeline->mix[i] = clean[i] + static_cast<float>(pink16[i] / 32768.0 * noiseScale);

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
    World world;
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

    {
      std::lock_guard<std::mutex> lock(timeline->mutex);
      timeline->delivered = 0;
      timeline->blocks.clear();
    }
    audio_sim::SetCaptureSource(kMic, audio_sim::MakeCallbackSource([timeline](uint64_t firstFrame, float* out,
                                                                               uint32_t frames, uint32_t channels,
                                                                               uint32_t) {
      std::lock_guard<std::mutex> lock(timeline->mutex);
      // Several streams may read the microphone: each frame is noted once,
      // when it is first handed over.
      if (firstFrame + frames > timeline->delivered) {
        if (firstFrame >= timeline->delivered) timeline->blocks.emplace_back(firstFrame, Clock::now());
        timeline->delivered = firstFrame + frames;
      }
      for (uint32_t f = 0; f < frames; ++f) {
        const float v = timeline->mix[(firstFrame + f) % timeline->mix.size()];
        for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
      }
    }));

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

    // Writes to the driver with their times (for the longest gap).
    std::mutex writesMutex;
    std::vector<Clock::time_point> writes;
    const int tap = driver_standin::AddWriteTap([&](const int32_t*, uint32_t, uint64_t) {
      std::lock_guard<std::mutex> lock(writesMutex);
      writes.push_back(Clock::now());
    });

    audio_sim::SimRecorder recorder;
    recorder.Open(driver_standin::EndpointId(PLX_DIRECTION_CAPTURE));
    const auto t0 = Clock::now();
    recorder.Start();
    // Counting begins once the call runs (the recorder's first second is the
    // call's set-up: the usage check, the buffer reset, the first pulls).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = ProcessCpuUs();
    const auto underflows0 = driver_standin::Counts(PLX_DIRECTION_CAPTURE).underflows;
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
    const auto gaps1 = capture->Gaps();
    const auto underflows1 = driver_standin::Counts(PLX_DIRECTION_CAPTURE).underflows;
    recorder.Stop();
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

    // Both signals on one time line from t0.
    const size_t length = static_cast<size_t>((seconds + 2) * kRate);
    std::vector<float> micLine, cleanLine;
    {
      std::lock_guard<std::mutex> lock(timeline->mutex);
      std::vector<float> mixSeq(timeline->delivered), cleanSeq(timeline->delivered);
      for (uint64_t i = 0; i < timeline->delivered; ++i) {
        mixSeq[i] = timeline->mix[i % timeline->mix.size()];
        cleanSeq[i] = timeline->clean[i % timeline->clean.size()];
      }
      micLine = OnTimeline(mixSeq, timeline->blocks, t0, length);
      cleanLine = OnTimeline(cleanSeq, timeline->blocks, t0, length);
    }
    std::vector<std::pair<uint64_t, Clock::time_point>> recBlocks;
    uint64_t recIndex = 0;
    for (const auto& p : recorder.Packets()) {
      recBlocks.emplace_back(recIndex, p.arrival);
      recIndex += p.frames;
    }
    const std::vector<float> outLine = OnTimeline(recorder.Samples(), recBlocks, t0, length);

    // Latency: the largest best lag of 5 s windows after the first 2 s.
    size_t worstLag = 0;
    const size_t maxLag = kRate / 4;
    for (size_t from = 2 * kRate; from + 5 * kRate + maxLag < length - kRate; from += 5 * kRate) {
      worstLag = std::max(worstLag, dsp_test::BestLag(micLine, outLine, from, from + 5 * kRate, maxLag));
    }
    // SNR gain on 20 ms frames aligned by the lag of the whole run.
    const size_t lag = dsp_test::BestLag(micLine, outLine, 2 * kRate, length - kRate - maxLag, maxLag);
    double inSpeech = 0, outSpeech = 0, inNoise = 0, outNoise = 0;
    double peakClean = 0;
    for (float v : cleanLine) peakClean = std::max(peakClean, static_cast<double>(v * v));
    for (size_t f = 2 * kRate; f + 320 + lag < length; f += 320) {
      double c = 0, in = 0, out = 0;
      for (size_t k = 0; k < 320; ++k) {
        c += cleanLine[f + k] * cleanLine[f + k];
        in += micLine[f + k] * micLine[f + k];
        out += outLine[f + k + lag] * outLine[f + k + lag];
      }
      if (in == 0) continue;
      if (c / 320 > peakClean * 1e-3) {
        inSpeech += in;
        outSpeech += out;
      } else if (c / 320 < peakClean * 1e-6) {
        inNoise += in;
        outNoise += out;
      }
    }
    const double speechChange = 10 * std::log10((outSpeech + 1e-12) / (inSpeech + 1e-12));
    const double noiseChange = 10 * std::log10((outNoise + 1e-12) / (inNoise + 1e-12));
    const uint64_t gaps = (gaps1.gaps - gaps0.gaps) + (underflows1 - underflows0);
    std::printf("pipeline: mode=%s frames=%llu gaps=%llu added_latency_ms=%.1f snr_gain_db=%.1f cpu_us_per_frame=%.0f\n",
                mode.c_str(), static_cast<unsigned long long>(frames), static_cast<unsigned long long>(gaps),
                worstLag * 1000.0 / kRate, speechChange - noiseChange, frames ? cpu / frames : 0.0);
    std::fflush(stdout);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
