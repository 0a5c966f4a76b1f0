/*
 * Runs a thread that asks for the connection state, calls back when the answer differs from the
 * last one, and sleeps until the next poll or Stop. mRunning is the stop signal for both the loop
 * and its wait.
 */
#include "audio/capture/NetworkMonitor.h"

#include <chrono>
#include <exception>

#include "audio/WaitSeam.h"
#include "platform/win32/SignalStack.h"
#include "support/LogPrintf.h"
#include "platform/system/WinInet.h"

NetworkMonitor::~NetworkMonitor() { Stop(); }

void NetworkMonitor::Start(std::function<void(bool online)> callback) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRunning.load()) return;
    mCallback = std::move(callback);
    mRunning.store(true);
  }
  try {
    mThread = win32_standin::StartThread(&NetworkMonitor::ThreadRoutine, this);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Takes the flag back, or every later Start would return early.
    mRunning.store(false);
    throw;
  }
}

void NetworkMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRunning.load()) return;
    // Cleared under the mutex so that the poller cannot check the flag, miss the notify and sleep
    // on.
    mRunning.store(false);
  }
  mCondition.notify_all();
  if (mThread.joinable()) mThread.join();
}

void NetworkMonitor::ThreadRoutine() {
  try {
    Poll();
  } catch (const std::exception& e) {
    LogPrintf(3, "Network monitor ended: %s", e.what());
  }
}

void NetworkMonitor::Poll() {
  if (!mRunning.load()) return;
  bool previous = false;
  for (;;) {
    DWORD flags = 0;
    const bool online = InternetGetConnectedState(&flags, 0) != FALSE;
    // Runs on the polling thread with mMutex free; an exception from it ends the polling.
    if (online != previous && mCallback) mCallback(online);
    {
      std::unique_lock<std::mutex> lock(mMutex);
      wait_seam::WaitFor(mCondition, lock, std::chrono::milliseconds(kPollMs), [this] { return !mRunning.load(); });
    }
    if (!mRunning.load()) return;
    previous = online;
  }
}
