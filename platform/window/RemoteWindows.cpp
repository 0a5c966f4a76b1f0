// Window titles served to other processes of the same user over Unix
// sockets, and handles that stand for such remote windows.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/toplevel.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr char kSocketPrefix[] = "qv-window-";
constexpr char kSocketSuffix[] = ".sock";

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

bool Accepted(const std::vector<RemoteMessage>& accepted, const Record& record) {
  for (const RemoteMessage& m : accepted) {
    if (record.message == m.message && record.wParam == static_cast<uint64_t>(m.wParam) &&
        record.lParam == static_cast<int64_t>(m.lParam)) {
      return true;
    }
  }
  return false;
}

// Window sockets in `folder` whose process ended without removing them
// (killed, crashed): nobody would ever answer there again.
void RemoveStaleWindowSockets(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kSocketPrefix, 0) == 0 && name.size() > std::strlen(kSocketSuffix) &&
        name.compare(name.size() - std::strlen(kSocketSuffix), std::string::npos, kSocketSuffix) == 0) {
      user_socket::RemoveIfStale(folder + '/' + name);
    }
  }
  closedir(dir);
}

// The served socket's path, for removal when the process ends through
// exit() without StopServingWindowTitle (the toolkit does so when it loses
// its display). A fixed buffer: nothing is freed or taken at exit.
char gServedPath[sizeof(sockaddr_un::sun_path)];
std::atomic<bool> gServing{false};

void SetServedPath(const std::string& path) {
  gServing = false;
  std::snprintf(gServedPath, sizeof gServedPath, "%s", path.c_str());
  gServing = !path.empty();
}

void RemoveServedSocketAtExit() {
  if (gServing.exchange(false)) unlink(gServedPath);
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
  std::snprintf(name, sizeof name, "/%s%016llx%s", kSocketPrefix, static_cast<unsigned long long>(Fnv1a(key)),
                kSocketSuffix);
  return folder + name;
}

bool ServeWindowTitle(HWND window, const std::string& title, std::vector<RemoteMessage> accepted) {
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.serverMutex);
  const std::string path = WindowTitleSocketPath(title);
  if (path.empty()) return false;
  RemoveStaleWindowSockets(path.substr(0, path.rfind('/')));
  if (!r.server.Start(path, [window, accepted = std::move(accepted)](user_socket::Connection& connection) {
        Record record{};
        for (int i = 0; i < 16 && connection.ReadAll(&record, sizeof record); ++i) {
          if (Accepted(accepted, record)) {
            PostMessageW(window, record.message, static_cast<WPARAM>(record.wParam),
                         static_cast<LPARAM>(record.lParam));
          }
        }
      })) {
    return false;
  }
  SetServedPath(path);
  static const bool removedAtExit = std::atexit(RemoveServedSocketAtExit) == 0;
  (void)removedAtExit;
  return true;
}

void StopServingWindowTitle() {
  Remote& r = R();
  std::lock_guard<std::mutex> lock(r.serverMutex);
  r.server.Stop();
  SetServedPath("");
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
