#include "ui/QuorvelAiApp.h"

#include <wx/image.h>
#include <wx/sysopt.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <system_error>

#include "audio/supervisor/DeviceLists.h"
#include "audio/supervisor/Supervisors.h"
#include "core/AppConfig.h"
#include "core/ComputerInfo.h"
#include "core/Controller.h"
#include "core/ModelChoice.h"
#include "core/RemoteOps.h"
#include "core/ServiceSettings.h"
#include "core/Updater.h"
#include "core/WmiManager.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/win32/ComInit.h"
#include "platform/win32/Directory.h"
#include "platform/win32/Modules.h"
#include "platform/win32/Synch.h"
#include "platform/window/Window.h"
#include "support/CvsLog.h"
#include "support/CvsWinCom.h"
#include "support/LogPrintf.h"
#include "platform/logging/QuorvelLogging.h"
#include "ui/MainFrame.h"
#include "ui/OpenBoxes.h"
#include "ui/RecordingFrame.h"
#include "ui/ResultsFrame.h"
#include "ui/SettingsFrame.h"
#include "ui/ShellServices.h"
#include "ui/StopSignals.h"
#include "ui/Tray.h"

namespace {

constexpr int32_t kBuildNumber = 156;
constexpr DWORD kPathChars = 260;

// The virtual devices the sound server does not load now, and why.
struct DeviceProblems {
  std::mutex mutex;
  std::map<std::wstring, std::string> what;
};

// What a second stop signal leaves the end for the sound server.
constexpr std::chrono::milliseconds kAtOnce{250};

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM"; }

}  // namespace

QuorvelAiApp::QuorvelAiApp() {
  version = std::string("3") + "." + "24" + ".0-" + "build21";
  if (mCom.Initialize() != CVSSTATUS_SUCCESS) comInitFailed = true;
  const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(security)) comInitFailed = true;
}

std::vector<VoiceType> QuorvelAiApp::BuiltInVoices() {
  return {{1, "Ava", "American", "accent-en-us"},
          {2, "Oliver", "British", "accent-en-gb"},
          {3, "Isla", "Australian", "accent-en-au"}};
}

bool QuorvelAiApp::isMainThread() const { return wxIsMainThread(); }

void QuorvelAiApp::callAfter(std::function<void()> work) {
  if (mExited.load()) return;
  CallAfter(std::move(work));
}

bool QuorvelAiApp::OnInit() {
  corvash::CvsWinInitLoggingFacility();
  setLogLevel(1);
  // The capture status thread and the update flow reach the application
  // through this pointer; it is set before either can run.
  gApplication = this;

  singleInstanceChecker = std::make_unique<wxSingleInstanceChecker>();
  if (singleInstanceChecker->Create(kProductTitle, wxEmptyString) && singleInstanceChecker->IsAnotherRunning()) {
    HandOverToRunningInstance();
  }
  open_boxes::Track();
  mSignalEndTimer.SetOwner(this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { EndBySignal(); }, mSignalEndTimer.GetId());
  stop_signals::Install({[this](int signal) { BeginEndBySignal(signal); },
                         [this](int signal) {
                           SetEndDeadline(std::min(EndDeadline(), std::chrono::steady_clock::now() + kAtOnce));
                           EndAtOnce(std::string(SignalName(signal)) + " received again");
                         },
                         [this] { EndAtOnce("the end in order did not come in time"); }, kSignalEndOverdue});
  // A display that goes away (a logout) takes the windows with it; the rest
  // of the end is ours to do.
  window_standin::OnDisplayLost([] {
    LogPrintf(2, "The display has gone away: exiting the application.");
    ExitNow(1);
  });

  // The program's folder, cut at its last separator; the crash-report
  // database lives there whatever the working directory is right now.
  wchar_t path[kPathChars] = {};
  std::wstring folder;
  if (GetModuleFileNameW(nullptr, path, kPathChars) != 0) {
    folder = path;
    const size_t cut = folder.find_last_of(L"/\\");
    if (cut != std::wstring::npos) folder.resize(cut);
    gProgramFolder = folder;
  }
  StartCrashReporting();

  wxInitAllImageHandlers();
  wxSystemOptions::SetOption("msw.window.no-clip-children", 1);
  if (!folder.empty()) SetCurrentDirectoryW(folder.c_str());

  {
    ComputerInfo computer(new WmiManager());
    InitializeNetworking();
    try {
      gMachineId = computer.getMachineId();
    } catch (const std::runtime_error&) {
      LogPrintf(3, "Couldn't retrieve machine id.");
    }
  }
  auto remoteOps = std::make_shared<RemoteOps>("Production", kBuildNumber, gMachineId);

  initApplication(argc, static_cast<wchar_t**>(argv), comInitFailed);

  if (updateCheckAllowed()) checkForUpdates(remoteOps);

  voiceList = BuiltInVoices();
  const bool modelFromCommandLine = !gConfig.mn.empty();
  controller = std::make_shared<Controller>(this, nullptr, modelFromCommandLine);
  const ModelChoice choice = ChooseModel(*controller, voiceList, gConfig.mn);

  BuildFrames(modelFromCommandLine, choice.modeText, choice.voiceName, choice.incomingNoise);
  EndWhenNoSoundServer();
  updateMicrophoneList(true, {});
  updateSpeakerList(true, {});
  ShowFirstFrame();

  // A virtual device the sound server does not load (the driver goes on
  // trying) is a device problem the user is told of, with every other such
  // device's at the time.
  auto problems = std::make_shared<DeviceProblems>();
  driver_standin::SetProblemObserver([this, problems](const std::wstring& name, const std::string& problem) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(problems->mutex);
      if (problem.empty()) problems->what.erase(name);
      else problems->what[name] = problem;
      if (problem.empty()) return;
      for (const auto& [device, what] : problems->what)
        text += (text.empty() ? "" : "\n") + DeviceProblemText(device, what + ".");
    }
    showWarning(text, false);
  });
  std::shared_ptr<Controller> captureController = controller;
  std::shared_ptr<Controller> renderController = controller;
  auto captureDone = mCaptureDone;
  auto renderDone = mRenderDone;
  captureThread = std::make_unique<std::thread>([this, captureController, captureDone] {
    CmdWasapiCapture(this, captureController);
    captureDone->store(true);
  });
  renderThread = std::make_unique<std::thread>([this, renderController, renderDone] {
    CmdWasapiRender(this, renderController);
    renderDone->store(true);
  });
  return true;
}

void QuorvelAiApp::HandOverToRunningInstance() {
  if (HWND window = FindWindowA(nullptr, kProductTitle)) {
    PostMessageW(window, WM_TRAYICON, 0, WM_LBUTTONDOWN);
  }
  // Logging is not set up yet: the one line goes to the console.
  enableConsoleLogging(true);
  LogPrintf(1, "Another application instance is running. Exiting the app.");
  ExitNow(0);
}

void QuorvelAiApp::BeginEndBySignal(int signal) {
  SetEndDeadline(std::chrono::steady_clock::now() + kSignalEnd);
  mEnding = true;
  EndMessageBoxes();
  LogPrintf(1, "%s received: exiting the application.", SignalName(signal));
  // A thread released from a box it waited for finds its stop event set.
  if (std::shared_ptr<Controller> c = CurrentController()) {
    SetEvent(c->stopCaptureEvent);
    SetEvent(c->stopRenderEvent);
  }
  callAfter([this] { QuitOnSignal(); });
}

void QuorvelAiApp::EndAtOnce(const std::string& why) {
  LogPrintf(2, "Ending at once: %s.", why.c_str());
  ExitNow(0);
}

void QuorvelAiApp::QuitOnSignal() {
  if (mQuitBySignal) return;
  mQuitBySignal = true;
  EndBySignal();
}

void QuorvelAiApp::EndBySignal() {
  // The tray menu, like a box, runs a loop of its own over its frame: it is
  // closed first too.
  const bool boxOpen = open_boxes::DismissAll();
  const bool menuOpen = window_standin::CloseOpenMenu();
  if (boxOpen || menuOpen) {
    mSignalEndTimer.StartOnce(50);
    return;
  }
  BaseFrame* frame = gCurrentFrame.load();
  if (!frame) frame = mainFrame.get();
  if (frame) {
    frame->ExitApplication();
  } else {
    ExitMainLoop();
  }
}

void QuorvelAiApp::BuildFrames(bool modelFromCommandLine, const std::string& modeText, const std::string& voiceName,
                               bool incomingNoise) {
  auto* recording = new RecordingFrame(controller);
  recordingFrame = recording;
  auto* results = new ResultsFrame(controller, voiceList, modeText, voiceName);
  resultsFrame = results;
  auto* main =
      new MainFrame(controller, wxWeakRef<BaseFrame>(results), modelFromCommandLine, voiceList, modeText, voiceName,
                    incomingNoise);
  mainFrame = main;
  auto* settings = new SettingsFrame(controller, wxWeakRef<BaseFrame>(main));
  settingsFrame = settings;
  recording->mainFrame = main;
  recording->resultsFrame = results;
  results->mainFrame = main;
  results->recordingFrame = recording;
  gSettingsFrame = settings;
  // A second start's hand-over reaches the frames through this handle; no
  // other message is taken from another process.
  window_standin::ServeWindowTitle(main->GetHWND(), kProductTitle, {{WM_TRAYICON, 0, WM_LBUTTONDOWN}});
}

void QuorvelAiApp::ShowFirstFrame() {
  BaseFrame* first = Controller::embeddingExists() ? static_cast<BaseFrame*>(mainFrame.get())
                                                   : static_cast<BaseFrame*>(recordingFrame.get());
  gCurrentFrame = first;
  SetTopWindow(first);
  tray = std::make_shared<Tray>(first->GetHWND(), nullptr, true);
  first->Show();
  for (BaseFrame* frame : {static_cast<BaseFrame*>(mainFrame.get()), static_cast<BaseFrame*>(recordingFrame.get()),
                           static_cast<BaseFrame*>(resultsFrame.get()), static_cast<BaseFrame*>(settingsFrame.get())}) {
    if (frame) frame->SetTray(tray);
  }
  tray->AddIcon();
}
