// The outgoing pipeline: the user's microphone, through the echo-cancelling
// voice DMO (a 20 ms multimedia timer drives the frame tick) or straight from
// the WASAPI capture engine (its worker drives the tick when no DMO exists),
// gathered into 320-sample frames, processed locally or by the processing
// service, smoothed in the playout buffer and written to the virtual
// microphone through the driver data path.
//
// Bodies by duty: QuorvelCapture.cpp (construction, frame tick),
// QuorvelCaptureConnection.cpp (connection and status threads),
// QuorvelCaptureRun.cpp (run loop, start, stop), QuorvelCaptureCalls.cpp
// (call tracking, buffer reset, dumps).
//
// Threads: the capture supervisor (construction, Run, destruction), the
// timer thread (TimerCallback), the WASAPI worker (CompleteBuffer, Error),
// the connection and status threads, the network monitor (online flag), the
// writer thread (GetFilledBuffer), the streaming client's threads (its state
// callback), the settings thread (the mic-volume slot), the stream control
// thread (the stream start and stop of a call, and the end-of-call network
// statistics, which take mConnectMutex).
//
// Lock order: mTickMutex, then mConnectMutex or mDeviceMutex; mTimerLock and
// mPendingLock are innermost (nothing is called under them that takes
// another lock of this object, apart from the pool's lock under
// mPendingLock). ConnectToServer never holds mConnectMutex while it fetches
// the server list or builds a client: it prepares outside and swaps under
// the lock. It lets go of the previous DMO and the previous client only
// after passing mTickMutex (holding no lock), so that neither goes on a
// tick's thread. StopCapture stops the timer and joins the WASAPI worker
// without any lock, then passes mTickMutex once so that no tick is running
// when the pending buffers go back; ticks check the capturing flag under
// mTickMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/LocalFrameProcessor.h"
#include "audio/PlxWasapiBase.h"
#include "audio/capture/NetworkMonitor.h"
#include "audio/capture/Notifier.h"
#include "audio/capture/StreamControl.h"
#include "audio/driver/BufferPool.h"
#include "audio/driver/DataWriter.h"
#include "audio/volume/VolumePinning.h"
#include "media/SmartAudioBuffer.h"
#include "platform/audio/StaleFill.h"
#include "media/WavPlayer.h"
#include "media/WavRecorder.h"
#include "platform/system/MmTimer.h"
#include "streaming/AudioStreamer.h"
#include "streaming/RoutingTable.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinSync.h"

class Controller;
class PlxConsDeviceInterface;
class VoiceDMO;

class QuorvelCapture : public PlxWasapiBase, public corvash::CvsWinCoreAudioCaptureCallbackInterface {
 public:
  static constexpr unsigned kFrameSamples = 320;
  static constexpr unsigned kTimerPeriodMs = 20;
  static constexpr const char* kVirtualMicName = "Virtual Mic (Quorvel.ai)";
  // The placeholder client's endpoint until the first ConnectToServer, which
  // replaces the client; its host is not looked up.
  static constexpr const char* kDefaultStreamingEndpoint = "stream.quorvel.example:443";

  // Throws std::invalid_argument "Invalid default configuration for AGC",
  // std::runtime_error "Cannot initialize networking." or "Cannot create the
  // filter.", or the playout buffer's exception. The server-list argument is
  // not used (ConnectToServer reads the setting).
  QuorvelCapture(std::shared_ptr<Controller> controller, PlxConsDeviceInterface& deviceInterface,
                 const std::string& serverListUrl = std::string());
  ~QuorvelCapture() override;
  QuorvelCapture(const QuorvelCapture&) = delete;
  QuorvelCapture& operator=(const QuorvelCapture&) = delete;

  // Blocks until the stop event; lets StartCapture's exceptions through after
  // everything was stopped and both threads joined. May be called again.
  void Run();

  // WASAPI engine callbacks (worker thread).
  void CompleteBuffer(const BYTE* data, uint32_t frames, uint32_t flags) override;
  void Error(HRESULT hr) override;

  // The multimedia timer's callback; `user` is the pipeline.
  static void CALLBACK TimerCallback(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);

  // Volume pinning of the virtual microphone.
  bool StartMonitoringDevice(const std::string& friendlyName);
  void SetVirtualMicVolume(int percent);
  // A capture whose start found no virtual microphone to pin (it comes back
  // a moment after a sound server that was away) pins it once it is there.
  // The run's thread, between its passes.
  void RetryVolumePinning();

  // Device samples to float (see the conversion notes in QuorvelCapture.cpp).
  static int64_t ConvertToFloat(uint32_t srcRate, uint32_t srcChannels, uint32_t srcFormat, uint32_t dstRate,
                                uint32_t dstChannels, uint32_t dstFormat, const uint8_t* src, uint32_t srcBytes,
                                float* dst, uint32_t dstBytes);

  // Runs of silence in the output for want of data (no DMO or playout samples
  // for a whole tick of a call), with the output position (samples written
  // to the virtual microphone) at which each began and its length.
  struct GapStats {
    uint64_t gaps = 0;
    uint64_t samplesWritten = 0;
    std::vector<uint64_t> positions;
    std::vector<uint64_t> lengths;  // samples of each gap kept in positions
    uint64_t roads[4] = {};  // ticks of a call by road: pass-through, local, accent, local for want of a connection
    uint64_t playoutDrops = 0;  // frames the playout buffer dropped in this call to bound the delay
    uint64_t accumulationDrops = 0;  // samples the accumulation dropped to bound the delay
  };
  GapStats Gaps();

 protected:
  bool ConnectToServer();
  void Disconnect();
  void ConnectionThread();
  void StatusThread();
  // Starts a health check of the present client on a thread of its own,
  // unless one is still running; its answer lands in mHealth. The check may
  // take seconds, so the status thread never waits for it.
  void StartHealthCheck();
  // The wait before the next connect attempt after one failed after `ms`:
  // 5 s longer, at most 15 minutes.
  static int NextReconnectIntervalMs(int ms);
  void LogNetworkLatency(bool force);
  void UpdateSignalQuality();
  void StartCapture();
  void StopCapture();

 private:
  friend struct QuorvelCaptureTestAccess;

  struct Route {
    std::string endpoint;
    std::string model;
    std::string speakerEmbedding;
    int modelDelayMs = 0;
  };
  // Which road a tick's frames took.
  enum class TickMode { PassThrough = 0, Local = 1, Accent = 2, Fallback = 3 };

  // Frame tick.
  void Tick(float* io, unsigned n, bool timerDriven);
  void ProcessTick(float* io, size_t n);
  void PullDmoOutput(unsigned n);
  bool TakeAccumulatedSamples(float* out, unsigned n);
  // After a tick's take: drops what stood in the accumulation for a second (see mAccumulationShed).
  void ShedStandingAccumulation();
  void ReceiveFromStreamer(bool processingEnabled, const std::shared_ptr<quorvel_streamer::AudioStreamer>& client);
  // The local road; with `offerToService` each frame is also offered to
  // the service (OfferToService).
  void ProcessLocalOnly(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client, bool offerToService);
  bool IsVirtualMicInUse(size_t& bytesPerTick, unsigned n);
  // The accent road is open: connected, not in the local loop, the client
  // not failed.
  bool ServiceRoadOpen(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client) const;
  // The reply watch: false once frames went out for a reply window without
  // a reply within it.
  bool RepliesFlowing(const quorvel_streamer::AudioStreamer& client);
  // The live rule: the road is open and replies flow.
  bool IsLive(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client);
  // Sends a frame of the fallback road to a service that went silent,
  // without ever waiting for room in the client's send queue.
  void OfferToService(quorvel_streamer::AudioStreamer& client, const float* frame);
  void WriteToDriver(const float* samples, size_t bytes);
  void NoteGap(bool shortTick, unsigned n);
  // A report throttled to one a minute (wait-seam time) is due.
  static bool ReportDue(std::optional<std::chrono::steady_clock::time_point>& last);
  // Takes the pipeline out of the set a timer callback may reach.
  void ForgetTimerCallbacks();
  // Builds the DMO on the chosen microphone and speaker unless one exists;
  // tells the Controller whether the capture has its echo canceller.
  void BuildVoiceDmo();
  // While capturing: a new DMO on the devices chosen now takes the place of
  // the current one (or of none), the old one going once no tick uses it.
  void RebuildVoiceDmo();
  // Empties the pointer and hands back the object it held (null when none):
  // the caller decides where it goes once no tick can hold it any more.
  std::shared_ptr<VoiceDMO> ReleaseDmo();
  // Lets go of an object swapped out of the pipeline once the tick that may
  // have taken it before the swap has ended, so that its last reference (and
  // a teardown that joins threads) never falls to a tick's thread under the
  // tick lock. Called holding no lock of this object.
  template <typename T>
  void ReleaseAfterTicks(std::shared_ptr<T>& object) {
    if (!object) return;
    { std::lock_guard<std::mutex> tick(mTickMutex); }
    object.reset();
  }
  std::shared_ptr<VoiceDMO> CurrentDmo();
  std::shared_ptr<quorvel_streamer::AudioStreamer> Client();
  void AppendFrameToRecorders(WavRecorder& recorder, const float* frame, size_t n);
  // Timer: set or kill under mTimerLock (id 0 after a kill).
  void StartTimer(bool requireCapturing);
  void KillTimer();

  // Calls.
  void OnVirtualMicUsageChanged(bool inUse);
  void CallStarted(bool byMicCheck);
  void CallEnded(bool byMicCheck);
  // The network statistics of a call that streamed (stream control thread).
  void ReportNetworkStats(quorvel_streamer::AudioStreamer& client);
  void ResetBuffers();
  void SaveDumps();

  // Writer side.
  static TransferEntry* GetFilledBufferCallback(void* user);
  TransferEntry* GetFilledBuffer();
  void ReturnPendingBuffers();

  // Start steps under mDeviceMutex; they throw std::runtime_error.
  void StartCaptureLocked();

  std::shared_ptr<Controller> mController;

  // Local processing.
  LocalFrameProcessor mFrames;

  // Capture sources.
  corvash::CvsWinCoreAudioCapture mEngine;
  std::mutex mTimerLock;  // timer id, timer running, the DMO pointer
  std::shared_ptr<VoiceDMO> mDmo;
  UINT mTimerId = 0;
  WavPlayer mInputPlayer;
  std::atomic<bool> mInputFinished{false};

  // Buffers (tick thread, under mTickMutex).
  std::deque<int16_t> mAccumulation;
  // A short tick keeps the part of a frame that did come, and each later
  // tick takes a frame from it and tops it up again: that part stays as
  // delay for the rest of the call. The accumulation holds nothing after a
  // take otherwise, so what stood there a second goes, in 10 ms blocks.
  StaleFillShedder mAccumulationShed{0, kFrameSamples / 2, 0};
  std::atomic<uint64_t> mAccumulationDrops{0};
  std::vector<float> mMicInput;
  std::unique_ptr<SmartAudioBuffer> mPlayout;
  std::vector<float> mPullScratch;
  std::vector<float> mReceiveScratch;
  std::vector<float> mFrameScratch;
  std::vector<float> mPacketScratch;

  // Streaming (mConnectMutex).
  std::mutex mConnectMutex;
  std::shared_ptr<quorvel_streamer::AudioStreamer> mStreamer;
  std::shared_ptr<quorvel_streamer::RoutingTable> mRoutingTable;
  std::optional<Route> mRoute;
  std::vector<float> mSpeakerEmbedding;
  std::string mModelName;
  // Reply watch of the live road (tick thread): since when frames are being
  // sent to this client, and when the last reply came.
  const quorvel_streamer::AudioStreamer* mWatchedClient = nullptr;
  std::chrono::steady_clock::time_point mSendingSince{};
  std::chrono::steady_clock::time_point mLastReply{};
  uint64_t mRepliesSeen = 0;
  std::atomic<int> mReplyWindowMs{1000};
  // Offers of the fallback road (tick thread): the client's written count
  // when last seen, and the frames offered since it last moved.
  static constexpr unsigned kOffersAhead = 10;
  uint64_t mOfferWrittenSeen = 0;
  unsigned mOffersAhead = 0;
  // A frame of this call went into a stream (tick thread): the call has
  // network statistics to report.
  bool mCallStreamed = false;

  // Output.
  std::unique_ptr<DataWriter> mWriter;
  corvash::CvsWinCriticalSection mPendingLock;
  PendingList mPending;

  // Dumps and injection.
  WavRecorder mMicRecorder;
  WavRecorder mSentRecorder;
  WavRecorder mReceivedRecorder;
  WavPlayer mInjectionPlayer;
  int mDropout = 0;

  // State flags.
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mCapturing{false};
  std::atomic<bool> mTimerRunning{false};
  std::atomic<bool> mWasapiDriven{false};
  std::atomic<bool> mNeedsConversion{false};
  std::atomic<bool> mConnected{false};
  std::atomic<bool> mLoopbackOnLatency{false};
  std::atomic<bool> mOnline{true};
  std::atomic<bool> mPreviousOnline{true};
  std::atomic<bool> mVirtualMicInUse{false};
  std::atomic<bool> mMicCheckRecording{false};
  std::atomic<bool> mResetRequested{false};
  std::atomic<bool> mActive{false};
  std::atomic<bool> mFirstPacketSent{false};
  bool mLastProcessing = false;
  bool mLastLoopback = false;
  bool mLastConnected = false;
  bool mLastLive = false;

  // Timing and statistics.
  std::chrono::steady_clock::time_point mFirstActiveTick{};
  std::chrono::steady_clock::time_point mFirstPacketTime{};
  std::chrono::steady_clock::time_point mCallStart{};
  std::chrono::steady_clock::time_point mCallEnd{};
  float mVoiceTime = 0;
  float mLastLoggedPlayoutLatency = 0;
  std::optional<std::chrono::steady_clock::time_point> mLastPlayoutCheck;
  std::optional<std::chrono::steady_clock::time_point> mLastMissingDmoReport;
  std::optional<std::chrono::steady_clock::time_point> mLastDmoDisabledReport;
  std::optional<std::chrono::steady_clock::time_point> mLastLatencyWarning;
  std::atomic<int> mNetworkScore{-1};
  int64_t mLastLoggedRoundTrip = 0;
  int64_t mLastLatencyLogMs = 0;
  int mStatusTicks = 0;
  std::atomic<bool> mHealth{true};
  std::atomic<bool> mHealthCheckRunning{false};

  // Gaps (tick thread writes, readers under mGapMutex).
  std::mutex mGapMutex;
  GapStats mGaps;
  bool mInGap = false;
  bool mPlayoutShort = false;
  TickMode mLastMode = TickMode::PassThrough;  // the road of the last tick (tick thread)
  static constexpr size_t kGapPositionsKept = 1000;

  // Volume pinning.
  VolumePinning mPinning{VolumePinning::Pipeline::Capture};

  // Locks and threads.
  std::mutex mDeviceMutex;
  std::mutex mTickMutex;
  std::thread mConnectionThread;
  std::thread mStatusThread;
  std::thread mHealthThread;  // started by the status thread, joined by it or the destructor
  std::shared_ptr<Notifier> mNotifier;
  NetworkMonitor mNetworkMonitor;
  // Starts and stops streams for the tick, which never waits on the network.
  StreamControl mStreamControl;
};
