// Audio sessions of an endpoint: the session manager, its enumerator and the
// session controls with their process ids.
#pragma once

#include "platform/com/ComBase.h"

enum AudioSessionState { AudioSessionStateInactive = 0, AudioSessionStateActive = 1, AudioSessionStateExpired = 2 };

inline constexpr IID IID_IAudioSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
inline constexpr IID IID_IAudioSessionEnumerator = {0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
inline constexpr IID IID_IAudioSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
inline constexpr IID IID_IAudioSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};

// Carries the state alone; the process id needs IAudioSessionControl2, reached through
// QueryInterface on the same object.
struct IAudioSessionControl : IUnknown {
  virtual HRESULT GetState(AudioSessionState* pRetVal) = 0;
};

struct IAudioSessionControl2 : IAudioSessionControl {
  virtual HRESULT GetProcessId(DWORD* pRetVal) = 0;
};

struct IAudioSessionEnumerator : IUnknown {
  virtual HRESULT GetCount(int* SessionCount) = 0;
  // Despite its name, SessionCount is here a zero-based index: with a count of 3, valid values are
  // 0 to 2. The caller releases each control it gets.
  virtual HRESULT GetSession(int SessionCount, IAudioSessionControl** Session) = 0;
};

// Entry point of the chain: manager, enumerator, control, then process id. Take a new enumerator
// to see sessions that appear later.
struct IAudioSessionManager2 : IUnknown {
  virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) = 0;
};
