// Small helpers for tests that drive the simulated audio system.
#pragma once

#include <string>
#include <utility>

#include "platform/audio/AudioSim.h"

// Owns one COM reference.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the caller's reference without AddRef; the destructor gives it back.
  explicit ComRef(T* p) : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // The source is left null, so the reference is released once.
  ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~ComRef() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For calls that return an interface through an out parameter. The held reference is released
  // first, since the call overwrites the pointer. Even a plain look through put() therefore
  // empties the object; get() leaves it as it is.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline audio_sim::EndpointDesc SimEndpoint(const std::wstring& id, const std::wstring& name, EDataFlow flow,
                                           uint32_t rate = 48000, uint16_t channels = 2) {
  audio_sim::EndpointDesc s;
  s.id = id;
  s.name = name;
  s.flow = flow;
  s.sampleRate = rate;
  s.channels = channels;
  return s;
}
