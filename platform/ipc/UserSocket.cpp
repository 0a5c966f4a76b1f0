#include "platform/ipc/UserSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/SignalStack.h"

namespace user_socket {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid();
}

int Connect(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !PeerIsThisUser(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Server::Start(const std::string& path, std::function<void(int fd)> serve, int idleSeconds) {
  if (mListenFd >= 0) return false;
  sockaddr_un address;
  if (!MakeAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const mode_t old = umask(0177);  // no rights for others before the file has them set
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0 && errno == EADDRINUSE) {
    const int live = Connect(path);
    if (live >= 0) {
      close(live);  // another process serves this path
    } else {
      unlink(path.c_str());  // left behind by a process that ended
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  umask(old);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(mWakeFds, O_CLOEXEC) != 0) {
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return false;
  }
  mListenFd = fd;
  mPath = path;
  mServe = std::move(serve);
  mIdleSeconds = idleSeconds;
  mThread = win32_standin::StartThread(&Server::Loop, this);
  return true;
}

void Server::Stop() {
  if (mListenFd < 0) return;
  const char wake = 1;
  (void)!write(mWakeFds[1], &wake, 1);
  if (mThread.joinable()) mThread.join();
  unlink(mPath.c_str());
  close(mListenFd);
  close(mWakeFds[0]);
  close(mWakeFds[1]);
  mListenFd = mWakeFds[0] = mWakeFds[1] = -1;
  mPath.clear();
}

void Server::Loop() {
  for (;;) {
    pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (PeerIsThisUser(fd)) {
      timeval timeout{mIdleSeconds, 0};  // a peer that stalls cannot hold the server
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      mServe(fd);
    }
    close(fd);
  }
}

}  // namespace user_socket
