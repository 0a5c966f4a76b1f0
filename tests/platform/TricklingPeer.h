// A same-user peer that connects to a Unix socket and sends one byte every
// 0.9 s, each within any per-read time-out of a second, until it is
// destroyed, the server closes the connection, or 12 s have passed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

class TricklingPeer {
 public:
  explicit TricklingPeer(const std::string& path) : mThread([this, path] { Run(path); }) {}
  ~TricklingPeer() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mCv.notify_all();
    mThread.join();
  }
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  // Whether its first byte has gone out.
  bool Started() const { return mSent.load() > 0; }

 private:
  void Run(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop && std::chrono::steady_clock::now() < end) {
      const char byte = 'd';
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      ++mSent;
      mCv.wait_for(lock, std::chrono::milliseconds(900), [this] { return mStop; });
    }
    close(fd);
  }

  std::mutex mMutex;
  std::condition_variable mCv;
  bool mStop = false;
  std::atomic<int> mSent{0};
  std::thread mThread;
};
