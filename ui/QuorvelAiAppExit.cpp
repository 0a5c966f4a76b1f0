// The ends of the application object: the orderly exit after the main loop,
// unhandled exceptions and destruction.
#include <cstdlib>
#include <exception>

#include "core/Controller.h"
#include "platform/audio/AudioPulse.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/window/Window.h"
#include "support/LogPrintf.h"
#include "ui/QuorvelAiApp.h"
#include "ui/ShellServices.h"
#include "ui/Tray.h"

int QuorvelAiApp::OnExit() {
  if (tray) tray->RemoveIcon();
  window_standin::StopServingWindowTitle();
  {
    // From here on the update operations drop their calls.
    std::lock_guard<std::mutex> lock(mStateMutex);
    mExited = true;
  }
  // The exit command has set both stop events; the supervisors get two
  // seconds to close their pipelines and driver handles, less when a stop
  // signal's end is due sooner.
  const auto deadline = EndDeadline();
  EndSupervisor(captureThread, *mCaptureDone, deadline);
  EndSupervisor(renderThread, *mRenderDone, deadline);
  {
    std::lock_guard<std::mutex> lock(mStateMutex);
    tray.reset();
    controller.reset();
  }
  singleInstanceChecker.reset();
  return 0;
}

void QuorvelAiApp::EndSupervisor(std::unique_ptr<std::thread>& thread, const std::atomic<bool>& done,
                                 std::chrono::steady_clock::time_point deadline) {
  if (!thread) return;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done.load()) {
    thread->join();
  } else {
    LogPrintf(2, "A supervisor thread did not end in time.");
    thread->detach();
  }
  thread.reset();
}

bool QuorvelAiApp::OnExceptionInMainLoop() {
  OnUnhandledException();
  return false;
}

void QuorvelAiApp::OnUnhandledException() {
  try {
    throw;
  } catch (const std::exception& e) {
    LogPrintf(3, "Unhandled exception caused the app to terminate: %s", e.what());
  } catch (...) {
    LogPrintf(3, "An unknown and unhandled exception caused the app to terminate.");
  }
  ShowMessageBox("An unexpected error has occured. Please contact Quorvel.ai for support.", "Fatal Error",
                 wxOK | wxICON_ERROR, nullptr);
  if (tray) tray->RemoveIcon();
  // The end is known here, unlike a crash's: other programs should not go on
  // recording a virtual microphone nobody feeds, nor find a dead window socket.
  audio_pulse::RemoveVirtualDevicesForExit(EndDeadline());
  window_standin::StopServingWindowTitle();
  flushLogs();
  // An abort, not an exit: the crash-dump writer and the crash reporter
  // catch SIGABRT, so this end leaves a dump and a report like any crash.
  // No static destructors run while the other threads still do.
  std::abort();
}

QuorvelAiApp::~QuorvelAiApp() { ExitNow(0); }
