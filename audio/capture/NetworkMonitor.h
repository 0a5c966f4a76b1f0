// Polls the connected-state query every 2 s on a thread of its own and
// reports each change of the answer to a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class NetworkMonitor {
 public:
  NetworkMonitor() = default;
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Starts polling; the first answer is compared with "offline", so an online
  // computer is reported at once. Already running: nothing changes and the
  // callback is dropped. Throws std::system_error when no thread can start.
  void Start(std::function<void(bool online)> callback);
  // Ends polling and joins the thread (cuts the 2 s wait short).
  void Stop();

  static constexpr int kPollMs = 2000;

 private:
  void ThreadRoutine();
  void Poll();

  std::atomic<bool> mRunning{false};
  std::function<void(bool)> mCallback;
  std::mutex mMutex;
  std::condition_variable mCondition;
  std::thread mThread;
};
