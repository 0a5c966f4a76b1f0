// Window titles served to other processes of the same user over Unix
// sockets, and handles that stand for such remote windows.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/toplevel.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/window/RemoteWindows.h"
#include "platform/window/Window.h"

namespace window_standin {
namespace {

// One record on the wire, in this machine's byte order.
struct Record {
  uint32_t message;
  uint32_t reserved;
  uint64_t wParam;
  int64_t lParam;
};
static_assert(sizeof(Record) == 24, "fixed-size record");

constexpr uintptr_t kFirstRemoteHandle = 0x7f000000;

struct Remote {
  std::mutex mutex;
  std::map<HWND, std::string> handles;  // remote handle -> socket path
  std::map<std::string, HWND> byPath;
  uintptr_t nextHandle = kFirstRemoteHandle;
  // The served title.
  int listenFd = -1;
  int wakeFds[2] = {-1, -1};
  std::string path;
  std::thread thread;
};

Remote& R() {
  static Remote* remote = new Remote;  // outlives every thread that uses it
  return *remote;
}

// A folder only this user can use: owned by us, no group or other rights.
bool PrivateFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string SocketFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && PrivateFolder(runtime)) {
    return runtime;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-windows-" + std::to_string(geteuid());
  mkdir(folder.c_str(), 0700);
  return PrivateFolder(folder) ? folder : std::string();
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid();
}

// A connected socket to the path's server when it runs as this user; -1 otherwise.
int ConnectTo(const std::string& path) {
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

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Serve(HWND window, int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (PeerIsThisUser(fd)) {
      timeval timeout{1, 0};  // a peer that stalls cannot hold the server
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Record record{};
      for (int i = 0; i < 16 && ReadAll(fd, &record, sizeof record); ++i) {
        PostMessageW(window, record.message, static_cast<WPARAM>(record.wParam), static_cast<LPARAM>(record.lParam));
      }
    }
    close(fd);
  }
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string WindowTitleSocketPath(const std::string& title) {
  const std::string folder = SocketFolder();
  if (folder.empty()) return {};
  char name[40];
  std::snprintf(name, sizeof name, "/qv-window-%016llx.sock", static_cast<unsigned long long>(Fnv1a(title)));
  return folder + name;
}

bool ServeWindowTitle(HWND window, const std::string& title) {
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.listenFd >= 0) return false;
  const std::string path = WindowTitleSocketPath(title);
  sockaddr_un address;
  if (!MakeAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The socket is made with no rights for others before it has a name.
  fchmod(fd, 0600);
  const mode_t old = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0 && errno == EADDRINUSE) {
    const int live = ConnectTo(path);
    if (live >= 0) {
      close(live);  // another process serves the title
    } else {
      unlink(path.c_str());  // left behind by a process that ended
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  umask(old);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(r.wakeFds, O_CLOEXEC) != 0) {
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return false;
  }
  r.listenFd = fd;
  r.path = path;
  r.thread = std::thread(Serve, window, fd, r.wakeFds[0]);
  return true;
}

void StopServingWindowTitle() {
  Remote& r = R();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.listenFd < 0) return;
    const char wake = 1;
    (void)!write(r.wakeFds[1], &wake, 1);
    thread = std::move(r.thread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(r.mutex);
  unlink(r.path.c_str());
  close(r.listenFd);
  close(r.wakeFds[0]);
  close(r.wakeFds[1]);
  r.listenFd = r.wakeFds[0] = r.wakeFds[1] = -1;
  r.path.clear();
}

HWND FindRemoteWindow(const std::string& title) {
  const std::string path = WindowTitleSocketPath(title);
  const int fd = ConnectTo(path);
  if (fd < 0) return nullptr;
  close(fd);
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byPath.find(path);
  if (it != r.byPath.end()) return it->second;
  HWND handle = reinterpret_cast<HWND>(r.nextHandle++);
  r.handles[handle] = path;
  r.byPath[path] = handle;
  return handle;
}

std::optional<BOOL> PostRemoteMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::string path;
  {
    Remote& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(window);
    if (it == r.handles.end()) return std::nullopt;
    path = it->second;
  }
  const int fd = ConnectTo(path);
  if (fd < 0) return FALSE;
  const Record record{message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
  const bool sent = send(fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
  close(fd);
  return sent ? TRUE : FALSE;
}

}  // namespace window_standin
