// The virtual audio device's data path on the PulseAudio server (not for
// product code): one per direction with a filter, owning the virtual device
// on the server and a thread that moves samples between the device's rings
// and the server.
//
// Capture (the virtual microphone): each 10 ms of room in the stream that
// plays into the microphone's hidden sink takes one period from the device
// (DriverDevice::CapturePeriod). Render (the virtual speakers): every 10 ms
// packet recorded from the speakers' monitor goes to DriverDevice::RenderPeriod.
// The thread never waits for the server while it moves samples: the audio
// clients exchange them with the client library's thread through lock-free
// rings. When the server goes away the thread loads the device again and
// reopens its stream, with a pause between attempts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/AudioPulse.h"

namespace driver_standin::detail {

class DriverDevice;

class PulsePath {
 public:
  PulsePath(std::weak_ptr<DriverDevice> device, uint32_t direction);
  ~PulsePath();  // stops the thread and unloads the device
  PulsePath(const PulsePath&) = delete;
  PulsePath& operator=(const PulsePath&) = delete;

  // Loads (or renames) the device and starts the thread; the endpoint id, "" on failure.
  std::wstring Provide(const std::wstring& description);

 private:
  void Run();
  bool Open();
  void Close();

  const std::weak_ptr<DriverDevice> device_;
  const uint32_t direction_;
  const audio_pulse::VirtualDevice which_;

  std::mutex mu_;  // description_, stop_
  std::condition_variable cv_;
  std::wstring description_;
  bool stop_ = false;
  std::thread thread_;

  // Thread only.
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  IAudioRenderClient* render_ = nullptr;
  void* event_ = nullptr;
  uint64_t tick_ = 0;
};

}  // namespace driver_standin::detail
