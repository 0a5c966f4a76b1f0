// The client without a server: construction, resolution, idle stop, the frame
// queues' limits and argument checks.
#include "streaming/AudioStreamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

using quorvel_streamer::AudioStreamer;
using quorvel_streamer::EndpointLookup;
using quorvel_streamer::FrameOutput;
using quorvel_streamer::FrameView;
using quorvel_streamer::StreamerState;
using streaming_test::Frame;
using streaming_test::LogCapture;

TEST(AudioStreamerTest, ConstructionLogsAndResolvesTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* host;
    const char* port;
    const char* target;
  };
  // The port is whatever follows the colon: without one it stays empty, and with a leading colon
  // the host is empty and no target address comes out.
  for (const Case c : {Case{"localhost:5000", "localhost", "5000", "127.0.0.1"},
                       Case{"127.0.0.1", "127.0.0.1", "", "127.0.0.1"},
                       Case{":5000", "", "5000", ""}}) {
    // Declared before the streamer so that lines logged by its constructor are caught, and anew
    // for each case so that the single "Creating" line belongs to this instance.
    LogCapture log;
    AudioStreamer streamer(c.endpoint, "model", 0, {});
    EXPECT_EQ(streamer.host(), c.host) << c.endpoint;
    EXPECT_EQ(streamer.port(), c.port) << c.endpoint;
    EXPECT_EQ(streamer.target_address(), c.target) << c.endpoint;
    const auto created = log.StartingWith("Creating audio streamer instance 0x");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find(std::string(". GRPC version: ") + grpc::Version()), std::string::npos);
  }
}

TEST(AudioStreamerTest, ResolutionLines) {
  {
    LogCapture log;
    AudioStreamer streamer("localhost:5000", "m", 0, {});
    EXPECT_TRUE(log.Has(1, "Model endpoint : localhost:5000"));
    EXPECT_TRUE(log.Has(1, "Model endpoint resolved to: 127.0.0.1:5000"));
  }
  {
    // Left to gRPC: split, not looked up, nothing logged about it.
    LogCapture log;
    AudioStreamer streamer("localhost:5000", "m", 0, {}, EndpointLookup::kLeftToGrpc);
    EXPECT_EQ(streamer.host(), "localhost");
    EXPECT_EQ(streamer.port(), "5000");
    // Without a lookup the target stays the host as written, not 127.0.0.1.
    EXPECT_EQ(streamer.target_address(), "localhost");
    EXPECT_TRUE(log.StartingWith("Model endpoint").empty());
  }
  {
    LogCapture log;
    AudioStreamer streamer(":5000", "m", 0, {});
    const auto lines = log.StartingWith("getaddrinfo failed with error: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" for hostname ''"), std::string::npos);
    // A failed lookup only logs. The constructor still finishes and leaves a usable object in
    // IDLE.
    EXPECT_EQ(streamer.GetStreamerState(), StreamerState::IDLE);
  }
}

TEST(AudioStreamerTest, IdleStopAndDestruction) {
  LogCapture log;
  {
    AudioStreamer streamer("localhost:1", "m", 0, {});
    EXPECT_FALSE(streamer.StopStreaming());
    EXPECT_EQ(streamer.GetStreamerState(), StreamerState::IDLE);
    // Drops the lines of construction and of the explicit stop, so the three lines counted below
    // come from the destructor alone.
    log.Clear();
  }
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 is a starts-with test, needed because the line ends in an address that
  // differs from run to run.
  EXPECT_EQ(lines[0].second.rfind("Destroying audio streamer instance 0x", 0), 0u);
  // The destructor goes through the stop path even when no stream was started, so this line has to
  // appear between its own two.
  EXPECT_EQ(lines[1].second, "StopStreaming called but stream is already fully stopped and threads joined.");
  EXPECT_EQ(lines[2].second, "Audio streamer destroyed");
}

TEST(AudioStreamerTest, BypassQueueHoldsFiftyFramesInOrder) {
  LogCapture log;
  AudioStreamer streamer("localhost:1", "m", 0, {});
  for (int i = 0; i < 50; ++i) {
    // Each frame carries its own value, 0.07 for frame 7, so that a swapped or lost frame shows up
    // when they are read back.
    const auto frame = Frame(static_cast<float>(i) / 100.0f);
    ASSERT_TRUE(streamer.SendBypassServer(FrameView(frame.data(), 320))) << i;
  }
  const auto extra = Frame(0.9f);
  // A full queue refuses the newest frame instead of pushing out the oldest; the loop below still
  // finds frames 0 to 49.
  EXPECT_FALSE(streamer.SendBypassServer(FrameView(extra.data(), 320)));
  EXPECT_TRUE(log.Has(2, "SendBypassServer: Bypass queue full. Dropping audio packet."));
  std::vector<float> out(320);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(streamer.Recv(FrameOutput(out.data(), 320))) << i;
    // Exact comparison works because both sides come from the same float expression and the
    // samples pass through the queue unchanged.
    EXPECT_EQ(out[0], static_cast<float>(i) / 100.0f);
    EXPECT_EQ(out[319], static_cast<float>(i) / 100.0f);
  }
  // The 51st read finds nothing, so the refused frame left no trace. The bypass path did all this
  // without a stream, hence IDLE.
  EXPECT_FALSE(streamer.Recv(FrameOutput(out.data(), 320)));
  EXPECT_EQ(streamer.GetStreamerState(), StreamerState::IDLE);
}

TEST(AudioStreamerTest, MissingBuffersAreRefused) {
  LogCapture log;
  AudioStreamer streamer("localhost:1", "m", 0, {});
  // The length is the valid 320, which leaves the null pointer as the only reason to refuse. That
  // is why the message below reads "Expected 320 samples, got 320".
  const FrameView no_frame(static_cast<const float*>(nullptr), 320);
  const FrameOutput no_output(static_cast<float*>(nullptr), 320);
  EXPECT_FALSE(streamer.SendBypassServer(no_frame));
  EXPECT_FALSE(streamer.Recv(no_output));
  EXPECT_TRUE(log.Has(3, "SendBypassServer called with invalid arguments. Expected 320 samples, got 320"));
  EXPECT_TRUE(log.Has(3, "Recv called with invalid arguments. Expected buffer for 320 samples."));
}

TEST(AudioStreamerTest, SendOutsideStreamingQueuesNothingButChecksPacing) {
  LogCapture log;
  AudioStreamer streamer("localhost:1", "m", 0, {});
  const auto frame = Frame(0.1f);
  // Longer than the 10 ms pacing limit, so the first Send cannot count as too rapid even when
  // measured from construction.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_FALSE(streamer.Send(FrameView(frame.data(), 320)));
  EXPECT_TRUE(log.StartingWith("GRPC send is being called too rapidly: ").empty());
  // Calls right after each other (a busy machine may still delay some by
  // more than 10 ms, so many are made): the warning is said once, the rest
  // are held back for the next line after its interval (10 s).
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(streamer.Send(FrameView(frame.data(), 320)));
  const auto warnings = log.StartingWith("GRPC send is being called too rapidly: ");
  ASSERT_EQ(warnings.size(), 1u);
  // Parsing starts right behind the prefix. The warning is given only for gaps under 10 ms, which
  // sets the range checked next.
  const double interval = std::strtod(warnings[0].c_str() + std::string("GRPC send is being called too rapidly: ").size(), nullptr);
  EXPECT_GE(interval, 0.0);
  EXPECT_LT(interval, 10.0);
  // Three decimals.
  EXPECT_EQ(warnings[0].size() - warnings[0].find('.'), 4u);
  std::vector<float> out(320);
  // None of the refused sends reached the queue that Recv reads.
  EXPECT_FALSE(streamer.Recv(FrameOutput(out.data(), 320)));
}

}  // namespace
