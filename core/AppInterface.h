// What the core calls on the application object. The application implements
// it; tests fake it. Every operation may be called from any thread unless
// its comment says otherwise; the ones that touch windows queue their work
// to the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/VoiceType.h"
#include "media/AudioDeviceInfo.h"

class IQuorvelApp {
 public:
  virtual ~IQuorvelApp() = default;

  // Update operations: queue the change to the main thread.
  virtual void updateNetworkPerformanceScore(int score) = 0;
  virtual void updateCaptureDeviceStatus(bool started) = 0;
  virtual void updateRenderDeviceStatus(bool started) = 0;
  // The capture pipeline's readiness changed (connected and processing, or
  // disconnected).
  virtual void updateConnectionStatus(bool ready) = 0;
  // Choose the microphone (speaker) again from a fresh list, store the choice
  // and the list in the controller and show them; with no usable device the
  // program ends (fatalEnd). Enumeration failures throw std::runtime_error.
  virtual void updateMicrophoneList(bool reset, const std::vector<AudioDeviceInfo>& excluded) = 0;
  virtual void updateSpeakerList(bool reset, const std::vector<AudioDeviceInfo>& excluded) = 0;

  // A "Warning" box over the current frame (when shown), shown by the main
  // thread; `wait` blocks the calling worker thread until it is closed. One
  // nobody waits for (a notice) takes the place of a notice still on screen.
  // Once the end of the program has begun nothing is shown.
  virtual void showWarning(const std::string& text, bool wait) = 0;
  // The "Fatal Error" box, then the tray icon goes and the process ends with
  // code 1. Shown directly on the main thread; a worker thread queues it and
  // waits for the end. Once the end has begun it ends the process at once.
  // Does not return.
  [[noreturn]] virtual void fatalEnd(const std::string& text) = 0;

  // The selectable voices; the first is the default.
  virtual std::vector<VoiceType> voices() const = 0;

  // Runs `work` on the main thread later (returns at once).
  virtual void callAfter(std::function<void()> work) = 0;
  virtual bool isMainThread() const = 0;
  // Main thread only: a Yes/No question with the information icon, centred.
  // True for Yes; false for No or a box closed otherwise.
  virtual bool askYesNo(const std::string& title, const std::string& text) = 0;
  // Ends the process with `code` (the application's orderly exit).
  virtual void exitProcess(int code) = 0;
};

// The application object, set once at start-up before any worker thread
// starts (tests set their fake). Used by the update flow.
extern IQuorvelApp* gApplication;

// The program's folder (the working directory after start-up), set at
// start-up.
extern std::wstring gProgramFolder;
