// Unix stream sockets that only processes of this user may use: the socket
// file has mode 0600 from the moment it has a name, and every accepted or
// connected peer must run as this user (SO_PEERCRED).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace user_socket {

// True when the peer of the connected socket runs as this user.
bool PeerIsThisUser(int fd);
// A connected socket to `path` whose server runs as this user (send time-out
// one second); -1 otherwise.
int Connect(const std::string& path);

// Listens on `path` and hands each same-user connection to `serve` on its
// own thread, one connection at a time; the descriptor is closed after. A
// peer that sends nothing for `idleSeconds` sees its reads end.
class Server {
 public:
  Server() = default;
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A file left at `path` is replaced when no live server answers there;
  // false when one does, when the path is too long or the socket cannot be
  // made.
  bool Start(const std::string& path, std::function<void(int fd)> serve, int idleSeconds = 1);
  // Ends the thread and removes the socket file. Idempotent.
  void Stop();
  bool Running() const { return mListenFd >= 0; }

 private:
  void Loop();

  std::function<void(int)> mServe;
  std::string mPath;
  int mIdleSeconds = 1;
  int mListenFd = -1;
  int mWakeFds[2] = {-1, -1};
  std::thread mThread;
};

}  // namespace user_socket
