// The client against the stand-in service on loopback TLS.
#include "streaming/AudioStreamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::AudioStreamer;
using quorvel_streamer::FrameOutput;
using quorvel_streamer::FrameView;
using quorvel_streamer::StreamerState;
using streaming_test::Frame;
using streaming_test::LogCapture;
using streaming_test::ScopedWorkDir;
using streaming_test::SilentListener;
using streaming_test::StateRecorder;
using streaming_test::WaitUntil;
using Events = std::vector<std::pair<StreamerState, std::string>>;

// A port on 127.0.0.1 that refuses connections.
int ClosedPort() {
  // The port stays 0 in addr, so bind lets the kernel choose a free one and getsockname reads it
  // back. The socket never listens and is closed before the number is returned, so a connection
  // attempt finds nobody there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class AudioStreamerIntegration : public ::testing::Test {
 protected:
  // Tests that need faults or a plaintext server pass their own options; HTTP is switched off in
  // each case, because the streamer talks to the gRPC endpoint alone.
  void StartService(standin::ServiceOptions options = streaming_test::TlsServiceOptions()) {
    options.enable_http = false;
    service_ = std::make_unique<standin::StandinService>(options);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }

  std::unique_ptr<AudioStreamer> MakeStreamer(const std::string& endpoint, const std::vector<float>& embedding = {}) {
    // The model name and the delay of 40 ms are found again in the control message that the
    // service receives.
    auto streamer = std::make_unique<AudioStreamer>(endpoint, "accent-test", 40, embedding);
    // Attached before the caller can start the stream, so that the first notification, CONNECTING,
    // is recorded too.
    recorder_.Attach(*streamer);
    return streamer;
  }

  // Waits until `count` responses were queued and the receiver is back in its
  // read: Recv only try-locks the receive queue, so it would return false
  // while the receiver still does its bookkeeping.
  static bool WaitForResponses(AudioStreamer& streamer, uint64_t count) {
    // False means that the count was not reached within 10 s. Replies dropped for want of room are
    // not in rx_packet_count, so a caller must not wait for those.
    if (!WaitUntil([&] { return streamer.rx_packet_count() >= count; }, 10s)) return false;
    std::this_thread::sleep_for(100ms);
    return true;
  }

  // Sends one frame carrying `value` (20 ms apart, like the frame tick).
  static bool SendFrame(AudioStreamer& streamer, float value) {
    const auto frame = Frame(value);
    std::this_thread::sleep_for(20ms);
    // 320 samples per 20 ms make 16000 a second. The result is false when the streamer did not
    // take the frame.
    return streamer.Send(FrameView(frame.data(), 320));
  }

  // Members are destroyed in reverse order, so the service goes first and the log capture last. A
  // test's streamer is a local of the test body and is gone before any of them, so its callback
  // doesn't outlive recorder_.
  LogCapture log_;
  ScopedWorkDir work_dir_;
  StateRecorder recorder_;
  std::unique_ptr<standin::StandinService> service_;
};

// Follows one stream from start to stop on a healthy service, then compares what both sides saw:
// notifications, log lines, the control message and the packet counts.
TEST_F(AudioStreamerIntegration, StreamsFramesThroughTheFullStateSequence) {
  StartService();
  std::vector<float> embedding(192);
  // The values i / 192 all differ, so a shifted or shortened copy would show; the last one, 191 /
  // 192, is looked up in the control message below.
  for (int i = 0; i < 192; ++i) embedding[i] = static_cast<float>(i) / 192.0f;
  auto streamer = MakeStreamer(service_->grpc_endpoint(), embedding);
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::STREAMING, "Stream connected and active.", 5s));

  // Ten different values, 0.01 to 0.10, so that the echoes can be told apart and their order
  // checked.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(SendFrame(*streamer, static_cast<float>(i) / 100.0f));
  ASSERT_TRUE(WaitForResponses(*streamer, 10));
  std::vector<float> out(320);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320))) << i;
    EXPECT_EQ(out[0], static_cast<float>(i) / 100.0f);  // echo, in order
  }
  // The ten replies are used up; an empty queue gives false and not a repeat of the last frame.
  EXPECT_FALSE(streamer->Recv(FrameOutput(out.data(), 320)));

  // The result says whether frames were written, not whether the stop worked: it is false for a
  // stream that sent nothing.
  EXPECT_TRUE(streamer->StopStreaming());  // frames were written
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STOPPED);
  const Events expected = {
      {StreamerState::CONNECTING, "Attempting to start stream."},
      {StreamerState::STREAMING, "Stream connected and active."},
      {StreamerState::STOPPING, "Immediate stop requested."},
      {StreamerState::STOPPED, "GrpcWorker finished processing."},
  };
  // The whole list is compared, so an extra, missing or reordered notification fails the test.
  EXPECT_EQ(recorder_.Events(), expected);

  for (const char* line : {"State changed from IDLE to CONNECTING. Message: Attempting to start stream.",
                           "State changed from CONNECTING to STREAMING. Message: Stream connected and active.",
                           "State changed from STREAMING to STOPPING. Message: Immediate stop requested.",
                           "State changed from STOPPING to STOPPED. Message: GrpcWorker finished processing.",
                           "Using SSL credentials with root cert: certs/combined.pem",
                           "Attempting to set speaker embedding data (size: 192)",
                           "Successfully set and verified speaker embedding data.",
                           "gRPC stream initialized and control message sent.", "SenderThread started.",
                           "ReceiverThread started.",
                           "GrpcWorker: Stop requested. Joining I/O threads.",
                           "GrpcWorker: I/O threads joined. Tearing down stream.", "SenderThread finished.",
                           "ReceiverThread finished.", "gRPC stream resources torn down.", "GrpcWorker fully stopped."}) {
    // The number is the log level: in these tests routine lines have 1, refusals and drops 2, and
    // failures 3.
    EXPECT_TRUE(log_.Has(1, line)) << line;
  }
  EXPECT_EQ(log_.Count("Model delay: 40"), 1);
  // The first packet alone is reported, though ten replies came back.
  EXPECT_EQ(log_.StartingWith("Round-trip time (first packet): ").size(), 1u);
  EXPECT_EQ(log_.StartingWith("Received response with Seq ID").size(), 0u);  // every response matched

  // Taken from the service's side, so the checks below cover what went over the wire and not just
  // what the client meant to send.
  const auto control = service_->last_control();
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->triton().model(), "accent-test");
  EXPECT_EQ(control->triton().model_delay_ms(), 40u);
  ASSERT_EQ(control->triton().speaker_embedding_size(), 192);
  EXPECT_EQ(control->triton().speaker_embedding(191), 191.0f / 192.0f);
  EXPECT_TRUE(control->has_agc_options());
  EXPECT_EQ(control->vad_options().inactivity_limit_ms(), 500u);
  EXPECT_EQ(service_->frames_received(), 10);

  // Stopped: a second stop has nothing to do.
  EXPECT_FALSE(streamer->StopStreaming());

  // Cleared so that the lines checked below come from the two statistics calls.
  log_.Clear();
  streamer->LogTxNetworkStats();
  // Ten frames about 20 ms apart span some 0.2 s, far short of the 3 s needed for rates; the
  // totals are logged all the same.
  EXPECT_TRUE(log_.Has(2, "Not enough data available (required: at least 3 seconds of data)"));
  EXPECT_TRUE(log_.Has(1, "Total TX packets: 10"));
  streamer->LogRxNetworkStats();
  EXPECT_TRUE(log_.Has(1, "Total RX packets: 10"));
}

TEST_F(AudioStreamerIntegration, RoundTripAverageNeedsHundredMatchedResponses) {
  StartService();
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
  // -1 stands for no average yet, which keeps it apart from a true average of 0.
  EXPECT_EQ(streamer->GetAverageRoundTripMs(), -1);
  const auto frame = Frame(0.25f);
  std::vector<float> out(320);
  int played = 0;
  for (int i = 0; i < 120; ++i) {
    // Frames go out faster than SendFrame would pace them, which keeps the test short. Recv is
    // called between sends so that the receive queue doesn't fill up: a dropped reply would leave
    // played below 120 for good.
    ASSERT_TRUE(streamer->Send(FrameView(frame.data(), 320)));
    std::this_thread::sleep_for(2ms);
    while (streamer->Recv(FrameOutput(out.data(), 320))) ++played;
  }
  // The last replies are still on their way when the loop ends, so the condition itself goes on
  // draining the queue while it waits.
  ASSERT_TRUE(WaitUntil(
      [&] {
        while (streamer->Recv(FrameOutput(out.data(), 320))) ++played;
        return played >= 120;
      },
      5s));
  const int64_t average = streamer->GetAverageRoundTripMs();
  // A trip over loopback can take less than a millisecond, so 0 is a valid average. The upper
  // bound is wide, to catch a wrong unit or clock and not a slow machine.
  EXPECT_GE(average, 0);
  EXPECT_LT(average, 5000);
  EXPECT_EQ(streamer->tx_packet_count(), 120u);
  EXPECT_TRUE(log_.StartingWith("Received response with Seq ID").empty());
  streamer->StopStreaming();
  // A new stream starts from an empty window.
  ASSERT_TRUE(streamer->StartStreaming());
  EXPECT_EQ(streamer->GetAverageRoundTripMs(), -1);
  streamer->StopStreaming();
}

// Replies beyond the receive queue's room are dropped with their warning and
// counted nowhere: neither as received packets nor as round trips; the
// queued ones come out in order.
TEST_F(AudioStreamerIntegration, FullReceiveQueueDropsRepliesUncounted) {
  StartService();
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::STREAMING, "Stream connected and active.", 5s));
  // Ten more than the queue holds. Nothing calls Recv while the frames go out, so exactly ten
  // replies must find it full.
  constexpr int kSent = static_cast<int>(quorvel_streamer::kQueueLimit) + 10;
  // The 20 ms pace of SendFrame gives the sender time to empty its own queue, so that the receive
  // queue is the one that overflows.
  for (int i = 1; i <= kSent; ++i) ASSERT_TRUE(SendFrame(*streamer, static_cast<float>(i) / 100.0f));
  const std::string warning = "ReceiverThread: Receive queue full. Dropping incoming audio packet.";
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(warning) >= 10; }, 10s));
  std::this_thread::sleep_for(200ms);  // a late extra reply or count would show here
  // The service answered each frame, so the ten missing replies were lost at the client's queue
  // and not on the way.
  EXPECT_EQ(service_->frames_answered(), kSent);
  EXPECT_EQ(log_.Count(warning), 10);
  EXPECT_EQ(streamer->rx_packet_count(), quorvel_streamer::kQueueLimit);
  // A dropped reply must not enter the window either, or the round-trip average would include
  // frames that were never played.
  EXPECT_EQ(streamer->round_trip_window().TotalAdded(), quorvel_streamer::kQueueLimit);
  std::vector<float> out(320);
  for (int i = 1; i <= static_cast<int>(quorvel_streamer::kQueueLimit); ++i) {
    ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320))) << i;
    // The values run from 0.01 up to the queue limit without a gap: a full queue turns the newest
    // reply away and keeps the older ones.
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(i) / 100.0f) << i;
  }
  EXPECT_FALSE(streamer->Recv(FrameOutput(out.data(), 320)));
  streamer->StopStreaming();
}

TEST_F(AudioStreamerIntegration, SecondStartIsRefusedWhileStreaming) {
  StartService();
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  // Called straight after the first start, with no wait for STREAMING, so the refusal has to hold
  // while the stream may still be connecting.
  EXPECT_FALSE(streamer->StartStreaming());
  EXPECT_TRUE(log_.Has(2, "StartStreaming called but worker is already running or stream active."));
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::STREAMING, "Stream connected and active.", 5s));
  // STREAMING follows the local write of the control request; the service
  // sees the call a little later. Only one call ever reaches it.
  ASSERT_TRUE(WaitUntil([&] { return service_->calls_started() >= 1; }, 5s));
  EXPECT_FALSE(streamer->StopStreaming());  // nothing was written
  EXPECT_EQ(service_->calls_started(), 1);
}

TEST_F(AudioStreamerIntegration, RefusedPortEndsInErrorAndStopCompletesIt) {
  auto streamer = MakeStreamer("localhost:" + std::to_string(ClosedPort()));
  // True says that the worker was launched, not that a connection exists; the failure arrives
  // later through the state.
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.", 10s));
  // ERROR is notified before the teardown has ended. Waiting for the teardown's log line keeps the
  // stop below from overlapping it and makes the order of events fixed.
  ASSERT_TRUE(log_.WaitFor("gRPC stream resources torn down.", 5s));
  EXPECT_TRUE(log_.Has(3, "Failed to write initial control message to stream."));
  // 14 is gRPC's UNAVAILABLE. Just the start of the line is compared, as the text after it depends
  // on the system.
  EXPECT_EQ(log_.StartingWith("Stream finish status after control write fail: (14) ").size(), 1u);
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::ERROR);
  EXPECT_FALSE(streamer->StopStreaming());
  // ERROR is not the end: the stop still passes through STOPPING to STOPPED. The last message is
  // "Stream stopped." and not the worker's own, because the worker had already finished.
  const Events expected = {
      {StreamerState::CONNECTING, "Attempting to start stream."},
      {StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream."},
      {StreamerState::STOPPING, "Immediate stop requested."},
      {StreamerState::STOPPED, "Stream stopped."},
  };
  EXPECT_EQ(recorder_.Events(), expected);
}

TEST_F(AudioStreamerIntegration, PlaintextServerIsRefused) {
  // These options are built from the defaults and not from TlsServiceOptions, so the client's TLS
  // handshake meets a server that does not speak TLS.
  standin::ServiceOptions options;
  options.grpc_plaintext = true;
  StartService(options);
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.", 10s));
  // The failure lies below the RPC layer, so the service sees no call, neither now nor after the
  // stop.
  EXPECT_EQ(service_->calls_started(), 0);
  streamer->StopStreaming();
  EXPECT_EQ(service_->calls_started(), 0);
}

TEST_F(AudioStreamerIntegration, MissingRootBundleFallsBackToDefaultRootsAndFails) {
  StartService();
  // Removed before the streamer starts, so that its read of the bundle fails. The path is relative
  // to the working directory, as is the one in the log lines below.
  std::filesystem::remove("certs/combined.pem");
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::ERROR, "GrpcWorker: Failed to initialize gRPC stream.", 10s));
  EXPECT_TRUE(log_.Has(3, "Cannot open file certs/combined.pem"));
  EXPECT_TRUE(log_.Has(3, "Failed to read root certificate file: certs/combined.pem"));
  EXPECT_EQ(service_->calls_started(), 0);  // the test CA is not among the default roots
}

TEST_F(AudioStreamerIntegration, ServerEndingTheCallGivesErrorAndANewStartStreams) {
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  // The service ends the call after 3 frames, and 5 are sent below, so the client is still busy
  // when that happens.
  options.faults.end_after = 3;
  StartService(options);
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::STREAMING, "Stream connected and active.", 5s));
  // The results are ignored, because a frame sent after the call has ended may be refused.
  for (int i = 0; i < 5; ++i) SendFrame(*streamer, 0.1f);
  ASSERT_TRUE(recorder_.WaitFor(StreamerState::ERROR, "GrpcWorker finished processing with errors.", 5s));
  // Whichever of the receiver and the sender meets the ended call first moves
  // the state to ERROR; usually the receiver.
  const Events events = recorder_.Events();
  // The expected order is CONNECTING, STREAMING, ERROR with the first cause, then ERROR from the
  // worker as it finishes, so index 2 holds the cause. The size is asserted first because the next
  // lines index into the list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2].first, StreamerState::ERROR);
  EXPECT_TRUE(events[2].second == "Stream read failure or server closed stream." ||
              events[2].second == "Stream write failure.")
      << events[2].second;
  // The worker cancels before it collects the status, so the server's own
  // status is not what Finish reports.
  EXPECT_TRUE(log_.Has(1, "Stream finish status: CANCELLED. This is often expected if TryCancel was called or client "
                          "initiated stop, or server closed stream early."));

  // The worker clears running_ after its last notification.
  ASSERT_TRUE(log_.WaitFor("GrpcWorker fully stopped.", 5s));
  // Without this the new call would be ended after three frames as well.
  service_->SetFaults({});
  ASSERT_TRUE(streamer->StartStreaming());
  // No StopStreaming came in between, so the thread of the first stream has ended but was not
  // joined; the restart has to join it before it can launch another.
  EXPECT_TRUE(log_.Has(3, "StartStreaming: grpc_thread_ was not properly joined. Attempting recovery."));
  // Polls the state because recorder_ already holds a STREAMING entry from the first stream.
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
  ASSERT_TRUE(SendFrame(*streamer, 0.3f));
  ASSERT_TRUE(WaitForResponses(*streamer, 1));
  std::vector<float> out(320);
  ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320)));
  EXPECT_EQ(out[0], 0.3f);
  EXPECT_EQ(service_->calls_started(), 2);
}

TEST_F(AudioStreamerIntegration, BadRepliesAreRefusedAndTheNextGoodFramePasses) {
  // Separates two kinds of bad reply. Those with a warning are refused by Recv; those with a
  // receiver_warning upset the round-trip timing alone, and their audio is still played. An empty
  // string means that no such line is checked, and wrong_count matters for the sample-count cases.
  struct Case {
    const char* name;
    standin::BadReply bad;
    int wrong_count;
    const char* warning;  // at Recv of the second frame; empty: Recv succeeds
    const char* receiver_warning;
  };
  const Case cases[] = {
      {"319 samples", standin::BadReply::kWrongSampleCount, 319,
       "Recv: Received audio chunk with unexpected sample size: 319, expected 320", ""},
      {"321 samples", standin::BadReply::kWrongSampleCount, 321,
       "Recv: Received audio chunk with unexpected sample size: 321, expected 320", ""},
      {"no audio", standin::BadReply::kNoAudio, 0, "Recv: Dequeued response has no audio data, though expected.", ""},
      {"unknown sequence id", standin::BadReply::kUnknownSequence, 0, "",
       "Received response with Seq ID 1000001 but no matching request was found in the timing map. Ignoring for "
       "latency calculation."},
      {"duplicate sequence id", standin::BadReply::kDuplicateSequence, 0, "",
       "Received response with Seq ID 1 but no matching request was found in the timing map. Ignoring for latency "
       "calculation."},
  };
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  StartService(options);
  // One service runs through all the cases, while each case gets a new streamer and a cleared log.
  // Sequence ids therefore start again at 0, and the second frame has id 1, the number named in
  // the duplicate's warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::FaultKnobs faults;
    // Of the three frames sent, 2 is the one multiple of 2, so a good frame stands on either side
    // of the bad one.
    faults.bad_every_n = 2;  // the second frame of the call
    faults.bad_reply = c.bad;
    faults.wrong_sample_count = c.wrong_count;
    service_->SetFaults(faults);
    log_.Clear();
    auto streamer = MakeStreamer(service_->grpc_endpoint());
    ASSERT_TRUE(streamer->StartStreaming());
    ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(SendFrame(*streamer, static_cast<float>(i) / 10.0f));
    // The duplicate adds a reply: 0.1, 0.2, 0.2 again and 0.3 make 4.
    const uint64_t replies = c.bad == standin::BadReply::kDuplicateSequence ? 4 : 3;
    ASSERT_TRUE(WaitForResponses(*streamer, replies));

    std::vector<float> out(320);
    ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320)));
    EXPECT_EQ(out[0], 0.1f);
    if (*c.warning != '\0') {
      // The refused reply has left the queue all the same, which is why the Recv after this block
      // gets the third frame and not the bad one again.
      EXPECT_FALSE(streamer->Recv(FrameOutput(out.data(), 320)));
      EXPECT_TRUE(log_.Has(2, c.warning));
    } else {
      ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320)));
      EXPECT_EQ(out[0], 0.2f);
      if (c.bad == standin::BadReply::kDuplicateSequence) {
        ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320)));  // a duplicate is still played
        EXPECT_EQ(out[0], 0.2f);
      }
    }
    ASSERT_TRUE(streamer->Recv(FrameOutput(out.data(), 320)));
    EXPECT_EQ(out[0], 0.3f);
    if (*c.receiver_warning != '\0') {
      EXPECT_TRUE(log_.Has(2, c.receiver_warning));
    }
    // A bad reply costs at most its own frame and does not move the stream to ERROR.
    EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STREAMING);
    streamer->StopStreaming();
  }
}

TEST_F(AudioStreamerIntegration, StalledServerFillsTheSendQueueAndStopStillReturns) {
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  // The stall is in force from the start, so frames pile up in the transport's buffers first and
  // then in the send queue.
  options.faults.stall_after = 0;
  StartService(options);
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
  const auto frame = Frame(0.5f);
  EXPECT_FALSE(streamer->SendQueueFull());
  int accepted = 0;
  bool refused = false;
  // Limited by time and not by a number of frames, because how much the transport buffers before a
  // write blocks is not known here.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (streamer->Send(FrameView(frame.data(), 320))) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << accepted;
  EXPECT_TRUE(streamer->SendQueueFull());
  EXPECT_TRUE(log_.Has(2, "Send queue full and timeout reached. Dropping audio packet."));
  // A lower bound, since the transport swallows some frames besides those that the queue holds.
  EXPECT_GE(accepted, 50);
  const auto before = std::chrono::steady_clock::now();
  streamer->StopStreaming();
  // The sender may be held in a write that the service never takes, so the stop has to cancel the
  // call and not wait for that write to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STOPPED);
}

// A call that the client stops while the service's replies still wait out
// their delay ends on the service at once, not when the first reply falls due.
TEST_F(AudioStreamerIntegration, ServiceEndsAStoppedCallWithoutWaitingOutItsDelayedReplies) {
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  // Twice the 3 s allowed below, so a service that waited out the delay would clearly fail the
  // check.
  options.faults.delay_ms = 6000;
  StartService(options);
  auto streamer = MakeStreamer(service_->grpc_endpoint());
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
  ASSERT_TRUE(SendFrame(*streamer, 0.1f));
  // Reached within 5 s although the reply is due after 6 s: the service counts a reply when it is
  // queued, not when it is sent.
  ASSERT_TRUE(WaitUntil([&] { return service_->frames_answered() >= 1; }, 5s));
  streamer->StopStreaming();
  const auto stopped = std::chrono::steady_clock::now();
  // The wait of 10 s outlasts the delay, so a late end shows up in the time check below and not as
  // a bare timeout.
  ASSERT_TRUE(WaitUntil([&] { return service_->active_calls() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  // The call was over before the reply fell due, so the client received nothing.
  EXPECT_EQ(streamer->rx_packet_count(), 0u);
}

TEST_F(AudioStreamerIntegration, StopDuringSlowConnectionReturnsPromptly) {
  // The connection gets no further than its start with this listener, so the state stays
  // CONNECTING and the stop has to interrupt the attempt.
  SilentListener silent;
  auto streamer = MakeStreamer("localhost:" + std::to_string(silent.port()));
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(log_.WaitFor("Initiating StreamAudio RPC", 5s));
  // Gives the worker time to be waiting inside the connection attempt when the stop arrives.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::CONNECTING);
  const auto before = std::chrono::steady_clock::now();
  streamer->StopStreaming();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(log_.Has(1, "Attempting to cancel current gRPC context for immediate stop."));
  // No STREAMING, no ERROR: the stop wins.
  const Events expected = {
      {StreamerState::CONNECTING, "Attempting to start stream."},
      {StreamerState::STOPPING, "Immediate stop requested."},
      {StreamerState::STOPPED, "Stream stopped."},
  };
  EXPECT_EQ(recorder_.Events(), expected);
}

TEST_F(AudioStreamerIntegration, ThrowingCallbackLeavesTheStateChangeInEffect) {
  // Built without MakeStreamer, which would attach recorder_, because this test installs a
  // callback of its own.
  auto streamer = std::make_unique<AudioStreamer>("localhost:" + std::to_string(ClosedPort()), "m", 0,
                                                  std::vector<float>{});
  streamer->SetNotificationCallback([](StreamerState, const std::string&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(streamer->StartStreaming());
  // Checked without a wait: the CONNECTING notification runs before StartStreaming returns.
  EXPECT_TRUE(log_.Has(3, "Exception in notification callback: boom"));
  // The worker reaches ERROR although the callback threw, so an exception there ends neither the
  // worker nor the change of state.
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::ERROR; }, 10s));
  streamer->StopStreaming();
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STOPPED);
}

// Start and stop from two threads at once, as the frame tick and the
// connection thread do. QV_STREAMING_STRESS_ITERATIONS raises the count (for
// sanitizer runs by hand).
TEST_F(AudioStreamerIntegration, ConcurrentStartAndStopFromTwoThreads) {
  StartService();
  int iterations = 15;
  // atoi gives 0 for text that is no number, which leaves both loops empty.
  if (const char* env = std::getenv("QV_STREAMING_STRESS_ITERATIONS")) iterations = std::atoi(env);
  auto streamer = std::make_unique<AudioStreamer>(service_->grpc_endpoint(), "m", 0, std::vector<float>{});
  // Atomic because notifications can come from the two threads below as well as from the
  // streamer's own worker.
  std::atomic<bool> bad_state{false};
  streamer->SetNotificationCallback([&](StreamerState state, const std::string&) {
    if (static_cast<int>(state) < 0 || static_cast<int>(state) > 5) bad_state = true;
  });
  // Fixed seeds repeat each thread's choices from run to run, though not how the threads
  // interleave. The results of both calls are ignored, because either may be refused depending on
  // what the other thread has just done.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < iterations; ++i) {
      if (random() % 2 == 0) {
        streamer->StartStreaming();
      } else {
        streamer->StopStreaming();
      }
      // About one turn in three pauses for 0 to 4 ms, so that starts and stops meet the stream at
      // different stages.
      if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
  };
  std::thread a(worker, 1u);
  std::thread b(worker, 2u);
  // The frame tick keeps going meanwhile.
  std::atomic<bool> done{false};
  std::thread tick([&] {
    const auto frame = Frame(0.2f);
    std::vector<float> out(320);
    while (!done) {
      streamer->Send(FrameView(frame.data(), 320));
      streamer->Recv(FrameOutput(out.data(), 320));
      std::this_thread::sleep_for(10ms);
    }
  });
  a.join();
  b.join();
  // Set after both joins, so that Send and Recv overlap the starts and stops to the end.
  done = true;
  tick.join();
  // The last random choice may have been a start, so STOPPED can be expected only after a final
  // stop.
  streamer->StopStreaming();
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STOPPED);
  EXPECT_FALSE(bad_state);

  // Still usable afterwards.
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 5s));
  ASSERT_TRUE(SendFrame(*streamer, 0.7f));
  // Waits for the reply to be counted and does not call Recv, so the pause in WaitForResponses is
  // not needed.
  ASSERT_TRUE(WaitUntil([&] { return streamer->rx_packet_count() >= 1; }, 5s));
  streamer->StopStreaming();
  EXPECT_EQ(streamer->GetStreamerState(), StreamerState::STOPPED);
}

}  // namespace
