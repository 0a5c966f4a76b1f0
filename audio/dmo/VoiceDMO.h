// One echo-cancelling voice-capture object for a microphone and speaker
// pair, run in source mode: it opens both endpoints itself and delivers
// 16 kHz mono 16-bit PCM on request, 640 bytes (20 ms) at most per pull.
//
// Used by one thread at a time (built on one thread, pulled on another);
// holders share it through a shared pointer. Construction throws when the
// object cannot be built; nothing is left held then.
#pragma once

#include <atomic>
#include <string>

#include "audio/dmo/CMediaBuffer.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/dmo/MediaObject.h"

class VoiceDMO {
 public:
  static constexpr DWORD kBufferBytes = 640;  // 320 samples, 20 ms

  // Throws std::runtime_error("Failed to initialize DMO") when Initialize fails.
  VoiceDMO(const std::wstring& microphoneId, const std::wstring& speakerId);
  ~VoiceDMO();
  VoiceDMO(const VoiceDMO&) = delete;
  VoiceDMO& operator=(const VoiceDMO&) = delete;

  // Builds and configures the object; every failure is logged and leaves nothing held.
  HRESULT Initialize(const std::wstring& microphoneId, const std::wstring& speakerId);
  // Sets the eleven voice-capture properties; `failed` is set when any of them failed.
  void SetDmoProperties(IPropertyStore* store, bool& failed);
  // Index of the endpoint with that id among the flow's active endpoints: 0 or -1.
  int FindDeviceIndex(EDataFlow flow, const std::wstring& id, int& index);
  // Re-reads the flow's active endpoints: 0 or -1.
  int RefreshDeviceCollection(EDataFlow flow);
  HRESULT GetDeviceFriendlyName(IMMDevice* device, std::wstring& name);

  // One pull: `data` and `length` (bytes) of what came, valid until the next
  // pull; null and 0 when nothing came.
  void ProcessOutput(BYTE*& data, DWORD& length);

  // Releases everything held; safe to call again.
  void Release();

  bool IsInitialized() const { return mInitialized.load(); }

 private:
  CMediaBuffer* mMediaBuffer = nullptr;
  IMediaObject* mDmo = nullptr;
  IMMDeviceEnumerator* mEnumerator = nullptr;
  IMMDeviceCollection* mRenderDevices = nullptr;
  IMMDeviceCollection* mCaptureDevices = nullptr;
  std::atomic<bool> mInitialized{false};
};
