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

// ---- notification delivery ----------------------------------------------------------
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"

namespace audio_detail {

// Calls one notification target with a queued notice of either backend (the
// notice types share these field names). The target is an
// IMMNotificationClient, or an IAudioEndpointVolumeCallback for N::Volume.
// Returns the text of an exception the handler threw, or null.
template <class N>
const char* DeliverNotice(IUnknown* target, const N& n, std::string& error) {
  try {
    const wchar_t* id = n.nullId ? nullptr : n.id.c_str();
    // Cast only once the kind says what the target is: a volume callback is
    // no notification client.
    auto client = [target] { return static_cast<IMMNotificationClient*>(target); };
    switch (n.kind) {
      case N::Added: client()->OnDeviceAdded(id); break;
      case N::Removed: client()->OnDeviceRemoved(id); break;
      case N::StateChanged: client()->OnDeviceStateChanged(id, n.state); break;
      case N::DefaultChanged: client()->OnDefaultDeviceChanged(n.flow, n.role, id); break;
      case N::PropertyChanged: client()->OnPropertyValueChanged(id, n.key); break;
      case N::Volume: {
        std::vector<uint8_t> bytes(sizeof(AUDIO_VOLUME_NOTIFICATION_DATA) +
                                   sizeof(float) * (n.channels ? n.channels - 1 : 0));
        auto* d = reinterpret_cast<AUDIO_VOLUME_NOTIFICATION_DATA*>(bytes.data());
        d->guidEventContext = n.context;
        d->bMuted = n.muted;
        d->fMasterVolume = n.level;
        d->nChannels = n.channels;
        for (UINT c = 0; c < n.channels; ++c) d->afChannelVolumes[c] = n.level;
        static_cast<IAudioEndpointVolumeCallback*>(target)->OnNotify(d);
        break;
      }
      default: break;
    }
    return nullptr;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  return error.c_str();
}

// Delivers a queued notice to the registrations made before it (by sequence
// number), one call at a time with `lock` (which guards `regs`) released
// around each. A target is referenced only for its own delivery, taken while
// it is still registered: one that unregisters while an earlier target is
// being called is never touched again, so its owner may destroy it as soon as
// the unregistration returns. `inFlight` names the target being called; an
// unregistration waits on `idle` until it no longer does.
template <class N, class Registrations>
void DeliverToRegistered(std::unique_lock<std::mutex>& lock, const Registrations& regs, const N& n,
                         const void*& inFlight, std::condition_variable& idle,
                         void (*logFailure)(const char* where, const char* what)) {
  std::vector<std::pair<IUnknown*, uint64_t>> targets;
  for (const auto& r : regs)
    if (r.second <= n.lastRegistration) targets.emplace_back(r.first, r.second);
  for (const auto& [target, sequence] : targets) {
    bool registered = false;
    for (const auto& r : regs) registered = registered || r.second == sequence;
    if (!registered) continue;
    target->AddRef();
    inFlight = target;
    lock.unlock();
    std::string error;
    if (DeliverNotice(target, n, error)) logFailure("notification handler", error.c_str());
    target->Release();
    lock.lock();
    inFlight = nullptr;
    idle.notify_all();
  }
}

}  // namespace audio_detail
