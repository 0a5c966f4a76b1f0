/*
 * Hosts a gRPC audio stream service, with optional health and HTTP sides, whose replies can be
 * delayed, dropped, altered or stalled by settings that may change during a call. StreamAudio
 * reads a control request and then audio requests, runs each frame through the call's own
 * FrameProcessor and hands the reply to a ReplyWriter thread that sends it when due. mutex_ guards
 * the faults, the last control request and the server list; counters, health status and the stop
 * flag are atomics. Stop raises that flag and releases held HTTP requests before it shuts the
 * servers down, so that waiting handlers can return.
 */
#include "tools/standin_service/StandinService.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <grpcpp/security/server_credentials.h>

#include "streaming/proto/audio_streamer.grpc.pb.h"
#include "streaming/proto/grpc/health/v1/health.grpc.pb.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
using quorvel::AudioStreamingRequest;
using quorvel::AudioStreamingResponse;
using ServerStream = grpc::ServerReaderWriter<AudioStreamingResponse, AudioStreamingRequest>;

// How often a reply waiting for its due time looks whether its call was
// cancelled meanwhile.
constexpr auto kCancelCheck = std::chrono::milliseconds(20);

// Writes the replies of one call at their due times, on a thread of its own,
// so that a reply's delay does not hold up reading the next request.
class ReplyWriter {
 public:
  // thread_ is declared last, so the mutex, queue and flags are initialised before Run starts
  // using them. The context and stream are borrowed and must outlive the writer.
  ReplyWriter(grpc::ServerContext* context, ServerStream* stream)
      : context_(context), stream_(stream), thread_([this] { Run(); }) {}
  ~ReplyWriter() { Finish(); }

  // Replies leave in push order, because Run waits only for the front entry. One due at 30 ms that
  // is pushed after one due at 50 ms goes out right behind it, at about 50 ms.
  void Push(Clock::time_point due, AudioStreamingResponse reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(due, std::move(reply));
    }
    cv_.notify_one();
  }

  // Drops what is not written yet and joins the thread.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Run tests this flag before it looks at the queue, so queued replies are dropped. A Write
      // already in progress is still waited for by the join.
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Writes what is queued, then joins the thread.
  void Drain() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Due times still apply, so this can block until the last queued reply is due, unless the
      // call is cancelled or a write fails.
      draining_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  int64_t written() const { return written_.load(); }

 private:
  void Run() {
    // An exception leaving a thread's function would terminate the process, so it is reported here
    // and ends only this writer.
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        cv_.wait(lock, [this] { return done_ || draining_ || !queue_.empty(); });
        if (done_) return;
        if (queue_.empty()) return;  // draining and nothing left
        // A cancelled call (the client stopped, the service shuts down) ends
        // at once instead of when its next reply falls due.
        const Clock::time_point due = queue_.front().first;
        // Cancellation does not notify cv_, so the wait is cut into slices. With 50 ms to go, the
        // thread wakes after about 20, 40 and 50 ms and checks the call each time.
        while (!done_ && !context_->IsCancelled() && Clock::now() < due) {
          cv_.wait_until(lock, std::min(due, Clock::now() + kCancelCheck));
        }
        if (done_ || context_->IsCancelled()) return;
        AudioStreamingResponse reply = std::move(queue_.front().second);
        queue_.pop_front();
        // Write can block on flow control, so the mutex is released to let Push and Finish go on.
        // gRPC allows one thread to write while another reads the same stream, and after the start
        // this thread is the only writer.
        lock.unlock();
        const bool ok = stream_->Write(reply);
        lock.lock();
        if (!ok) return;  // the call is gone
        written_.fetch_add(1);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "standin_service: reply writer: %s\n", e.what());
    }
  }

  grpc::ServerContext* context_;
  ServerStream* stream_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, AudioStreamingResponse>> queue_;
  bool done_ = false;
  bool draining_ = false;
  std::atomic<int64_t> written_{0};
  std::thread thread_;
};

// Zero or a negative n switches the fault off. Frame numbers start at 1, so n = 3 selects frames
// 3, 6 and 9.
bool EveryNth(int n, int64_t frame_number) { return n > 0 && frame_number % n == 0; }

}  // namespace

class StandinService::Impl final : public quorvel::AudioStreamer::Service,
                                   public grpc::health::v1::Health::Service {
 public:
  explicit Impl(StandinService& owner) : owner_(owner) {}

  grpc::Status StreamAudio(grpc::ServerContext* context, ServerStream* stream) override {
    owner_.calls_started_.fetch_add(1);
    owner_.active_calls_.fetch_add(1);
    // Lowers the count on every return path, including the early ones below.
    struct ActiveGuard {
      std::atomic<int>& count;
      ~ActiveGuard() { count.fetch_sub(1); }
    } guard{owner_.active_calls_};

    AudioStreamingRequest request;
    // The client closed the stream without sending anything, which is not treated as an error.
    if (!stream->Read(&request)) return grpc::Status::OK;
    if (!request.has_control()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first request must be a control request");
    }
    {
      // Shared by all calls: the latest call to send its control request replaces the earlier
      // value.
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.last_control_ = request.control();
    }

    FrameProcessor processor(owner_.options_.mode, owner_.options_.gain);
    std::mt19937 random(std::random_device{}());
    // Its destructor joins the thread, so no return path leaves a write running on a stream that
    // gRPC is about to finish.
    ReplyWriter writer(context, stream);
    int64_t frames = 0;  // audio requests read on this call
    std::optional<Clock::time_point> stall_end;  // a timed stall's end, once it has begun
    for (;;) {
      // Taken afresh for each frame, so SetFaults also reaches running calls. A change made while
      // Read blocks takes effect from the following round.
      const FaultKnobs faults = owner_.faults();
      // Tested before reading: 0 ends the call right after the control request, and 5 ends it
      // after five audio requests. Drain lets replies already queued go out before the status.
      if (faults.end_after >= 0 && frames >= faults.end_after) {
        writer.Drain();
        return grpc::Status(faults.end_code, faults.end_message);
      }
      const bool stalled = faults.stall_after >= 0 && frames >= faults.stall_after;
      // An open-ended stall stops reading, so the client is pushed back by flow control, and drops
      // the queued replies. Only cancellation or Stop ends it.
      if (stalled && faults.stall_for_ms <= 0) {
        writer.Finish();
        while (!context->IsCancelled() && !owner_.stopping_.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "stalled call ended");
      }
      // Set once per call. With stall_after 10 and 500 ms, the stall starts before the eleventh
      // frame is read, and once it has passed frames are answered again although the count stays
      // above 10.
      if (stalled && !stall_end) stall_end = Clock::now() + std::chrono::milliseconds(faults.stall_for_ms);
      if (!stream->Read(&request)) break;
      if (!request.has_audio()) {
        writer.Finish();
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "only the first request may be a control request");
      }
      // Dropped frames use up a sequence number too. With drop_every_n = 3 the reply ids run 0, 1,
      // 3, 4, 6, so the client sees gaps instead of shifted ids.
      const int64_t sequence = frames++;
      owner_.frames_received_.fetch_add(1);
      const int64_t number = sequence + 1;
      if (EveryNth(faults.drop_every_n, number)) continue;
      if (stall_end && Clock::now() < *stall_end) continue;  // a timed stall drops what it reads

      AudioStreamingResponse reply;
      reply.set_sequence_id(static_cast<int32_t>(sequence));
      auto* samples = reply.mutable_audio()->mutable_samples();
      // The samples are copied into the reply and processed there, because request is reused by
      // the next Read.
      samples->CopyFrom(request.audio().samples());
      processor.Process(std::span<float>(samples->mutable_data(), static_cast<std::size_t>(samples->size())));

      bool twice = false;
      // Applied after processing, so the fault changes the finished reply and not the processor's
      // input or state.
      if (EveryNth(faults.bad_every_n, number)) {
        switch (faults.bad_reply) {
          case BadReply::kNone:
            break;
          case BadReply::kWrongSampleCount:
            // Cuts the frame short or pads it with zeros; a negative count is taken as 0.
            samples->Resize(std::max(0, faults.wrong_sample_count), 0.0f);
            break;
          case BadReply::kNoAudio:
            reply.clear_audio();
            break;
          case BadReply::kDuplicateSequence:
            twice = true;
            break;
          case BadReply::kUnknownSequence:
            // Sequence 4 goes out as 1000004, far beyond the frames read so far.
            reply.set_sequence_id(static_cast<int32_t>(sequence + 1'000'000));
            break;
        }
      }
      int delay = faults.delay_ms;
      // Both ends are included: a delay of 40 with a jitter of 20 gives 40 to 60 ms. The writer
      // keeps push order, so jitter varies the spacing but never reorders replies.
      if (faults.jitter_ms > 0) delay += std::uniform_int_distribution<int>(0, faults.jitter_ms)(random);
      const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay);
      // The copy has to be pushed before the move below empties reply. Both share one due time and
      // go out back to back.
      if (twice) writer.Push(due, reply);
      writer.Push(due, std::move(reply));
      // Counts frames whose reply was queued: a duplicated reply counts once, and one dropped
      // later by the writer still counts.
      owner_.frames_answered_.fetch_add(1);
    }
    // The client has finished sending or the call has broken off. Returning a status ends the
    // stream, so pending replies are written first.
    writer.Drain();
    return grpc::Status::OK;
  }

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override {
    const int delay = owner_.faults().health_delay_ms;
    const auto until = Clock::now() + std::chrono::milliseconds(delay);
    // Sleeping in 5 ms steps lets a cancelled check or Stop cut a long delay short.
    while (Clock::now() < until && !context->IsCancelled() && !owner_.stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // In the health protocol an empty name asks about the server as a whole, so it is accepted
    // along with the audio service's name.
    if (!request->service().empty() && request->service() != "quorvel.AudioStreamer") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    response->set_status(static_cast<grpc::health::v1::HealthCheckResponse::ServingStatus>(owner_.health_status_.load()));
    return grpc::Status::OK;
  }

 private:
  StandinService& owner_;
};

// The other two members are initialised from options_, so it has to be initialised before them. 2
// and 1 are the health protocol's NOT_SERVING and SERVING; kAbsent also gets 1, but Start then
// leaves the health service unregistered.
StandinService::StandinService(ServiceOptions options)
    : options_(std::move(options)),
      faults_(options_.faults),
      health_status_(options_.health == HealthMode::kNotServing ? 2 : 1) {
  impl_ = std::make_unique<Impl>(*this);
}

StandinService::~StandinService() { Stop(); }

bool StandinService::Start(std::string* error) {
  // Stop takes down whatever had already started, so a failed Start leaves no server running.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options_.grpc_plaintext) {
    credentials = grpc::InsecureServerCredentials();
  } else {
    if (options_.server_cert_pem.empty() || options_.server_key_pem.empty()) {
      return fail("a TLS certificate and key are needed");
    }
    grpc::SslServerCredentialsOptions ssl;
    // The pair's fields are the private key first, then the certificate chain.
    ssl.pem_key_cert_pairs.push_back({options_.server_key_pem, options_.server_cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }

  grpc::ServerBuilder builder;
  // BuildAndStart fills in grpc_port_: the chosen port when 0 was asked for, or 0 when binding
  // fails, which is why it is checked below.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options_.grpc_port), credentials, &grpc_port_);
  // Impl inherits from two generated services, each with its own grpc::Service base, so the cast
  // is needed to say which one is registered.
  builder.RegisterService(static_cast<quorvel::AudioStreamer::Service*>(impl_.get()));
  if (options_.health != HealthMode::kAbsent) {
    builder.RegisterService(static_cast<grpc::health::v1::Health::Service*>(impl_.get()));
  }
  // Accept the client's keep-alive pings (every 5 s, also without calls).
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings 5 s apart stay above this 1 s minimum, and zero strikes means that even faster ones do
  // not close the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // A fixed receive window (no bandwidth probing): a stalled call pushes back
  // on its client after about 64 KiB, as a busy service would.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || grpc_port_ <= 0) return fail("cannot bind the gRPC port " + std::to_string(options_.grpc_port));

  if (options_.enable_http) {
    try {
      http_ = options_.http_tls ? std::make_unique<HttpService>(options_.server_cert_pem, options_.server_key_pem)
                                : std::make_unique<HttpService>();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    http_->Get("/v1/models", [this](const httplib::Request&, httplib::Response& response) {
      if (faults().http_never_answer) {
        http_->HoldUntilStopped();
        response.status = 503;
        return;
      }
      std::optional<std::pair<int, std::string>> configured;
      {
        // Copied in a short scope so that mutex_ is not held while the reply is built.
        std::lock_guard<std::mutex> lock(mutex_);
        configured = server_list_;
      }
      const std::pair<int, std::string> reply = configured ? *configured : std::make_pair(200, DefaultServerList());
      response.status = reply.first;
      response.set_content(reply.second, "application/json");
    });
    // Routes are added before the listener starts, so no request is matched against a table that
    // is still being filled.
    rest_ = std::make_unique<RestRoutes>(http_->server());
    if (!http_->Start(options_.http_port)) return fail("cannot bind the HTTP port " + std::to_string(options_.http_port));
  }
  return true;
}

void StandinService::Stop() {
  // Comes first because stalled calls and delayed health checks poll this flag. Held REST requests
  // are released next, since http_->Stop waits for running handlers.
  stopping_.store(true);
  if (rest_) rest_->ReleaseHeld();
  if (http_) http_->Stop();
  if (server_) {
    // Calls still running after 200 ms are cancelled, which the writer and the stall loop look
    // for. Wait then returns once the handlers have finished, and only after that is the server
    // destroyed.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
}

void StandinService::SetFaults(const FaultKnobs& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

FaultKnobs StandinService::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

void StandinService::SetHealthStatus(int status) { health_status_.store(status); }

void StandinService::SetServerList(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_list_ = std::make_pair(status, body);
}

// Lists one entry per accent model and a final denoise entry, all with this service's own gRPC
// address: two accent models give three entries, none gives just the denoise one.
std::string StandinService::DefaultServerList() const {
  const std::string address = grpc_endpoint();
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& model : options_.accent_models)
    list.push_back({{"model_type", "accent"}, {"model", model}, {"address", address}, {"model_delay_ms", 0}});
  list.push_back({{"model_type", "denoise"}, {"model", "denoise"}, {"address", address}});
  return list.dump();
}

std::optional<quorvel::ControlChunk> StandinService::last_control() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_control_;
}

}  // namespace standin
