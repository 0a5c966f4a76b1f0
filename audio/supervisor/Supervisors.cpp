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

// The device that made the pipeline throw: excluded from now on, the user
// warned (the thread waits for the box), then a pause before a new choice.
void ExcludeAndWarn(IQuorvelApp* application, const AudioDeviceInfo& device, const std::string& what,
                    std::vector<AudioDeviceInfo>& excluded) {
  excluded.push_back(device);
  application->showWarning(DeviceProblemText(device.name, what), true);
  Sleep(kRecoveryPauseMs);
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
        // A restart that the stop cut short is no fault of the microphone.
        if (plx_wasapi::StopSignalled(eCapture)) break;
        ExcludeAndWarn(application, controller->getSelectedMicrophone(), e.what(), excluded);
        application->updateMicrophoneList(true, excluded);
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
          HANDLE stop = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QuorvelStopRenderSignal");
          if (stop == nullptr) {
            Sleep(kPassMs);
            continue;
          }
          if (WaitForSingleObject(stop, kPassMs) == WAIT_OBJECT_0) {
            LogPrintf(1, "Stopping because the event triggered (speaker).");
            render->mRunning = false;
          }
          CloseHandle(stop);
        }
        break;
      } catch (const std::exception& e) {
        LogPrintf(3, "Render.Run failed with exception: %s", e.what());
        // A start that failed part-way leaves the engine set up; stopping
        // first lets the retry start from nothing.
        render->StopRender();
        // A restart that the stop cut short is no fault of the speaker.
        if (plx_wasapi::StopSignalled(eRender)) break;
        ExcludeAndWarn(application, controller->getSelectedSpeaker(), e.what(), excluded);
        application->updateSpeakerList(true, excluded);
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
