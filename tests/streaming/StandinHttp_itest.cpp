// The stand-in service's HTTP side: HTTPS with the test CA, routes added by
// other files, and held requests released by Stop.
#include <gtest/gtest.h>

#include <thread>

#include "streaming/RoutingTable.h"
#include "tests/streaming/StreamingTestSupport.h"
#include "tools/standin_service/TestCerts.h"

namespace {

using namespace std::chrono_literals;

TEST(StandinHttpIntegration, ServesTheServerListOverHttpsTrustedThroughTheTestCa) {
  // The relative certificate path below is resolved inside this folder, so it must exist for as
  // long as the clients do.
  streaming_test::ScopedWorkDir dir;
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  options.http_tls = true;
  standin::StandinService service(options);
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.http()->tls());
  // The host is a name, not an IP address, because the client also checks it against the
  // certificate.
  EXPECT_EQ(service.http()->base_url(), "https://localhost:" + std::to_string(service.http()->port()));

  httplib::Client client(service.http()->base_url());
  client.set_ca_cert_path("certs/combined.pem");
  client.enable_server_certificate_verification(true);
  const auto reply = client.Get("/v1/models");
  // A failed request gives an empty reply, so this must hold before the status and body are read.
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, service.DefaultServerList());

  // Without the test CA the certificate is not trusted.
  httplib::Client untrusted(service.http()->base_url());
  untrusted.enable_server_certificate_verification(true);
  untrusted.set_ca_cert_path("/nonexistent.pem");
  // A rejected certificate gives no reply at all, not one with an error status.
  EXPECT_FALSE(untrusted.Get("/v1/models"));
}

// The list is built without the HTTP side and read back with the client's own parser, so both ends
// must agree on the format. The service is started first because the records must carry its gRPC
// endpoint.
TEST(StandinHttpIntegration, DefaultServerListRoutesEveryAccentModelItIsGiven) {
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  options.enable_http = false;
  options.accent_models = {"accent-en-us", "accent-en-gb", "accent-en-au"};
  standin::StandinService service(options);
  ASSERT_TRUE(service.Start());
  const std::string list = service.DefaultServerList();
  for (const std::string model : {"accent-en-us", "accent-en-gb", "accent-en-au"}) {
    SCOPED_TRACE(model);
    const auto records = quorvel_streamer::ParseServerList(list, "accent", model);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().address, service.grpc_endpoint());
    EXPECT_EQ(records->front().model, model);
  }
  const auto other = quorvel_streamer::ParseServerList(list, "accent", "accent-fr");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty()) << "a model it was not given has no server";
  // The denoise record is there even though only accent models were configured.
  const auto denoise = quorvel_streamer::ParseServerList(list, "denoise", "");
  ASSERT_TRUE(denoise.has_value());
  EXPECT_EQ(denoise->size(), 1u);
}

TEST(StandinHttpIntegration, ExtraRoutesAndHeldRequests) {
  standin::HttpService http;
  http.Get("/extra", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("extra", "text/plain");
  });
  http.Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    // Blocks this request's handler until Stop is called, so Stop has to release it before it can
    // finish.
    http.HoldUntilStopped();
    response.status = 503;
  });
  ASSERT_TRUE(http.Start());
  httplib::Client client(http.base_url());
  const auto extra = client.Get("/extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->body, "extra");

  // The request needs its own thread, since the call does not return before Stop.
  std::thread held([&] {
    httplib::Client c(http.base_url());
    // Longer than the 5 s allowed for Stop below, so a client that gives up by itself cannot make
    // the test pass.
    c.set_read_timeout(10, 0);
    c.Get("/held");
  });
  // Gives the request time to reach its handler, so that Stop finds one being held.
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  http.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The thread uses `http` by reference and must end before it goes out of scope. The reply is
  // ignored; only the return matters.
  held.join();
}

}  // namespace
