/*
 * Turns endpoint notifications into log lines and callback calls. Names come from
 * GetEndpointFriendlyName, which does not take gDeviceMutex, so logging never waits for a running
 * enumeration. Only default changes keep state, guarded by mDefaultsMutex, to drop repeats.
 */
#include "audio/endpoints/DevNotificationHandler.h"

#include "audio/endpoints/AudioEndpoints.h"
#include "support/LogPrintf.h"

HRESULT DevNotificationHandler::OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR id) {
  // eRender is 0 and eCapture is 1, so the flow can index the two-element arrays; another value
  // would run past them.
  if (flow == eRender || flow == eCapture) {
    std::lock_guard<std::mutex> lock(mDefaultsMutex);
    // A lost default is remembered as an empty id, so the same device is logged again when it
    // returns.
    const std::wstring current = id ? id : L"";
    if (mDefaultLogged[flow] && mLastDefault[flow] == current) return S_OK;
    mDefaultLogged[flow] = true;
    mLastDefault[flow] = current;
  }
  // No default (its device went, or the whole sound server) names nothing.
  if (id == nullptr || *id == L'\0') return S_OK;
  LogPrintf(1, "Device changed: %s", GetEndpointFriendlyName(id).c_str());
  return S_OK;
}

HRESULT DevNotificationHandler::OnDeviceAdded(LPCWSTR id) {
  LogPrintf(1, "Device added: %s", GetEndpointFriendlyName(id).c_str());
  return S_OK;
}

HRESULT DevNotificationHandler::OnDeviceRemoved(LPCWSTR id) {
  LogPrintf(1, "Device removed: %s", GetEndpointFriendlyName(id).c_str());
  return S_OK;
}

HRESULT DevNotificationHandler::OnDeviceStateChanged(LPCWSTR id, DWORD newState) {
  const std::wstring endpointId = id ? id : L"";
  const std::function<bool(const std::wstring&)>* callback = nullptr;
  switch (newState) {
    case DEVICE_STATE_ACTIVE:
      callback = &activatedCallback;
      break;
    case DEVICE_STATE_DISABLED:
    case DEVICE_STATE_NOTPRESENT:
    case DEVICE_STATE_UNPLUGGED:
      callback = &deactivatedCallback;
      break;
    default:
      break;
  }
  // An empty std::function would throw when called, hence the test before the call.
  if (callback != nullptr && *callback && (*callback)(endpointId)) return S_OK;
  return S_FALSE;
}

HRESULT DevNotificationHandler::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }
