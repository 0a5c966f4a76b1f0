// SmartAudioBuffer: the adaptive playout buffer between the frames that come
// back to the capture pipeline and the virtual microphone.
//
// Every push is one received frame; every pull takes exactly n samples and
// fills what the buffer does not hold with silence. The buffer measures each
// frame's latency from its arrival to the playout of its last sample, keeps
// the latest ones for the end-of-call statistics and histogram, and adapts a
// target latency. Playout follows the target only as a bound: when more than
// the maximum target is queued, the oldest whole frames are dropped down to
// the target latency. Below that bound, a queue that stood above the minimum
// target and one frame more at every pull for a second (the burst after a
// late reply) sheds its oldest whole frames down to the minimum target. Both
// drops are counted, and logged at most once a minute.
//
// Lock order: the buffer's one mutex is innermost; no operation calls out
// while holding it. Storage is reserved up front and reused, so pushes and
// pulls do not allocate once the queue has reached its working size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/StaleFill.h"

class SmartAudioBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = Clock::time_point (*)();

  struct Config {
    int sampleRate = 16000;
    float initialTargetMs = 100.0f;
    float minTargetMs = 40.0f;
    float maxTargetMs = 160.0f;
    float jitterMultipliers[3] = {1.0f, 2.0f, 3.5f};
    float underrunStepMs = 10.0f;
    float decreaseStepMs = 5.0f;
    float smallStepMs = 2.5f;
    uint64_t intervalWindowSize = 50;
    uint64_t latencyWindowSize = 100;
    float underrunFactor = 1.5f;
    float highFactor = 1.5f;
    float lowFraction = 0.5f;
    float slightlyLowFactor = 0.8f;
    float slightlyHighFactor = 1.1f;
    int bucketWidthMs = 10;
    int bucketCount = 20;
  };

  struct LatencyStats {
    double minMs = 0;
    double maxMs = 0;
    double meanMs = 0;
    double stddevMs = 0;
    size_t count = 0;
  };

  explicit SmartAudioBuffer(const Config& config, NowFunction now = &Clock::now);

  // Queues one received frame; an empty frame is ignored.
  void Push(const std::vector<float>& frame);
  // out becomes n samples: the oldest queued ones, then zeros.
  void Pull(std::vector<float>& out, size_t n);
  // Queued audio in milliseconds.
  double GetBufferedMs();
  // Back to the start values (the mode is kept).
  void Reset();
  // The latency histogram text.
  void GetHistogramReport(std::string& out);
  // Statistics of the latency window.
  LatencyStats GetLatencyStats();

  // The adaptive target latency (ms) and the counters behind it.
  float GetTargetLatencyMs();
  uint64_t GetUnderruns();
  uint64_t GetPushes();
  // Frames dropped to bound the delay since the last reset.
  uint64_t GetDroppedFrames();
  void SetMode(int mode);

 private:
  // A first-in first-out ring that grows when full and never shrinks.
  template <typename T>
  class Ring {
   public:
    explicit Ring(size_t capacity) : mData(capacity ? capacity : 1) {}
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    void clear() { mHead = mSize = 0; }
    T& front() { return mData[mHead]; }
    T& operator[](size_t i) { return mData[(mHead + i) % mData.size()]; }
    void push_back(const T& v) {
      if (mSize == mData.size()) Grow();
      mData[(mHead + mSize) % mData.size()] = v;
      ++mSize;
    }
    void pop_front() {
      mHead = (mHead + 1) % mData.size();
      --mSize;
    }

   private:
    void Grow() {
      std::vector<T> bigger(mData.size() * 2);
      for (size_t i = 0; i < mSize; ++i) bigger[i] = (*this)[i];
      mData.swap(bigger);
      mHead = 0;
    }
    std::vector<T> mData;
    size_t mHead = 0;
    size_t mSize = 0;
  };

  struct RollingWindow {
    explicit RollingWindow(uint64_t cap) : values(cap), capacity(cap) {}
    void Add(double x);
    void Clear();
    size_t Count() const { return values.size(); }
    Ring<double> values;
    uint64_t capacity;
    double sum = 0, sumSquares = 0, min = 0, max = 0;
    bool hasValue = false;
  };

  struct Packet {
    Clock::time_point arrival;
    size_t samples = 0;
    size_t consumed = 0;
  };

  void AdjustTargetLocked();
  void DropBacklogLocked();
  // At a pull, before it takes: the standing excess beyond the minimum target.
  void ShedStaleLocked(Clock::time_point now);
  // Drops up to `samples` of the oldest whole frames after the one being
  // played; returns the frames dropped.
  uint64_t DropOldestFramesLocked(size_t samples);
  // The frames dropped since the last log line when a line is due; 0 otherwise.
  uint64_t DropsToLogLocked(Clock::time_point now);
  void LogDrops(uint64_t sinceLast, uint64_t inAll) const;
  // Pull's playout: the oldest n samples into out, the latency of each frame finished.
  void PlayOutLocked(std::vector<float>& out, size_t n, Clock::time_point now);
  double BufferedMsLocked() const;

  const Config mConfig;
  const NowFunction mNow;
  std::mutex mMutex;
  Ring<float> mSamples;
  Ring<Packet> mPackets;
  float mTargetLatencyMs;
  int mMode = 0;
  Clock::time_point mLastPush{};
  bool mHasLastPush = false;
  int mIncreaseCount = 0;
  int mDecreaseCount = 0;
  uint64_t mUnderrunsSeen = 0;
  RollingWindow mIntervals;
  RollingWindow mLatencies;
  uint64_t mPushes = 0;
  uint64_t mUnderruns = 0;
  uint64_t mDroppedFrames = 0;
  uint64_t mDroppedSinceLog = 0;
  Clock::time_point mLastDropLog{};
  bool mHasDropLog = false;
  StaleFillShedder mStale;
};
