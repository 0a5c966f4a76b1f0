// Window titles served to other processes of the same user over Unix
// sockets, and handles that stand for such remote windows.
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/toplevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/ipc/UserSocket.h"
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
  // The served title; its own lock, never held with `mutex` (the serving
  // thread posts messages, which takes `mutex`).
  std::mutex serverMutex;
  user_socket::Server server;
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
  // Windows belong to one display: a program on another display (another
  // session of the same user) neither finds nor shadows this one's title.
  const char* display = std::getenv("DISPLAY");
  const std::string key = std::string(display ? display : "") + '\n' + title;
  char name[40];
  std::snprintf(name, sizeof name, "/qv-window-%016llx.sock", static_cast<unsigned long long>(Fnv1a(key)));
  return folder + name;
}

bool ServeWindowTitle(HWND window, const std::string& title) {
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.serverMutex);
  return r.server.Start(WindowTitleSocketPath(title), [window](int fd) {
    Record record{};
    for (int i = 0; i < 16 && ReadAll(fd, &record, sizeof record); ++i) {
      PostMessageW(window, record.message, static_cast<WPARAM>(record.wParam), static_cast<LPARAM>(record.lParam));
    }
  });
}

void StopServingWindowTitle() {
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.serverMutex);
  r.server.Stop();
}

HWND FindRemoteWindow(const std::string& title) {
  const std::string path = WindowTitleSocketPath(title);
  const int fd = user_socket::Connect(path);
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
  const int fd = user_socket::Connect(path);
  if (fd < 0) return FALSE;
  const Record record{message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
  const bool sent = send(fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
  close(fd);
  return sent ? TRUE : FALSE;
}

}  // namespace window_standin
