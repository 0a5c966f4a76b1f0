// The stand-in processing service as a program, for local runs and the
// benchmarks. Prints one line "standin_service: grpc_port=N http_port=M" once
// it serves, then a line of the calls and frames served whenever they
// changed, and runs until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/standin_service/StandinService.h"
#include "tools/standin_service/TestCerts.h"

namespace {

// The handler only sets this flag, as little else is allowed inside a signal handler; the loop in
// main polls it and does the actual stopping.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// Goes to stderr, so that stdout carries only the port line and the counts.
void Usage() {
  std::fprintf(stderr,
               "usage: standin_service [options]\n"
               "  --port N             gRPC port on 127.0.0.1 (default 0: any free port)\n"
               "  --http-port N        server-list port (default 0: any free port)\n"
               "  --no-http            no HTTP server\n"
               "  --http-tls           HTTPS instead of HTTP\n"
               "  --cert FILE --key FILE  server certificate and key (PEM)\n"
               "  --gen-certs DIR      a test CA and server certificate, made once and kept in\n"
               "                       DIR/certs/standin-service.pem (later starts reuse them, so\n"
               "                       that clients of a running service keep trusting it); the\n"
               "                       CA goes to DIR/certs/combined.pem (used when --cert is not given)\n"
               "  --plaintext          gRPC without TLS (clients must refuse it)\n"
               "  --mode echo|gain|denoise  per-frame processing (default echo)\n"
               "  --gain X             gain of the gain mode (default 1)\n"
               "  --health serving|not_serving|absent\n"
               "  --accent-model NAME  model of an accent entry of the server list (repeat for\n"
               "                       more entries; default accent-test)\n"
               "  --delay-ms N --jitter-ms N --drop-every N\n"
               "  --bad-every N --bad wrong_size|no_audio|duplicate_seq|unknown_seq --wrong-size N\n"
               "  --stall-after N --end-after N --end-code N\n"
               "  --health-delay-ms N --http-never-answer\n");
}

// False only when the file cannot be opened, and `out` is then left as it was. An empty file
// counts as read.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Certificate and file errors arrive as exceptions; the handler at the end turns them into one
  // line and exit code 1. Bad options exit with 2 instead.
  try {
    standin::ServiceOptions options;
    std::string cert_file;
    std::string key_file;
    std::string gen_dir;
    bool accentModelGiven = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Takes the argument after the option and advances `i`, so the loop does not see it again.
      // With "--port 5000" at i = 1 it returns argv[2] and leaves i = 2. An option at the very end
      // has no value and exits with 2.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "standin_service: %s needs a value\n", arg.c_str());
          std::exit(2);
        }
        return argv[++i];
      };
      // Text that does not start with a number reads as 0, which for the ports means any free port
      // and for --drop-every and --bad-every means off.
      auto number = [&]() { return std::atoi(value().c_str()); };
      if (arg == "--port") {
        options.grpc_port = number();
      } else if (arg == "--http-port") {
        options.http_port = number();
      } else if (arg == "--no-http") {
        options.enable_http = false;
      } else if (arg == "--http-tls") {
        options.http_tls = true;
      } else if (arg == "--cert") {
        cert_file = value();
      } else if (arg == "--key") {
        key_file = value();
      } else if (arg == "--gen-certs") {
        gen_dir = value();
      } else if (arg == "--plaintext") {
        options.grpc_plaintext = true;
      } else if (arg == "--mode") {
        const auto mode = standin::ParseProcessingMode(value());
        if (!mode) {
          Usage();
          return 2;
        }
        options.mode = *mode;
      } else if (arg == "--gain") {
        options.gain = std::strtof(value().c_str(), nullptr);
      } else if (arg == "--health") {
        const std::string h = value();
        if (h == "serving") {
          options.health = standin::HealthMode::kServing;
        } else if (h == "not_serving") {
          options.health = standin::HealthMode::kNotServing;
        } else if (h == "absent") {
          options.health = standin::HealthMode::kAbsent;
        } else {
          Usage();
          return 2;
        }
      } else if (arg == "--accent-model") {
        // The first use drops the default entry and later ones append: "--accent-model a
        // --accent-model b" gives {a, b}, without accent-test.
        if (!accentModelGiven) options.accent_models.clear();
        accentModelGiven = true;
        options.accent_models.push_back(value());
      } else if (arg == "--delay-ms") {
        options.faults.delay_ms = number();
      } else if (arg == "--jitter-ms") {
        options.faults.jitter_ms = number();
      } else if (arg == "--drop-every") {
        options.faults.drop_every_n = number();
      } else if (arg == "--bad-every") {
        options.faults.bad_every_n = number();
      } else if (arg == "--bad") {
        // Picks only the kind of bad reply. --bad-every sets how often it is sent, and its default
        // of 0 keeps bad replies off.
        const std::string b = value();
        if (b == "wrong_size") {
          options.faults.bad_reply = standin::BadReply::kWrongSampleCount;
        } else if (b == "no_audio") {
          options.faults.bad_reply = standin::BadReply::kNoAudio;
        } else if (b == "duplicate_seq") {
          options.faults.bad_reply = standin::BadReply::kDuplicateSequence;
        } else if (b == "unknown_seq") {
          options.faults.bad_reply = standin::BadReply::kUnknownSequence;
        } else {
          Usage();
          return 2;
        }
      } else if (arg == "--wrong-size") {
        options.faults.wrong_sample_count = number();
      } else if (arg == "--stall-after") {
        // No option sets stall_for_ms, so it stays 0, which the knobs define as a stall lasting
        // until the call ends.
        options.faults.stall_after = number();
      } else if (arg == "--end-after") {
        options.faults.end_after = number();
      } else if (arg == "--end-code") {
        // The number is cast without a range check; 14 is UNAVAILABLE, the same as the default.
        options.faults.end_code = static_cast<grpc::StatusCode>(number());
      } else if (arg == "--health-delay-ms") {
        options.faults.health_delay_ms = number();
      } else if (arg == "--http-never-answer") {
        options.faults.http_never_answer = true;
      } else if (arg == "--help" || arg == "-h") {
        Usage();
        return 0;
      } else {
        std::fprintf(stderr, "standin_service: unknown option %s\n", arg.c_str());
        Usage();
        return 2;
      }
    }

    // Either option alone also leads here; the other path is then empty and cannot be opened, so
    // the program ends with the message below. Given files take precedence over --gen-certs.
    if (!cert_file.empty() || !key_file.empty()) {
      if (!ReadFile(cert_file, &options.server_cert_pem) || !ReadFile(key_file, &options.server_key_pem)) {
        std::fprintf(stderr, "standin_service: cannot read --cert/--key\n");
        return 1;
      }
    } else if (!options.grpc_plaintext || options.http_tls) {
      // Reached when at least one server uses TLS: --plaintext alone creates no certificates,
      // --plaintext with --http-tls does. Without --gen-certs the current folder is used.
      const std::string dir = gen_dir.empty() ? "." : gen_dir;
      const standin::TestCerts certs = standin::KeptTestCerts(dir + "/certs/standin-service.pem");
      options.server_cert_pem = certs.server_cert_pem;
      options.server_key_pem = certs.server_key_pem;
      // Written from the same set the servers present, so a client reading this bundle trusts
      // them.
      standin::WriteClientRootBundle(dir, certs);
      std::fprintf(stderr, "standin_service: test CA in %s/certs/combined.pem\n", dir.c_str());
    }

    standin::StandinService service(options);
    std::string error;
    // Must come before the ports are read: port 0 becomes a real number only once the servers are
    // bound.
    if (!service.Start(&error)) {
      std::fprintf(stderr, "standin_service: %s\n", error.c_str());
      return 1;
    }
    // Installed before the port line is printed, so that a script waiting for that line can signal
    // at once and still get an orderly stop. Until here a signal ends the process in the default
    // way.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With --no-http there is no HTTP service, and its port prints as 0.
    std::printf("standin_service: grpc_port=%d http_port=%d\n", service.grpc_port(),
                service.http() ? service.http()->port() : 0);
    // Output to a pipe or file is buffered; without the flush a waiting script would not see the
    // line.
    std::fflush(stdout);
    // The calls and frames served so far, a line whenever they changed (at
    // most one a second), so that a run's log shows what reached the service.
    int calls = 0;
    int64_t frames = 0;
    auto next = std::chrono::steady_clock::now();
    while (!gStop) {
      // Short sleeps keep the reaction to a signal within about 50 ms, while `next` limits the
      // count lines to one a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() < next) continue;
      // Counted from the last due time rather than from now, so that the sleeps do not make the
      // schedule drift.
      next += std::chrono::seconds(1);
      // An idle service prints nothing: both counters must equal the last printed ones to skip the
      // line.
      if (service.calls_started() == calls && service.frames_received() == frames) continue;
      calls = service.calls_started();
      frames = service.frames_received();
      // int64_t is a different type on different platforms, and %lld needs exactly long long.
      std::printf("standin_service: calls=%d frames_received=%lld frames_answered=%lld\n", calls,
                  static_cast<long long>(frames), static_cast<long long>(service.frames_answered()));
      std::fflush(stdout);
    }
    service.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_service: %s\n", e.what());
    return 1;
  }
}
