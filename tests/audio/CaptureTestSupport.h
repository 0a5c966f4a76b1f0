// The capture pipeline on the simulated audio system with the virtual-device
// stand-in installed: a 16 kHz mono microphone playing a tone, a 16 kHz mono
// speaker, a Controller that selects both, an open device interface, and
// `Run` on a thread of its own as the capture supervisor runs it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriverTestSupport.h"
#include "audio/capture/QuorvelCapture.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "core/Controller.h"
#include "platform/audio/SimApps.h"
#include "tests/core/FakeApp.h"
#include "tests/streaming/StreamingTestSupport.h"

// Reaches the pipeline's insides for the tick tables.
struct QuorvelCaptureTestAccess {
  static void ProcessTick(QuorvelCapture& c, float* io, size_t n) { c.ProcessTick(io, n); }
  // A tick's processing as the timer runs it: under the tick lock.
  static void ProcessTickLocked(QuorvelCapture& c, float* io, size_t n) {
    std::lock_guard<std::mutex> lock(c.mTickMutex);
    c.ProcessTick(io, n);
  }
  static bool ConnectToServer(QuorvelCapture& c) { return c.ConnectToServer(); }
  static void SetFlags(QuorvelCapture& c, bool connected, bool loopback) {
    c.mConnected = connected;
    c.mLoopbackOnLatency = loopback;
  }
  static bool WasapiDriven(QuorvelCapture& c) { return c.mWasapiDriven.load(); }
  static bool HasDmo(QuorvelCapture& c) { return c.CurrentDmo() != nullptr; }
  static UINT TimerId(QuorvelCapture& c) {
    std::lock_guard<std::mutex> lock(c.mTimerLock);
    return c.mTimerId;
  }
  static std::shared_ptr<quorvel_streamer::AudioStreamer> Client(QuorvelCapture& c) { return c.Client(); }
  static bool Capturing(QuorvelCapture& c) { return c.mCapturing.load(); }
  // 0 pass-through, 1 local, 2 accent, 3 local for want of a live connection.
  static int LastMode(QuorvelCapture& c) { return static_cast<int>(c.mLastMode); }
  static void SetClient(QuorvelCapture& c, std::shared_ptr<quorvel_streamer::AudioStreamer> client) {
    std::lock_guard<std::mutex> lock(c.mConnectMutex);
    c.mStreamer = std::move(client);
  }
  static bool Connected(QuorvelCapture& c) { return c.mConnected.load(); }
  static bool Online(QuorvelCapture& c) { return c.mOnline.load(); }
  static int NextReconnectIntervalMs(int ms) { return QuorvelCapture::NextReconnectIntervalMs(ms); }
  // Between ticks: what the accumulation holds, and `n` samples put at its
  // head as a short tick leaves the part of a frame that came.
  static size_t Accumulated(QuorvelCapture& c) {
    std::lock_guard<std::mutex> lock(c.mTickMutex);
    return c.mAccumulation.size();
  }
  static void LeavePartialFrame(QuorvelCapture& c, size_t n) {
    std::lock_guard<std::mutex> lock(c.mTickMutex);
    c.mAccumulation.insert(c.mAccumulation.begin(), n, int16_t{0});
  }
  // Returns once a tick in progress has ended (every tick holds the tick lock).
  static void AwaitTickInFlight(QuorvelCapture& c) { std::lock_guard<std::mutex> lock(c.mTickMutex); }
  // True when no tick was in flight (the lock is taken and given back at once).
  static bool TryTickLock(QuorvelCapture& c) {
    std::unique_lock<std::mutex> lock(c.mTickMutex, std::try_to_lock);
    return lock.owns_lock();
  }

  // Connection supervision, driven by the test without the run loop.
  static void SetRunning(QuorvelCapture& c, bool running) { c.mRunning = running; }
  static void SetOnline(QuorvelCapture& c, bool online) { c.mOnline = online; }
  static void SetHealth(QuorvelCapture& c, bool healthy) { c.mHealth = healthy; }
  static bool LoopbackOnLatency(QuorvelCapture& c) { return c.mLoopbackOnLatency.load(); }
  static void ConnectionThread(QuorvelCapture& c) { c.ConnectionThread(); }
  static void StatusThread(QuorvelCapture& c) { c.StatusThread(); }
  static void Notify(QuorvelCapture& c) { c.mNotifier->Notify(); }
  static void LogNetworkLatency(QuorvelCapture& c, bool force) { c.LogNetworkLatency(force); }

  // Buffer contents as the run loop's latency check reads them.
  static void FillMicInput(QuorvelCapture& c, size_t samples) {
    std::lock_guard<std::mutex> lock(c.mTickMutex);
    c.mMicInput.assign(samples, 0.0f);
  }
  static void FillAccumulation(QuorvelCapture& c, size_t samples) {
    std::lock_guard<std::mutex> lock(c.mTickMutex);
    c.mAccumulation.assign(samples, 0);
  }
  static void FillPlayout(QuorvelCapture& c, size_t frames) {
    c.mPlayout->Reset();
    const std::vector<float> frame(QuorvelCapture::kFrameSamples, 0.0f);
    for (size_t i = 0; i < frames; ++i) c.mPlayout->Push(frame);
  }
};

// Makes the client's average round trip `seconds` (in whole milliseconds,
// truncated) over `count` responses; fewer than 100 leave it unmeasured.
inline void SetRoundTrips(quorvel_streamer::AudioStreamer& client, double seconds, int count) {
  auto& window = const_cast<quorvel_streamer::RoundTripWindow&>(client.round_trip_window());
  window.Clear();
  for (int i = 0; i < count; ++i) window.Add(seconds);
}

// The settings every capture test starts from (and a fresh voice-capture
// stand-in, real-time waits, the computer online).
void UseCaptureTestSettings();

class CaptureTest : public DriverTest {
 protected:
  static inline const std::wstring kMic = L"{0.0.1.00000000}.{capture-mic}";
  static inline const std::wstring kMic2 = L"{0.0.1.00000000}.{capture-headset}";
  static inline const std::wstring kSpeaker = L"{0.0.0.00000000}.{capture-speaker}";

  void SetUp() override;
  void TearDown() override;

 public:
  void SelectMicrophone(const std::wstring& id, const std::wstring& name);
  // Starts `Run` on its thread; `failure` receives an escaping exception's text.
  void StartRun();
  // Signals the stop event and joins the run thread; false when it did not
  // end within `timeoutMs`.
  bool StopRun(int timeoutMs = 5000);
  bool RunEnded() const { return runEnded.load(); }
  // Starts the simulated recording application on the virtual microphone.
  void StartRecorder();
  void StopRecorder();

  streaming_test::LogCapture log;
  FakeApp app;
  std::shared_ptr<Controller> controller;
  PlxConsDeviceInterface dev;
  std::unique_ptr<QuorvelCapture> capture;
  std::unique_ptr<audio_sim::SimRecorder> recorder;
  std::thread runThread;
  std::atomic<bool> runEnded{false};
  std::string failure;
};
