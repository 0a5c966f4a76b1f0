#include "tests/core/RestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tools/standin_service/TestCerts.h"

RestServer::RestServer(bool tls) {
  if (tls) {
    const auto& certs = standin::SharedTestCerts();
    mHttp = std::make_unique<standin::HttpService>(certs.server_cert_pem, certs.server_key_pem);
  } else {
    mHttp = std::make_unique<standin::HttpService>();
  }
  mRoutes = std::make_unique<standin::RestRoutes>(mHttp->server());
  if (!mHttp->Start()) throw std::runtime_error("test server could not start");
}

RestServer::~RestServer() { Stop(); }

void RestServer::Stop() {
  // A test may stop the server early; the destructor's second call then does nothing.
  if (mStopped) return;
  mStopped = true;
  // Held requests are let go first, so that no handler is still holding one when the server is
  // told to stop.
  mRoutes->ReleaseHeld();
  mHttp->Stop();
}

int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string TestCaFile() {
  // Written once per test process and removed when it ends (not by a forked child that exits).
  struct CaFile {
    pid_t owner = ::getpid();
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qv_test_ca_" + std::to_string(owner) + ".pem");
    CaFile() { standin::WriteTextFile(path.string(), standin::SharedTestCerts().ca_cert_pem); }
    ~CaFile() {
      // A forked child inherits this object with the parent's pid in owner, so the file stays for
      // the parent.
      if (::getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static const CaFile file;
  return file.path.string();
}
