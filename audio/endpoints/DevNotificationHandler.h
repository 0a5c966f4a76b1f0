// Receives the system's endpoint notifications (through a
// corvash::CvsWinCoreAudioNotificationClient) on the system's notification
// thread: logs additions, removals and default changes with the endpoint's
// name and hands state changes to the two callbacks. The callbacks are filled
// before the handler is registered and stay filled until it is unregistered.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "support/CvsWinCoreAudio.h"

class DevNotificationHandler : public corvash::CvsWinCoreAudioDeviceCallbackInterface {
 public:
  DevNotificationHandler() = default;
  // Destroys deactivatedCallback, then activatedCallback (reverse member order).
  ~DevNotificationHandler() override = default;

  // "Device changed: %s" (level 1) with the endpoint's name, once per new
  // default of a flow (the system tells each role of the same change); a
  // flow left without a default logs nothing. S_OK.
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
  // "Device added: %s" (level 1); S_OK.
  HRESULT OnDeviceAdded(LPCWSTR id) override;
  // "Device removed: %s" (level 1); S_OK.
  HRESULT OnDeviceRemoved(LPCWSTR id) override;
  // DEVICE_STATE_ACTIVE calls activatedCallback; DISABLED, NOTPRESENT and
  // UNPLUGGED call deactivatedCallback; other values call nothing. S_OK when
  // a callback ran and returned true, else S_FALSE.
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD newState) override;
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override;

  std::function<bool(const std::wstring& endpointId)> activatedCallback;
  std::function<bool(const std::wstring& endpointId)> deactivatedCallback;

 private:
  std::mutex mDefaultsMutex;
  std::wstring mLastDefault[2];  // [flow] the default last logged
  bool mDefaultLogged[2] = {false, false};
};
