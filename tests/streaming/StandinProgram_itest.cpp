// The stand-in service as a program, as the local start scripts run it: a
// second service on the same program folder must leave the first one's
// clients trusting it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program with --gen-certs on `folder`, ended by SIGTERM on destruction.
class ServiceProgram {
 public:
  explicit ServiceProgram(const fs::path& folder) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
      execl(QV_STANDIN_SERVICE_PROGRAM, QV_STANDIN_SERVICE_PROGRAM, "--http-tls", "--gen-certs", folder.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "standin_service: grpc_port=N http_port=M" once it serves.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const auto at = text.find("http_port=");
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 10);
  }
  ~ServiceProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Status of GET /v1/models over HTTPS trusting only `caFile`; 0 when the
// request failed (an untrusted certificate among other things).
int ServerListStatus(int port, const fs::path& caFile) {
  httplib::Client client("https://localhost:" + std::to_string(port));
  client.set_ca_cert_path(caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10, 0);
  const auto reply = client.Get("/v1/models");
  return reply ? reply->status : 0;
}

TEST(StandinProgramIntegration, ASecondServiceOnTheSameFolderLeavesTheFirstOnesClientsTrustingIt) {
  const fs::path folder =
      fs::temp_directory_path() / ("qv_standin_program_" + std::to_string(getpid()));
  fs::remove_all(folder);
  const fs::path bundle = folder / "certs" / "combined.pem";
  {
    ServiceProgram first(folder);
    ASSERT_GT(first.port(), 0) << "the first service did not start";
    const std::string firstBundle = ReadFile(bundle);
    ASSERT_FALSE(firstBundle.empty());
    EXPECT_EQ(ServerListStatus(first.port(), bundle), 200);

    ServiceProgram second(folder);
    ASSERT_GT(second.port(), 0) << "the second service did not start";
    EXPECT_EQ(ReadFile(bundle), firstBundle) << "the second start changed the bundle the first one's clients read";
    EXPECT_EQ(ServerListStatus(first.port(), bundle), 200) << "the first service is no longer trusted";
    EXPECT_EQ(ServerListStatus(second.port(), bundle), 200);
  }
  fs::remove_all(folder);
}

}  // namespace
