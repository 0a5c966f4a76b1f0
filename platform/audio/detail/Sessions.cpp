/*
 * Presents a finished list of process ids and session states through the COM session interfaces.
 * The rows are moved into the enumerator once and not changed afterwards, so a count stays valid
 * for later index calls. Each successful GetSession builds a new control with its own copy of the
 * row, which can therefore outlive the enumerator.
 */
#include "platform/audio/detail/Sessions.h"

#include "platform/audio/detail/AudioCom.h"

namespace audio_detail {
namespace {

class SessionControl final : public ComObject<IAudioSessionControl2> {
 public:
  SessionControl(DWORD pid, AudioSessionState state) : pid_(pid), state_(state) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return Answer(riid, ppv, {IID_IAudioSessionControl, IID_IAudioSessionControl2});
  }
  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (!pid) return E_POINTER;
    *pid = pid_;
    return S_OK;
  }

 private:
  DWORD pid_;
  AudioSessionState state_;
};

class SessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
 public:
  explicit SessionEnumerator(SessionRows rows) : rows_(std::move(rows)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioSessionEnumerator}); }
  HRESULT GetCount(int* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<int>(rows_.size());
    return S_OK;
  }
  HRESULT GetSession(int i, IAudioSessionControl** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The sign is tested first because a negative index cast to size_t would become a huge number.
    // The output is already null here, so a refused index leaves no stale pointer.
    if (i < 0 || static_cast<size_t>(i) >= rows_.size()) return E_INVALIDARG;
    *out = new SessionControl(rows_[i].first, rows_[i].second);
    return S_OK;
  }

 private:
  SessionRows rows_;
};

}  // namespace

IAudioSessionEnumerator* NewSessionEnumerator(SessionRows rows) { return new SessionEnumerator(std::move(rows)); }

}  // namespace audio_detail
