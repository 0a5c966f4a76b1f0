// Whole-path streaming benchmark: starts the stand-in service as a separate
// process, streams 50 frames per second to it over loopback TLS for
// --seconds N (default 60), and prints one summary line:
//   streaming: sent=N received=M lost=L rtt_p50_ms=X rtt_p99_ms=Y client_cpu_us_per_frame=Z
// Round trips come from the client's own per-frame time stamps: the stamp its
// sender takes just before writing a frame and the stamp its receiver takes
// when it queues the reply (read from the client's round-trip window after each
// tick). The tick calls Recv once per tick, as the capture pipeline does, so
// measuring costs no extra wake-ups. With QV_POLL_US=N (N > 0) the tick instead
// looks for the reply every N us and measures from just before Send to the Recv
// that returned the frame (each frame carries its number); that polling costs
// CPU of its own. lost = sent - received after a 2 s drain. Client CPU is this
// process's CPU time (all its threads, gRPC's included) over the sending
// period, divided by the frames sent. Before the summary line, stderr gets CPU
// time and context switches per frame by thread. Exits non-zero when it sent
// fewer than 99 % of its frames, lost any, or the service ended before it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "streaming/AudioStreamer.h"
#include "tools/standin_service/TestCerts.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr float kIndexScale = 1.0f / 4096.0f;  // frame numbers below 2^24 stay exact

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Per-thread figures from /proc: CPU time (schedstat, nanoseconds) and
// voluntary / involuntary context switches, keyed by thread id.
struct ThreadSample {
  std::string name;
  double cpu_us = 0;
  long voluntary = 0;
  long involuntary = 0;
};

std::map<int, ThreadSample> SampleThreads() {
  std::map<int, ThreadSample> result;
  const int self = static_cast<int>(getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = entry.path().string();
    const int tid = std::atoi(entry.path().filename().c_str());
    ThreadSample sample;
    std::ifstream comm(dir + "/comm");
    std::getline(comm, sample.name);
    if (tid == self) sample.name = "bench-tick(main)";
    std::ifstream schedstat(dir + "/schedstat");
    double run_ns = 0;
    if (!(schedstat >> run_ns)) continue;
    sample.cpu_us = run_ns / 1e3;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.voluntary = std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) sample.involuntary = std::atol(line.c_str() + 27);
    }
    result[tid] = sample;
  }
  return result;
}

// Prints, per thread name, CPU microseconds and context switches per frame
// between two samples (threads born in between count from zero).
void PrintThreadBreakdown(const std::map<int, ThreadSample>& before, const std::map<int, ThreadSample>& after,
                          int frames, long process_voluntary, long process_involuntary) {
  if (frames <= 0) return;
  std::map<std::string, ThreadSample> by_name;
  for (const auto& [tid, end] : after) {
    ThreadSample delta = end;
    const auto it = before.find(tid);
    if (it != before.end()) {
      delta.cpu_us -= it->second.cpu_us;
      delta.voluntary -= it->second.voluntary;
      delta.involuntary -= it->second.involuntary;
    }
    ThreadSample& sum = by_name[end.name];
    sum.cpu_us += delta.cpu_us;
    sum.voluntary += delta.voluntary;
    sum.involuntary += delta.involuntary;
  }
  std::fprintf(stderr, "streaming_bench: per frame, by thread (cpu_us, voluntary cs, involuntary cs):\n");
  ThreadSample total;
  for (const auto& [name, sum] : by_name) {
    std::fprintf(stderr, "  %-18s cpu_us=%8.1f vcs=%6.2f ivcs=%6.2f\n", name.c_str(), sum.cpu_us / frames,
                 static_cast<double>(sum.voluntary) / frames, static_cast<double>(sum.involuntary) / frames);
    total.cpu_us += sum.cpu_us;
    total.voluntary += sum.voluntary;
    total.involuntary += sum.involuntary;
  }
  std::fprintf(stderr, "  %-18s cpu_us=%8.1f vcs=%6.2f ivcs=%6.2f\n", "(threads total)", total.cpu_us / frames,
               static_cast<double>(total.voluntary) / frames, static_cast<double>(total.involuntary) / frames);
  std::fprintf(stderr, "  %-18s vcs=%6.2f ivcs=%6.2f (getrusage)\n", "(process)",
               static_cast<double>(process_voluntary) / frames, static_cast<double>(process_involuntary) / frames);
}

void ContextSwitches(long* voluntary, long* involuntary) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  *voluntary = usage.ru_nvcsw;
  *involuntary = usage.ru_nivcsw;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1);
  return values[index];
}

struct Child {
  pid_t pid = -1;
  int port = -1;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the service with its output going to `log` (it reports the calls it
// serves for as long as it runs, so its output must never stop being taken)
// and reads its port from its first line there.
Child StartService(const std::string& cert, const std::string& key, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = QV_STANDIN_SERVICE_PROGRAM;
  std::vector<std::string> args = {program, "--port", "0", "--no-http", "--cert", cert, "--key", key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    child.pid = -1;
    return child;
  }
  const auto until = Clock::now() + 10s;
  while (child.port <= 0 && Clock::now() < until && waitpid(child.pid, nullptr, WNOHANG) == 0) {
    const std::string text = ReadText(log);
    const auto pos = text.find("grpc_port=");
    if (pos != std::string::npos) child.port = std::atoi(text.c_str() + pos + 10);
    if (child.port <= 0) std::this_thread::sleep_for(10ms);
  }
  return child;
}

// Ends the service; false when it had ended by itself before.
bool StopService(Child& child) {
  if (child.pid <= 0) return true;
  int status = 0;
  const bool ranToTheEnd = waitpid(child.pid, &status, WNOHANG) == 0;
  if (ranToTheEnd) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, &status, 0);
  } else if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "streaming_bench: the stand-in service died of signal %d\n", WTERMSIG(status));
  } else {
    std::fprintf(stderr, "streaming_bench: the stand-in service exited with %d\n", WEXITSTATUS(status));
  }
  child.pid = -1;
  return ranToTheEnd;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: streaming_bench [--seconds N]\n");
      return 2;
    }
  }

  // A private working folder with the client's root bundle and the server's key.
  char folder[] = "/tmp/qv_streaming_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  std::filesystem::current_path(folder);
  const standin::TestCerts certs = standin::GenerateTestCerts();
  standin::WriteClientRootBundle(".", certs);
  standin::WriteTextFile("server.pem", certs.server_cert_pem);
  standin::WriteTextFile("server.key", certs.server_key_pem);

  Child child = StartService(std::string(folder) + "/server.pem", std::string(folder) + "/server.key",
                             std::string(folder) + "/service.log");
  if (child.pid <= 0 || child.port <= 0) {
    std::fprintf(stderr, "streaming_bench: cannot start the stand-in service\n");
    StopService(child);
    return 1;
  }

  int exit_code = 0;
  {
    quorvel_streamer::AudioStreamer streamer("localhost:" + std::to_string(child.port), "bench", 0, {});
    if (!streamer.StartStreaming()) {
      StopService(child);
      return 1;
    }
    const auto ready_by = Clock::now() + 10s;
    while (streamer.GetStreamerState() != quorvel_streamer::StreamerState::STREAMING && Clock::now() < ready_by) {
      std::this_thread::sleep_for(1ms);
    }
    if (streamer.GetStreamerState() != quorvel_streamer::StreamerState::STREAMING) {
      std::fprintf(stderr, "streaming_bench: the stream did not start\n");
      StopService(child);
      return 1;
    }

    const int frames = seconds * 50;
    std::vector<Clock::time_point> sent_at(frames);
    std::vector<Clock::time_point> received_at(frames);
    std::vector<bool> received(frames, false);
    int sent = 0;
    int got = 0;
    std::vector<float> frame(quorvel_streamer::kFrameSamples);
    std::vector<float> out(quorvel_streamer::kFrameSamples);

    auto drain = [&] {
      bool any = false;
      while (streamer.Recv(quorvel_streamer::FrameOutput(out.data(), out.size()))) {
        const auto now = Clock::now();
        const long index = std::lround(out[0] / kIndexScale);
        if (index >= 0 && index < frames && !received[index]) {
          received[index] = true;
          received_at[index] = now;
          ++got;
        }
        any = true;
      }
      return any;
    };

    const int poll_us = std::getenv("QV_POLL_US") ? std::atoi(std::getenv("QV_POLL_US")) : 0;
    // Client-side round trips (seconds), gathered once per tick.
    std::vector<double> client_rtts;
    client_rtts.reserve(static_cast<std::size_t>(frames) + 16);
    uint64_t rtts_seen = 0;
    const quorvel_streamer::RoundTripWindow& window = streamer.round_trip_window();
    long vcs_start = 0;
    long ivcs_start = 0;
    ContextSwitches(&vcs_start, &ivcs_start);
    const auto threads_start = SampleThreads();
    const double cpu_start = CpuSeconds();
    const auto start = Clock::now();
    for (int k = 0; k < frames; ++k) {
      const auto tick = start + std::chrono::milliseconds(20 * k);
      std::this_thread::sleep_until(tick);
      std::fill(frame.begin(), frame.end(), 0.01f * std::sin(0.05f * k));
      frame[0] = static_cast<float>(k) * kIndexScale;
      sent_at[k] = Clock::now();
      if (streamer.Send(quorvel_streamer::FrameView(frame.data(), frame.size()))) ++sent;
      // Look for the answer a few times within the tick, so that the round
      // trip is measured finer than the 20 ms rhythm.
      const auto until = tick + 15ms;
      drain();
      while (poll_us > 0 && !received[k] && Clock::now() < until) {
        if (!drain()) std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
      }
      rtts_seen = window.CopySince(rtts_seen, client_rtts);
    }
    const double cpu_used = CpuSeconds() - cpu_start;
    const auto threads_end = SampleThreads();
    long vcs_end = 0;
    long ivcs_end = 0;
    ContextSwitches(&vcs_end, &ivcs_end);
    PrintThreadBreakdown(threads_start, threads_end, frames, vcs_end - vcs_start, ivcs_end - ivcs_start);

    const auto drain_until = Clock::now() + 2s;
    while (Clock::now() < drain_until && got < sent) {
      if (!drain()) std::this_thread::sleep_for(1ms);
      rtts_seen = window.CopySince(rtts_seen, client_rtts);
    }
    rtts_seen = window.CopySince(rtts_seen, client_rtts);
    streamer.StopStreaming();

    std::vector<double> rtts;
    if (poll_us > 0) {
      for (int k = 0; k < frames; ++k) {
        if (received[k]) rtts.push_back(std::chrono::duration<double, std::milli>(received_at[k] - sent_at[k]).count());
      }
      std::fprintf(stderr, "streaming_bench: round trips from Send to Recv, polled every %d us\n", poll_us);
    } else {
      for (double seconds : client_rtts) rtts.push_back(seconds * 1e3);
      std::fprintf(stderr, "streaming_bench: round trips from the client's write and receive stamps (%zu samples of %llu)\n",
                   rtts.size(), static_cast<unsigned long long>(rtts_seen));
    }
    std::printf("streaming: sent=%d received=%d lost=%d rtt_p50_ms=%.3f rtt_p99_ms=%.3f client_cpu_us_per_frame=%.1f\n",
                sent, got, sent - got, Percentile(rtts, 0.50), Percentile(rtts, 0.99),
                sent > 0 ? cpu_used * 1e6 / sent : 0.0);
    std::fflush(stdout);
    // A run that could not send nearly every frame, or lost any, measured
    // something other than the streaming path.
    if (sent < frames * 99 / 100 || got < sent) {
      std::fprintf(stderr, "streaming_bench: sent %d of %d frames, lost %d\n", sent, frames, sent - got);
      exit_code = 1;
    }
  }
  if (!StopService(child)) exit_code = 1;
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(folder, ec);
  return exit_code;
}
