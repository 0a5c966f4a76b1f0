// Same-user Unix sockets: file mode, stale files, one live server per path,
// and what a connection receives.
#include "platform/ipc/UserSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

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
  std::function<void(int)> Collect() {
    return [this](int fd) {
      char buffer[64];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      std::lock_guard<std::mutex> lock(mutex);
      received.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      cv.notify_all();
    };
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
  first.Stop();

  // A socket file whose server is gone.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(second.Start(path, Collect()));
  const int fd = user_socket::Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "again", 5), 5);
  close(fd);
  EXPECT_EQ(Received(), "again");
}

TEST_F(UserSocketTest, TooLongPathIsRefused) {
  user_socket::Server server;
  EXPECT_FALSE(server.Start(std::string(200, 'x'), Collect()));
  EXPECT_LT(user_socket::Connect(std::string(200, 'x')), 0);
}

}  // namespace
