#include "tests/core/RestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

RestServer::RestServer() {
  mRoutes = std::make_unique<standin::RestRoutes>(mServer);
  mPort = mServer.bind_to_any_port("127.0.0.1");
  if (mPort <= 0) throw std::runtime_error("test server could not bind");
  mThread = std::thread([this] { mServer.listen_after_bind(); });
  // stop() only takes effect once the server runs.
  while (!mServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RestServer::~RestServer() { Stop(); }

void RestServer::Stop() {
  if (mStopped) return;
  mStopped = true;
  mRoutes->ReleaseHeld();
  mServer.stop();
  mThread.join();
}

int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
