// Endpoint master volume with change notifications.
#pragma once

#include "platform/com/ComBase.h"

// Interfaces for reading and changing an endpoint's volume and mute state, and for hearing of
// changes through a registered callback. The context GUID given to a setter comes back in the
// notification, so a client can tell its own change from another's.
inline constexpr IID IID_IAudioEndpointVolume = {0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
inline constexpr IID IID_IAudioEndpointVolumeCallback = {
    0x657804FA, 0xD6AD, 0x4496, {0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F, 0x89}};

struct AUDIO_VOLUME_NOTIFICATION_DATA {
  GUID guidEventContext;  // the context the changer passed, or all zero
  BOOL bMuted;
  float fMasterVolume;
  UINT nChannels;
  // Declared with one entry but used as a trailing array, so the block must be allocated larger
  // than the struct: two channels need one extra float. Copying the struct by value keeps only the
  // first channel.
  float afChannelVolumes[1];  // nChannels entries
};
using PAUDIO_VOLUME_NOTIFICATION_DATA = AUDIO_VOLUME_NOTIFICATION_DATA*;

struct IAudioEndpointVolumeCallback : IUnknown {
  virtual HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) = 0;
};

struct IAudioEndpointVolume : IUnknown {
  virtual HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
  virtual HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
  virtual HRESULT GetChannelCount(UINT* pnChannelCount) = 0;
  virtual HRESULT SetMasterVolumeLevelScalar(float fLevel, const GUID* pguidEventContext) = 0;
  virtual HRESULT GetMasterVolumeLevelScalar(float* pfLevel) = 0;
  virtual HRESULT SetMute(BOOL bMute, const GUID* pguidEventContext) = 0;
  virtual HRESULT GetMute(BOOL* pbMute) = 0;
};
