// The simulated recording application and player.
#include "platform/audio/SimApps.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/sim/SimCore.h"
#include "platform/com/ComBase.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Win32.h"

namespace audio_sim {

using detail::SampleType;

// ---- SimAppStream ------------------------------------------------------------------------

HRESULT SimAppStream::Open(const std::wstring& endpointId, uint32_t bufferMs, REFIID serviceIid, void** service,
                           DWORD flags) {
  // Reopening drops the earlier client and event first, so one object never holds the handles of
  // two opens.
  Close();
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) return hr;
  IMMDevice* device = nullptr;
  hr = enumerator->GetDevice(endpointId.c_str(), &device);
  enumerator->Release();
  if (FAILED(hr)) return hr;
  hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
  device->Release();
  if (FAILED(hr)) return hr;
  WAVEFORMATEX* mix = nullptr;
  detail::StreamFormat format;
  hr = client_->GetMixFormat(&mix);
  // A format that ParseFormat cannot read ends the open here, because the recorder and player
  // convert samples by the type and block size it fills in.
  if (SUCCEEDED(hr) && !detail::ParseFormat(mix, &format)) hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (SUCCEEDED(hr)) {
    SetThreadProcessId(processId_);  // the session shows this application's process
    // The buffer length is given in 100 ns units: a bufferMs of 20 becomes 200000.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | flags,
                             static_cast<REFERENCE_TIME>(bufferMs) * 10000, 0, mix, nullptr);
    // Put back to 0 whether or not Initialize succeeded, so a stream this thread opens later is
    // not listed under this application.
    SetThreadProcessId(0);
  }
  CoTaskMemFree(mix);
  if (SUCCEEDED(hr)) {
    // Auto-reset and unset at first: one signal lets one wait through.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = event_ != nullptr ? client_->SetEventHandle(event_) : E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = client_->GetService(serviceIid, service);
  // Any failure after Activate ends up here, so a single Close releases whatever had been made by
  // then.
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  rate = format.rate;
  channels = format.channels;
  type = static_cast<int>(format.type);
  blockAlign = format.blockAlign;
  std::lock_guard<std::mutex> lock(mutex);
  // A kept error is cleared by a successful Open, not by Start: stopping and starting again still
  // reports the earlier failure.
  error_ = S_OK;
  return S_OK;
}

// Calls `period` on a thread of its own after each buffer event, until Stop or the first failed
// result. The mutex is not held during the call, since the recorder's and player's callbacks lock
// it themselves.
HRESULT SimAppStream::Start(std::function<HRESULT()> period) {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  // A thread that ended by itself after an error is still joinable, so Stop is needed before the
  // next Start.
  if (thread_.joinable()) return AUDCLNT_E_NOT_STOPPED;
  HRESULT hr = client_->Start();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Reset before the thread exists; otherwise a restarted thread would see the last Stop's flag
    // and leave at once.
    stop_ = false;
  }
  thread_ = win32_standin::StartThread([this, period = std::move(period)] {
    pthread_setname_np(pthread_self(), "sim-app");
    try {
      for (;;) {
        // The wait's result is not looked at: without a signal the period runs anyway after 200
        // ms.
        WaitForSingleObject(event_, 200);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (stop_) return;
        }
        const HRESULT result = period();
        if (FAILED(result)) {
          SetError(result);
          return;
        }
      }
    } catch (...) {
      SetError(E_FAIL);  // the application's thread ends; its failure is kept
    }
  });
  return S_OK;
}

// Joins the thread before stopping the client, so no period is still using the client when it
// stops. It must not be called from the period callback, which would be joining itself.
HRESULT SimAppStream::Stop() {
  if (!client_) return AUDCLNT_E_NOT_INITIALIZED;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop_ = true;
    }
    // Wakes the thread at once; without it the join could take the rest of the 200 ms wait.
    SetEvent(event_);
    thread_.join();
  }
  return client_->Stop();
}

void SimAppStream::Close() {
  if (client_) {
    // The thread uses both the client and the event, so it has to end before either is let go.
    Stop();
    client_->Release();
    client_ = nullptr;
  }
  if (event_) CloseHandle(event_);
  event_ = nullptr;
}

void SimAppStream::SetError(HRESULT hr) {
  std::lock_guard<std::mutex> lock(mutex);
  // Keeps the first failure since Open; later ones do not replace it.
  if (error_ == S_OK) error_ = hr;
  cv.notify_all();
}

HRESULT SimAppStream::Error() const {
  std::lock_guard<std::mutex> lock(mutex);
  return error_;
}

// ---- SimRecorder ----------------------------------------------------------------------

SimRecorder::SimRecorder(DWORD processId) : stream_(processId) {}

SimRecorder::~SimRecorder() { Close(); }

HRESULT SimRecorder::Open(const std::wstring& endpointId, uint32_t bufferMs, bool loopback) {
  Close();
  const HRESULT hr = stream_.Open(endpointId, bufferMs, IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture_),
                                  loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
  if (FAILED(hr)) return hr;
  // Scratch space for one converted frame, one value per channel; Drain reuses it for every frame.
  frame_.assign(stream_.channels, 0.0f);
  std::lock_guard<std::mutex> lock(stream_.mutex);
  // A successful Open starts an empty recording, while Stop followed by Start adds to the existing
  // one.
  samples_.clear();
  packets_.clear();
  return S_OK;
}

HRESULT SimRecorder::Start() { return stream_.Start([this] { return Drain(); }); }

HRESULT SimRecorder::Stop() { return stream_.Stop(); }

void SimRecorder::Close() {
  // Drain reads through capture_ on the stream's thread, so that thread must have ended before the
  // service is released.
  stream_.Stop();
  if (capture_) capture_->Release();
  capture_ = nullptr;
  stream_.Close();
}

// Takes every queued packet, not just one: the clock may run several periods before it signals the
// event once.
HRESULT SimRecorder::Drain() {
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, &position, nullptr);
    // This is a success code, so the FAILED test below would let it through.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
    if (FAILED(hr)) return hr;
    // Taken before the lock and the conversion, so time spent there does not count as arrival
    // delay.
    const auto arrival = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(stream_.mutex);
      for (UINT32 f = 0; f < frames; ++f) {
        detail::StreamToFloat(data + static_cast<size_t>(f) * stream_.blockAlign, frame_.data(), stream_.channels,
                              static_cast<SampleType>(stream_.type));
        // Only the first channel is kept, so the size of samples_ is also the frame count: a
        // stereo packet of 480 frames adds 480 values. FramesRecorded and WaitForFrames depend on
        // this.
        samples_.push_back(frame_[0]);
      }
      packets_.push_back(Packet{position, frames, flags, arrival});
      stream_.cv.notify_all();
    }
    capture_->ReleaseBuffer(frames);
  }
}

std::vector<float> SimRecorder::Samples() const {
  std::lock_guard<std::mutex> lock(stream_.mutex);
  return samples_;
}

std::vector<SimRecorder::Packet> SimRecorder::Packets() const {
  std::lock_guard<std::mutex> lock(stream_.mutex);
  return packets_;
}

uint64_t SimRecorder::FramesRecorded() const {
  std::lock_guard<std::mutex> lock(stream_.mutex);
  return samples_.size();
}

// Counts frames since Open, not since this call, so it returns at once when enough are already
// there.
bool SimRecorder::WaitForFrames(uint64_t frames, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(stream_.mutex);
  stream_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return samples_.size() >= frames; });
  return samples_.size() >= frames;
}

HRESULT SimRecorder::Error() const { return stream_.Error(); }

// ---- SimPlayer --------------------------------------------------------------------------

SimPlayer::SimPlayer(DWORD processId) : stream_(processId) {}

SimPlayer::~SimPlayer() { Close(); }

HRESULT SimPlayer::Open(const std::wstring& endpointId, uint32_t bufferMs) {
  Close();
  HRESULT hr = stream_.Open(endpointId, bufferMs, IID_IAudioRenderClient, reinterpret_cast<void**>(&render_));
  if (SUCCEEDED(hr)) hr = stream_.Client()->GetBufferSize(&bufferFrames_);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  // Sized for the whole buffer, the most that Fill can ask for in one go.
  block_.assign(static_cast<size_t>(bufferFrames_) * stream_.channels, 0.0f);
  std::lock_guard<std::mutex> lock(stream_.mutex);
  written_ = 0;
  writes_.clear();
  return S_OK;
}

HRESULT SimPlayer::Start(std::shared_ptr<CaptureSource> source) {
  if (!render_) return AUDCLNT_E_NOT_INITIALIZED;
  source_ = std::move(source);
  const HRESULT hr = Fill();  // the first buffer before the stream starts, as players do
  if (FAILED(hr)) return hr;
  return stream_.Start([this] { return Fill(); });
}

HRESULT SimPlayer::Stop() { return stream_.Stop(); }

void SimPlayer::Close() {
  stream_.Stop();
  if (render_) render_->Release();
  render_ = nullptr;
  stream_.Close();
}

HRESULT SimPlayer::Fill() {
  UINT32 padding = 0;
  HRESULT hr = stream_.Client()->GetCurrentPadding(&padding);
  if (FAILED(hr)) return hr;
  // Fills all the free room: a buffer of 960 frames with 480 still queued takes 480. The min keeps
  // the unsigned subtraction from wrapping.
  const UINT32 frames = bufferFrames_ - std::min(padding, bufferFrames_);
  if (frames == 0) return S_OK;
  BYTE* data = nullptr;
  hr = render_->GetBuffer(frames, &data);
  if (FAILED(hr)) return hr;
  uint64_t first = 0;
  {
    std::lock_guard<std::mutex> lock(stream_.mutex);
    first = written_;
  }
  // Silence first, for a player without a source or a source that writes less than asked.
  std::fill(block_.begin(), block_.end(), 0.0f);
  // The source is asked by absolute frame number, so its signal goes on without a break from one
  // fill to the next.
  if (source_) source_->Read(first, block_.data(), frames, stream_.channels, stream_.rate);
  detail::FloatToStream(block_.data(), data, static_cast<size_t>(frames) * stream_.channels,
                        static_cast<SampleType>(stream_.type));
  hr = render_->ReleaseBuffer(frames, 0);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(stream_.mutex);
  writes_.push_back(Write{first, frames, std::chrono::steady_clock::now()});
  // Advanced only after the buffer was released successfully; after a failure the next fill asks
  // the source for the same frames again.
  written_ += frames;
  stream_.cv.notify_all();
  return S_OK;
}

uint64_t SimPlayer::FramesWritten() const {
  std::lock_guard<std::mutex> lock(stream_.mutex);
  return written_;
}

std::vector<SimPlayer::Write> SimPlayer::Writes() const {
  std::lock_guard<std::mutex> lock(stream_.mutex);
  return writes_;
}

bool SimPlayer::WaitForFrames(uint64_t frames, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(stream_.mutex);
  stream_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return written_ >= frames; });
  return written_ >= frames;
}

HRESULT SimPlayer::Error() const { return stream_.Error(); }

}  // namespace audio_sim
