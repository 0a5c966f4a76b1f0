#include "audio/wasapi/EndpointSetup.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "audio/endpoints/AudioEndpoints.h"
#include "platform/audio/AudioClient.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "support/LogPrintf.h"

namespace plx_wasapi {

namespace {

constexpr uint32_t kRetryPauseMs = 250;
constexpr int kMaxInitAttempts = 41;
constexpr uint32_t kNameWaitMs = 10;
// How often, and how long, a start looks again for a selected device that is
// not among the active ones while other devices of its direction are.
constexpr uint32_t kAbsentPollMs = 50;
constexpr uint32_t kAbsentWaitMs = 3000;
constexpr CVSSTATUS kDeviceInvalidated = static_cast<CVSSTATUS>(AUDCLNT_E_DEVICE_INVALIDATED);

}  // namespace

bool StopSignalled(EDataFlow flow) {
  HANDLE stop = OpenEventA(EVENT_ALL_ACCESS, FALSE,
                           flow == eCapture ? "QuorvelStopCaptureSignal" : "QuorvelStopRenderSignal");
  if (stop == nullptr) return false;
  const bool signalled = WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
  if (signalled) SetEvent(stop);
  CloseHandle(stop);
  return signalled;
}

namespace {

// A restart (the pipeline running) whose selected device is not active waits
// for it instead of failing at once: a removal is being answered, and the
// device lists choose another within moments; or every device of the
// direction went with the sound server, and the choice comes back with it.
// The first wait ends after kAbsentWaitMs, the second with the stop event.
// Returns the selection read last.
AudioDeviceInfo WaitForSelection(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection,
                                 const std::atomic<bool>& running, const WaitFunction& wait) {
  for (uint32_t waited = 0;; waited += kAbsentPollMs) {
    AudioDeviceInfo selected = selection();
    if (!running.load()) return selected;
    if (selected.name.find(L"Quorvel.ai") != std::wstring::npos) return selected;  // waited for below
    std::vector<AudioDeviceInfo> active;
    try {
      active = flow == eCapture ? getMicrophoneList() : getSpeakerList();
    } catch (const std::exception&) {
      return selected;  // the open below meets the failure and reports it
    }
    if (std::find(active.begin(), active.end(), selected) != active.end()) return selected;
    if (active.empty() ? StopSignalled(flow) : waited >= kAbsentWaitMs) return selected;
    if (waited == 0) LogPrintf(1, "Waiting for the %s to be active: %ls", flow == eCapture ? "microphone" : "speaker",
                               selected.name.c_str());
    wait(kAbsentPollMs);
  }
}

}  // namespace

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

CVSSTATUS InitWithRetry(RetryRule rule, const std::function<CVSSTATUS()>& attempt, const WaitFunction& wait) {
  CVSSTATUS st = attempt();
  int attempts = 1;
  if (rule == RetryRule::Render) {
    // The pause follows every attempt but the last allowed one.
    while (attempts < kMaxInitAttempts) {
      wait(kRetryPauseMs);
      if (st != kDeviceInvalidated) break;
      st = attempt();
      ++attempts;
    }
    return st;
  }
  while (st == kDeviceInvalidated && attempts < kMaxInitAttempts) {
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
  opened.selected = WaitForSelection(flow, selection, running, wait);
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
