// The application object: owns the life of the process. Start-up (OnInit)
// enforces one running instance, sets up crash reporting, makes the
// program's folder the working directory, reads the machine identity, runs
// the early initialisation, gates the update check, builds the Controller,
// chooses the voice model, builds the four frames, publishes the device
// lists, shows the first frame with its tray icon and starts the capture and
// render supervisor threads.
//
// Threads: construction, OnInit, OnExit and the fatal ends run on the main
// thread. The update operations may be called from any thread: they choose
// under gDeviceMutex and queue one call to the main thread, which resolves
// the frames there (a frame already gone is skipped). Calls after OnExit are
// dropped. The process ends through ExitNow (the virtual devices unloaded,
// logs flushed, crash reporting closed, _exit), never through static
// destructors while workers still run; an unhandled exception unloads the
// devices too, then aborts so that it is reported as a crash. SIGINT,
// SIGTERM and SIGHUP end it as the tray's Quit does, whatever box is open,
// and within kSignalEnd of the signal: from the signal on no box is shown,
// and what is not done by then (the devices of a sound server that does not
// answer) is left; a second signal ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/snglinst.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "core/AppInterface.h"
#include "core/VoiceType.h"
#include "platform/win32/WinTypes.h"
#include "support/CvsStatus.h"
#include "support/CvsWinCom.h"

class Controller;
class MainFrame;
class RecordingFrame;
class ResultsFrame;
class SettingsFrame;
class Tray;

// Product title: window title, single-instance name, banner.
inline constexpr const char* kProductTitle = "Quorvel.ai PC App";

class QuorvelAiApp : public wxApp, public IQuorvelApp {
 public:
  QuorvelAiApp();
  ~QuorvelAiApp() override;

  bool OnInit() override;
  int OnExit() override;
  void OnUnhandledException() override;
  bool OnExceptionInMainLoop() override;

  // IQuorvelApp.
  void updateMicrophoneList(bool reset, const std::vector<AudioDeviceInfo>& excluded) override;
  void updateSpeakerList(bool reset, const std::vector<AudioDeviceInfo>& excluded) override;
  void updateConnectionStatus(bool ready) override;
  void updateNetworkPerformanceScore(int score) override;
  void updateCaptureDeviceStatus(bool started) override;
  void updateRenderDeviceStatus(bool started) override;
  std::vector<VoiceType> voices() const override { return voiceList; }
  void callAfter(std::function<void()> work) override;
  bool isMainThread() const override;
  bool askYesNo(const std::string& title, const std::string& text) override;
  void exitProcess(int code) override;
  void showWarning(const std::string& text, bool wait) override;
  [[noreturn]] void fatalEnd(const std::string& text) override;

  // The selectable voices of this build, in display order.
  static std::vector<VoiceType> BuiltInVoices();
  // Unloads the virtual devices from the sound server, flushes the logs,
  // closes crash reporting and ends the process, by the deadline of an end a
  // stop signal began, else within two seconds. One caller ends the process;
  // another that comes meanwhile waits for that.
  [[noreturn]] static void ExitNow(int code);

  // From a stop signal to the end of the process, and to the forced end when
  // the end in order has not come by then.
  static constexpr std::chrono::milliseconds kSignalEnd{1800};
  static constexpr std::chrono::milliseconds kSignalEndOverdue{1400};

  std::unique_ptr<wxSingleInstanceChecker> singleInstanceChecker;
  wxWeakRef<MainFrame> mainFrame;
  wxWeakRef<RecordingFrame> recordingFrame;
  wxWeakRef<ResultsFrame> resultsFrame;
  wxWeakRef<SettingsFrame> settingsFrame;
  std::shared_ptr<Controller> controller;
  std::unique_ptr<std::thread> captureThread;
  std::unique_ptr<std::thread> renderThread;
  std::shared_ptr<Tray> tray;
  bool comInitFailed = false;
  std::vector<VoiceType> voiceList;
  std::string version;

 private:
  // Another instance runs: restore its frame and end with 0.
  void HandOverToRunningInstance();
  void StartCrashReporting();
  // The sound server chosen by QV_AUDIO_BACKEND=pulse does not answer: the
  // fatal end says so (rather than that the system has no microphones).
  void EndWhenNoSoundServer();
  // A stop signal begins the end (watcher thread): no box from now on, the
  // pipelines are stopped, and the main thread takes the tray's Quit path,
  // without asking.
  void BeginEndBySignal(int signal);
  // A later stop signal, or the end by signal overdue: the end at once.
  [[noreturn]] void EndAtOnce(const std::string& why);
  void QuitOnSignal();
  // The end itself, once no box waits for an answer and no tray menu is
  // open: an open box is dismissed, an open menu closed, and the end comes
  // back after their loops have returned.
  void EndBySignal();
  void BuildFrames(bool modelFromCommandLine, const std::string& modeText, const std::string& voiceName,
                   bool incomingNoise);
  void ShowFirstFrame();
  // A warning nobody waits for (main thread).
  void ShowNotice(const std::string& text);
  // The deadline of the process's end: a stop signal's, else two seconds from now.
  static std::chrono::steady_clock::time_point EndDeadline();
  static void SetEndDeadline(std::chrono::steady_clock::time_point deadline);
  // Joins a supervisor until the deadline; detaches it when still running.
  void EndSupervisor(std::unique_ptr<std::thread>& thread, const std::atomic<bool>& done,
                     std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<Controller> CurrentController();
  void QueueToFrames(std::function<void()> work);

  corvash::CvsWinComInit mCom;  // the main thread's COM, for the process's life
  std::mutex mStateMutex;  // guards controller against OnExit's release
  std::atomic<bool> mExited{false};
  std::atomic<bool> mEnding{false};  // a stop signal began the end: no box is shown
  bool mQuitBySignal = false;  // main thread only
  wxTimer mSignalEndTimer;     // brings EndBySignal back after a dismissed box
  std::optional<size_t> mNoticeBox;  // main thread: the notice's place among the open boxes while one is
  // Set by each supervisor thread as its last step (they outlive the object
  // when detached, hence shared).
  std::shared_ptr<std::atomic<bool>> mCaptureDone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mRenderDone = std::make_shared<std::atomic<bool>>(false);
};

// The early initialisation: log targets, crash dumps, the endpoint
// enumerator, the command line and the start of logging.
CVSSTATUS initApplication(int argc, wchar_t** argv, bool comInitFailed);

wxDECLARE_APP(QuorvelAiApp);
