/*
 * Records each call from the core under one mutex, so that worker threads can report while a test
 * runs. Hooks and queued work run outside that lock, which leaves them free to call back into this
 * object. Work passes from callAfter through the queue to RunPending, which runs it on the thread
 * that calls it.
 */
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
void FakeApp::updateMicrophoneList(bool reset, const std::vector<AudioDeviceInfo>& excluded) {
  std::function<void(const ListUpdate&)> hook;
  ListUpdate update{true, reset, excluded};
  {
    std::lock_guard<std::mutex> lock(mutex);
    listUpdates.push_back(update);
    // Copied under the lock and called after it, so the hook may itself lock the mutex or trigger
    // another list update.
    hook = listUpdateHook;
  }
  if (hook) hook(update);
}
void FakeApp::updateSpeakerList(bool reset, const std::vector<AudioDeviceInfo>& excluded) {
  std::function<void(const ListUpdate&)> hook;
  ListUpdate update{false, reset, excluded};
  {
    std::lock_guard<std::mutex> lock(mutex);
    listUpdates.push_back(update);
    hook = listUpdateHook;
  }
  if (hook) hook(update);
}
void FakeApp::showWarning(const std::string& text, bool wait) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.emplace_back(text, wait);
  }
  // The hook may block for as long as a test holds the box open; other threads can still record
  // meanwhile.
  if (warningHook) warningHook(text, wait);
}
void FakeApp::fatalEnd(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    fatalTexts.push_back(text);
  }
  throw Ended{text};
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
    // Taking the whole queue at once means that work queued by a running item waits for the next
    // call and is not counted in this one.
    work.swap(mQueue);
  }
  // An item that throws, for example through fatalEnd, drops the rest of its batch, which is no
  // longer in the queue.
  for (auto& w : work) w();
  return static_cast<int>(work.size());
}
