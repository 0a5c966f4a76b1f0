// The virtual audio device's data path on the PulseAudio server (not for
// product code): one per direction with a filter, owning the virtual device
// on the server and a thread that moves samples between the device's rings
// and the server.
//
// Capture (the virtual microphone): what is written to the device goes to
// the stream that plays into the microphone's hidden sink at once
// (DriverDevice::FeedMic); while nobody records, the stream plays silence a
// few periods ahead. Render (the virtual speakers): every 10 ms
// packet recorded from the speakers' monitor goes to DriverDevice::RenderPeriod.
// The thread never waits for the server while it moves samples: the audio
// clients exchange them with the client library's thread through lock-free
// rings. When the server goes away the thread loads the device again and
// reopens its stream, with a pause between attempts; so it does when the
// server answers but does not load the device, from the first attempt on.
// Such a problem is logged and told to the problem observer once when it
// begins and once when it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/AudioPulse.h"
#include "platform/driver/VirtualDriver.h"

namespace driver_standin::detail {

class DriverDevice;

// The silence the microphone's stream plays ahead while nobody records, on
// our side and the server's.
inline constexpr uint32_t kAheadPeriods = 3;

class PulsePath {
 public:
  PulsePath(std::weak_ptr<DriverDevice> device, uint32_t direction);
  ~PulsePath();  // stops the thread and unloads the device
  PulsePath(const PulsePath&) = delete;
  PulsePath& operator=(const PulsePath&) = delete;

  // Loads (or renames) the device and starts the thread, which keeps trying
  // when this load failed; the endpoint id, "" on failure.
  std::wstring Provide(const std::wstring& description);
  // The event that wakes the thread: set by the device at each write.
  void* Wake() const { return wake_; }

 private:
  void Run();
  bool Open();
  // Loads the device; logs and tells when a problem begins or ends.
  std::wstring Load(const std::wstring& description);
  void Close();
  // Feeds the microphone's stream with what was written (or silence).
  HRESULT FeedMic(DriverDevice& device);
  // Plays silence, whole periods up to `upTo` held.
  HRESULT FeedSilence(UINT32 padding, UINT32 upTo = kAheadPeriods * kSamplesPerPeriod);

  const std::weak_ptr<DriverDevice> device_;
  const uint32_t direction_;
  const audio_pulse::VirtualDevice which_;

  std::mutex mu_;  // description_, stop_, failing_
  std::condition_variable cv_;
  std::wstring description_;
  bool stop_ = false;
  bool failing_ = false;  // the last load failed while the server answered
  std::thread thread_;
  void* const wake_;

  // Thread only.
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  IAudioRenderClient* render_ = nullptr;
  void* event_ = nullptr;
  UINT32 paddingLeft_ = 0;     // what the stream held when the thread last fed it
  bool serverTaking_ = false;  // the server took from the stream since the last write seen
  uint64_t serverRanDrySeen_ = 0;  // the stream's server underflows counted so far
};

}  // namespace driver_standin::detail
