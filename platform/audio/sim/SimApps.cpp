// The simulated recording application and player.
#include "platform/audio/SimApps.h"

#include <algorithm>
#include <exception>

#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/sim/SimCore.h"
#include "platform/com/ComBase.h"
#include "platform/win32/Win32.h"

namespace audio_sim {

namespace {

using detail::StreamFormat;

template <class T>
void ReleaseInto(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Activates an audio client on the endpoint and initialises it in shared,
// event-driven mode with the endpoint's mix format, as the given process.
HRESULT OpenClient(const std::wstring& endpointId, DWORD processId, uint32_t bufferMs, IAudioClient** client,
                   HANDLE* event, StreamFormat* format) {
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) return hr;
  IMMDevice* device = nullptr;
  hr = enumerator->GetDevice(endpointId.c_str(), &device);
  enumerator->Release();
  if (FAILED(hr)) return hr;
  IAudioClient* c = nullptr;
  hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&c));
  device->Release();
  if (FAILED(hr)) return hr;
  WAVEFORMATEX* mix = nullptr;
  hr = c->GetMixFormat(&mix);
  if (SUCCEEDED(hr) && !detail::ParseFormat(mix, format)) hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (SUCCEEDED(hr)) {
    SetThreadProcessId(processId);
    hr = c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                       static_cast<REFERENCE_TIME>(bufferMs) * 10000, 0, mix, nullptr);
    SetThreadProcessId(0);
  }
  CoTaskMemFree(mix);
  HANDLE e = nullptr;
  if (SUCCEEDED(hr)) {
    e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (e == nullptr) hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = c->SetEventHandle(e);
  if (FAILED(hr)) {
    c->Release();
    if (e) CloseHandle(e);
    return hr;
  }
  *client = c;
  *event = e;
  return S_OK;
}

}  // namespace

// ---- SimRecorder ----------------------------------------------------------------------

SimRecorder::SimRecorder(DWORD processId) : processId_(processId) {}

SimRecorder::~SimRecorder() { Close(); }

HRESULT SimRecorder::Open(const std::wstring& endpointId, uint32_t bufferMs) {
  Close();
  StreamFormat format;
  HRESULT hr = OpenClient(endpointId, processId_, bufferMs, &client_, &event_, &format);
  if (FAILED(hr)) return hr;
  hr = client_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture_));
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  rate_ = format.rate;
  channels_ = format.channels;
  type_ = static_cast<int>(format.type);
  blockAlign_ = format.blockAlign;
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
  packets_.clear();
  error_ = S_OK;
  return S_OK;
}

HRESULT SimRecorder::Start() {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  if (thread_.joinable()) return AUDCLNT_E_NOT_STOPPED;
  HRESULT hr = client_->Start();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return S_OK;
}

HRESULT SimRecorder::Stop() {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    SetEvent(event_);
    thread_.join();
  }
  return client_->Stop();
}

void SimRecorder::Close() {
  if (client_) Stop();
  ReleaseInto(capture_);
  ReleaseInto(client_);
  if (event_) CloseHandle(event_);
  event_ = nullptr;
}

void SimRecorder::Run() {
  try {
    std::vector<float> frame(channels_);
    for (;;) {
      WaitForSingleObject(event_, 200);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      for (;;) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
        HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, &position, nullptr);
        if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
        if (FAILED(hr)) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (error_ == S_OK) error_ = hr;
          cv_.notify_all();
          return;
        }
        const auto arrival = std::chrono::steady_clock::now();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (UINT32 f = 0; f < frames; ++f) {
            detail::StreamToFloat(data + static_cast<size_t>(f) * blockAlign_, frame.data(), channels_,
                                  static_cast<detail::SampleType>(type_));
            samples_.push_back(frame[0]);
          }
          packets_.push_back(Packet{position, frames, flags, arrival});
          cv_.notify_all();
        }
        capture_->ReleaseBuffer(frames);
      }
    }
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == S_OK) error_ = E_FAIL;
    cv_.notify_all();
  }
}

std::vector<float> SimRecorder::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::vector<SimRecorder::Packet> SimRecorder::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

uint64_t SimRecorder::FramesRecorded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

bool SimRecorder::WaitForFrames(uint64_t frames, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return samples_.size() >= frames || error_ != S_OK; }) &&
         samples_.size() >= frames;
}

HRESULT SimRecorder::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// ---- SimPlayer --------------------------------------------------------------------------

SimPlayer::SimPlayer(DWORD processId) : processId_(processId) {}

SimPlayer::~SimPlayer() { Close(); }

HRESULT SimPlayer::Open(const std::wstring& endpointId, uint32_t bufferMs) {
  Close();
  StreamFormat format;
  HRESULT hr = OpenClient(endpointId, processId_, bufferMs, &client_, &event_, &format);
  if (SUCCEEDED(hr)) hr = client_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render_));
  if (SUCCEEDED(hr)) hr = client_->GetBufferSize(&bufferFrames_);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  rate_ = format.rate;
  channels_ = format.channels;
  type_ = static_cast<int>(format.type);
  block_.assign(static_cast<size_t>(bufferFrames_) * channels_, 0.0f);
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = 0;
  writes_.clear();
  error_ = S_OK;
  return S_OK;
}

HRESULT SimPlayer::Start(std::shared_ptr<CaptureSource> source) {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  if (thread_.joinable()) return AUDCLNT_E_NOT_STOPPED;
  source_ = std::move(source);
  HRESULT hr = Fill();  // the first buffer before the stream starts, as players do
  if (SUCCEEDED(hr)) hr = client_->Start();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return S_OK;
}

HRESULT SimPlayer::Stop() {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    SetEvent(event_);
    thread_.join();
  }
  return client_->Stop();
}

void SimPlayer::Close() {
  if (client_) Stop();
  ReleaseInto(render_);
  ReleaseInto(client_);
  if (event_) CloseHandle(event_);
  event_ = nullptr;
}

HRESULT SimPlayer::Fill() {
  UINT32 padding = 0;
  HRESULT hr = client_->GetCurrentPadding(&padding);
  if (FAILED(hr)) return hr;
  const UINT32 frames = bufferFrames_ - std::min(padding, bufferFrames_);
  if (frames == 0) return S_OK;
  BYTE* data = nullptr;
  hr = render_->GetBuffer(frames, &data);
  if (FAILED(hr)) return hr;
  uint64_t first = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = written_;
  }
  std::fill(block_.begin(), block_.end(), 0.0f);
  if (source_) source_->Read(first, block_.data(), frames, channels_, rate_);
  detail::FloatToStream(block_.data(), data, static_cast<size_t>(frames) * channels_,
                        static_cast<detail::SampleType>(type_));
  hr = render_->ReleaseBuffer(frames, 0);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.push_back(Write{first, frames, std::chrono::steady_clock::now()});
  written_ += frames;
  cv_.notify_all();
  return S_OK;
}

void SimPlayer::Run() {
  try {
    for (;;) {
      WaitForSingleObject(event_, 200);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      HRESULT hr = Fill();
      if (FAILED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_ == S_OK) error_ = hr;
        cv_.notify_all();
        return;
      }
    }
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == S_OK) error_ = E_FAIL;
    cv_.notify_all();
  }
}

uint64_t SimPlayer::FramesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

std::vector<SimPlayer::Write> SimPlayer::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

bool SimPlayer::WaitForFrames(uint64_t frames, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return written_ >= frames || error_ != S_OK; }) &&
         written_ >= frames;
}

HRESULT SimPlayer::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace audio_sim
