#include "audio/supervisor/DeviceLists.h"

#include <algorithm>
#include <atomic>

#include "audio/endpoints/AudioEndpoints.h"
#include "core/Controller.h"
#include "platform/com/ComBase.h"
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

// What the system answers for a flow without a default endpoint.
constexpr CVSSTATUS kNoDefault = static_cast<CVSSTATUS>(E_NOTFOUND);

const FlowTexts& TextsFor(EDataFlow flow) { return flow == eCapture ? kMicrophoneTexts : kSpeakerTexts; }

bool Holds(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& device) {
  return std::find(list.begin(), list.end(), device) != list.end();
}

// The system default of the flow for the multimedia role; empty on failure.
AudioDeviceInfo DefaultEndpoint(EDataFlow flow) {
  AudioDeviceInfo device;
  corvash::CvsWinCoreAudioDevice endpoint;
  const CVSSTATUS st = gEnumerator.GetDefaultAudioEndpoint(flow, endpoint);
  if (st == kNoDefault) {
    // The default went with its device and the system has not named another yet.
    LogPrintf(1, "No default %s at the moment.", DeviceWord(flow));
    return device;
  }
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
  LogPrintf(2, "No active %s: keeping the choice until one comes back.", DeviceWord(flow));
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
    // Kept whether or not the list still holds it: a device that is away is
    // waited for by its pipeline's restart, which goes to the default when
    // it does not come back. A speaker still listed takes its list index.
    chosen = current;
    if (flow == eRender) {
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
  DeviceSlot slot = SlotFor(controller, flow);
  bool noneActive = false;
  {
    // The list is taken under the lock too, so that an update that took its
    // list earlier never publishes it over a later one.
    std::lock_guard<std::mutex> devices(gDeviceMutex);
    const std::vector<AudioDeviceInfo> list = GetDeviceListLocked(flow);
    AudioDeviceInfo current;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      current = slot.selected;
    }
    if (list.empty()) {
      // Nothing chosen yet (start-up): the program cannot run. Once a device
      // has been chosen, a direction left without any keeps its choice; its
      // pipeline waits for a device to come.
      noneActive = current.empty();
      if (!noneActive) {
        KeepChoiceWithoutDevices(flow);
        return;
      }
    } else {
      DevicesAgain(flow);
      const AudioDeviceInfo chosen = ChooseDevice(flow, reset, reset ? AudioDeviceInfo{} : current, list, excluded);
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
  }
  // The fatal ends run after gDeviceMutex is released.
  LogPrintf(3, "%s", noneActive ? texts.noneLog : texts.unusableLog);
  application.fatalEnd(noneActive ? texts.noneBox : texts.unusableBox);
}

void UpdateList(IQuorvelApp& application, EDataFlow flow, bool reset, const std::vector<AudioDeviceInfo>& excluded) {
  if (flow == eCapture) {
    application.updateMicrophoneList(reset, excluded);
  } else {
    application.updateSpeakerList(reset, excluded);
  }
}

void ResetToDefault(IQuorvelApp& application, EDataFlow flow, const std::vector<AudioDeviceInfo>& excluded) {
  application.showWarning(TextsFor(flow).resetWarning, false);
  UpdateList(application, flow, true, excluded);
}

bool onAudioDeviceDeactivated(IQuorvelApp* application, std::shared_ptr<Controller> controller) {
  if (controller->deviceSelectionPending.load()) return true;
  for (EDataFlow flow : {eCapture, eRender}) {
    const std::vector<AudioDeviceInfo> fresh = getDeviceList(flow);
    if (fresh.empty()) {
      KeepChoiceWithoutDevices(flow);
      continue;
    }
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
    if (Holds(removed, selected)) {
      ResetToDefault(*application, flow, {});
    } else {
      UpdateList(*application, flow, false, {});
    }
  }
  return true;
}

bool onAudioDeviceActivated(IQuorvelApp* application) {
  for (EDataFlow flow : {eCapture, eRender}) {
    if (getDeviceList(flow).empty()) {
      KeepChoiceWithoutDevices(flow);
      continue;
    }
    UpdateList(*application, flow, false, {});
  }
  return true;
}

std::string DeviceProblemText(const std::wstring& friendlyName, const std::string& what) {
  return "A device '" + endpoint_text::Narrow(CP_UTF8, friendlyName.c_str()) + "' has a problem and cannot be used: " + what;
}
