#include "audio/supervisor/Supervisors.h"

#include <exception>
#include <string>
#include <vector>

#include "audio/capture/QuorvelCapture.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "audio/endpoints/DevNotificationHandler.h"
#include "audio/render/QuorvelRender.h"
#include "audio/supervisor/DeviceLists.h"
#include "audio/wasapi/EndpointSetup.h"
#include "core/Controller.h"
#include "core/StopEvents.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Synch.h"
#include "platform/win32/Threads.h"
#include "support/CvsWinCoreAudio.h"
#include "support/LogPrintf.h"

namespace {

constexpr uint32_t kCaptureDirection = 1;
constexpr uint32_t kRenderDirection = 2;
constexpr DWORD kRecoveryPauseMs = 500;
constexpr DWORD kPassMs = 500;
constexpr DWORD kDevicePollMs = 50;

AudioDeviceInfo Selected(Controller& controller, EDataFlow flow) {
  return flow == eCapture ? controller.getSelectedMicrophone() : controller.getSelectedSpeaker();
}

// Waits until the flow has an active device again (a sound server that went
// away has none). False when the stop came first.
bool AwaitAnyDevice(EDataFlow flow) {
  for (;;) {
    if (stop_events::Seen(flow)) return false;
    try {
      if (!getDeviceList(flow).empty()) return true;
    } catch (const std::exception&) {
      return true;  // the list update meets the failure and reports it
    }
    Sleep(kDevicePollMs);
  }
}

// After a failed run or start of the flow's pipeline: what made it fail
// decides. A device that is there and fails is excluded from now on, the user
// is warned (the thread waits for the box), and after a pause another is
// chosen, once the direction has a device at all. A device that is away
// (unplugged, or gone with the sound server, also while the pipeline set it
// up) is no fault of its own: it is waited for as a restart waits for it,
// and when it does not come the default takes its place. False when the
// stop came: the thread ends.
bool Recover(IQuorvelApp* application, Controller& controller, EDataFlow flow, PlxWasapiBase& pipeline,
             const std::string& what, std::vector<AudioDeviceInfo>& excluded) {
  // A restart that the stop cut short is no fault of the device.
  if (stop_events::Seen(flow)) return false;
  AudioDeviceInfo device = Selected(controller, flow);
  const bool away = pipeline.SelectionWaitedOut() || pipeline.EndpointLeft() || !IsActiveDevice(flow, device);
  if (!away) {
    excluded.push_back(device);
    application->showWarning(DeviceProblemText(device.name, what), true);
    Sleep(kRecoveryPauseMs);
    if (!AwaitAnyDevice(flow)) return false;
    UpdateList(*application, flow, true, excluded);
    return true;
  }
  plx_wasapi::Selection found = plx_wasapi::Selection::Absent;
  if (!pipeline.SelectionWaitedOut())
    found = plx_wasapi::AwaitSelection(flow, [&] { return Selected(controller, flow); }, plx_wasapi::SystemWait, device);
  if (found == plx_wasapi::Selection::Stopped) return false;
  if (found == plx_wasapi::Selection::Absent) ResetToDefault(*application, flow, excluded);
  Sleep(kDevicePollMs);  // a device that comes and goes at once is not tried in a tight loop
  return true;
}

}  // namespace

uint32_t CmdWasapiCapture(IQuorvelApp* application, std::shared_ptr<Controller> controller) {
  // The body of a thread of its own: the crash handlers need a signal stack here.
  win32_standin::SignalStack signalStack;
  PlxConsDeviceInterface device;
  const CVSSTATUS opened = device.OpenDeviceInterface();
  if (opened != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "OpenDeviceInterface() failed, st=%X", opened);
    return opened;
  }

  DevNotificationHandler handler;
  handler.activatedCallback = [application](const std::wstring&) {
    try {
      return onAudioDeviceActivated(application);
    } catch (const std::exception& e) {
      LogPrintf(3, "Device list update failed: %s", e.what());
    }
    return true;
  };
  handler.deactivatedCallback = [application, controller](const std::wstring&) {
    try {
      return onAudioDeviceDeactivated(application, controller);
    } catch (const std::exception& e) {
      LogPrintf(3, "Device list update failed: %s", e.what());
    }
    return true;
  };
  corvash::CvsWinCoreAudioNotificationClient client(&handler);
  const CVSSTATUS registered = gEnumerator.RegisterEndpointNotification(&client);
  if (registered != CVSSTATUS_SUCCESS) LogPrintf(2, "RegisterEndpointNotification failed with status=%X", registered);
  // Whatever unwinds this thread (an exception not derived from
  // std::exception passes the handlers below), the client on this stack
  // does not stay registered.
  struct Registration {
    corvash::CvsWinCoreAudioNotificationClient* client;
    bool active;
    ~Registration() {
      if (active && gEnumerator.IsValid()) gEnumerator.UnregisterEndpointNotification(client);
    }
  } registration{&client, registered == CVSSTATUS_SUCCESS};

  std::vector<AudioDeviceInfo> excluded;
  std::unique_ptr<QuorvelCapture> capture;
  try {
    capture = std::make_unique<QuorvelCapture>(controller, device);
    for (;;) {
      LogPrintf(1, "Running the capture...");
      try {
        capture->Run();
        break;
      } catch (const std::exception& e) {
        LogPrintf(3, "Capture.Run failed with exception: %s", e.what());
        if (!Recover(application, *controller, eCapture, *capture, e.what(), excluded)) break;
      }
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "The capture has ended: %s", e.what());
  }

  uint32_t result = 0;
  registration.active = false;
  if (registered == CVSSTATUS_SUCCESS && gEnumerator.IsValid()) {
    const CVSSTATUS st = gEnumerator.UnregisterEndpointNotification(&client);
    if (st != CVSSTATUS_SUCCESS) {
      LogPrintf(2, "UnregisterEndpointNotification failed with status=%X", st);
      result = st;
    }
  }
  // The pipeline goes first: its destructor stops through the device
  // interface, which must still be open then.
  capture.reset();
  device.AbortDataPath(kCaptureDirection);
  device.Close();
  return result;
}

uint32_t CmdWasapiRender(IQuorvelApp* application, std::shared_ptr<Controller> controller) {
  // The body of a thread of its own: the crash handlers need a signal stack here.
  win32_standin::SignalStack signalStack;
  PlxConsDeviceInterface device;
  const CVSSTATUS opened = device.OpenDeviceInterface();
  if (opened != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "OpenDeviceInterface() failed, st=%X", opened);
    return opened;
  }

  // A stop seen by an earlier render was taken by it: this one waits for its own.
  stop_events::Forget(eRender);
  std::vector<AudioDeviceInfo> excluded;
  std::unique_ptr<QuorvelRender> render;
  try {
    render = std::make_unique<QuorvelRender>(controller, device);
    for (;;) {
      try {
        LogPrintf(1, "Running the render...");
        render->StartRender();
        render->mRunning = true;
        while (render->mRunning) {
          if (controller->renderResetRequested.exchange(false)) {
            LogPrintf(1, "Modifications have been detected, resetting the render.");
            render->StopRender();
            render->StartRender();
          }
          render->RetryVolumePinning();
          const DWORD wait = stop_events::Wait(eRender, kPassMs);
          if (wait == WAIT_FAILED) Sleep(kPassMs);
          if (wait == WAIT_OBJECT_0) {
            LogPrintf(1, "Stopping because the event triggered (speaker).");
            render->mRunning = false;
          }
        }
        break;
      } catch (const std::exception& e) {
        LogPrintf(3, "Render.Run failed with exception: %s", e.what());
        // A start that failed part-way leaves the engine set up; stopping
        // first lets the retry start from nothing.
        render->StopRender();
        if (!Recover(application, *controller, eRender, *render, e.what(), excluded)) break;
      }
    }
    render->mRunning = false;
    render->StopRender();
  } catch (const std::exception& e) {
    LogPrintf(3, "The render has ended: %s", e.what());
    if (render) render->StopRender();
  }
  // The pipeline goes first: its destructor stops through the device
  // interface (and opens it again), which the close below then ends.
  render.reset();
  device.AbortDataPath(kRenderDirection);
  device.Close();
  return 0;
}
