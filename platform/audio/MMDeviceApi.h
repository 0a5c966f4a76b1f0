// Audio endpoint devices: the enumerator, devices, collections, property
// stores and endpoint notifications, with their Windows names and IIDs.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/PropVariant.h"

// Interfaces through which a client finds audio endpoints and follows their changes. The
// enumerator hands out devices singly, by id or as a default, or as a collection filtered by flow
// and state; a device then gives access to its properties and, through Activate, to its other
// interfaces. Changes reach a client through the notification interface it registers with the
// enumerator.
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2, EDataFlow_enum_count = 3 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2, ERole_enum_count = 3 };

// Each state is a single bit so that states can be combined into the mask EnumAudioEndpoints
// takes: active or unplugged is 0x1 | 0x8 = 0x9.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

inline constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
inline constexpr IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

// Defined beside the stand-in's class registration (see ComBase.h), so a
// program that names it can create the enumerator.
extern const CLSID CLSID_MMDeviceEnumerator;  // {BCDE0395-E52F-467C-8E3D-C4579291692E}

// A property is identified by the GUID and the number together; comparing the GUID alone could
// confuse properties of one set.
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};

struct IPropertyStore : IUnknown {
  virtual HRESULT GetCount(DWORD* cProps) = 0;
  virtual HRESULT GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
  // The caller owns what is put into the PROPVARIANT and releases it with PropVariantClear, since
  // a string value carries its own allocation.
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
  virtual HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
  virtual HRESULT Commit() = 0;
};

struct IMMDevice : IUnknown {
  // The interface returned in ppInterface has the type named by iid and carries a reference that
  // the caller must release.
  virtual HRESULT Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) = 0;
  virtual HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
  virtual HRESULT GetId(LPWSTR* ppstrId) = 0;  // freed with CoTaskMemFree
  virtual HRESULT GetState(DWORD* pdwState) = 0;
};

struct IMMDeviceCollection : IUnknown {
  virtual HRESULT GetCount(UINT* pcDevices) = 0;
  // Indexes start at zero, so the last valid one is GetCount's result minus one.
  virtual HRESULT Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};

struct IMMNotificationClient : IUnknown {
  virtual HRESULT OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
  virtual HRESULT OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
  virtual HRESULT OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
  // Reported per flow and role, so one change of device can arrive as three calls, one for each
  // role. The id may be null when the flow has no default left.
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) = 0;
  virtual HRESULT OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) = 0;
  // Takes eRender or eCapture; eAll is meaningful for enumeration but names no single default.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
  virtual HRESULT GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
  // Expects the pointer that was registered; the client has to stay alive until it is
  // unregistered.
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
};
