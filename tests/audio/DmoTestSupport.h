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

inline PROPVARIANT Long(LONG v) {
  PROPVARIANT p;
  PropVariantInit(&p);
  p.vt = VT_I4;
  p.lVal = v;
  return p;
}
inline PROPVARIANT Bool(bool v) {
  PROPVARIANT p;
  PropVariantInit(&p);
  p.vt = VT_BOOL;
  p.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return p;
}

inline DMO_MEDIA_TYPE TypeOf(WAVEFORMATEX& wf) {
  DMO_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.bFixedSizeSamples = TRUE;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.cbFormat = sizeof wf;
  mt.pbFormat = reinterpret_cast<BYTE*>(&wf);
  return mt;
}

// Source mode on microphone `capture` and speaker `render` (positions among
// the active endpoints of each flow), aggressive residual suppression, noise
// suppression, 16 kHz mono PCM out, and the streams started.
inline HRESULT ConfigureSourceMode(IMediaObject* dmo, IPropertyStore* store, LONG capture, LONG render) {
  store->SetValue(MFPKEY_WMAAECMA_SYSTEM_MODE, Long(0));
  store->SetValue(MFPKEY_WMAAECMA_DMO_SOURCE_MODE, Bool(true));
  store->SetValue(MFPKEY_WMAAECMA_FEATR_ECHO_LENGTH, Long(512));
  store->SetValue(MFPKEY_WMAAECMA_FEATR_AES, Long(2));
  store->SetValue(MFPKEY_WMAAECMA_FEATR_NS, Long(1));
  store->SetValue(MFPKEY_WMAAECMA_DEVICE_INDEXES, Long((render << 16) | capture));
  WAVEFORMATEX wf = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  DMO_MEDIA_TYPE mt = TypeOf(wf);
  HRESULT hr = dmo->SetOutputType(0, &mt, 0);
  return hr != S_OK ? hr : dmo->AllocateStreamingResources();
}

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
