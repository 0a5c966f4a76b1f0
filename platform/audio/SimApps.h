// Simulated applications of other programs on the simulated audio system: a
// recording application and a player. Each opens an endpoint through
// IMMDeviceEnumerator and IAudioClient as another program would (shared
// mode, event driven, the endpoint's mix format, a session under its own
// process id) and runs one thread of its own while started, named "sim-app"
// (another program's work, not the product's).
//
// Threads and locks: the control calls (Open, Start, Stop, Close) belong to
// one controlling thread; the observation calls may come from any thread.
// Each object's lock is innermost and is not held while calling the audio
// system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioSim.h"

namespace audio_sim {

inline constexpr DWORD kRecorderProcessId = 41001;
inline constexpr DWORD kPlayerProcessId = 41002;

// The stream and thread one simulated application runs (shared by the
// recorder and the player).
class SimAppStream {
 public:
  explicit SimAppStream(DWORD processId) : processId_(processId) {}
  ~SimAppStream() { Close(); }
  SimAppStream(const SimAppStream&) = delete;
  SimAppStream& operator=(const SimAppStream&) = delete;

  // Activates and initialises a shared, event-driven stream on the endpoint
  // with its mix format (and `flags` beside), and gets the service
  // `serviceIid` into *service.
  HRESULT Open(const std::wstring& endpointId, uint32_t bufferMs, REFIID serviceIid, void** service,
               DWORD flags = 0);
  // Starts the client and a thread that calls `period` after each wake-up
  // until it fails or the stream stops.
  HRESULT Start(std::function<HRESULT()> period);
  HRESULT Stop();
  // Stops and releases the client (the service must be released before).
  void Close();
  void SetError(HRESULT hr);
  HRESULT Error() const;

  IAudioClient* Client() const { return client_; }
  uint32_t rate = 0;
  uint16_t channels = 0;
  int type = 0;  // the stream's sample type
  uint32_t blockAlign = 0;
  // Guards the owner's observations too; innermost.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;

 private:
  const DWORD processId_;
  IAudioClient* client_ = nullptr;
  HANDLE event_ = nullptr;
  std::thread thread_;
  bool stop_ = false;
  HRESULT error_ = S_OK;
};

// Records an endpoint and keeps every frame with its stream position.
class SimRecorder {
 public:
  struct Packet {
    uint64_t position;  // device position of its first frame
    uint32_t frames;
    DWORD flags;
    std::chrono::steady_clock::time_point arrival;  // when GetBuffer handed it over
  };

  explicit SimRecorder(DWORD processId = kRecorderProcessId);
  ~SimRecorder();  // Close
  SimRecorder(const SimRecorder&) = delete;
  SimRecorder& operator=(const SimRecorder&) = delete;

  // Activates and initialises a stream on the endpoint (the stream exists,
  // not started). bufferMs: the stream's buffer duration; `loopback`: a
  // render endpoint, recording what it plays.
  HRESULT Open(const std::wstring& endpointId, uint32_t bufferMs = 100, bool loopback = false);
  HRESULT Start();
  HRESULT Stop();   // the stream stays initialised
  void Close();     // stops and releases the stream

  uint32_t SampleRate() const { return stream_.rate; }
  uint16_t Channels() const { return stream_.channels; }
  // The first channel of every frame recorded so far, in stream order.
  std::vector<float> Samples() const;
  std::vector<Packet> Packets() const;
  uint64_t FramesRecorded() const;
  // Waits until at least `frames` frames are recorded; false after the timeout.
  bool WaitForFrames(uint64_t frames, uint32_t timeoutMs) const;
  // The first failure of the recording thread (S_OK while none).
  HRESULT Error() const;

 private:
  HRESULT Drain();

  SimAppStream stream_;
  IAudioCaptureClient* capture_ = nullptr;
  std::vector<float> frame_;
  std::vector<float> samples_;  // guarded by stream_.mutex
  std::vector<Packet> packets_;
};

// Plays a source into an endpoint, keeping the stream's buffer filled.
class SimPlayer {
 public:
  struct Write {
    uint64_t position;  // frames written into the stream before this write
    uint32_t frames;
    std::chrono::steady_clock::time_point time;
  };

  explicit SimPlayer(DWORD processId = kPlayerProcessId);
  ~SimPlayer();  // Close
  SimPlayer(const SimPlayer&) = delete;
  SimPlayer& operator=(const SimPlayer&) = delete;

  // Activates and initialises a stream on the endpoint. bufferMs: the
  // stream's buffer duration, which the player keeps filled.
  HRESULT Open(const std::wstring& endpointId, uint32_t bufferMs = 20);
  // Plays the source (read at the stream's rate and channels from frame 0).
  HRESULT Start(std::shared_ptr<CaptureSource> source);
  HRESULT Stop();
  void Close();

  uint32_t SampleRate() const { return stream_.rate; }
  uint16_t Channels() const { return stream_.channels; }
  uint64_t FramesWritten() const;
  std::vector<Write> Writes() const;
  bool WaitForFrames(uint64_t frames, uint32_t timeoutMs) const;
  HRESULT Error() const;

 private:
  HRESULT Fill();

  SimAppStream stream_;
  IAudioRenderClient* render_ = nullptr;
  uint32_t bufferFrames_ = 0;
  std::shared_ptr<CaptureSource> source_;
  std::vector<float> block_;
  uint64_t written_ = 0;  // guarded by stream_.mutex
  std::vector<Write> writes_;
};

}  // namespace audio_sim
