// The update operations, boxes and ends of the application object. Worker
// threads never touch a frame: each operation queues one call to the main
// thread, which resolves the frames there and calls them in a fixed order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <unistd.h>

#include <wx/msgdlg.h>

#include "audio/supervisor/DeviceLists.h"
#include "core/Controller.h"
#include "platform/audio/AudioPulse.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/window/Window.h"
#include "support/LogPrintf.h"
#include "ui/MainFrame.h"
#include "ui/OpenBoxes.h"
#include "ui/QuorvelAiApp.h"
#include "ui/RecordingFrame.h"
#include "ui/ResultsFrame.h"
#include "ui/SettingsFrame.h"
#include "ui/ShellServices.h"
#include "ui/Tray.h"

namespace {

// The parent of a warning: the current frame while it is shown.
wxWindow* WarningParent() {
  BaseFrame* current = gCurrentFrame.load();
  return current && current->IsShown() ? current : nullptr;
}

// The deadline of the end a stop signal began, in steady-clock ticks; 0 while there is none.
std::atomic<std::chrono::steady_clock::rep> gEndDeadline{0};

}  // namespace

std::shared_ptr<Controller> QuorvelAiApp::CurrentController() {
  std::lock_guard<std::mutex> lock(mStateMutex);
  return mExited.load() ? nullptr : controller;
}

void QuorvelAiApp::QueueToFrames(std::function<void()> work) {
  if (mExited.load()) return;
  CallAfter([this, work = std::move(work)] {
    if (!mExited.load()) work();
  });
}

void QuorvelAiApp::updateMicrophoneList(bool reset, const std::vector<AudioDeviceInfo>& excluded) {
  std::shared_ptr<Controller> c = CurrentController();
  if (!c) return;
  UpdateDeviceList(*this, *c, eCapture, reset, excluded,
                   [this](const AudioDeviceInfo& chosen, const std::vector<AudioDeviceInfo>& list) {
                     QueueToFrames([this, chosen, list] {
                       if (MainFrame* main = mainFrame.get()) main->SetMicrophoneName(chosen.name);
                       if (RecordingFrame* recording = recordingFrame.get()) recording->FillMicrophoneList(list, chosen);
                       if (SettingsFrame* settings = settingsFrame.get()) settings->FillMicrophoneList(list, chosen);
                     });
                   });
}

void QuorvelAiApp::updateSpeakerList(bool reset, const std::vector<AudioDeviceInfo>& excluded) {
  std::shared_ptr<Controller> c = CurrentController();
  if (!c) return;
  UpdateDeviceList(*this, *c, eRender, reset, excluded,
                   [this](const AudioDeviceInfo& chosen, const std::vector<AudioDeviceInfo>& list) {
                     QueueToFrames([this, chosen, list] {
                       if (MainFrame* main = mainFrame.get()) main->SetSpeakerName(chosen.name);
                       if (SettingsFrame* settings = settingsFrame.get()) settings->FillSpeakerList(list, chosen);
                     });
                   });
}

void QuorvelAiApp::updateConnectionStatus(bool ready) {
  const int notReady = ready ? 0 : 1;
  QueueToFrames([this, notReady] {
    for (BaseFrame* frame : {static_cast<BaseFrame*>(mainFrame.get()), static_cast<BaseFrame*>(settingsFrame.get()),
                             static_cast<BaseFrame*>(resultsFrame.get()),
                             static_cast<BaseFrame*>(recordingFrame.get())}) {
      if (frame) frame->SetFeaturesState(notReady);
    }
  });
}

void QuorvelAiApp::updateNetworkPerformanceScore(int score) {
  QueueToFrames([this, score] {
    for (BaseFrame* frame : {static_cast<BaseFrame*>(mainFrame.get()), static_cast<BaseFrame*>(settingsFrame.get()),
                             static_cast<BaseFrame*>(resultsFrame.get()),
                             static_cast<BaseFrame*>(recordingFrame.get())}) {
      if (frame) frame->SetSignalStrength(score);
    }
  });
}

// A started device is the one in use: the main frame names it, also when a
// choice in the settings started it and no list update followed.
void QuorvelAiApp::updateCaptureDeviceStatus(bool started) {
  if (!started) return;
  std::shared_ptr<Controller> c = CurrentController();
  if (!c) return;
  const std::wstring name = c->getSelectedMicrophone().name;
  QueueToFrames([this, name] {
    if (MainFrame* main = mainFrame.get()) main->SetMicrophoneName(name);
    if (SettingsFrame* settings = settingsFrame.get()) settings->EndDeviceSwitchProgress(1);
  });
}

void QuorvelAiApp::updateRenderDeviceStatus(bool started) {
  if (!started) return;
  std::shared_ptr<Controller> c = CurrentController();
  if (!c) return;
  const std::wstring name = c->getSelectedSpeaker().name;
  QueueToFrames([this, name] {
    if (MainFrame* main = mainFrame.get()) main->SetSpeakerName(name);
    if (SettingsFrame* settings = settingsFrame.get()) settings->EndDeviceSwitchProgress(2);
  });
}

bool QuorvelAiApp::askYesNo(const std::string& title, const std::string& text) {
  return ShowMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxYES_NO | wxCENTRE | wxICON_INFORMATION,
                        nullptr) == wxYES;
}

void QuorvelAiApp::exitProcess(int code) {
  if (tray) tray->RemoveIcon();
  ExitNow(code);
}

void QuorvelAiApp::showWarning(const std::string& text, bool wait) {
  // Once the end has begun nothing new is shown.
  if (mExited.load() || mEnding.load()) return;
  if (!wait) {
    if (wxIsMainThread()) ShowNotice(text);
    else CallAfter([this, text] { ShowNotice(text); });
    return;
  }
  auto shown = std::make_shared<std::promise<void>>();
  std::future<void> closed = shown->get_future();
  auto show = [text, shown] {
    ShowMessageBox(wxString::FromUTF8(text), "Warning", wxOK | wxCENTRE | wxICON_EXCLAMATION, WarningParent());
    shown->set_value();
  };
  if (wxIsMainThread()) {
    show();
    return;
  }
  CallAfter(show);
  // The box is modal for the user, not for the process: an exit meanwhile
  // releases the waiting thread.
  while (closed.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (mExited.load() || mEnding.load()) return;
  }
}

void QuorvelAiApp::ShowNotice(const std::string& text) {
  // One notice at a time: the one on screen takes the latest text.
  if (mNoticeBox && open_boxes::SetMessage(*mNoticeBox, wxString::FromUTF8(text))) return;
  // The box takes the next place among the open ones, and keeps it while it is open.
  mNoticeBox = open_boxes::Count();
  ShowMessageBox(wxString::FromUTF8(text), "Warning", wxOK | wxCENTRE | wxICON_EXCLAMATION, WarningParent());
  mNoticeBox.reset();
}

void QuorvelAiApp::fatalEnd(const std::string& text) {
  // Once the end has begun nothing new is shown: the end comes at once.
  if (mEnding.load()) ExitNow(0);
  auto end = [this, text] {
    ShowMessageBox(wxString::FromUTF8(text), "Fatal Error", wxOK | wxICON_ERROR, nullptr);
    if (tray) tray->RemoveIcon();
    ExitNow(1);
  };
  if (wxIsMainThread()) end();
  CallAfter(end);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the main thread ends the process
}

void QuorvelAiApp::SetEndDeadline(std::chrono::steady_clock::time_point deadline) {
  gEndDeadline = deadline.time_since_epoch().count();
}

std::chrono::steady_clock::time_point QuorvelAiApp::EndDeadline() {
  const std::chrono::steady_clock::rep set = gEndDeadline.load();
  if (set == 0) return std::chrono::steady_clock::now() + std::chrono::seconds(2);
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(set));
}

void QuorvelAiApp::ExitNow(int code) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the first caller ends the process
  }
  const auto deadline = EndDeadline();
  // _exit skips the exit-time unload: other programs would go on seeing a
  // virtual microphone that records silence.
  if (!audio_pulse::RemoveVirtualDevicesForExit(deadline))
    LogPrintf(2, "The virtual devices could not be removed from the sound server.");
  // Likewise the window socket, which would otherwise wait for the next start to sweep it.
  window_standin::StopServingWindowTitle();
  flushLogs();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  crashreport::Close(static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
  std::fflush(nullptr);
  _exit(code);
}
