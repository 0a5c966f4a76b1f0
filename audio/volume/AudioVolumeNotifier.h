// One audio endpoint, found by its exact friendly name, with its master
// volume and a change callback.
//
// Every change of the endpoint's volume (by anyone, this program included)
// reaches the change callback on the system's notification thread, with the
// endpoint's friendly name and its level read afresh. The destructor
// unregisters the callback first, which waits for a notification in flight,
// so no call arrives once the notifier is gone.
//
// Register, unregister and destruction run on the owner's thread, one at a
// time; SetVolume and GetCurrentVolume may run on any thread meanwhile.
// Failures throw std::runtime_error whose text ends in " - HRESULT: 0x" and
// the HRESULT when one caused it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/EndpointVolume.h"
#include "platform/audio/MMDeviceApi.h"

class AudioVolumeNotifier {
 public:
  // (friendly name, new level 0.0 to 1.0)
  using ChangeFunction = std::function<void(const std::string& friendlyName, float level)>;

  // The COM callback registered with the endpoint volume. It holds its own
  // copy of the change function and of the name, and a reference to the
  // endpoint volume; it deletes itself when its count reaches 0.
  class VolumeChangeCallback final : public IAudioEndpointVolumeCallback {
   public:
    VolumeChangeCallback(ChangeFunction function, std::string friendlyName, IAudioEndpointVolume* volume);
    VolumeChangeCallback(const VolumeChangeCallback&) = delete;
    VolumeChangeCallback& operator=(const VolumeChangeCallback&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Reads the current level and calls the function; the notification's own
    // level is not used. Always S_OK.
    HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override;

   private:
    ~VolumeChangeCallback();

    std::atomic<ULONG> mRefCount{1};
    ChangeFunction mFunction;
    std::string mFriendlyName;
    IAudioEndpointVolume* mVolume;
  };

  explicit AudioVolumeNotifier(EDataFlow flow = eRender);
  ~AudioVolumeNotifier();
  AudioVolumeNotifier(const AudioVolumeNotifier&) = delete;
  AudioVolumeNotifier& operator=(const AudioVolumeNotifier&) = delete;

  // A new notifier for the endpoint of the flow, in any state, whose friendly
  // name equals `friendlyName` exactly. Throws when there is none, and when
  // there are several unless `strict` is false (the first is taken then).
  static std::unique_ptr<AudioVolumeNotifier> EnumerateAudioEndpointsInternal(const std::string& friendlyName,
                                                                              bool strict, EDataFlow flow);

  // Opens the endpoint, reads its id and name, activates its endpoint volume.
  void InitializeDeviceById(const std::wstring& id);
  // Replaces any registered callback with one calling `function`.
  void RegisterVolumeCallback(ChangeFunction function);
  // Unregisters and releases the callback, if any; waits for a notification
  // in flight unless called from inside one.
  void UnregisterVolumeCallback();
  // Level 0.0 to 1.0 (std::out_of_range outside).
  void SetVolume(float level);
  float GetCurrentVolume();

  const std::string& FriendlyName() const { return mFriendlyName; }
  const std::wstring& Id() const { return mId; }
  EDataFlow Flow() const { return mFlow; }

 private:
  IMMDeviceEnumerator* mEnumerator = nullptr;
  IMMDevice* mDevice = nullptr;
  IAudioEndpointVolume* mEndpointVolume = nullptr;
  VolumeChangeCallback* mCallback = nullptr;
  EDataFlow mFlow;
  std::wstring mId;
  std::string mFriendlyName;
  ChangeFunction mFunction;
};
