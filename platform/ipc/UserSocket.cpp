/*
 * Gives processes of one user a private stream channel over Unix sockets, with a client call and a
 * single-threaded server. Start claims the path, replacing a leftover socket only once a probe
 * shows that nobody listens, then runs Loop on its own thread. Loop accepts one peer at a time,
 * checks its user and lends the descriptor to the handler through a Connection. Stop writes one
 * byte to a pipe that is never read, so Loop and Connection::Wait both see it. The listening
 * descriptor doubles as the running flag.
 */
#include "platform/ipc/UserSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/win32/SignalStack.h"

namespace user_socket {
namespace {

// The zeroed address supplies the terminating null, so a path must be shorter than sun_path: with
// Linux's 108 bytes, 107 characters fit and 108 are refused.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

int BindPrivate(int fd, const sockaddr_un& address) {
  // The mask turns 0777 into 0600. It belongs to the whole process, so it is put back right after
  // the bind.
  const mode_t old = umask(0177);  // no rights for others before the file has them set
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  umask(old);
  errno = error;
  return bound;
}

// Why a path that bind found in use cannot be served.
std::string InUse(PathState state) {
  // Missing and Stale reach the default: the path changed between the failed bind and this look,
  // so only the plain bind error is left to report.
  switch (state) {
    case PathState::NotASocket:
      return "something that is not a socket is at that path";
    case PathState::OtherUser:
      return "the socket at that path belongs to another user";
    case PathState::Live:
      return "another process serves that path";
    default:
      return std::strerror(EADDRINUSE);
  }
}

}  // namespace

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // A failed query counts as a foreign peer.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid();
}

int Connect(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{1, 0};
  // Set before connect because on Linux this time-out also bounds a connect that waits on a full
  // listen queue.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !PeerIsThisUser(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

PathState Examine(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is reported as NotASocket.
  if (lstat(path.c_str(), &st) != 0) return PathState::Missing;
  if (!S_ISSOCK(st.st_mode)) return PathState::NotASocket;
  if (st.st_uid != geteuid()) return PathState::OtherUser;
  sockaddr_un address;
  if (!MakeAddress(path, address)) return PathState::NotASocket;
  // Without waiting: a listener whose queue is full answers EAGAIN and
  // counts as live; only a refusal means nobody listens.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a descriptor the probe cannot run; Live is the answer that keeps RemoveIfStale from
  // deleting the file.
  if (fd < 0) return PathState::Live;
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused ? PathState::Stale : PathState::Live;
}

bool RemoveIfStale(const std::string& path) {
  struct stat before {};
  if (lstat(path.c_str(), &before) != 0 || Examine(path) != PathState::Stale) return false;
  // Only the file that was examined: a server that replaced it meanwhile keeps its socket.
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev) return false;
  return unlink(path.c_str()) == 0;
}

bool Connection::Wait(short events) {
  for (;;) {
    // The time left is worked out anew on each turn, so interrupted polls do not extend the
    // deadline. Rounding up turns 0.4 ms into 1 instead of a premature 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{mFd, events, 0}, {mStopFd, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    // The stop is looked at first, so it wins over a socket that is ready too.
    if (fds[1].revents != 0) return false;
    // A hang-up or error also counts as ready; the recv or send that follows finds out which it
    // is.
    if (fds[0].revents != 0) return true;
  }
}

size_t Connection::ReadSome(void* data, size_t size) {
  while (size > 0 && Wait(POLLIN)) {
    const ssize_t n = recv(mFd, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // Zero means the peer closed its side. EAGAIN and EINTR go back to Wait, which still holds the
    // deadline.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
  }
  return 0;
}

bool Connection::ReadAll(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const size_t n = ReadSome(p, size);
    // Bytes that arrived before the failure stay in the caller's buffer.
    if (n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool Connection::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0 && Wait(POLLOUT)) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = send(mFd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  return size == 0;
}

bool Server::Fail(const std::string& why) {
  mError = why;
  return false;
}

bool Server::Start(const std::string& path, std::function<void(Connection&)> serve, int connectionSeconds) {
  if (mListenFd >= 0) return Fail("already serving " + mPath);
  sockaddr_un address;
  if (!MakeAddress(path, address)) return Fail("the path is empty or too long for a socket");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(std::strerror(errno));
  int bound = BindPrivate(fd, address);
  const int bindError = errno;
  // From here an empty `why` means success so far; the first failure fills it and the later steps
  // are skipped.
  std::string why = bound == 0 ? "" : std::strerror(bindError);
  if (bound != 0 && bindError == EADDRINUSE) {
    // Only a socket of ours left behind by a process that ended is
    // replaced; any other file at the path stays.
    if (RemoveIfStale(path)) {
      bound = BindPrivate(fd, address);
      why = bound == 0 ? "" : std::strerror(errno);
    } else {
      why = InUse(Examine(path));
    }
  }
  if (bound == 0 && chmod(path.c_str(), 0600) != 0) why = std::strerror(errno);
  if (why.empty() && listen(fd, 8) != 0) why = std::strerror(errno);
  if (why.empty() && pipe2(mWakeFds, O_CLOEXEC) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    // The file is removed only if this call bound it. The pipe comes last among the steps, so on
    // failure it leaves nothing to close.
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return Fail(why);
  }
  mError.clear();
  // Loop reads these members without a lock, so they are set before the thread starts.
  mListenFd = fd;
  mPath = path;
  mServe = std::move(serve);
  mConnectionSeconds = connectionSeconds;
  mThread = win32_standin::StartThread(&Server::Loop, this);
  return true;
}

void Server::Stop() {
  if (mListenFd < 0) return;
  // The byte stays in the pipe: the loop and the connection being served
  // both see it.
  const char wake = 1;
  (void)!write(mWakeFds[1], &wake, 1);
  // Joined before the descriptors close, as Loop still polls them. The serve function runs on this
  // thread and so must not call Stop.
  if (mThread.joinable()) mThread.join();
  // Removed while still listening: until then other servers find the path live and leave it, so
  // the name is still ours.
  unlink(mPath.c_str());
  close(mListenFd);
  close(mWakeFds[0]);
  close(mWakeFds[1]);
  mListenFd = mWakeFds[0] = mWakeFds[1] = -1;
  mPath.clear();
}

bool Server::WokenWithin(int milliseconds) {
  pollfd wake{mWakeFds[0], POLLIN, 0};
  return poll(&wake, 1, milliseconds) > 0;
}

void Server::Loop() {
  for (;;) {
    pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The listener is non-blocking, so a client that left after poll yields EAGAIN instead of a
    // hang. Accepted sockets do not inherit that on Linux, hence MSG_DONTWAIT in Connection.
    const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, the connection stays queued and poll
      // reports it at once: wait a little instead of spinning on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && WokenWithin(100)) return;
      continue;
    }
    if (PeerIsThisUser(fd)) {
      // The time allowed starts here, so waiting in the queue does not use it up.
      Connection connection(fd, mWakeFds[0],
                            std::chrono::steady_clock::now() + std::chrono::seconds(mConnectionSeconds));
      try {
        mServe(connection);
      } catch (const std::exception&) {
        // The connection ends; the server goes on with the next one.
      }
    }
    // Connection does not own the descriptor, so the handler must not keep using it after
    // returning.
    close(fd);
  }
}

}  // namespace user_socket
