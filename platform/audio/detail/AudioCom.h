// Pieces every audio backend shares: a reference-counted object base for the
// audio interfaces, task-memory strings and the float mix format.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/audio/WaveFormat.h"
#include "platform/com/ComBase.h"

namespace audio_detail {

template <class I>
class ComObject : public I {
 public:
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG r = refs_.fetch_sub(1) - 1;
    if (r == 0) delete this;
    return r;
  }

 protected:
  virtual ~ComObject() = default;
  // Answers IUnknown and the listed interface ids with this object.
  HRESULT Answer(REFIID riid, void** ppv, std::initializer_list<IID> iids) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || std::find(iids.begin(), iids.end(), riid) != iids.end()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

inline LPWSTR CoTaskString(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

inline DWORD UsualChannelMask(uint16_t channels) {
  switch (channels) {
    case 1: return SPEAKER_FRONT_CENTER;
    case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

// The bytes of a 32-bit float WAVEFORMATEXTENSIBLE (mask 0: the usual one).
inline std::vector<uint8_t> FloatMixFormat(uint32_t rate, uint16_t channels, DWORD mask) {
  WAVEFORMATEXTENSIBLE wf{};
  wf.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wf.Format.nChannels = channels;
  wf.Format.nSamplesPerSec = rate;
  wf.Format.nBlockAlign = static_cast<WORD>(channels * 4);
  wf.Format.nAvgBytesPerSec = rate * wf.Format.nBlockAlign;
  wf.Format.wBitsPerSample = 32;
  wf.Format.cbSize = 22;
  wf.Samples.wValidBitsPerSample = 32;
  wf.dwChannelMask = mask ? mask : UsualChannelMask(channels);
  wf.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  std::vector<uint8_t> bytes(sizeof wf);
  std::memcpy(bytes.data(), &wf, sizeof wf);
  return bytes;
}

// A copy of a mix format in task memory, as GetMixFormat hands it out.
inline WAVEFORMATEX* CoTaskMixFormat(const std::vector<uint8_t>& bytes) {
  auto* m = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes.size()));
  if (m) std::memcpy(m, bytes.data(), bytes.size());
  return m;
}

}  // namespace audio_detail
