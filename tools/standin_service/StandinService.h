// A local processing service for tests and local runs: the bidirectional
// StreamAudio call over TLS with per-frame processing, the standard health
// service, and the server-list route over HTTP(S), all on 127.0.0.1, with
// fault knobs that can be changed while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "streaming/proto/audio_streamer.pb.h"
#include "tools/standin_service/FrameProcessing.h"
#include "tools/standin_service/HttpService.h"
#include "tools/standin_service/RestRoutes.h"

namespace standin {

enum class HealthMode { kServing, kNotServing, kAbsent };

// What a "bad" reply carries instead of a good one.
enum class BadReply {
  kNone,
  kWrongSampleCount,  // `wrong_sample_count` samples instead of 320
  kNoAudio,           // no audio chunk at all
  kDuplicateSequence, // the reply is sent twice with the same sequence id
  kUnknownSequence,   // a sequence id no request has
};

// Knobs apply per call; frame numbers count the audio requests of the call from 1.
struct FaultKnobs {
  int delay_ms = 0;           // added before each reply
  int jitter_ms = 0;          // plus a uniform random 0..jitter_ms
  int drop_every_n = 0;       // no reply to every n-th frame (0: off)
  int bad_every_n = 0;        // every n-th frame gets `bad_reply` (0: off)
  BadReply bad_reply = BadReply::kNone;
  int wrong_sample_count = 319;
  int stall_after = -1;       // after this many frames stop reading and replying; the call stays open
  int stall_for_ms = 0;       // with stall_after: the stall lasts this long, reading and dropping what
                              // arrives, then replies go on (0: the stall lasts until the call ends)
  int end_after = -1;         // after this many frames end the call with `end_code`
  grpc::StatusCode end_code = grpc::StatusCode::UNAVAILABLE;
  std::string end_message = "ended early by the stand-in service";
  int health_delay_ms = 0;    // the health check answers after this long
  bool http_never_answer = false;  // server-list requests are held until the service stops
};

struct ServiceOptions {
  std::string server_cert_pem;  // TLS certificate and key of both servers
  std::string server_key_pem;
  bool grpc_plaintext = false;  // a server without TLS (clients must refuse it)
  int grpc_port = 0;            // 0: any free port
  bool enable_http = true;
  bool http_tls = false;
  int http_port = 0;
  ProcessingMode mode = ProcessingMode::kEcho;
  float gain = 1.0f;
  HealthMode health = HealthMode::kServing;
  // Models of the default server list's accent entries, one entry each.
  std::vector<std::string> accent_models = {"accent-test"};
  FaultKnobs faults;
};

class StandinService {
 public:
  explicit StandinService(ServiceOptions options);
  ~StandinService();

  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // Starts both servers. False (with a reason in `error`) when a port cannot be bound.
  bool Start(std::string* error = nullptr);
  // Ends open calls and stops both servers. Idempotent.
  void Stop();

  int grpc_port() const { return grpc_port_; }
  std::string grpc_endpoint() const { return "localhost:" + std::to_string(grpc_port_); }
  // Only with enable_http; routes may be added before Start.
  HttpService* http() { return http_.get(); }
  // The application's REST routes (with enable_http, after Start).
  RestRoutes* rest() { return rest_.get(); }

  void SetFaults(const FaultKnobs& faults);
  FaultKnobs faults() const;
  // The health answer when the health service is present (SERVING = 1, NOT_SERVING = 2, any value).
  void SetHealthStatus(int status);
  // The server list's reply; without a call the default list points at this service.
  void SetServerList(int status, const std::string& body);
  std::string DefaultServerList() const;

  // Observations for tests.
  int calls_started() const { return calls_started_.load(); }
  int active_calls() const { return active_calls_.load(); }
  int64_t frames_received() const { return frames_received_.load(); }
  int64_t frames_answered() const { return frames_answered_.load(); }
  std::optional<quorvel::ControlChunk> last_control() const;

  class Impl;  // the gRPC services

 private:
  friend class Impl;

  ServiceOptions options_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<HttpService> http_;
  std::unique_ptr<RestRoutes> rest_;
  int grpc_port_ = -1;

  mutable std::mutex mutex_;
  FaultKnobs faults_;
  std::optional<quorvel::ControlChunk> last_control_;
  std::optional<std::pair<int, std::string>> server_list_;

  std::atomic<int> health_status_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> calls_started_{0};
  std::atomic<int> active_calls_{0};
  std::atomic<int64_t> frames_received_{0};
  std::atomic<int64_t> frames_answered_{0};
};

}  // namespace standin
