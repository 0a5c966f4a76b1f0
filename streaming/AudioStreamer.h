// Client of one processing endpoint: opens at most one bidirectional
// StreamAudio call at a time over TLS, carries 20 ms frames out through a
// bounded send queue and processed frames back through a bounded receive
// queue, offers a local bypass queue, reports its state through a callback,
// keeps round-trip and packet-timing statistics, and probes the endpoint with
// the standard health check.
//
// Threads: the owner's threads (construction, start, stop, destruction, the
// frame operations from the frame tick), the worker that sets a call up and
// tears it down, and per call a sender and a receiver.
//
// Lock order: lifecycle_mutex_ -> control_mutex_ -> (send queue, receive queue,
// bypass queue, timing map, round-trip window, state_mutex_ -> callback mutex).
// state_mutex_ is held from a state change through its report; while it is
// held only the callback mutex is taken. The receiver
// holds the receive queue while it takes the timing map and then, after
// releasing it, the window. The sender and receiver never take control_mutex_
// or lifecycle_mutex_. No lock is held while a thread is joined except
// lifecycle_mutex_, which the joined threads never take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "streaming/PacketTimingStats.h"
#include "streaming/RepeatedWarning.h"
#include "streaming/RoundTripWindow.h"
#include "streaming/SequenceTimingMap.h"
#include "streaming/StreamingMessages.h"
#include "streaming/proto/audio_streamer.grpc.pb.h"

namespace quorvel_streamer {

enum class StreamerState : int32_t {
  IDLE = 0,
  CONNECTING = 1,
  STREAMING = 2,
  STOPPING = 3,
  STOPPED = 4,
  ERROR = 5,
};

const char* StreamerStateToString(StreamerState state);

using NotificationCallback = std::function<void(StreamerState, const std::string&)>;

// Root bundle the client trusts, relative to the working directory.
inline constexpr const char* kRootCertificatePath = "certs/combined.pem";
inline constexpr std::size_t kQueueLimit = 50;

// Whether construction looks the endpoint's host up (and logs the outcome).
// A client whose endpoint is a placeholder that a server list is about to
// replace is not looked up: should it ever connect, gRPC resolves the host.
enum class EndpointLookup { kAtConstruction, kLeftToGrpc };

class AudioStreamer {
 public:
  AudioStreamer(const std::string& endpoint, const std::string& model, int model_delay_ms,
                const std::vector<float>& speaker_embedding,
                EndpointLookup lookup = EndpointLookup::kAtConstruction);
  ~AudioStreamer();

  AudioStreamer(const AudioStreamer&) = delete;
  AudioStreamer& operator=(const AudioStreamer&) = delete;

  void SetNotificationCallback(NotificationCallback callback);
  StreamerState GetStreamerState() const { return state_.load(); }

  bool StartStreaming();
  bool StopStreaming();

  bool Send(FrameView frame);
  bool Recv(FrameOutput output);
  bool SendBypassServer(FrameView frame);
  // True while the send queue has no room: a Send now would wait for it.
  bool SendQueueFull() const;

  int64_t GetAverageRoundTripMs() const { return rtt_window_.AverageMs(); }
  // Per-response round trips of the current stream (write stamp to the
  // receiver's stamp), for measurement.
  const RoundTripWindow& round_trip_window() const { return rtt_window_; }

  void LogTxNetworkStats();
  void LogRxNetworkStats();
  const PacketTimingStats& rx_stats() const { return rx_stats_; }
  const PacketTimingStats& tx_stats() const { return tx_stats_; }

  bool HealthCheck();

  // Resolution results, for the owner's logs and tests.
  const std::string& host() const { return host_; }
  const std::string& target_address() const { return target_address_; }
  const std::string& port() const { return port_; }
  uint64_t tx_packet_count() const { return tx_packet_count_.load(); }
  uint64_t rx_packet_count() const { return rx_packet_count_.load(); }

 private:
  using Stream = grpc::ClientReaderWriter<quorvel::AudioStreamingRequest, quorvel::AudioStreamingResponse>;

  struct StreamParams {
    std::string host;
    std::string model;
    int model_delay_ms;
    std::vector<float> speaker_embedding;
    std::string cert_path;
  };

  void SplitEndpoint(const std::string& endpoint);
  void ResolveEndpoint(const std::string& endpoint);
  void GrpcWorker(StreamParams params);
  bool InitializeStream(grpc::ClientContext* context, const StreamParams& params);
  void Teardown();
  void ReleaseChannel(std::shared_ptr<grpc::Channel>& channel);
  void SenderThread(Stream* stream);
  void ReceiverThread(Stream* stream);
  void MatchResponse(int32_t sequence_id, std::chrono::steady_clock::time_point received);

  // Unconditional change (logs and notifies when the state changed or a
  // message is given).
  void SetState(StreamerState new_state, const std::string& message);
  // Changes the state only while it is `expected`; returns whether it did.
  bool SetStateIf(StreamerState expected, StreamerState new_state, const std::string& message);
  // Changes the state unless it is one of `keep`; returns whether it did.
  bool SetStateUnless(StreamerState new_state, const std::string& message,
                      std::initializer_list<StreamerState> keep);
  void ReportStateChange(StreamerState old_state, StreamerState new_state, const std::string& message);
  void NotifyStateChange(StreamerState state, const std::string& text);
  void WakeSendWaiters();

  std::string host_;
  std::string target_address_;
  std::string port_;
  std::string model_;
  int model_delay_ms_;
  std::vector<float> speaker_embedding_;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<quorvel::AudioStreamer::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<Stream> stream_;
  std::thread grpc_thread_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<StreamerState> state_{StreamerState::IDLE};
  std::atomic<bool> running_{false};
  // Serialises StartStreaming and StopStreaming, which the frame tick and the
  // connection thread may call at the same time.
  std::mutex lifecycle_mutex_;
  std::mutex control_mutex_;

  // Lets the worker notice a stop at once instead of at its next 100 ms check.
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;

  mutable std::mutex send_mutex_;
  std::condition_variable send_cv_;
  std::deque<quorvel::AudioStreamingRequest> send_queue_;

  std::mutex receive_mutex_;
  std::deque<quorvel::AudioStreamingResponse> receive_queue_;

  // Channels released while still connecting (see ReleaseChannel); innermost.
  std::mutex settling_mutex_;
  std::vector<std::shared_ptr<grpc::Channel>> settling_channels_;

  // Makes a state change and its report one step (see SetState).
  std::mutex state_mutex_;
  std::mutex callback_mutex_;
  NotificationCallback notification_callback_;

  std::mutex bypass_mutex_;
  std::deque<std::vector<float>> bypass_queue_;

  std::atomic<bool> first_packet_sent_{false};
  std::atomic<bool> first_packet_received_{false};
  // Set with first_send_time_ just before the first audio write of a stream.
  std::atomic<bool> first_send_stamped_{false};
  std::chrono::steady_clock::time_point first_send_time_;
  std::chrono::steady_clock::time_point first_receive_time_;

  PacketTimingStats rx_stats_;
  PacketTimingStats tx_stats_;
  RoundTripWindow rtt_window_{100};
  SequenceTimingMap timing_map_;
  std::atomic<uint64_t> tx_packet_count_{0};
  std::atomic<uint64_t> rx_packet_count_{0};
  float init_time_ms_ = 0;
  float first_rtt_ms_ = 0;
  // The sender's slow writes, said once per interval with a count.
  RepeatedWarning slow_write_warning_{"Excessive wait time to complete GRPC Write"};
};

}  // namespace quorvel_streamer
