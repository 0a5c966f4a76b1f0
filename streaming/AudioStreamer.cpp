/*
 * Streams fixed-size audio frames to a gRPC service and hands the answers back. StartStreaming
 * launches a worker, which opens the call, starts a sender and a receiver thread, waits for a
 * stop, joins both and tears the call down. Send puts requests in a bounded queue for the sender;
 * the receiver fills another that Recv empties without waiting, after the bypass queue. A stop or
 * an I/O failure sets stop_requested_ and wakes the waiters. Locks nest in the order
 * lifecycle_mutex_, control_mutex_, state_mutex_, callback_mutex_. Start and stop must come from
 * outside the worker, because both may join it.
 */
#include "streaming/AudioStreamer.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "platform/win32/SignalStack.h"
#include "streaming/proto/grpc/health/v1/health.grpc.pb.h"
#include "support/LogPrintf.h"

namespace quorvel_streamer {

namespace {

// Names the calling thread so that per-thread figures (top -H, /proc) tell
// the client's threads apart; the name is at most 15 characters.
void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait on the send queue, for a Send that needs room as well as for the sender that
// needs work.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Every path that sets stop_requested_ wakes the worker; its timed re-check is
// only a safety net, kept rare because each wake-up costs CPU for the whole call.
constexpr auto kWorkerRecheck = std::chrono::seconds(1);
// Covers connecting and the health request together, not each of them.
constexpr auto kHealthCheckLimit = std::chrono::seconds(5);
// How long a channel that is still connecting may take to finish the attempt
// before it is dropped.
constexpr auto kChannelSettleLimit = std::chrono::milliseconds(500);
// The sender compares with "greater than", so a purge of the timing map falls on the 101st written
// frame; at one frame per 20 ms that is about every 2 seconds.
constexpr int kPurgeEvery = 100;

// Every run-time assembled line of the client: the text is always an argument,
// never the format, because it may carry host names or service messages.
void StreamerLog(const char* level, const std::string& text) {
  // Maps INFO, and whatever else is not named below, to 1, WARN to 2 and ERROR to 3. A misspelt
  // level therefore still logs, as 1.
  uint32_t numeric = 1;
  if (std::string_view(level) == "ERROR") {
    numeric = 3;
  } else if (std::string_view(level) == "WARN") {
    numeric = 2;
  }
  LogPrintf(numeric, "%s", text.c_str());
}

// Rounds to three decimals, so 12.34567 becomes "12.346".
std::string Fixed3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// Formats the address by hand instead of with %p, whose text depends on the C library; a null
// pointer gives "0x0".
std::string PointerText(const void* pointer) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return buffer;
}

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Returns "" for a file that cannot be opened as well as for an empty one; the callers treat both
// as having no root certificates.
std::string ReadFileToString(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    StreamerLog("ERROR", "Cannot open file " + path);
    return "";
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The time of the previous Send of the process (steady clock, nanoseconds);
// kNoSend until the first call.
constexpr int64_t kNoSend = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> gPreviousSendNs{kNoSend};
// Said once per interval with a count (Send runs every 20 ms under load).
// Never destroyed: a frame tick may still send while the process exits.
RepeatedWarning& RapidSendWarning() {
  static RepeatedWarning* warning = new RepeatedWarning("GRPC send is being called too rapidly");
  return *warning;
}

bool IsOneOf(StreamerState state, std::initializer_list<StreamerState> states) {
  for (StreamerState s : states) {
    if (s == state) return true;
  }
  return false;
}

// Waits up to kChannelSettleLimit for a channel that is still connecting to
// finish the attempt. True when it is no longer connecting.
bool SettleChannel(grpc::Channel& channel) {
  // system_clock is used here because gRPC takes its deadlines as system time, while the latency
  // figures in this file use the steady clock.
  const auto deadline = std::chrono::system_clock::now() + kChannelSettleLimit;
  // Passing false only looks at the state. Passing true could start a new connection attempt on an
  // idle channel that is about to be dropped.
  grpc_connectivity_state state = channel.GetState(false);
  while (state == GRPC_CHANNEL_CONNECTING && channel.WaitForStateChange(state, deadline)) state = channel.GetState(false);
  return state != GRPC_CHANNEL_CONNECTING;
}

}  // namespace

const char* StreamerStateToString(StreamerState state) {
  switch (state) {
    case StreamerState::IDLE:
      return "IDLE";
    case StreamerState::CONNECTING:
      return "CONNECTING";
    case StreamerState::STREAMING:
      return "STREAMING";
    case StreamerState::STOPPING:
      return "STOPPING";
    case StreamerState::STOPPED:
      return "STOPPED";
    case StreamerState::ERROR:
      return "ERROR";
  }
  // Reached by a value outside the enumeration, such as one cast from an integer.
  return "UNKNOWN";
}

AudioStreamer::AudioStreamer(const std::string& endpoint, const std::string& model, int model_delay_ms,
                             const std::vector<float>& speaker_embedding, EndpointLookup lookup)
    : host_(endpoint),
      target_address_(endpoint),
      model_(model),
      model_delay_ms_(model_delay_ms),
      speaker_embedding_(speaker_embedding) {
  StreamerLog("INFO", "Creating audio streamer instance " + PointerText(this) + ". GRPC version: " + grpc::Version());
  // A look-up here can block the constructing thread on DNS. Otherwise the host name itself stays
  // the target, and gRPC resolves it when it connects.
  if (lookup == EndpointLookup::kAtConstruction) {
    ResolveEndpoint(endpoint);
  } else {
    SplitEndpoint(endpoint);
  }
}

AudioStreamer::~AudioStreamer() {
  StreamerLog("INFO", "Destroying audio streamer instance " + PointerText(this));
  // The worker must be joined before the members it uses go away, and before the list below is
  // emptied, because its teardown can still add a channel to that list.
  StopStreaming();
  std::vector<std::shared_ptr<grpc::Channel>> settling;
  {
    std::lock_guard<std::mutex> lock(settling_mutex_);
    settling.swap(settling_channels_);
  }
  // The waits add up: each channel still connecting may take its 500 ms, so three of them can hold
  // the destructor for 1.5 seconds.
  for (auto& channel : settling) SettleChannel(*channel);
  settling.clear();
  RapidSendWarning().Flush();
  StreamerLog("INFO", "Audio streamer destroyed");
}

// A channel dropped while its connection is still being made (a stop that
// cancels the call during set-up) leaves that connection and its threads
// behind in the transport library. So a channel is first given up to
// kChannelSettleLimit to finish connecting; one that is still connecting then
// is kept until a later release finds it settled, or until the destructor.
void AudioStreamer::ReleaseChannel(std::shared_ptr<grpc::Channel>& channel) {
  // Leaves the caller's pointer null in every case. A null channel, as after a set-up that failed
  // or did not begin, returns at once.
  if (!channel) return;
  // Waits before settling_mutex_ is taken, so a slow connection does not hold up another user of
  // the list.
  const bool settled = SettleChannel(*channel);
  std::vector<std::shared_ptr<grpc::Channel>> done;
  {
    std::lock_guard<std::mutex> lock(settling_mutex_);
    // The list takes a second reference, so the reset below does not drop a channel that is still
    // connecting.
    if (!settled) settling_channels_.push_back(channel);
    // Each release also sweeps channels kept by earlier ones. The channel just added is looked at
    // too and may have settled in the meantime.
    for (auto it = settling_channels_.begin(); it != settling_channels_.end();) {
      if ((*it)->GetState(false) != GRPC_CHANNEL_CONNECTING) {
        done.push_back(std::move(*it));
        it = settling_channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  channel.reset();
  done.clear();  // dropped outside the lock
}

// Divides at the first colon: "example.com:443" gives host "example.com" and port "443". Without a
// colon the port is empty. The target starts out as the host name, which is what remains if no
// address is looked up later.
void AudioStreamer::SplitEndpoint(const std::string& endpoint) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string::npos) {
    host_ = endpoint;
    port_.clear();
  } else {
    host_ = endpoint.substr(0, colon);
    port_ = endpoint.substr(colon + 1);
  }
  target_address_ = host_;
}

// Replaces the target with the first IPv4 address found. host_ keeps the name, since the TLS check
// in InitializeStream compares the certificate with the name and not with the address.
void AudioStreamer::ResolveEndpoint(const std::string& endpoint) {
  SplitEndpoint(endpoint);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(host_.c_str(), nullptr, &hints, &results);
  if (rc != 0) {
    StreamerLog("ERROR", "getaddrinfo failed with error: " + std::to_string(rc) + " for hostname '" + host_ + "'");
    // Not fatal: target_address_ still holds the host name from SplitEndpoint, so a later
    // connection can resolve it afresh.
    return;
  }
  std::string address;
  for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        // The text is copied out before freeaddrinfo, which must run on this path and also when no
        // entry fits.
        address = text;
        break;
      }
    }
  }
  freeaddrinfo(results);
  if (address.empty()) {
    StreamerLog("ERROR", "No IPv4 address found for the hostname '" + host_ + "'");
    return;
  }
  target_address_ = address;
  StreamerLog("INFO", "Model endpoint : " + host_ + ":" + port_);
  StreamerLog("INFO", "Model endpoint resolved to: " + address + ":" + port_);
}

// Waits for a callback that is running, because NotifyStateChange holds the same mutex during the
// call. Once this returns, the previous callback is not called again, so its owner may go away.
// Calling it from inside the callback would deadlock.
void AudioStreamer::SetNotificationCallback(NotificationCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  notification_callback_ = std::move(callback);
}

// Wakes the sender, a Send that waits for room, and the worker. Set stop_requested_ first, since
// the waiters check it when they wake, and hold neither send_mutex_ nor worker_mutex_, which are
// locked here.
void AudioStreamer::WakeSendWaiters() {
  // Taking the mutex orders the wake-up after a waiter's predicate check.
  { std::lock_guard<std::mutex> lock(send_mutex_); }
  send_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(worker_mutex_); }
  worker_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// State machine

// A change and its report (log line and callback) are one step under
// state_mutex_, so that the callback sees the changes in the order they were
// made, whichever threads make them.
void AudioStreamer::SetState(StreamerState new_state, const std::string& message) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const StreamerState old_state = state_.exchange(new_state);
  ReportStateChange(old_state, new_state, message);
}

// Makes the change only from the expected state and returns whether it did. The worker goes from
// CONNECTING to STREAMING this way, so a stop that has already set STOPPING is not overwritten.
bool AudioStreamer::SetStateIf(StreamerState expected, StreamerState new_state, const std::string& message) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  StreamerState current = expected;
  if (!state_.compare_exchange_strong(current, new_state)) return false;
  ReportStateChange(expected, new_state, message);
  return true;
}

// Makes the change unless the current state is in keep. The I/O threads list STOPPING and STOPPED
// there, so a read or write that fails because of a stop is not reported as ERROR.
bool AudioStreamer::SetStateUnless(StreamerState new_state, const std::string& message,
                                   std::initializer_list<StreamerState> keep) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const StreamerState current = state_.load();
  if (IsOneOf(current, keep)) return false;
  state_.store(new_state);
  ReportStateChange(current, new_state, message);
  return true;
}

// Call with state_mutex_ held. The callback runs inside this, so it must not call methods that
// change the state or wait for a thread that does.
void AudioStreamer::ReportStateChange(StreamerState old_state, StreamerState new_state, const std::string& message) {
  // Staying in the same state is silent unless there is a message. Without a message the callback
  // gets the state's name as its text.
  if (old_state == new_state && message.empty()) return;
  std::string line = std::string("State changed from ") + StreamerStateToString(old_state) + " to " +
                     StreamerStateToString(new_state);
  if (!message.empty()) line += ". Message: " + message;
  StreamerLog("INFO", line);
  NotifyStateChange(new_state, message.empty() ? std::string(StreamerStateToString(new_state)) : message);
}

// Runs the callback with callback_mutex_ held, on whichever thread made the change. A standard
// exception thrown by it is logged and goes no further, so it cannot end the worker or break off a
// stop.
void AudioStreamer::NotifyStateChange(StreamerState state, const std::string& text) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (!notification_callback_) return;
  try {
    notification_callback_(state, text);
  } catch (const std::exception& e) {
    StreamerLog("ERROR", std::string("Exception in notification callback: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Start and stop

bool AudioStreamer::StartStreaming() {
  // Serialises start and stop, so that neither sees grpc_thread_ half replaced by the other.
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  // The new worker locks control_mutex_ first, so it cannot get beyond that point until this
  // method has stored its thread and returned.
  std::unique_lock<std::mutex> control(control_mutex_);
  const StreamerState state = state_.load();
  // Starting twice is refused, not queued. running_ is cleared at the very end of the worker, so a
  // call made while it still tears down is refused as well.
  if (running_.load() || state == StreamerState::CONNECTING || state == StreamerState::STREAMING) {
    StreamerLog("WARN", "StartStreaming called but worker is already running or stream active.");
    return false;
  }
  // A stream that ended by itself, for example after a read failure, leaves a finished thread that
  // still has to be joined. Assigning a new thread over a joinable one would end the process.
  if (grpc_thread_.joinable()) {
    StreamerLog("ERROR", "StartStreaming: grpc_thread_ was not properly joined. Attempting recovery.");
    stop_requested_.store(true);
    WakeSendWaiters();
    if (context_) context_->TryCancel();
    // The worker no longer needs control_mutex_ once running_ is clear, but
    // nothing is joined with a lock that it might take.
    control.unlock();
    grpc_thread_.join();
    control.lock();
  }
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Frames of the previous stream must not go out on the new one; a Send that raced with the
    // stop may have left some behind.
    send_queue_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(receive_mutex_);
    receive_queue_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(bypass_mutex_);
    bypass_queue_.clear();
  }
  // Cleared only after the old worker is joined; earlier, that worker could miss the request to
  // stop and run on beside the new one.
  stop_requested_.store(false);
  running_.store(true);
  SetState(StreamerState::CONNECTING, "Attempting to start stream.");

  rx_stats_.Reset();
  tx_stats_.Reset();
  // Must restart at 0 together with the empty timing map, because this count is the key under
  // which the sender stores its send times.
  tx_packet_count_.store(0);
  rx_packet_count_.store(0);
  // A stream that ended by itself was never stopped: its first-packet flags
  // must not carry over to the new one.
  first_packet_sent_.store(false);
  first_packet_received_.store(false);
  first_send_stamped_.store(false);
  timing_map_.Clear();
  rtt_window_.Clear();

  // The worker gets its own copy of these values and does not reach back for them. The target
  // address and port are still read from the object.
  StreamParams params{host_, model_, model_delay_ms_, speaker_embedding_, kRootCertificatePath};
  try {
    grpc_thread_ = win32_standin::StartThread(&AudioStreamer::GrpcWorker, this, std::move(params));
  } catch (const std::system_error& e) {
    // No worker exists to clear this flag, so it is undone here; otherwise later starts would be
    // refused.
    running_.store(false);
    StreamerLog("ERROR", std::string("StartStreaming: cannot start the worker thread: ") + e.what());
    SetState(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.");
    return false;
  }
  return true;
}

// Cancels the call, joins the worker and returns true if the stream had written at least one audio
// frame. The flag is consumed, so a second stop returns false. Blocks until the worker has
// finished its teardown.
bool AudioStreamer::StopStreaming() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  const StreamerState state = state_.load();
  // An idle streamer has nothing to stop. STOPPED alone is not enough to skip the work, because
  // the worker can set it and end while its thread is still to be joined.
  if (running_.load() || (state != StreamerState::IDLE && state != StreamerState::STOPPED) ||
      grpc_thread_.joinable()) {
    // Set before the request, so that failures caused by the cancellation find STOPPING and leave
    // it. ERROR is not kept here: a failed stream passes through STOPPING to STOPPED.
    SetStateUnless(StreamerState::STOPPING, "Immediate stop requested.",
                   {StreamerState::STOPPING, StreamerState::STOPPED});
    // Must precede the lock on control_mutex_. Either the worker has already stored its context,
    // which is cancelled below, or it stores it later and then sees this flag.
    stop_requested_.store(true);
    WakeSendWaiters();
    {
      std::lock_guard<std::mutex> control(control_mutex_);
      if (context_) {
        StreamerLog("INFO", "Attempting to cancel current gRPC context for immediate stop.");
        // Cancelling also ends a set-up that is still connecting: the worker
        // does not hold control_mutex_ while it waits on the network.
        context_->TryCancel();
      }
    }
    // Joined without control_mutex_, which the worker needs for its teardown.
    if (grpc_thread_.joinable()) grpc_thread_.join();
    // Usually the worker has set STOPPED already. This completes a stop during set-up, where the
    // worker leaves the state alone. An ERROR that came after the stop began is kept.
    SetStateUnless(StreamerState::STOPPED, "Stream stopped.", {StreamerState::STOPPED, StreamerState::ERROR});
    first_packet_received_.store(false);
    first_send_stamped_.store(false);
    return first_packet_sent_.exchange(false);
  }
  StreamerLog("INFO", "StopStreaming called but stream is already fully stopped and threads joined.");
  return false;
}

// ---------------------------------------------------------------------------
// Worker

void AudioStreamer::GrpcWorker(StreamParams params) {
  NameThisThread("qv-worker");
  try {
    // A ClientContext serves one call, so each run makes a new one. The plain pointer stays valid
    // through the set-up because the worker itself resets context_, and does so later.
    auto context = std::make_unique<grpc::ClientContext>();
    grpc::ClientContext* call_context = context.get();
    {
      std::lock_guard<std::mutex> control(control_mutex_);
      context_ = std::move(context);
      // Checked under the same lock that publishes the context, so a stop cannot slip between the
      // two and leave an uncancelled call.
      if (stop_requested_.load()) {
        SetState(StreamerState::STOPPED, "GrpcWorker: Stop requested during initialization phase.");
        // No stream exists at this point, so this mostly just puts the members in their empty
        // state.
        Teardown();
        context_.reset();
        running_.store(false);
        return;
      }
    }

    if (!InitializeStream(call_context, params)) {
      // A set-up that failed because the owner stopped it is not an error: the
      // stop completes it.
      if (!stop_requested_.load()) {
        SetStateUnless(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.",
                       {StreamerState::ERROR, StreamerState::STOPPED});
      }
      {
        std::lock_guard<std::mutex> control(control_mutex_);
        Teardown();
        context_.reset();
      }
      running_.store(false);
      return;
    }

    // A stop that arrived while the call was being set up wins: the state
    // never goes back from STOPPING to STREAMING.
    if (!stop_requested_.load() &&
        SetStateIf(StreamerState::CONNECTING, StreamerState::STREAMING, "Stream connected and active.")) {
      // The threads get a plain pointer. It stays valid because stream_ is released by Teardown,
      // which runs after both are joined.
      Stream* stream = nullptr;
      {
        std::lock_guard<std::mutex> control(control_mutex_);
        stream = stream_.get();
      }
      std::thread sender;
      std::thread receiver;
      // Should anything below throw, the I/O threads are stopped and joined
      // before they go out of scope.
      struct IoThreadsGuard {
        AudioStreamer& self;
        std::thread& sender;
        std::thread& receiver;
        ~IoThreadsGuard() {
          // On the normal path both threads were joined below and there is nothing to do.
          // Destroying a thread that is still joinable would end the process.
          if (!sender.joinable() && !receiver.joinable()) return;
          self.stop_requested_.store(true);
          self.WakeSendWaiters();
          {
            std::lock_guard<std::mutex> control(self.control_mutex_);
            // Wakes a Read or Write blocked on the network; stop_requested_ alone would not reach
            // it.
            if (self.context_) self.context_->TryCancel();
          }
          if (sender.joinable()) sender.join();
          if (receiver.joinable()) receiver.join();
        }
      } io_guard{*this, sender, receiver};
      try {
        sender = win32_standin::StartThread(&AudioStreamer::SenderThread, this, stream);
        receiver = win32_standin::StartThread(&AudioStreamer::ReceiverThread, this, stream);
      } catch (const std::system_error& e) {
        StreamerLog("ERROR", std::string("GrpcWorker: cannot start the I/O threads: ") + e.what());
        // If the sender started and the receiver did not, the flow goes on: the wait below ends at
        // once and the usual joins collect the one that runs.
        SetStateUnless(StreamerState::ERROR, "Stream write failure.",
                       {StreamerState::ERROR, StreamerState::STOPPING, StreamerState::STOPPED});
        stop_requested_.store(true);
        std::lock_guard<std::mutex> control(control_mutex_);
        if (context_) context_->TryCancel();
      }
      {
        // The flag is tested before the first wait, so a stop or an I/O failure that came earlier
        // is not slept through.
        std::unique_lock<std::mutex> lock(worker_mutex_);
        while (!stop_requested_.load()) worker_cv_.wait_for(lock, kWorkerRecheck);
      }
      StreamerLog("INFO", "GrpcWorker: Stop requested. Joining I/O threads.");
      // Whoever set the flag may not have reached its own wake-up yet; this brings the sender out
      // of its wait without spending the rest of its 100 ms.
      WakeSendWaiters();
      if (sender.joinable()) sender.join();
      if (receiver.joinable()) receiver.join();
      StreamerLog("INFO", "GrpcWorker: I/O threads joined. Tearing down stream.");
    }
    {
      // Both I/O threads are gone by now, so the stream can be finished and freed. The context
      // goes after it, since the call uses the context until then.
      std::lock_guard<std::mutex> control(control_mutex_);
      Teardown();
      context_.reset();
    }
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // The state is read and the end reported under one lock, so a stop cannot change it in
      // between.
      const StreamerState state = state_.load();
      if (state == StreamerState::ERROR) {
        // Repeats the state with a closing text. After a failed write the callback gets ERROR
        // twice: first "Stream write failure.", then this one when the clean-up is done.
        NotifyStateChange(StreamerState::ERROR, "GrpcWorker finished processing with errors.");
      } else if (state == StreamerState::STOPPED) {
        NotifyStateChange(StreamerState::STOPPED, "GrpcWorker finished processing.");
      } else {
        state_.store(StreamerState::STOPPED);
        ReportStateChange(state, StreamerState::STOPPED, "GrpcWorker finished processing.");
      }
    }
    // Comes after the teardown and the last report, because from here on StartStreaming may be
    // accepted.
    running_.store(false);
    StreamerLog("INFO", "GrpcWorker fully stopped.");
  } catch (const std::exception& e) {
    StreamerLog("ERROR", std::string("GrpcWorker: unexpected exception: ") + e.what());
    // Set before the clean-up so that a Send waiting for room gives up instead of queuing for a
    // stream that is ending.
    stop_requested_.store(true);
    SetStateUnless(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.",
                   {StreamerState::ERROR, StreamerState::STOPPED});
    try {
      std::lock_guard<std::mutex> control(control_mutex_);
      Teardown();
      context_.reset();
    } catch (const std::exception&) {
      // Nothing more can be done; the next start replaces what is left.
    }
    running_.store(false);
  }
}

// Opens the channel and the call, and sends the control message ahead of the audio. The members
// are filled in only on success; on failure the local objects are released here and false is
// returned. Call it without control_mutex_, which it locks itself at the end.
bool AudioStreamer::InitializeStream(grpc::ClientContext* context, const StreamParams& params) {
  const std::string target = target_address_ + ":" + port_;
  StreamerLog("INFO", "Connecting to: " + target);
  StreamerLog("INFO", "Model name: " + params.model);
  StreamerLog("INFO", "Model delay: " + std::to_string(static_cast<uint32_t>(params.model_delay_ms)));
  const auto start = Clock::now();

  grpc::ChannelArguments args;
  // With these two values a silent connection is probed after 5 seconds and given up when 2 more
  // pass without an answer, so a dead link shows after about 7 seconds.
  args.SetInt("grpc.keepalive_time_ms", 5000);
  args.SetInt("grpc.keepalive_timeout_ms", 2000);
  args.SetInt("grpc.keepalive_permit_without_calls", 1);
  args.SetInt("grpc.http2.bdp_probe", 1);
  args.SetInt("grpc.http2.min_time_between_pings_ms", 5000);
  // 0 lifts the limit on pings sent without data; with a limit, keepalive would fall silent during
  // a quiet stretch.
  args.SetInt("grpc.http2.max_pings_without_data", 0);
  // The target may be a bare IP address, which the server's certificate need not contain, so it is
  // checked against the host name.
  args.SetString("grpc.ssl_target_name_override", params.host);

  grpc::SslCredentialsOptions ssl_options;
  const std::string roots = ReadFileToString(params.cert_path);
  // An unreadable file is logged and the set-up goes on; the options then name no roots and gRPC
  // uses its default ones.
  if (!roots.empty()) {
    ssl_options.pem_root_certs = roots;
    StreamerLog("INFO", "Using SSL credentials with root cert: " + params.cert_path);
  } else {
    StreamerLog("ERROR", "Failed to read root certificate file: " + params.cert_path);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(ssl_options);

  StreamerLog("INFO", "Creating gRPC channel: " + params.host);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, credentials, args);
  StreamerLog("INFO", "gRPC channel created for " + params.host);
  StreamerLog("INFO", "Creating gRPC stub");
  std::unique_ptr<quorvel::AudioStreamer::Stub> stub = quorvel::AudioStreamer::NewStub(channel);
  StreamerLog("INFO", "gRPC stub created.");

  // The call may wait on the network (connection, TLS handshake); it runs
  // without control_mutex_ so that a stop can cancel it through the context.
  StreamerLog("INFO", "Initiating StreamAudio RPC");
  std::unique_ptr<Stream> stream = stub->StreamAudio(context);
  StreamerLog("INFO", "StreamAudio RPC initiated.");

  if (!params.speaker_embedding.empty()) {
    StreamerLog("INFO", "Attempting to set speaker embedding data (size: " +
                            std::to_string(params.speaker_embedding.size()) + ")");
  }
  const quorvel::AudioStreamingRequest control =
      BuildControlRequest(params.model, params.model_delay_ms, params.speaker_embedding);
  if (!params.speaker_embedding.empty()) {
    StreamerLog("INFO", "Successfully set and verified speaker embedding data.");
  }

  // The write fails if the connection cannot be made or a stop cancelled the context. Finish then
  // gives the reason, which Write does not report.
  if (!stream->Write(control)) {
    StreamerLog("ERROR", "Failed to write initial control message to stream.");
    const grpc::Status status = stream->Finish();
    StreamerLog("ERROR", "Stream finish status after control write fail: (" +
                             std::to_string(static_cast<int>(status.error_code())) + ") " + status.error_message());
    // Stream and stub refer to the channel, so they go before it is released.
    stream.reset();
    stub.reset();
    ReleaseChannel(channel);
    return false;
  }
  StreamerLog("INFO", "gRPC stream initialized and control message sent.");
  // Counts from reading the certificate to the end of the control write, so connection and TLS
  // time are included.
  init_time_ms_ = static_cast<float>(MillisecondsBetween(start, Clock::now()));
  StreamerLog("INFO", "GRPC initialization time: " + Fixed3(init_time_ms_) + " ms");

  // Locked just for handing over the finished objects; the slow steps above ran without it so that
  // a stop could get in.
  std::lock_guard<std::mutex> control_lock(control_mutex_);
  channel_ = std::move(channel);
  stub_ = std::move(stub);
  stream_ = std::move(stream);
  return true;
}

// Call with control_mutex_ held and the I/O threads joined. It works on a partly set-up or empty
// streamer and leaves stream, stub and channel null. The caller resets context_ afterwards,
// because the stream still uses it here. Releasing the channel may take up to 500 ms under that
// lock.
void AudioStreamer::Teardown() {
  if (stream_) {
    if (context_) {
      StreamerLog("INFO", "Teardown: Cancelling channel");
      // Without the cancel, Finish could wait for as long as the server keeps its side open.
      context_->TryCancel();
      StreamerLog("INFO", "Teardown: Channel was cancelled");
    }
    StreamerLog("INFO", "Teardown: Finishing stream.");
    const grpc::Status status = stream_->Finish();
    if (status.ok()) {
      // A cancel that comes after the server has ended the call has no effect, so an OK status is
      // possible here.
      StreamerLog("INFO", "Stream finished successfully.");
    } else if (status.error_code() == grpc::StatusCode::CANCELLED) {
      StreamerLog("INFO",
                  "Stream finish status: CANCELLED. This is often expected if TryCancel was called or client "
                  "initiated stop, or server closed stream early.");
    } else {
      StreamerLog("ERROR", "Stream finish failed with status: (" +
                               std::to_string(static_cast<int>(status.error_code())) + ") " + status.error_message());
    }
    stream_.reset();
  }
  stub_.reset();
  ReleaseChannel(channel_);
  StreamerLog("INFO", "gRPC stream resources torn down.");
}

// ---------------------------------------------------------------------------
// Frames

bool AudioStreamer::Send(FrameView frame) {
  const auto now = Clock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time is shared by all streamers of the process and is exchanged before the state check, so
  // refused calls count too. Calls 20 ms apart pass quietly; a gap of 7 ms is reported.
  const int64_t previous_ns = gPreviousSendNs.exchange(now_ns);
  if (previous_ns != kNoSend) {
    const double interval_ms = static_cast<double>(now_ns - previous_ns) / 1e6;
    if (interval_ms < 10.0) RapidSendWarning().Report(interval_ms);
  }
  // Frames offered before the stream is up or after it ended are refused without a log line.
  if (state_.load() != StreamerState::STREAMING) return false;
  if (frame.data() == nullptr) {
    StreamerLog("ERROR", "Send called with invalid arguments. Expected " + std::to_string(kFrameSamples) +
                             " samples, got " + std::to_string(frame.size()));
    return false;
  }
  // Built before the lock is taken, so the sender is not held up while the samples are packed.
  quorvel::AudioStreamingRequest request = BuildAudioRequest(frame);

  std::unique_lock<std::mutex> lock(send_mutex_);
  // With room in the queue the call does not wait. With a full one the caller can be blocked for
  // up to 100 ms before its frame is dropped.
  if (send_queue_.size() >= kQueueLimit) {
    const auto deadline = Clock::now() + kWaitSlice;
    const bool ready = send_cv_.wait_until(
        lock, deadline, [&] { return send_queue_.size() < kQueueLimit || stop_requested_.load(); });
    if (!ready) {
      StreamerLog("WARN", "Send queue full and timeout reached. Dropping audio packet.");
      return false;
    }
    // A stop also satisfies the wait, so waking does not prove there is room, and the state may
    // have changed in the meantime.
    if (stop_requested_.load() || state_.load() != StreamerState::STREAMING) {
      StreamerLog("WARN", "Send aborted after wait; stream stopping or not streaming.");
      return false;
    }
  }
  send_queue_.push_back(std::move(request));
  lock.unlock();
  send_cv_.notify_one();
  return true;
}

// A snapshot: the sender may free a place, or another caller take it, before the result is used.
// It lets a caller avoid the wait in Send.
bool AudioStreamer::SendQueueFull() const {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return send_queue_.size() >= kQueueLimit;
}

// Queues a frame for Recv without going through the service, so it needs no running stream. Unlike
// Send it does not wait for room: a full queue drops the new frame at once.
bool AudioStreamer::SendBypassServer(FrameView frame) {
  if (frame.data() == nullptr) {
    StreamerLog("ERROR", "SendBypassServer called with invalid arguments. Expected " + std::to_string(kFrameSamples) +
                             " samples, got " + std::to_string(frame.size()));
    return false;
  }
  // The samples are copied because the view does not own them and Recv may take them much later.
  std::vector<float> copy(frame.begin(), frame.end());
  std::lock_guard<std::mutex> lock(bypass_mutex_);
  if (bypass_queue_.size() < kQueueLimit) {
    bypass_queue_.push_back(std::move(copy));
    return true;
  }
  StreamerLog("WARN", "SendBypassServer: Bypass queue full. Dropping audio packet.");
  return false;
}

// Fills output and returns true, or returns false with output untouched. Bypass frames come first,
// whatever the state of the stream. Both queues are only tried, so a caller with a deadline is not
// blocked by another thread and must expect a false now and then.
bool AudioStreamer::Recv(FrameOutput output) {
  if (output.data() == nullptr) {
    StreamerLog("ERROR", "Recv called with invalid arguments. Expected buffer for " + std::to_string(kFrameSamples) +
                             " samples.");
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(bypass_mutex_, std::try_to_lock);
    // If another thread holds the lock, the bypass queue is skipped for this call and its frames
    // wait for the next one.
    if (lock.owns_lock() && !bypass_queue_.empty()) {
      std::vector<float> frame = std::move(bypass_queue_.front());
      bypass_queue_.pop_front();
      if (frame.size() == kFrameSamples) {
        std::copy(frame.begin(), frame.end(), output.begin());
        return true;
      }
      // A frame of the wrong length is already off the queue, so it is lost, and the call goes on
      // to the received responses.
      StreamerLog("WARN", "Recv: Data from bypass queue has unexpected sample size: " + std::to_string(frame.size()) +
                              ", expected " + std::to_string(kFrameSamples));
    }
  }
  quorvel::AudioStreamingResponse response;
  {
    std::unique_lock<std::mutex> lock(receive_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Once a stop is requested, responses still queued are no longer handed out; the next start
    // clears them.
    if (stop_requested_.load() || state_.load() != StreamerState::STREAMING || receive_queue_.empty()) return false;
    // Moved out so that the checks and the copy below run without the lock the receiver needs.
    response = std::move(receive_queue_.front());
    receive_queue_.pop_front();
  }
  if (!response.has_audio()) {
    StreamerLog("WARN", "Recv: Dequeued response has no audio data, though expected.");
    return false;
  }
  const auto& samples = response.audio().samples();
  // Checked before copying, since the response decides its own length and output has room for one
  // frame.
  if (static_cast<std::size_t>(samples.size()) != kFrameSamples) {
    StreamerLog("WARN", "Recv: Received audio chunk with unexpected sample size: " + std::to_string(samples.size()) +
                            ", expected " + std::to_string(kFrameSamples));
    return false;
  }
  std::copy(samples.begin(), samples.end(), output.begin());
  return true;
}

// ---------------------------------------------------------------------------
// I/O threads

void AudioStreamer::SenderThread(Stream* stream) {
  NameThisThread("qv-sender");
  try {
    StreamerLog("INFO", "SenderThread started.");
    int purge_counter = 0;
    while (!stop_requested_.load()) {
      std::unique_lock<std::mutex> lock(send_mutex_);
      // The predicate covers spurious wake-ups. After 100 ms without a frame the wait ends with an
      // empty queue, and the loop starts over.
      send_cv_.wait_until(lock, Clock::now() + kWaitSlice,
                          [&] { return !send_queue_.empty() || stop_requested_.load(); });
      if (stop_requested_.load()) break;
      if (send_queue_.empty()) continue;
      // A Send waits for room only while the queue is full, so only taking a
      // request out of a full queue can have anyone to wake (saves a futex
      // call per frame otherwise).
      const bool was_full = send_queue_.size() >= kQueueLimit;
      quorvel::AudioStreamingRequest request = std::move(send_queue_.front());
      send_queue_.pop_front();
      lock.unlock();
      // A Send waiting for room learns of it at once, not at its deadline.
      if (was_full) send_cv_.notify_all();

      // The send time is recorded before the write: a fast server's response
      // can arrive before Write returns.
      const int64_t key = static_cast<int64_t>(tx_packet_count_.load());
      const auto before = Clock::now();
      timing_map_.Record(key, before);
      if (!first_send_stamped_.load()) {
        // The time is written before the flag, and the receiver reads the flag first, so it does
        // not see a half-made time stamp.
        first_send_time_ = before;
        first_send_stamped_.store(true);
      }
      const bool written = stream->Write(request);
      const double write_ms = MillisecondsBetween(before, Clock::now());
      if (write_ms > 5.0) slow_write_warning_.Report(write_ms);
      if (!written) {
        // The frame did not go out, so its time is taken back and cannot be matched with a
        // response.
        timing_map_.Take(key);
        StreamerLog("ERROR", "SenderThread: Failed to write to stream. Stream cancelled or closed.");
        SetStateUnless(StreamerState::ERROR, "Stream write failure.",
                       {StreamerState::ERROR, StreamerState::STOPPING, StreamerState::STOPPED});
        stop_requested_.store(true);
        WakeSendWaiters();
        break;
      }
      const auto t = Clock::now();
      // Only frames whose Write succeeded reach the statistics and the counter, so a failure does
      // not use up a key.
      tx_stats_.RecordPacket(t, true);
      if (!first_packet_sent_.load()) first_packet_sent_.store(true);
      tx_packet_count_.fetch_add(1);
      if (++purge_counter > kPurgeEvery) {
        purge_counter = 0;
        // Entries whose response did not come, or was dropped by the receiver, would otherwise
        // pile up for the length of the call.
        const int removed = timing_map_.PurgeOlderThanMaxAge(Clock::now());
        if (removed > 0) {
          StreamerLog("WARN", "Removed " + std::to_string(removed) + " stale/timed-out requests from the timing map.");
        }
      }
    }
    slow_write_warning_.Flush();
    StreamerLog("INFO", "SenderThread: Attempting WritesDone.");
    // Tells the server that no more audio follows. This also runs after a failed write or a
    // cancel, where false is the usual result and is just logged.
    if (stream->WritesDone()) {
      StreamerLog("INFO", "SenderThread: WritesDone successful.");
    } else {
      StreamerLog("WARN", "SenderThread: WritesDone failed. Stream might be broken or already closed.");
    }
    StreamerLog("INFO", "SenderThread finished.");
  } catch (const std::exception& e) {
    StreamerLog("ERROR", std::string("SenderThread: unexpected exception: ") + e.what());
    SetStateUnless(StreamerState::ERROR, "Stream write failure.",
                   {StreamerState::ERROR, StreamerState::STOPPING, StreamerState::STOPPED});
    stop_requested_.store(true);
    WakeSendWaiters();
  }
}

// Reads until the stream ends. A blocking Read does not notice stop_requested_; it comes back when
// the context is cancelled or the connection ends.
void AudioStreamer::ReceiverThread(Stream* stream) {
  NameThisThread("qv-receiver");
  try {
    StreamerLog("INFO", "ReceiverThread started.");
    while (!stop_requested_.load()) {
      quorvel::AudioStreamingResponse response;
      if (!stream->Read(&response)) {
        // An end that nobody asked for is an error, even if the server closed the stream in good
        // order. After a stop it is the expected result.
        if (!stop_requested_.load()) {
          StreamerLog("INFO", "ReceiverThread: Read failed or stream ended by server/cancelled.");
          SetStateUnless(StreamerState::ERROR, "Stream read failure or server closed stream.",
                         {StreamerState::ERROR, StreamerState::STOPPING, StreamerState::STOPPED});
        }
        stop_requested_.store(true);
        WakeSendWaiters();
        break;
      }
      // Taken after Read, so waiting for the network does not lock out Recv. It is held to the end
      // of the pass, and a Recv that meets it returns false.
      std::lock_guard<std::mutex> lock(receive_mutex_);
      if (receive_queue_.size() >= kQueueLimit) {
        StreamerLog("WARN", "ReceiverThread: Receive queue full. Dropping incoming audio packet.");
        // The newest response is dropped and the queued ones stay. It is not counted or matched,
        // so its send time remains in the map until a purge.
        continue;
      }
      // Read before the move below, which leaves the response without reliable content.
      const int32_t sequence_id = response.sequence_id();
      receive_queue_.push_back(std::move(response));
      rx_packet_count_.fetch_add(1);
      const auto t = Clock::now();
      if (!first_packet_received_.load()) {
        first_receive_time_ = t;
        first_packet_received_.store(true);
        // The send time is stamped before the write, so a reply that comes
        // back before Write returns still gives the first round trip.
        if (first_send_stamped_.load()) {
          first_rtt_ms_ = static_cast<float>(MillisecondsBetween(first_send_time_, first_receive_time_));
          StreamerLog("INFO", "Round-trip time (first packet): " + Fixed3(first_rtt_ms_) + " ms");
        }
      }
      rx_stats_.RecordPacket(t, false);
      MatchResponse(sequence_id, t);
    }
    StreamerLog("INFO", "ReceiverThread finished.");
  } catch (const std::exception& e) {
    StreamerLog("ERROR", std::string("ReceiverThread: unexpected exception: ") + e.what());
    SetStateUnless(StreamerState::ERROR, "Stream read failure or server closed stream.",
                   {StreamerState::ERROR, StreamerState::STOPPING, StreamerState::STOPPED});
    stop_requested_.store(true);
    WakeSendWaiters();
  }
}

// Take removes the entry, so a second response with the same id finds nothing and adds no second
// latency value.
void AudioStreamer::MatchResponse(int32_t sequence_id, Clock::time_point received) {
  const std::optional<Clock::time_point> sent = timing_map_.Take(static_cast<int64_t>(sequence_id));
  if (!sent) {
    StreamerLog("WARN", "Received response with Seq ID " + std::to_string(sequence_id) +
                            " but no matching request was found in the timing map. Ignoring for latency calculation.");
    return;
  }
  // This window is in seconds, unlike first_rtt_ms_: a round trip of 45 ms is added as 0.045.
  rtt_window_.Add(std::chrono::duration<double>(received - *sent).count());
}

// ---------------------------------------------------------------------------
// Statistics reports

void AudioStreamer::LogTxNetworkStats() {
  // The total counts audio frames whose Write succeeded since the last start, without the control
  // message.
  tx_stats_.LogIntervalDistribution();
  tx_stats_.LogJitterDistribution();
  StreamerLog("INFO", "Total TX packets: " + std::to_string(tx_packet_count_.load()));
}

void AudioStreamer::LogRxNetworkStats() {
  rx_stats_.LogIntervalDistribution();
  rx_stats_.LogJitterDistribution();
  // Leaves out responses dropped because the receive queue was full, so it can be lower than the
  // number that arrived.
  StreamerLog("INFO", "Total RX packets: " + std::to_string(rx_packet_count_.load()));
}

// ---------------------------------------------------------------------------
// Health check

bool AudioStreamer::HealthCheck() {
  // Uses a channel of its own, so it works without a running stream and does not disturb one. The
  // calling thread can be blocked for about 5 seconds.
  const std::string target = target_address_ + ":" + port_;
  StreamerLog("INFO", "Performing health check on endpoint: " + target);

  grpc::ChannelArguments args;
  args.SetString("grpc.ssl_target_name_override", host_);
  grpc::SslCredentialsOptions ssl_options;
  const std::string roots = ReadFileToString(kRootCertificatePath);
  if (!roots.empty()) {
    ssl_options.pem_root_certs = roots;
  } else {
    StreamerLog("ERROR", std::string("HealthCheck: Failed to read root certificate file: ") + kRootCertificatePath);
  }
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl_options), args);

  const auto deadline = std::chrono::system_clock::now() + kHealthCheckLimit;
  // Passing true asks an idle channel to connect; without it the loop would wait for a change that
  // does not come.
  grpc_connectivity_state state = channel->GetState(true);
  // A failed attempt does not end the loop: the channel retries by itself, and the check gives up
  // at the deadline. Connecting in 3 seconds leaves 2 for the request.
  while (state != GRPC_CHANNEL_READY) {
    if (!channel->WaitForStateChange(state, deadline)) {
      StreamerLog("ERROR", "HealthCheck: Timed out waiting for channel to connect to " + target);
      return false;
    }
    state = channel->GetState(true);
  }

  std::unique_ptr<grpc::health::v1::Health::Stub> stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  // The check shares the 5 s with the connection: a server that accepts the
  // call but never answers cannot hold the status thread.
  context.set_deadline(deadline);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("");
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) {
    StreamerLog("ERROR", "HealthCheck RPC failed: (" + std::to_string(static_cast<int>(status.error_code())) + ") " +
                             status.error_message());
    return false;
  }
  // Kept as an integer so that a value this client does not know still gets a name from the
  // default below.
  const int serving = static_cast<int>(response.status());
  if (serving == grpc::health::v1::HealthCheckResponse::SERVING) {
    StreamerLog("INFO", "HealthCheck successful: Endpoint is SERVING.");
    return true;
  }
  const char* name = "UNRECOGNIZED_STATUS";
  // SERVING returned above, so 1 has no case here.
  switch (serving) {
    case 0:
      name = "UNKNOWN";
      break;
    case 2:
      name = "NOT_SERVING";
      break;
    case 3:
      name = "SERVICE_UNKNOWN";
      break;
    default:
      break;
  }
  StreamerLog("WARN", std::string("HealthCheck reports a non-serving status: ") + name);
  return false;
}

}  // namespace quorvel_streamer
