#include "audio/wasapi/EndpointSetup.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "audio/endpoints/AudioEndpoints.h"
#include "core/StopEvents.h"
#include "platform/audio/AudioClient.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "support/LogPrintf.h"

namespace plx_wasapi {

namespace {

constexpr uint32_t kRetryPauseMs = 250;
constexpr int kMaxInitAttempts = 41;
constexpr uint32_t kNameWaitMs = 10;
// How often a restart looks again for a selected device that is not among
// the active ones, and how long it gives it while the audio system answers.
constexpr uint32_t kAbsentPollMs = 50;
constexpr uint32_t kAbsentWaitMs = 3000;
constexpr CVSSTATUS kDeviceInvalidated = static_cast<CVSSTATUS>(AUDCLNT_E_DEVICE_INVALIDATED);

}  // namespace

Selection AwaitSelection(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection, const WaitFunction& wait,
                         AudioDeviceInfo& selected) {
  const char* what = DeviceWord(flow);
  bool told = false;
  for (uint32_t waited = 0;;) {
    selected = selection();
    if (stop_events::Seen(flow)) return Selection::Stopped;
    if (selected.name.find(L"Quorvel.ai") != std::wstring::npos) return Selection::Ready;  // waited for by the open
    std::vector<AudioDeviceInfo> active;
    try {
      active = getDeviceList(flow);
    } catch (const std::exception&) {
      return Selection::Ready;  // the open meets the failure and reports it
    }
    if (std::find(active.begin(), active.end(), selected) != active.end()) return Selection::Ready;
    if (!active.empty() && waited >= kAbsentWaitMs) {
      LogPrintf(2, "The %s did not come back: %ls", what, selected.name.c_str());
      return Selection::Absent;
    }
    waited = AudioSystemAnswers() ? waited + kAbsentPollMs : 0;
    if (!std::exchange(told, true)) LogPrintf(1, "Waiting for the %s to be active: %ls", what, selected.name.c_str());
    wait(kAbsentPollMs);
  }
}

bool EndpointActive(corvash::CvsWinCoreAudioDevice& device) {
  DWORD state = 0;
  return device.Get() != nullptr && SUCCEEDED(device.Get()->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
}

void SystemWait(uint32_t milliseconds) { Sleep(milliseconds); }

CVSSTATUS ReadMixFormat(corvash::CvsWinCoreAudioDevice& device, WAVEFORMATEXTENSIBLE& format) {
  corvash::CvsWinCoreAudioClient client;
  CVSSTATUS st = device.ActivateInterface(client);
  if (st != CVSSTATUS_SUCCESS) {
    if (st == kDeviceInvalidated)
      LogPrintf(3, "Device is currently disabled.");
    else
      LogPrintf(3, "ActivateAudioClient failed, status=%X.", st);
    return st;
  }
  // Zeroes the format and copies 18 + cbSize bytes of the mix format, at most 40.
  st = client.GetMixFormat(&format);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "GetMixFormat failed, status=%X.", st);
    return st;
  }
  return CVSSTATUS_SUCCESS;
}

void AdaptFormat(WAVEFORMATEXTENSIBLE& format, EDataFlow flow) {
  corvash::CvsWinWaveFormat::AdaptSampleRate(&format);
  corvash::CvsWinWaveFormat::AdaptChannels(&format);
  if (flow == eRender) corvash::CvsWinWaveFormat::AdaptChannelMask(&format);
}

uint32_t FramesPerBuffer(uint32_t bufferTimeUs, uint32_t sampleRate) {
  return static_cast<uint32_t>(static_cast<uint64_t>(bufferTimeUs) * sampleRate / 1000000u);
}

CVSSTATUS InitWithRetry(RetryRule rule, const std::function<CVSSTATUS()>& attempt, const WaitFunction& wait,
                        const std::function<bool()>& endpointGone) {
  CVSSTATUS st = attempt();
  int attempts = 1;
  auto again = [&] { return st == kDeviceInvalidated && !(endpointGone && endpointGone()); };
  if (rule == RetryRule::Render) {
    // The pause follows every attempt but the last allowed one.
    while (attempts < kMaxInitAttempts) {
      wait(kRetryPauseMs);
      if (!again()) break;
      st = attempt();
      ++attempts;
    }
    return st;
  }
  while (again() && attempts < kMaxInitAttempts) {
    wait(kRetryPauseMs);
    st = attempt();
    ++attempts;
  }
  return st;
}

CVSSTATUS OpenSelectedEndpoint(EDataFlow flow, corvash::CvsWinCoreAudioDevice& device,
                               const std::function<AudioDeviceInfo()>& selection, const std::atomic<bool>& running,
                               const WaitFunction& wait, OpenedEndpoint& opened) {
  opened = OpenedEndpoint{};
  if (running.load()) {
    const Selection found = AwaitSelection(flow, selection, wait, opened.selected);
    opened.absent = found == Selection::Absent;
    if (found != Selection::Ready) return CVSSTATUS_NOT_FOUND;
  } else {
    opened.selected = selection();
  }
  for (bool first = true;; first = false) {
    if (!first) {
      wait(kNameWaitMs);
      opened.selected = selection();
    }
    const CVSSTATUS st = GetWasapiDevice(flow, device, opened.selected);
    if (st != CVSSTATUS_SUCCESS) return st;
    // The capture side asks for the microphone's system effects on each
    // open; the store is opened for reading, so the system may refuse, and
    // the start goes on either way (the wrapper traces the refusal).
    if (flow == eCapture) device.SetPropertyValue();
    opened.name.clear();
    const CVSSTATUS nameSt = device.GetPropertyValue(opened.name);
    opened.nameRead = nameSt == CVSSTATUS_SUCCESS;
    if (!opened.nameRead) {
      opened.name.clear();
      LogPrintf(2, "GetFriendlyName failed with status=%X", nameSt);
    }
    if (!running.load() || opened.name.find(L"Quorvel.ai") == std::wstring::npos) break;
  }
  const CVSSTATUS idSt = device.GetId(opened.id);
  opened.idRead = idSt == CVSSTATUS_SUCCESS;
  if (!opened.idRead) {
    opened.id.clear();
    LogPrintf(2, "GetId failed with status=%X", idSt);
  }
  return CVSSTATUS_SUCCESS;
}

}  // namespace plx_wasapi
