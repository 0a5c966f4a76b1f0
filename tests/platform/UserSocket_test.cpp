// Same-user Unix sockets: file mode, stale files, one live server per path,
// and what a connection receives.
#include "platform/ipc/UserSocket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/TricklingPeer.h"

namespace {

namespace fs = std::filesystem;

class UserSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv-usersocket-" + std::to_string(getpid()));
    fs::create_directories(dir);
    path = (dir / "s.sock").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Waits for the next received text.
  std::string Received() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return !received.empty(); });
    std::string r;
    r.swap(received);
    return r;
  }
  std::function<void(user_socket::Connection&)> Collect() {
    return [this](user_socket::Connection& connection) {
      char buffer[64];
      const size_t n = connection.ReadSome(buffer, sizeof buffer);
      std::lock_guard<std::mutex> lock(mutex);
      received.assign(buffer, n);
      cv.notify_all();
    };
  }
  // Like the window messages: fixed-size records, up to 16 per connection.
  std::function<void(user_socket::Connection&)> CollectRecords() {
    return [this](user_socket::Connection& connection) {
      char record[24];
      for (int i = 0; i < 16 && connection.ReadAll(record, sizeof record); ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        received.assign(record, sizeof record);
        cv.notify_all();
      }
    };
  }

  // A socket file at `at` whose server is gone.
  static void LeaveStaleSocket(const std::string& at) {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, at.c_str(), at.size());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
  }

  fs::path dir;
  std::string path;
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
};

TEST_F(UserSocketTest, ServesThisUserWithAPrivateFile) {
  user_socket::Server server;
  ASSERT_TRUE(server.Start(path, Collect()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = user_socket::Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  EXPECT_EQ(Received(), "hello");
  server.Stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_LT(user_socket::Connect(path), 0);
}

TEST_F(UserSocketTest, LiveServerKeepsItsPathAndAStaleFileIsReplaced) {
  user_socket::Server first, second;
  ASSERT_TRUE(first.Start(path, Collect()));
  EXPECT_FALSE(second.Start(path, Collect()));  // a live server answers there

  EXPECT_EQ(second.Error(), "another process serves that path");
  first.Stop();

  LeaveStaleSocket(path);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(user_socket::Examine(path), user_socket::PathState::Stale);
  EXPECT_TRUE(second.Start(path, Collect()));
  const int fd = user_socket::Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "again", 5), 5);
  close(fd);
  EXPECT_EQ(Received(), "again");
}

// Whatever else is at the path stays there, and Start says why it cannot
// serve: a mistyped path must not cost the user a file.
TEST_F(UserSocketTest, AnythingButAStaleSocketOfOursIsKept) {
  const std::string target = (dir / "target").string();
  std::ofstream(target) << "keep me";
  LeaveStaleSocket((dir / "stale.sock").string());
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a regular file", [&] { std::ofstream(path) << "keep me"; }},
      {"a link to a file", [&] { fs::create_symlink(target, path); }},
      {"a link to a stale socket", [&] { fs::create_symlink(dir / "stale.sock", path); }},
      {"a folder", [&] { fs::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto before = fs::symlink_status(path).type();
    EXPECT_EQ(user_socket::Examine(path), user_socket::PathState::NotASocket);
    user_socket::Server server;
    EXPECT_FALSE(server.Start(path, Collect()));
    EXPECT_EQ(server.Error(), "something that is not a socket is at that path");
    EXPECT_FALSE(user_socket::RemoveIfStale(path));
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    fs::remove_all(path);
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// A peer that sends one byte every 0.9 s holds the server for one
// connection deadline at most: a connection queued behind it is served, and
// Stop ends the connection being served at once.
TEST_F(UserSocketTest, ATricklingPeerHoldsTheServerForOneDeadlineAtMost) {
  user_socket::Server server;
  ASSERT_TRUE(server.Start(path, CollectRecords(), 1));
  const std::string record(24, 'r');
  {
    TricklingPeer trickling(path);
    const auto start = std::chrono::steady_clock::now();
    while (!trickling.Started() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fd = user_socket::Connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), 24);
    close(fd);
    // The trickling peer goes on for 12 s unless the server cuts it off.
    EXPECT_EQ(Received(), record) << "the queued connection waited for the trickling peer";
  }
  TricklingPeer trickling(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepted and being served
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UserSocketTest, TooLongPathIsRefused) {
  user_socket::Server server;
  EXPECT_FALSE(server.Start(std::string(200, 'x'), Collect()));
  EXPECT_LT(user_socket::Connect(std::string(200, 'x')), 0);
}

// CPU time of the whole process, in milliseconds.
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// While the process has no descriptor left, a waiting connection cannot be
// accepted: the server must wait for descriptors, not spin on the pending
// connection, and serve it once they are back.
TEST_F(UserSocketTest, WithoutDescriptorsThePendingConnectionWaitsWithoutSpinning) {
  user_socket::Server server;
  ASSERT_TRUE(server.Start(path, Collect()));
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const bool connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const double cpuBefore = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double spent = ProcessCpuMs() - cpuBefore;
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(connected);
  // A spinning server burns about the whole half second; a waiting one next to nothing.
  EXPECT_LT(spent, 150.0);
  ASSERT_EQ(write(client, "late", 4), 4);
  close(client);
  EXPECT_EQ(Received(), "late");
}

}  // namespace
