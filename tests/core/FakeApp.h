// The application object as the core sees it, for tests: records what the
// core forwards, runs queued work when the test pumps it, and answers the
// update prompt as told.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AppInterface.h"

class FakeApp : public IQuorvelApp {
 public:
  FakeApp() : mMainThread(std::this_thread::get_id()) {}

  void updateNetworkPerformanceScore(int score) override;
  void updateCaptureDeviceStatus(bool started) override;
  void updateRenderDeviceStatus(bool started) override;
  void updateConnectionStatus(bool ready) override;
  // Recorded; then listUpdateHook runs when set (tests route it to the real
  // list operation).
  void updateMicrophoneList(bool reset, const std::vector<AudioDeviceInfo>& excluded) override;
  void updateSpeakerList(bool reset, const std::vector<AudioDeviceInfo>& excluded) override;
  // Recorded; then warningHook runs when set (a test can hold a box that is
  // waited for open through it).
  void showWarning(const std::string& text, bool wait) override;
  // Recorded, then throws Ended (not a std::exception, so no thread body
  // mistakes it for a device failure).
  [[noreturn]] void fatalEnd(const std::string& text) override;
  std::vector<VoiceType> voices() const override;
  void callAfter(std::function<void()> work) override;
  bool isMainThread() const override { return std::this_thread::get_id() == mMainThread; }
  bool askYesNo(const std::string& title, const std::string& text) override;
  void exitProcess(int code) override;

  // Runs queued work on the calling (main) thread; waits up to `waitMs` for
  // the first item. Returns how many ran.
  int RunPending(int waitMs = 0);

  struct Ended {
    std::string text;
  };
  struct ListUpdate {
    bool microphone;
    bool reset;
    std::vector<AudioDeviceInfo> excluded;
  };

  mutable std::mutex mutex;
  std::vector<ListUpdate> listUpdates;
  std::function<void(const ListUpdate&)> listUpdateHook;
  std::function<void(const std::string& text, bool wait)> warningHook;
  std::vector<std::pair<std::string, bool>> warnings;  // text, waited for
  std::vector<std::string> fatalTexts;
  std::vector<VoiceType> voiceList;
  std::vector<int> scores;
  std::vector<bool> captureStatus, renderStatus, connectionStatus;
  bool answerYes = false;
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<int> exitCodes;

 private:
  std::thread::id mMainThread;
  std::condition_variable mQueued;
  std::deque<std::function<void()>> mQueue;
};
