// The server-list GET and the routing steps against the stand-in's HTTP side.
#include "streaming/RoutingTable.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::FetchServerList;
using quorvel_streamer::RouteRequest;
using quorvel_streamer::RouteToEndpoint;
using quorvel_streamer::RoutingTable;

// Gives each test its own running service and the URL of its server list. A failed start is fatal
// in SetUp, so the test body is then not run.
class RoutingIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ServiceOptions options = streaming_test::TlsServiceOptions();
    service_ = std::make_unique<standin::StandinService>(options);
    ASSERT_TRUE(service_->Start());
    url_ = service_->http()->base_url() + "/v1/models";
  }

  // Declared before the service, hence destroyed after it: the capture is still in place while the
  // service is torn down.
  streaming_test::LogCapture log_;
  std::unique_ptr<standin::StandinService> service_;
  std::string url_;
};

// A fetch succeeds only with status 200 and a body that parses. An empty list is a success without
// records, while a valid list sent with 404 or 500 is still refused.
TEST_F(RoutingIntegration, FetchStatuses) {
  struct Case {
    int status;
    const char* body;
    bool ok;
  };
  const char* list = R"([{"model_type":"denoise","model":"m","address":"a:1"}])";
  for (const Case c : {Case{200, list, true}, Case{200, "[]", true}, Case{200, "<html>", false},
                       Case{404, list, false}, Case{500, list, false}, Case{204, "", false}}) {
    service_->SetServerList(c.status, c.body);
    // Without this, the line of an earlier failing case could satisfy the check of a later one.
    log_.Clear();
    const auto result = FetchServerList(RoutingTable(url_, "denoise", ""));
    EXPECT_EQ(result.has_value(), c.ok) << c.status << " " << c.body;
    if (c.status != 200) {
      EXPECT_TRUE(log_.Has(3, "Unable to fetch server ip list. Status: " + std::to_string(c.status))) << c.status;
    }
  }
}

// The server accepts the request but never replies, so only the client's own limits can end the
// call. The result is the same as for a failed connection: no list, and status 0 in the log.
TEST_F(RoutingIntegration, SilentServerIsCutOffByTheTotalTimeout) {
  standin::FaultKnobs faults;
  faults.http_never_answer = true;
  service_->SetFaults(faults);
  const auto before = std::chrono::steady_clock::now();
  const auto result = FetchServerList(RoutingTable(url_, "denoise", ""), {500, 800});
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(log_.Has(3, "Unable to fetch server ip list. Status: 0"));
}

TEST_F(RoutingIntegration, NoServerGivesStatusZero) {
  // Nothing is expected to listen on port 1 of loopback, so the connection itself fails and there
  // is no HTTP status to report.
  const std::string closed = "http://127.0.0.1:1/v1/models";
  EXPECT_FALSE(FetchServerList(RoutingTable(closed, "denoise", "")).has_value());
  EXPECT_TRUE(log_.Has(3, "Unable to fetch server ip list. Status: 0"));
}

// A server list over HTTPS whose certificate a private CA signed: fetched
// only when that CA is given, by the GET itself and by the routing step.
TEST(RoutingTls, ServerListOverHttpsTrustsTheGivenCaFile) {
  streaming_test::ScopedWorkDir dir;  // the test CA in certs/combined.pem
  streaming_test::LogCapture log;
  standin::ServiceOptions options = streaming_test::TlsServiceOptions();
  options.http_tls = true;
  standin::StandinService service(options);
  ASSERT_TRUE(service.Start());
  const std::string url = service.http()->base_url() + "/v1/models";
  const std::string ca = dir.path() + "/certs/combined.pem";

  // The three fetches use the same URL and differ only in the CA file. With none given, the
  // private CA is unknown and the handshake fails before any HTTP status exists, hence status 0.
  EXPECT_FALSE(FetchServerList(RoutingTable(url, "denoise", "")).has_value()) << "not trusted by the system store";
  EXPECT_TRUE(log.Has(3, "Unable to fetch server ip list. Status: 0"));
  // A CA file that cannot be read must fail the fetch too, not turn verification off.
  EXPECT_FALSE(FetchServerList(RoutingTable(url, "denoise", ""), {}, "/nonexistent.pem").has_value());
  const auto list = FetchServerList(RoutingTable(url, "denoise", ""), {}, ca);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().address, service.grpc_endpoint());

  // Starts out null: the routing step creates the table itself.
  std::shared_ptr<RoutingTable> table;
  RouteRequest request;
  request.server_socket = url;
  // The request carries the CA file to the GET inside the routing step; without it this would fail
  // like the first fetch above.
  request.ca_file = ca;
  const auto endpoint = RouteToEndpoint(request, table, [] { return std::vector<float>(192); });
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address, service.grpc_endpoint());
}

// Records are filtered by model before the smallest address is taken. "0:0" would sort first but
// belongs to v2, so the choice is between "a:2" and "b:1", and "a:2" wins although it is listed
// second and has the longer delay. Its record names a speaker embedding, which is what makes the
// loader run.
TEST_F(RoutingIntegration, RouteTakesTheSmallestAddressAndLoadsTheEmbeddingWhenAsked) {
  service_->SetServerList(200, R"([{"model_type":"accent","model":"v1","address":"b:1","model_delay_ms":10},
                                   {"model_type":"accent","model":"v1","address":"a:2","model_delay_ms":30,
                                    "speaker_embedding":"titanet"},
                                   {"model_type":"accent","model":"v2","address":"0:0"}])");
  int loads = 0;
  auto loader = [&] {
    ++loads;
    return std::vector<float>(192, 0.5f);
  };
  std::shared_ptr<RoutingTable> table;
  RouteRequest request;
  request.server_socket = url_;
  request.accent_mode = true;
  request.model_name = "v1";
  const auto endpoint = RouteToEndpoint(request, table, loader);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address, "a:2");
  EXPECT_EQ(endpoint->model, "v1");
  EXPECT_EQ(endpoint->model_delay_ms, 30);
  EXPECT_EQ(endpoint->speaker_embedding.size(), 192u);
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(table);
  // Both v1 records are kept, not just the chosen one; the v2 record never enters the table.
  EXPECT_EQ(table->records.size(), 2u);
  EXPECT_TRUE(log_.Has(1, "Fetching audio servers from " + url_));
  EXPECT_TRUE(log_.Has(1, "Adding router record: b:1"));
  EXPECT_TRUE(log_.Has(1, "Model name: v1"));

  // A failed fetch leaves the table as it was and gives no endpoint.
  service_->SetServerList(500, "");
  // Holding a second reference makes the later comparison one of identity: a new table with equal
  // contents would fail it. The old records are not used as a fallback either, since the call
  // gives no endpoint although two of them are still there.
  const auto kept = table;
  EXPECT_FALSE(RouteToEndpoint(request, table, loader).has_value());
  EXPECT_EQ(table, kept);
  EXPECT_TRUE(log_.Has(3, "Failed to fetch servers, not updating routing table"));

  // An empty list empties the table: no endpoint.
  service_->SetServerList(200, "[]");
  // Unlike the failed fetch, this is a valid answer, so it does replace the old records.
  EXPECT_FALSE(RouteToEndpoint(request, table, loader).has_value());
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->records.empty());
}

// With no model name in the request, the endpoint's model comes from the chosen record. The loader
// could supply 192 values, but the endpoint's embedding stays empty.
TEST_F(RoutingIntegration, DenoiseWithoutModelNameTakesTheRecordsModel) {
  std::shared_ptr<RoutingTable> table;
  RouteRequest request;
  request.server_socket = url_;  // the default list points at the service itself
  const auto endpoint = RouteToEndpoint(request, table, [] { return std::vector<float>(192); });
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address, service_->grpc_endpoint());
  EXPECT_EQ(endpoint->model, "denoise");
  EXPECT_TRUE(endpoint->speaker_embedding.empty());
  EXPECT_TRUE(log_.Has(1, "Model name: denoise"));
}

TEST_F(RoutingIntegration, DirectModeFetchesNothing) {
  // A GET would now fail and log a line, so the missing "Unable to fetch" line below shows that
  // none was made.
  service_->SetServerList(500, "");
  std::shared_ptr<RoutingTable> table;
  RouteRequest request;
  // In direct mode this is the endpoint's own address, not the URL of a server list, and it is
  // passed on unchanged.
  request.server_socket = "host:9";
  request.direct = true;
  request.model_name = "v1";
  const auto endpoint = RouteToEndpoint(request, table, [] { return std::vector<float>(192); });
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address, "host:9");
  EXPECT_EQ(endpoint->model, "v1");
  EXPECT_EQ(endpoint->model_delay_ms, 0);
  EXPECT_TRUE(endpoint->speaker_embedding.empty());
  EXPECT_TRUE(log_.Has(1, "Connect to host:9"));
  EXPECT_TRUE(log_.StartingWith("Unable to fetch").empty());
  // A table is created in this mode too, with an empty URL because there is no list to fetch.
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->url.empty());
}

}  // namespace
