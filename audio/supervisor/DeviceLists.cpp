#include "audio/supervisor/DeviceLists.h"

#include <algorithm>
#include <atomic>

#include "audio/endpoints/AudioEndpoints.h"
#include "core/Controller.h"
#include "audio/endpoints/EndpointText.h"
#include "support/CvsWinCoreAudio.h"
#include "support/LogPrintf.h"

namespace {

struct FlowTexts {
  const char* noneLog;
  const char* noneBox;
  const char* unusableLog;
  const char* unusableBox;
  const char* resetWarning;
};

const FlowTexts kMicrophoneTexts{
    "No audio input device found in the system.",
    "Failed to run the application because your system has no active microphones.",
    "No suitable audio input device found in the system.",
    "Failed to run the application because your system has no working microphones.",
    "A device change has been detected. Resetting to the default microphone."};
const FlowTexts kSpeakerTexts{
    "No audio output device found in the system.",
    "Failed to run the application because your system has no active speakers.",
    "No suitable audio output device found in the system.",
    "Failed to run the application because your system has no working speakers.",
    "A device change has been detected. Resetting to the default speakers."};

const FlowTexts& TextsFor(EDataFlow flow) { return flow == eCapture ? kMicrophoneTexts : kSpeakerTexts; }

bool Holds(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& device) {
  return std::find(list.begin(), list.end(), device) != list.end();
}

// The system default of the flow for the multimedia role; empty on failure.
AudioDeviceInfo DefaultEndpoint(EDataFlow flow) {
  AudioDeviceInfo device;
  corvash::CvsWinCoreAudioDevice endpoint;
  const CVSSTATUS st = gEnumerator.GetDefaultAudioEndpoint(flow, endpoint);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "GetDefaultAudioEndpoint failed with st=%X", st);
    return device;
  }
  const CVSSTATUS nameSt = endpoint.GetPropertyValue(device.name);
  if (nameSt != CVSSTATUS_SUCCESS) {
    LogPrintf(2, "GetFriendlyName failed with status=%X", nameSt);
    device.name.clear();
  }
  if (endpoint.GetId(device.id) != CVSSTATUS_SUCCESS) device.id.clear();
  return device;
}

struct DeviceSlot {
  std::mutex& mutex;
  std::vector<AudioDeviceInfo>& list;
  AudioDeviceInfo& selected;
};

DeviceSlot SlotFor(Controller& controller, EDataFlow flow) {
  if (flow == eCapture) return {controller.microphoneMutex, controller.microphones, controller.selectedMicrophone};
  return {controller.speakerMutex, controller.speakers, controller.selectedSpeaker};
}

// Every device of a direction gone at once (the sound server went away, or
// its last device was unplugged) leaves nothing to choose from: the choice and
// the list stay as they were, and that pipeline waits for a device to come.
// Said once for each time the direction is left without devices.
std::atomic<bool> gWithoutDevices[2] = {false, false};  // [flow]

void KeepChoiceWithoutDevices(EDataFlow flow) {
  if (gWithoutDevices[flow].exchange(true)) return;
  LogPrintf(2, "No active %s: keeping the choice until one comes back.", flow == eCapture ? "microphone" : "speaker");
}

void DevicesAgain(EDataFlow flow) { gWithoutDevices[flow] = false; }

}  // namespace

AudioDeviceInfo ChooseDevice(EDataFlow flow, bool reset, const AudioDeviceInfo& current,
                             const std::vector<AudioDeviceInfo>& list, const std::vector<AudioDeviceInfo>& excluded) {
  AudioDeviceInfo chosen;
  if (reset) {
    AudioDeviceInfo fallback = DefaultEndpoint(flow);
    // The program's own virtual device is never a usable default: choosing it
    // would make the pipeline record (or play) its own output.
    const bool own = IsOwnVirtualDevice(endpoint_text::Narrow(CP_UTF8, fallback.name.c_str()).c_str());
    if (!own && !Holds(excluded, fallback)) chosen = fallback;
    if (!chosen.empty()) {
      auto it = std::find(list.begin(), list.end(), chosen);
      if (it != list.end()) chosen = *it;
    }
  } else if (!Holds(excluded, current)) {
    if (flow == eCapture) {
      chosen = current;
    } else {
      auto it = std::find(list.begin(), list.end(), current);
      if (it != list.end()) chosen = *it;
    }
  }
  if (chosen.empty()) {
    for (const AudioDeviceInfo& entry : list) {
      if (!Holds(excluded, entry)) return entry;
    }
  }
  return chosen;
}

void UpdateDeviceList(IQuorvelApp& application, Controller& controller, EDataFlow flow, bool reset,
                      const std::vector<AudioDeviceInfo>& excluded, const PublishDeviceChoice& publish) {
  const FlowTexts& texts = TextsFor(flow);
  const std::vector<AudioDeviceInfo> list = flow == eCapture ? getMicrophoneList() : getSpeakerList();
  if (list.empty()) {
    LogPrintf(3, "%s", texts.noneLog);
    application.fatalEnd(texts.noneBox);
  }
  DeviceSlot slot = SlotFor(controller, flow);
  {
    std::lock_guard<std::mutex> devices(gDeviceMutex);
    AudioDeviceInfo current;
    if (!reset) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      current = slot.selected;
    }
    const AudioDeviceInfo chosen = ChooseDevice(flow, reset, current, list, excluded);
    if (!chosen.empty()) {
      {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.selected = chosen;
        slot.list = list;
      }
      if (publish) publish(chosen, list);
      return;
    }
  }
  LogPrintf(3, "%s", texts.unusableLog);
  application.fatalEnd(texts.unusableBox);
}

bool onAudioDeviceDeactivated(IQuorvelApp* application, std::shared_ptr<Controller> controller) {
  if (controller->deviceSelectionPending.load()) return true;
  for (EDataFlow flow : {eCapture, eRender}) {
    const std::vector<AudioDeviceInfo> fresh = flow == eCapture ? getMicrophoneList() : getSpeakerList();
    if (fresh.empty()) {
      KeepChoiceWithoutDevices(flow);
      continue;
    }
    DevicesAgain(flow);
    DeviceSlot slot = SlotFor(*controller, flow);
    std::vector<AudioDeviceInfo> old;
    AudioDeviceInfo selected;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      old = slot.list;
      selected = slot.selected;
    }
    std::vector<AudioDeviceInfo> added, removed;
    DiffDeviceLists(fresh, old, added, removed);
    const bool reset = Holds(removed, selected);
    if (reset) application->showWarning(TextsFor(flow).resetWarning, false);
    if (flow == eCapture) {
      application->updateMicrophoneList(reset, {});
    } else {
      application->updateSpeakerList(reset, {});
    }
  }
  return true;
}

bool onAudioDeviceActivated(IQuorvelApp* application) {
  for (EDataFlow flow : {eCapture, eRender}) {
    if ((flow == eCapture ? getMicrophoneList() : getSpeakerList()).empty()) {
      KeepChoiceWithoutDevices(flow);
      continue;
    }
    DevicesAgain(flow);
    if (flow == eCapture) {
      application->updateMicrophoneList(false, {});
    } else {
      application->updateSpeakerList(false, {});
    }
  }
  return true;
}

std::string DeviceProblemText(const std::wstring& friendlyName, const std::string& what) {
  return "A device '" + endpoint_text::Narrow(CP_UTF8, friendlyName.c_str()) + "' has a problem and cannot be used: " + what;
}
