#include "platform/driver/detail/DriverPulse.h"

#include <exception>

#include "platform/driver/detail/DriverDevice.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/Handles.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Synch.h"
#include "platform/win32/detail/Text.h"

namespace driver_standin::detail {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(500);

}  // namespace

PulsePath::PulsePath(std::weak_ptr<DriverDevice> device, uint32_t direction)
    : device_(std::move(device)),
      direction_(direction),
      which_(direction == kCapture ? audio_pulse::VirtualDevice::Mic : audio_pulse::VirtualDevice::Speakers),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

PulsePath::~PulsePath() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_) CloseHandle(wake_);
  audio_pulse::RemoveVirtualDevice(which_);
}

std::wstring PulsePath::Provide(const std::wstring& description) {
  const std::wstring id = Load(description);
  std::lock_guard<std::mutex> lock(mu_);
  description_ = description;
  if (!thread_.joinable()) thread_ = win32_standin::StartThread([this] { Run(); });
  return id;
}

std::wstring PulsePath::Load(const std::wstring& description) {
  std::string problem;
  const std::wstring id = audio_pulse::ProvideVirtualDevice(which_, description, &problem);
  // Without a problem and an id: the server is away (the device comes back
  // with it) or the process is ending.
  const bool failing = id.empty() && !problem.empty();
  if (id.empty() && !failing) return id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failing == failing_) return id;
    failing_ = failing;
  }
  const std::string name = "virtual device '" + win32_standin::detail::WideToUtf8(description) + "'";
  if (failing)
    writeLog(3, (name + " is missing: " + problem + "; trying again until it is there").c_str());
  else
    writeLog(1, (name + " is on the sound server again").c_str());
  CallProblemObserver(description, problem);
  return id;
}

bool PulsePath::Open() {
  std::wstring description;
  {
    std::lock_guard<std::mutex> lock(mu_);
    description = description_;
  }
  // After a server restart, or a load that failed, the device is loaded again.
  const std::wstring id = Load(description);
  if (id.empty()) return false;
  if (auto device = device_.lock()) device->PathLoaded(direction_, id);
  if (audio_pulse::ActivateVirtualDataClient(which_, &client_) != S_OK) return false;
  WAVEFORMATEX wf{WAVE_FORMAT_IEEE_FLOAT, 1, kSampleRate, kSampleRate * 4, 4, 32, 0};
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
  // A 60 ms buffer: the server holds up to half of it and plays it through a
  // sink of short blocks; the rest keeps what was written until the server
  // asks for it, room for the largest cushion (DriverDevice::FeedMic).
  if (client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 600000, 0, &wf, nullptr) != S_OK) return false;
  if (client_->SetEventHandle(event_) != S_OK) return false;
  HRESULT hr = direction_ == kCapture ? client_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render_))
                                      : client_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture_));
  return hr == S_OK && client_->Start() == S_OK;
}

void PulsePath::Close() {
  paddingLeft_ = 0;
  serverRanDrySeen_ = 0;
  if (client_) client_->Stop();
  if (capture_) capture_->Release();
  if (render_) render_->Release();
  if (client_) client_->Release();
  capture_ = nullptr;
  render_ = nullptr;
  client_ = nullptr;
}

void PulsePath::Run() {
  try {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) break;
      }
      // While the server is away there is nothing to load the device into;
      // it is loaded again as soon as the server answers.
      if (!client_ && !audio_pulse::WaitConnected(kRetryPause)) continue;
      if (!client_ && !Open()) {
        Close();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, kRetryPause, [&] { return stop_; });
        continue;
      }
      const HANDLE events[2] = {event_, wake_};
      WaitForMultipleObjects(wake_ ? 2 : 1, events, FALSE, 100);
      auto device = device_.lock();
      if (!device) break;
      HRESULT hr = S_OK;
      if (capture_) {
        // The speakers: every recorded period is played into the device's render ring.
        for (;;) {
          BYTE* data = nullptr;
          UINT32 frames = 0;
          DWORD flags = 0;
          hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
          if (hr != S_OK) break;
          device->RenderPeriod(reinterpret_cast<const float*>(data), frames, 1);
          hr = capture_->ReleaseBuffer(frames);
          if (hr != S_OK) break;
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY) hr = S_OK;
      } else {
        hr = FeedMic(*device);
      }
      if (hr < 0) Close();  // invalidated: reopened on the next turn
    }
  } catch (const std::exception& e) {
    writeLog(3, (std::string("virtual device data path: ") + e.what()).c_str());
  }
  Close();
  if (event_) CloseHandle(event_);
  event_ = nullptr;
}

HRESULT PulsePath::FeedMic(DriverDevice& device) {
  UINT32 padding = 0, bufferFrames = 0;
  HRESULT hr = client_->GetCurrentPadding(&padding);
  if (hr == S_OK) hr = client_->GetBufferSize(&bufferFrames);
  if (hr != S_OK) return hr;
  // The server took from the stream since the thread last fed it.
  serverTaking_ = serverTaking_ || padding < paddingLeft_;
  const uint64_t serverRanDry = audio_pulse::ServerUnderflows(client_);
  const auto ranDryNow = static_cast<uint32_t>(serverRanDry - serverRanDrySeen_);
  serverRanDrySeen_ = serverRanDry;
  // Audio is taken (and underflows counted) only while a program records,
  // as on the simulated system.
  if (audio_pulse::VirtualDeviceUse(which_) != audio_pulse::Use::Running) {
    serverTaking_ = false;
    return FeedSilence(padding);
  }
  const DriverDevice::MicFeed feed = device.FeedMic(padding, serverTaking_, ranDryNow);
  if (feed.sawWrite) serverTaking_ = false;
  if (feed.filling) return FeedSilence(padding);
  if (feed.dry) {
    hr = FeedSilence(padding, kSamplesPerPeriod);
    if (hr != S_OK) return hr;
    padding = paddingLeft_;
  }
  const UINT32 room = bufferFrames - std::min(bufferFrames, padding);
  if (const UINT32 frames = std::min(feed.samples, room)) {
    BYTE* data = nullptr;
    hr = render_->GetBuffer(frames, &data);
    if (hr != S_OK) return hr;
    const UINT32 taken = device.TakeMic(reinterpret_cast<float*>(data), frames);
    hr = render_->ReleaseBuffer(taken, 0);
    if (hr != S_OK) return hr;
    padding += taken;
  }
  paddingLeft_ = padding;
  return S_OK;
}

HRESULT PulsePath::FeedSilence(UINT32 padding, UINT32 upTo) {
  HRESULT hr = S_OK;
  while (padding + kSamplesPerPeriod <= upTo) {
    BYTE* data = nullptr;
    hr = render_->GetBuffer(kSamplesPerPeriod, &data);
    if (hr != S_OK) break;
    hr = render_->ReleaseBuffer(kSamplesPerPeriod, AUDCLNT_BUFFERFLAGS_SILENT);
    if (hr != S_OK) break;
    padding += kSamplesPerPeriod;
  }
  paddingLeft_ = padding;
  return hr;
}

}  // namespace driver_standin::detail
