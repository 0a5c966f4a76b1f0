// Unix stream sockets that only processes of this user may use: the socket
// file has mode 0600 from the moment it has a name, and every accepted or
// connected peer must run as this user (SO_PEERCRED).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace user_socket {

// True when the peer of the connected socket runs as this user.
bool PeerIsThisUser(int fd);
// A connected socket to `path` whose server runs as this user (send time-out
// one second); -1 otherwise.
int Connect(const std::string& path);

// What is at a socket path.
enum class PathState {
  Missing,     // nothing
  NotASocket,  // a file, folder or link of any kind but a socket
  OtherUser,   // a socket owned by another user
  Live,        // this user's socket with a listener (or one too busy to answer)
  Stale,       // this user's socket that refuses connections: its server ended
};
PathState Examine(const std::string& path);
// Removes `path` when it is stale; true when it did.
bool RemoveIfStale(const std::string& path);

// One accepted connection. Reads and writes end at the connection's
// deadline, when the peer goes, or when the server stops, whichever comes
// first: a peer that trickles its bytes cannot hold the server.
class Connection {
 public:
  // Up to `size` bytes as they arrive; 0 when the connection is over.
  size_t ReadSome(void* data, size_t size);
  // True when all `size` bytes arrived.
  bool ReadAll(void* data, size_t size);
  // True when all `size` bytes were sent.
  bool WriteAll(const void* data, size_t size);

 private:
  friend class Server;
  Connection(int fd, int stopFd, std::chrono::steady_clock::time_point deadline)
      : mFd(fd), mStopFd(stopFd), mDeadline(deadline) {}
  // True when the socket is ready for `events` before the deadline or a stop.
  bool Wait(short events);

  int mFd;
  int mStopFd;
  std::chrono::steady_clock::time_point mDeadline;
};

// Listens on `path` and hands each same-user connection to `serve` on its
// own thread, one connection at a time; the descriptor is closed after.
class Server {
 public:
  Server() = default;
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A stale socket of this user's at `path` is replaced. False, with the
  // reason in Error(), when a live server answers there, when anything else
  // is at the path, when the path is too long or the socket cannot be made.
  // Each connection may last `connectionSeconds` in all.
  bool Start(const std::string& path, std::function<void(Connection&)> serve, int connectionSeconds = 1);
  // Ends the thread (a connection being served ends at once) and removes
  // the socket file. Idempotent.
  void Stop();
  bool Running() const { return mListenFd >= 0; }
  // Why the last Start failed ("" after a successful one).
  const std::string& Error() const { return mError; }

 private:
  bool Fail(const std::string& why);
  int Bind(const std::string& path);
  void Loop();
  // True when Stop asked the loop to end within `milliseconds`.
  bool WokenWithin(int milliseconds);

  std::function<void(Connection&)> mServe;
  std::string mPath;
  std::string mError;
  int mConnectionSeconds = 1;
  int mListenFd = -1;
  int mWakeFds[2] = {-1, -1};
  std::thread mThread;
};

}  // namespace user_socket
