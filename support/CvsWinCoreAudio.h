// Owning wrappers over the Core Audio interfaces (endpoint enumeration,
// devices, property stores, audio clients with their capture and render
// services), the endpoint notification client and wave-format helpers.
//
// Every operation returns the HRESULT of its call as a CVSSTATUS. Only S_OK
// counts as success; any other result is traced at level 2 under the
// operation's qualified name and returned. Exceptions: IAudioClient::Stop
// answering S_FALSE (the stream was not running), property-store calls
// answering INPLACE_S_TRUNCATED, and a capture GetBuffer answering
// AUDCLNT_S_BUFFER_EMPTY, the normal end of a drain, which is returned
// without a trace. A wrapper whose mInterface is null traces
// "mInterface invalid" and returns E_FAIL.
//
// Wrappers are owned by one thread at a time.
#pragma once

#include <atomic>
#include <string>

#include "platform/audio/AudioClient.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/WaveFormat.h"
#include "support/CvsStatus.h"

namespace corvash {

// Holds one reference on a COM interface (or nothing).
template <class T>
class CvsWinCoreAudioInterfaceT {
 public:
  CvsWinCoreAudioInterfaceT() = default;
  virtual ~CvsWinCoreAudioInterfaceT() { Release(); }
  CvsWinCoreAudioInterfaceT(const CvsWinCoreAudioInterfaceT&) = delete;
  CvsWinCoreAudioInterfaceT& operator=(const CvsWinCoreAudioInterfaceT&) = delete;

  // Takes over the caller's reference; a held interface is released first.
  void Attach(T* p) {
    if (p == mInterface) {
      if (p) p->Release();  // already held: keep one reference
      return;
    }
    Release();
    mInterface = p;
  }
  // Takes a reference of its own on p; a held interface is released first.
  void Assign(T* p) {
    if (p) p->AddRef();
    Attach(p);
  }
  void Release() {
    T* p = mInterface;
    mInterface = nullptr;
    if (p) p->Release();
  }
  T* Get() const { return mInterface; }
  bool IsValid() const { return mInterface != nullptr; }

 protected:
  T* mInterface = nullptr;
};

class CvsWinCoreAudioDevice;
class CvsWinCoreAudioDeviceCollection;
class CvsWinCoreAudioClient;
class CvsWinCoreAudioCaptureClient;
class CvsWinCoreAudioRenderClient;
class CvsWinShellPropertyStore;

class CvsWinCoreAudioDeviceEnumerator : public CvsWinCoreAudioInterfaceT<IMMDeviceEnumerator> {
 public:
  CVSSTATUS Create();
  CVSSTATUS EnumAudioEndpoints(EDataFlow flow, CvsWinCoreAudioDeviceCollection& collection);
  CVSSTATUS GetDefaultAudioEndpoint(EDataFlow flow, CvsWinCoreAudioDevice& device);
  CVSSTATUS RegisterEndpointNotification(IMMNotificationClient* client);
  CVSSTATUS UnregisterEndpointNotification(IMMNotificationClient* client);
};

class CvsWinCoreAudioDeviceCollection : public CvsWinCoreAudioInterfaceT<IMMDeviceCollection> {
 public:
  CVSSTATUS GetCount(UINT* count);
  CVSSTATUS Item(UINT index, CvsWinCoreAudioDevice& device);
};

class CvsWinShellPropertyStore : public CvsWinCoreAudioInterfaceT<IPropertyStore> {
 public:
  CVSSTATUS GetValue(REFPROPERTYKEY key, PROPVARIANT* value);
  CVSSTATUS SetValue(REFPROPERTYKEY key, REFPROPVARIANT value);
};

class CvsWinCoreAudioDevice : public CvsWinCoreAudioInterfaceT<IMMDevice> {
 public:
  CVSSTATUS ActivateInterface(CvsWinCoreAudioClient& client);
  CVSSTATUS GetId(std::wstring& id);
  CVSSTATUS OpenPropertyStore(CvsWinShellPropertyStore& store);
  // The friendly name (PKEY_Device_FriendlyName).
  CVSSTATUS GetPropertyValue(std::wstring& value);
  // Writes PKEY_AudioEndpoint_Disable_SysFx = VT_UI4 0 through a store opened
  // for reading, as the capture start has always done; the system refuses the
  // write, which the caller ignores.
  CVSSTATUS SetPropertyValue();

 private:
  CVSSTATUS Activate(REFIID iid, void** out);
};

class CvsWinCoreAudioClient : public CvsWinCoreAudioInterfaceT<IAudioClient> {
 public:
  CVSSTATUS Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format);
  CVSSTATUS GetBufferSize(UINT32* frames);
  CVSSTATUS Start();
  CVSSTATUS Stop();
  CVSSTATUS GetCurrentPadding(UINT32* frames);
  // Zeroes the 40-byte format and copies 18 + cbSize bytes (at most 40) of the
  // mix format into it.
  CVSSTATUS GetMixFormat(WAVEFORMATEXTENSIBLE* format);
  CVSSTATUS GetService(REFIID iid, CvsWinCoreAudioCaptureClient& service);
  CVSSTATUS GetService(REFIID iid, CvsWinCoreAudioRenderClient& service);
  CVSSTATUS SetEventHandle(HANDLE event);

 private:
  CVSSTATUS GetServiceRaw(REFIID iid, void** out);
};

class CvsWinCoreAudioCaptureClient : public CvsWinCoreAudioInterfaceT<IAudioCaptureClient> {
 public:
  // AUDCLNT_S_BUFFER_EMPTY is returned as it is, without a trace.
  CVSSTATUS GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition);
  CVSSTATUS ReleaseBuffer(UINT32 frames);
};

class CvsWinCoreAudioRenderClient : public CvsWinCoreAudioInterfaceT<IAudioRenderClient> {
 public:
  CVSSTATUS GetBuffer(UINT32 frames, BYTE** data);
  CVSSTATUS ReleaseBuffer(UINT32 frames, DWORD flags);
};

// Receives endpoint notifications; implemented by the audio engine. The
// calls arrive on a system thread.
class CvsWinCoreAudioDeviceCallbackInterface {
 public:
  virtual ~CvsWinCoreAudioDeviceCallbackInterface() = default;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) = 0;
  virtual HRESULT OnDeviceAdded(LPCWSTR id) = 0;
  virtual HRESULT OnDeviceRemoved(LPCWSTR id) = 0;
  virtual HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD newState) = 0;
  virtual HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) = 0;
};

// Traces each endpoint notification and forwards it to the callback interface.
// Starts with one reference, held by its creator: registering and
// unregistering take and drop references of their own, and the object is
// deleted only when the creator's reference is released too (a client kept on
// its owner's stack is never released to 0).
class CvsWinCoreAudioNotificationClient : public IMMNotificationClient {
 public:
  explicit CvsWinCoreAudioNotificationClient(CvsWinCoreAudioDeviceCallbackInterface* callback = nullptr)
      : mCallback(callback) {}
  virtual ~CvsWinCoreAudioNotificationClient() = default;
  CvsWinCoreAudioNotificationClient(const CvsWinCoreAudioNotificationClient&) = delete;
  CvsWinCoreAudioNotificationClient& operator=(const CvsWinCoreAudioNotificationClient&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD newState) override;
  HRESULT OnDeviceAdded(LPCWSTR id) override;
  HRESULT OnDeviceRemoved(LPCWSTR id) override;
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override;

  void SetCallbackInterface(CvsWinCoreAudioDeviceCallbackInterface* callback) { mCallback = callback; }
  ULONG GetRefCount() const { return mRefCount.load(); }

 private:
  std::atomic<ULONG> mRefCount{1};
  CvsWinCoreAudioDeviceCallbackInterface* mCallback;
};

// Names used by the notification traces ("unknown" for other values).
const char* CvsDataFlowName(int flow);
const char* CvsRoleName(int role);
const char* CvsDeviceStateName(DWORD state);

// Rewrites of an endpoint's wave format. PCM, and extensible PCM or IEEE-float
// formats are handled; any other format is traced "Not implemented." and left
// unchanged (false).
class CvsWinWaveFormat {
 public:
  // 1 channel; block align := bits / 8; byte rate := block align x rate.
  static bool AdaptChannels(WAVEFORMATEXTENSIBLE* format);
  // 16000 Hz; byte rate := block align x 16000.
  static bool AdaptSampleRate(WAVEFORMATEXTENSIBLE* format);
  // Extensible PCM or float only: channel mask := 0.
  static bool AdaptChannelMask(WAVEFORMATEXTENSIBLE* format);
};

}  // namespace corvash

// The process-wide enumerator, created at start-up.
extern corvash::CvsWinCoreAudioDeviceEnumerator gEnumerator;
