#include "tests/core/FakeApp.h"

#include <chrono>

void FakeApp::updateNetworkPerformanceScore(int score) {
  std::lock_guard<std::mutex> lock(mutex);
  scores.push_back(score);
}
void FakeApp::updateCaptureDeviceStatus(bool started) {
  std::lock_guard<std::mutex> lock(mutex);
  captureStatus.push_back(started);
}
void FakeApp::updateRenderDeviceStatus(bool started) {
  std::lock_guard<std::mutex> lock(mutex);
  renderStatus.push_back(started);
}
void FakeApp::updateConnectionStatus(bool ready) {
  std::lock_guard<std::mutex> lock(mutex);
  connectionStatus.push_back(ready);
}
std::vector<VoiceType> FakeApp::voices() const {
  std::lock_guard<std::mutex> lock(mutex);
  return voiceList;
}
void FakeApp::callAfter(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    mQueue.push_back(std::move(work));
  }
  mQueued.notify_all();
}
bool FakeApp::askYesNo(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  questions.emplace_back(title, text);
  return answerYes;
}
void FakeApp::exitProcess(int code) {
  std::lock_guard<std::mutex> lock(mutex);
  exitCodes.push_back(code);
}
int FakeApp::RunPending(int waitMs) {
  std::deque<std::function<void()>> work;
  {
    std::unique_lock<std::mutex> lock(mutex);
    mQueued.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !mQueue.empty(); });
    work.swap(mQueue);
  }
  for (auto& w : work) w();
  return static_cast<int>(work.size());
}
