// The health check against the stand-in service on loopback TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "streaming/AudioStreamer.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::AudioStreamer;

// One row of the answers table: what the service is set to do, then the result and log line the
// client must produce for it.
struct HealthCase {
  const char* name;
  standin::HealthMode mode;
  int status;  // answered status when the service is present
  bool expected;
  int level;
  const char* line;  // exact line, or a prefix when it ends in ") "
};

TEST(HealthCheckIntegration, AnswersTable) {
  streaming_test::LogCapture log;
  streaming_test::ScopedWorkDir dir;
  const HealthCase cases[] = {
      {"serving", standin::HealthMode::kServing, 1, true, 1, "HealthCheck successful: Endpoint is SERVING."},
      {"not serving", standin::HealthMode::kNotServing, 2, false, 2,
       "HealthCheck reports a non-serving status: NOT_SERVING"},
      {"unknown", standin::HealthMode::kServing, 0, false, 2, "HealthCheck reports a non-serving status: UNKNOWN"},
      {"service unknown", standin::HealthMode::kServing, 3, false, 2,
       "HealthCheck reports a non-serving status: SERVICE_UNKNOWN"},
      {"unrecognised", standin::HealthMode::kServing, 7, false, 2,
       "HealthCheck reports a non-serving status: UNRECOGNIZED_STATUS"},
      {"no health service", standin::HealthMode::kAbsent, 0, false, 3, "HealthCheck RPC failed: (12) "},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ServiceOptions options = streaming_test::TlsServiceOptions();
    options.enable_http = false;
    options.health = c.mode;
    // Each row gets its own service and streamer, so no channel or status carries over from the
    // row before.
    standin::StandinService service(options);
    ASSERT_TRUE(service.Start());
    // Rows that start from kServing but expect another answer get it only here. 7 lies outside the
    // health protocol's values 0 to 3 and so has to end up as UNRECOGNIZED_STATUS.
    service.SetHealthStatus(c.status);
    // Has to come before the streamer is built and checked, or a line from an earlier row could
    // satisfy this one.
    log.Clear();
    AudioStreamer streamer(service.grpc_endpoint(), "m", 0, {});
    EXPECT_EQ(streamer.HealthCheck(), c.expected);
    EXPECT_TRUE(log.Has(1, "Performing health check on endpoint: 127.0.0.1:" + std::to_string(service.grpc_port())));
    const std::string line = c.line;
    // The text after "(12) ", gRPC's UNIMPLEMENTED, comes from the library, so that row is matched
    // by prefix and its level is not compared. The size test keeps the subtraction from wrapping
    // on a short line.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, ") ") == 0) {
      EXPECT_EQ(log.StartingWith(line).size(), 1u);
    } else {
      EXPECT_TRUE(log.Has(static_cast<uint32_t>(c.level), line));
    }
  }
}

TEST(HealthCheckIntegration, ClosedPortTimesOutAfterFiveSeconds) {
  streaming_test::LogCapture log;
  streaming_test::ScopedWorkDir dir;
  // Finds a port with no listener: binding to port 0 lets the kernel choose a free one,
  // getsockname reads it back, and close releases it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const int port = ntohs(addr.sin_port);

  AudioStreamer streamer("localhost:" + std::to_string(port), "m", 0, {});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(streamer.HealthCheck());
  const auto took = std::chrono::steady_clock::now() - before;
  // The lower bound proves that a refused connection does not end the wait early. The upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  // The message names the resolved address, although the streamer was given localhost.
  EXPECT_TRUE(log.Has(3, "HealthCheck: Timed out waiting for channel to connect to 127.0.0.1:" + std::to_string(port)));
}

TEST(HealthCheckIntegration, ServerThatComesUpWithinTheFiveSecondsIsChecked) {
  streaming_test::LogCapture log;
  streaming_test::ScopedWorkDir dir;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port must be released here so that the service started later can bind to it.
  close(fd);
  const int port = ntohs(addr.sin_port);

  AudioStreamer streamer("localhost:" + std::to_string(port), "m", 0, {});
  // HealthCheck blocks, so it runs on its own thread. launch::async matters: a deferred call would
  // start only at get(), when the server is already up, and the retry would go untested.
  auto result = std::async(std::launch::async, [&] { return streamer.HealthCheck(); });
  // The first attempt is refused (TRANSIENT_FAILURE); the channel retries.
  std::this_thread::sleep_for(500ms);
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  options.enable_http = false;
  // The same port the streamer was built with, since its channel keeps trying that address.
  options.grpc_port = port;
  standin::StandinService service(options);
  ASSERT_TRUE(service.Start());
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(log.Has(1, "HealthCheck successful: Endpoint is SERVING."));
}

TEST(HealthCheckIntegration, SilentCheckIsBoundByTheFiveSeconds) {
  streaming_test::LogCapture log;
  streaming_test::ScopedWorkDir dir;
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  options.enable_http = false;
  // Far beyond the client's limit, so only the client's own deadline can end the call within the 8
  // seconds allowed below.
  options.faults.health_delay_ms = 30000;
  standin::StandinService service(options);
  ASSERT_TRUE(service.Start());
  AudioStreamer streamer(service.grpc_endpoint(), "m", 0, {});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(streamer.HealthCheck());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  // Code 4 is DEADLINE_EXCEEDED. The service is already listening, so here the RPC runs out of
  // time, not the wait for a connection.
  EXPECT_EQ(log.StartingWith("HealthCheck RPC failed: (4) ").size(), 1u);
}

}  // namespace
