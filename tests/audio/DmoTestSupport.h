// The simulated endpoints the voice-capture tests run on, and helpers to
// read what the stand-in received.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "tests/platform/SimTestUtil.h"

namespace dmo_test {

// Capture: virtual mic, "Mic A", "Mic B"; render: virtual speakers, "Speakers".
// All 16 kHz mono, so the simulated system converts nothing.
inline const std::wstring kVirtualMic = L"{0.0.1.00000000}.{virtual-mic}";
inline const std::wstring kMicA = L"{0.0.1.00000000}.{mic-a}";
inline const std::wstring kMicB = L"{0.0.1.00000000}.{mic-b}";
inline const std::wstring kVirtualSpeakers = L"{0.0.0.00000000}.{virtual-speakers}";
inline const std::wstring kSpeakers = L"{0.0.0.00000000}.{speakers}";

inline void AddEndpoints() {
  auto add = [](const std::wstring& id, const std::wstring& name, EDataFlow flow) {
    audio_sim::AddEndpoint(SimEndpoint(id, name, flow, 16000, 1));
  };
  add(kVirtualMic, L"Virtual Mic (Quorvel.ai)", eCapture);
  add(kMicA, L"Mic A", eCapture);
  add(kMicB, L"Mic B", eCapture);
  add(kVirtualSpeakers, L"Virtual Speakers (Quorvel.ai)", eRender);
  add(kSpeakers, L"Speakers", eRender);
}

// Waits (generously) until the condition holds.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the stand-in has processed `blocks` microphone blocks in all.
inline bool WaitForBlocks(uint64_t blocks) {
  return WaitFor([&] { return dmo_standin::GetCounters().blocksProcessed >= blocks; });
}

}  // namespace dmo_test
