// Delivery of pending crash reports to the stand-in service's report route
// over TLS on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/crashreport/CrashReport.h"
#include "tests/core/RestServer.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";

// Base64 turns every 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a
// terminating NUL. For the 32-character key plus a colon, 33 bytes need 4 * 11 + 1 = 45 bytes of
// room; the call returns 44 and the resize drops the NUL.
std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n);
  return out;
}

class CrashReportDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/qv_crashsend_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    // Set before any test calls Init, so the CA file is in place when sending starts.
    setenv("QV_HTTP_CA_FILE", TestCaFile().c_str(), 1);
  }
  void TearDown() override {
    // Sending has to end first, as it works with the folder and the CA setting removed below.
    crashreport::Close();
    unsetenv("QV_HTTP_CA_FILE");
    fs::remove_all(folder);
  }
  // A report left by an earlier run, `secondsAgo` before now.
  std::string Plant(int secondsAgo, int seq = 0) {
    // The same time and sequence number go into the file name and the body. The returned text lets
    // a test compare what the server received byte for byte.
    const long t = static_cast<long>(time(nullptr)) - secondsAgo;
    const std::string body = "{\"release\":\"r\",\"environment\":\"Production\",\"signal\":11,\"time\":" +
                             std::to_string(t) + ",\"seq\":" + std::to_string(seq) + "}\n";
    std::ofstream(folder + "/report-" + std::to_string(t) + "-100-" + std::to_string(seq) + ".json") << body;
    return body;
  }
  // False means that Init failed or that sending was still going on after 30 seconds. True says
  // only that sending has ended, not that a report was delivered, so the failure tests can use it
  // too.
  bool StartAndWait(const std::string& dsn) {
    if (!crashreport::Init({dsn, folder, "quorvelai-pc-app@3.24.0-build21", "Production"})) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (crashreport::SendingPending() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !crashreport::SendingPending();
  }
  size_t Pending() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json";
    return n;
  }
  // The key takes the user part of the URL, and the 42 at the end comes back in the request path
  // /api/42/crash-report.
  std::string Dsn(const std::string& hostPort) const { return "https://" + kKey + "@" + hostPort + "/42"; }
  std::string folder;
};

}  // namespace

TEST_F(CrashReportDelivery, PendingReportsAreSentWithTheKeyAndDeletedOnSuccess) {
  RestServer server(/*tls=*/true);
  const std::string body = Plant(5);
  // Takes what follows the last colon: a base URL ending in :8443 gives 8443. The host is then
  // written as localhost.
  const std::string port = server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
  ASSERT_TRUE(StartAndWait(Dsn("localhost:" + port)));

  const auto requests = server.Routes().Requests("crash_report");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/42/crash-report");
  // Basic authentication with the key as user name and nothing after the colon as password.
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + Base64(kKey + ":"));
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(CrashReportDelivery, FailedDeliveriesKeepTheReports) {
  RestServer server(/*tls=*/true);
  standin::RouteKnobs serverError;
  serverError.status = 500;
  // Set before Init, because sending starts there and the first request must already get the 500.
  server.Routes().SetKnobs("crash_report", serverError);
  Plant(5);
  const std::string port = server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
  ASSERT_TRUE(StartAndWait(Dsn("localhost:" + port)));
  // One request for one report: a failed delivery is not repeated within the same run.
  EXPECT_EQ(server.Routes().Requests("crash_report").size(), 1u);
  EXPECT_EQ(Pending(), 1u);
  // Ends the first run so that the next Init starts afresh on the folder that still holds the
  // report.
  crashreport::Close();

  // An unreachable host keeps it as well.
  ASSERT_TRUE(StartAndWait(Dsn("127.0.0.1:" + std::to_string(RefusedPort()))));
  EXPECT_EQ(Pending(), 1u);
}

TEST_F(CrashReportDelivery, OnlyTheNewestReportsAreKept) {
  // Report 0 is the oldest at 100 seconds and each later one is a second newer, so the three over
  // the limit are numbers 0 to 2.
  for (int i = 0; i < crashreport::kMaxPendingReports + 3; ++i) Plant(100 - i, i);
  // The port refuses connections, so no report can vanish by being delivered and the count shows
  // the limit alone.
  ASSERT_TRUE(StartAndWait(Dsn("127.0.0.1:" + std::to_string(RefusedPort()))));
  EXPECT_EQ(Pending(), static_cast<size_t>(crashreport::kMaxPendingReports));
  // The three oldest went.
  for (int i = 0; i < 3; ++i) {
    const long t = static_cast<long>(time(nullptr)) - (100 - i);
    EXPECT_FALSE(fs::exists(folder + "/report-" + std::to_string(t) + "-100-" + std::to_string(i) + ".json"));
  }
}

TEST_F(CrashReportDelivery, CloseAbortsAHeldRequestWithinItsDeadline) {
  RestServer server(/*tls=*/true);
  standin::RouteKnobs unanswered;
  unanswered.neverAnswer = true;
  server.Routes().SetKnobs("crash_report", unanswered);
  Plant(5);
  const std::string port = server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
  ASSERT_TRUE(crashreport::Init({Dsn("localhost:" + port), folder, "r", "Production"}));
  // Waits until the server has the request; closing earlier might find nothing in flight to abort.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Routes().Requests("crash_report").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.Routes().Requests("crash_report").size(), 1u);
  EXPECT_TRUE(crashreport::Close(5000));  // the held request was aborted, not waited out
  EXPECT_FALSE(crashreport::SendingPending());
  // An aborted request is no delivery, so the report stays for a later run.
  EXPECT_EQ(Pending(), 1u);
}
