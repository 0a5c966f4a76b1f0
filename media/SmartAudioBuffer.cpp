/*
 * Queues received audio twice over: as single samples for playout and as packets that remember
 * arrival time and length, so both queues must always shrink together. Push stores a frame, adapts
 * the target latency and then trims a backlog; Pull sheds standing excess, then plays out and
 * records the latency of finished frames. Those latencies and the underruns counted by Pull feed
 * the next adaptation in Push. Public operations take the mutex, the methods ending in Locked
 * expect it held, and log lines are written after it is released.
 */
#include "media/SmartAudioBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/LogPrintf.h"

namespace {

// Room for two seconds of audio before the queue first has to grow.
constexpr size_t kInitialSampleCapacity = 32000;
constexpr size_t kInitialPacketCapacity = 128;
// Drops of backlog are logged at most this often.
constexpr auto kDropLogInterval = std::chrono::minutes(1);

double Ms(SmartAudioBuffer::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// Keeps running sums so that mean and deviation need no rescan. The sums cover the values still in
// the window, but min and max cover every value since Clear, including those that have left it. A
// capacity of 0 records nothing.
void SmartAudioBuffer::RollingWindow::Add(double x) {
  if (capacity == 0) return;
  if (values.size() >= capacity) {
    double old = values.front();
    values.pop_front();
    sum -= old;
    sumSquares -= old * old;
  }
  values.push_back(x);
  sum += x;
  sumSquares += x * x;
  if (!hasValue) {
    min = max = x;
    hasValue = true;
  } else {
    min = std::min(min, x);
    max = std::max(max, x);
  }
}

void SmartAudioBuffer::RollingWindow::Clear() {
  values.clear();
  sum = sumSquares = min = max = 0;
  hasValue = false;
}

// A null clock function falls back to the steady clock. The stale limit is the minimum target in
// samples, 40 ms at 16000 Hz being 640; negative settings are raised to 0 first because converting
// a negative float to unsigned is undefined.
SmartAudioBuffer::SmartAudioBuffer(const Config& config, NowFunction now)
    : mConfig(config),
      mNow(now ? now : &Clock::now),
      mSamples(kInitialSampleCapacity),
      mPackets(kInitialPacketCapacity),
      mTargetLatencyMs(config.initialTargetMs),
      mIntervals(config.intervalWindowSize),
      mLatencies(config.latencyWindowSize),
      mStale(static_cast<uint32_t>(std::max(0.0f, config.minTargetMs) * static_cast<float>(std::max(config.sampleRate, 0)) /
                                   1000.0f),
             StaleFillShedder::kFrameSamples, StaleFillShedder::kFrameSamples) {}

double SmartAudioBuffer::BufferedMsLocked() const {
  if (mConfig.sampleRate == 0) return 0.0;
  return static_cast<double>(mSamples.size()) * 1000.0 / mConfig.sampleRate;
}

void SmartAudioBuffer::Push(const std::vector<float>& frame) {
  if (frame.empty()) return;
  uint64_t droppedToLog = 0;
  uint64_t droppedInAll = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Read under the lock, so arrival times follow the order of the queue.
    const Clock::time_point now = mNow();
    // The first push after a start or Reset has no predecessor and adds no interval.
    if (mHasLastPush) {
      mIntervals.Add(Ms(now - mLastPush));
    } else {
      mHasLastPush = true;
    }
    mLastPush = now;
    ++mPushes;
    for (float s : frame) mSamples.push_back(s);
    mPackets.push_back(Packet{now, frame.size(), 0});
    // The target is adapted with the new frame counted, and the backlog is then trimmed to that
    // fresh target.
    AdjustTargetLocked();
    DropBacklogLocked();
    droppedToLog = DropsToLogLocked(now);
    droppedInAll = mDroppedFrames;
  }
  if (droppedToLog > 0) LogDrops(droppedToLog, droppedInAll);
}

uint64_t SmartAudioBuffer::DropsToLogLocked(Clock::time_point now) {
  // The first drop is reported at once. Later ones add up until a push or pull finds the interval
  // over.
  if (mDroppedSinceLog == 0 || (mHasDropLog && now - mLastDropLog < kDropLogInterval)) return 0;
  const uint64_t n = mDroppedSinceLog;
  mDroppedSinceLog = 0;
  mLastDropLog = now;
  mHasDropLog = true;
  return n;
}

void SmartAudioBuffer::LogDrops(uint64_t sinceLast, uint64_t inAll) const {
  LogPrintf(2, "Playout buffer above %.0f ms or standing above %.0f ms: dropped %llu old frames (%llu in all).",
            static_cast<double>(mConfig.maxTargetMs), static_cast<double>(mConfig.minTargetMs),
            static_cast<unsigned long long>(sinceLast), static_cast<unsigned long long>(inAll));
}

// More than the maximum target queued (a stall's backlog, or a service that
// returns more audio than it was sent) would otherwise stay as delay for the
// rest of the call: the oldest whole frames go until the target latency is
// left. Only at a frame edge (the oldest frame not partly played), so that no
// frame is cut.
void SmartAudioBuffer::DropBacklogLocked() {
  if (BufferedMsLocked() <= mConfig.maxTargetMs || mConfig.sampleRate <= 0) return;
  const double msPerSample = 1000.0 / mConfig.sampleRate;
  // With a target of 100 ms, a maximum of 160 and 20 ms frames, 180 ms queued loses four frames
  // and stops at 100. The newest frame is never dropped.
  while (mPackets.size() > 1 && mPackets.front().consumed == 0) {
    const size_t oldest = mPackets.front().samples;
    if (BufferedMsLocked() - oldest * msPerSample < mTargetLatencyMs) break;
    for (size_t i = 0; i < oldest; ++i) mSamples.pop_front();
    mPackets.pop_front();
    ++mDroppedFrames;
    ++mDroppedSinceLog;
  }
}

// Frames that came in a burst after a late reply stay queued below the
// maximum target for the rest of the call, each a frame of delay; once the
// queue has stood above the minimum target and a frame more for a second,
// the excess goes. Only at a frame edge, so that no frame is cut.
void SmartAudioBuffer::ShedStaleLocked(Clock::time_point now) {
  if (!mPackets.empty() && mPackets.front().consumed != 0) return;
  const uint32_t stale = mStale.Observe(static_cast<uint32_t>(mSamples.size()), now);
  const uint64_t frames = DropOldestFramesLocked(stale);
  mDroppedFrames += frames;
  mDroppedSinceLog += frames;
}

uint64_t SmartAudioBuffer::DropOldestFramesLocked(size_t samples) {
  uint64_t frames = 0;
  // Only frames that fit whole into the allowance go: 500 samples with 320-sample frames drop one
  // frame and leave 180 unused.
  while (!mPackets.empty() && mPackets.front().consumed == 0 && mPackets.front().samples <= samples) {
    const size_t oldest = mPackets.front().samples;
    for (size_t i = 0; i < oldest; ++i) mSamples.pop_front();
    mPackets.pop_front();
    samples -= oldest;
    ++frames;
  }
  return frames;
}

void SmartAudioBuffer::Pull(std::vector<float>& out, size_t n) {
  out.assign(n, 0.0f);
  uint64_t droppedToLog = 0;
  uint64_t droppedInAll = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const Clock::time_point now = mNow();
    // Shedding comes before playout, so this pull already plays the fresher audio.
    ShedStaleLocked(now);
    droppedToLog = DropsToLogLocked(now);
    droppedInAll = mDroppedFrames;
    PlayOutLocked(out, n, now);
  }
  if (droppedToLog > 0) LogDrops(droppedToLog, droppedInAll);
}

void SmartAudioBuffer::PlayOutLocked(std::vector<float>& out, size_t n, Clock::time_point now) {
  size_t k = std::min(mSamples.size(), n);
  // A short pull counts as one underrun however many samples are missing, even before the first
  // push.
  if (k < n) ++mUnderruns;
  for (size_t i = 0; i < k; ++i) {
    out[i] = mSamples.front();
    mSamples.pop_front();
  }
  // Charges the k samples taken to the packets in order. A 320-sample frame read by pulls of 160
  // is half consumed after the first; the second finishes it and records its latency. Dropped
  // frames never get here, so they do not enter the statistics.
  while (k > 0 && !mPackets.empty()) {
    Packet& p = mPackets.front();
    size_t m = std::min(p.samples - p.consumed, k);
    p.consumed += m;
    if (p.consumed == p.samples) {
      mLatencies.Add(Ms(now - p.arrival));
      mPackets.pop_front();
    }
    k -= m;
  }
}

uint64_t SmartAudioBuffer::GetDroppedFrames() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDroppedFrames;
}

double SmartAudioBuffer::GetBufferedMs() {
  std::lock_guard<std::mutex> lock(mMutex);
  return BufferedMsLocked();
}

// Drops not yet logged are forgotten, but the time of the last log line stays, so the logging
// interval runs on across a reset.
void SmartAudioBuffer::Reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mSamples.clear();
  mPackets.clear();
  mTargetLatencyMs = mConfig.initialTargetMs;
  mHasLastPush = false;
  mIntervals.Clear();
  mLatencies.Clear();
  mPushes = mUnderruns = mUnderrunsSeen = 0;
  mIncreaseCount = mDecreaseCount = 0;
  mDroppedFrames = mDroppedSinceLog = 0;
  mStale.Restart();
}

void SmartAudioBuffer::GetHistogramReport(std::string& out) {
  std::lock_guard<std::mutex> lock(mMutex);
  const int width = mConfig.bucketWidthMs;
  const int buckets = std::max(mConfig.bucketCount, 0);
  std::vector<uint64_t> counts(buckets, 0);
  uint64_t overflow = 0;
  for (size_t i = 0; i < mLatencies.values.size(); ++i) {
    // With 10 ms buckets 37.2 ms falls into bucket 3, shown as 30-39ms. The index stays a double
    // until it is known to be in range, so a huge latency cannot overflow the cast.
    double idx = width > 0 ? std::trunc(mLatencies.values[i] / width) : 0.0;
    if (idx >= buckets) {
      ++overflow;
    } else {
      ++counts[static_cast<size_t>(std::max(idx, 0.0))];
    }
  }
  char line[64];
  out = "Packet Latency Histogram (bucket size: " + std::to_string(width) + "ms):\n";
  for (int i = 0; i < buckets; ++i) {
    std::snprintf(line, sizeof line, "%4d-%4dms: ", i * width, (i + 1) * width - 1);
    out += line;
    // Bars stop at 50 stars; the number in brackets is the full count.
    out.append(static_cast<size_t>(std::min<uint64_t>(counts[i], 50)), '*');
    out += " (" + std::to_string(counts[i]) + ")\n";
  }
  if (overflow > 0) {
    std::snprintf(line, sizeof line, ">%3dms: ", buckets * width - 1);
    out += line;
    out.append(static_cast<size_t>(std::min<uint64_t>(overflow, 50)), '*');
    out += " (" + std::to_string(overflow) + ")\n";
  }
}

SmartAudioBuffer::LatencyStats SmartAudioBuffer::GetLatencyStats() {
  std::lock_guard<std::mutex> lock(mMutex);
  LatencyStats s;
  s.count = mLatencies.Count();
  if (mLatencies.hasValue) {
    s.minMs = mLatencies.min;
    s.maxMs = mLatencies.max;
  }
  if (s.count > 0) s.meanMs = mLatencies.sum / s.count;
  if (s.count >= 2) {
    // Rounding in the running sums can make the variance slightly negative, which would turn the
    // root into NaN.
    s.stddevMs = std::sqrt(std::max(0.0, mLatencies.sumSquares / s.count - s.meanMs * s.meanMs));
  }
  return s;
}

float SmartAudioBuffer::GetTargetLatencyMs() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTargetLatencyMs;
}

uint64_t SmartAudioBuffer::GetUnderruns() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mUnderruns;
}

uint64_t SmartAudioBuffer::GetPushes() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPushes;
}

// Any value is accepted; the next push applies it, using a multiplier of 2.0 for modes outside 0
// to 2.
void SmartAudioBuffer::SetMode(int mode) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMode = mode;
}

// Runs once per push. It compares the queued audio h with a reference g, the target widened by
// arrival jitter, and moves the target a step up or down. The order of the cases matters: what
// exceeds highFactor also exceeds slightlyHighFactor, so the stronger case is tested first.
void SmartAudioBuffer::AdjustTargetLocked() {
  const double k = (mMode >= 0 && mMode <= 2) ? mConfig.jitterMultipliers[mMode] : 2.0;

  const size_t n = mIntervals.Count();
  double sigma;
  if (n >= 5) {
    double mean = mIntervals.sum / n;
    sigma = std::sqrt(std::max(0.0, mIntervals.sumSquares / n - mean * mean));
  } else {
    // Too few intervals for a deviation: an initial target of 100 ms gives 12.5 ms instead.
    sigma = std::max(0.125 * mConfig.initialTargetMs, 5.0);
  }
  // Target 100, sigma 5 and multiplier 1 give g = 105, so with the default factors the strong
  // decrease starts above 157.5 ms.
  const double g = std::max(0.5 * mConfig.minTargetMs, k * sigma + mTargetLatencyMs);
  const double h = BufferedMsLocked();

  const bool newUnderrun = mUnderruns > mUnderrunsSeen;
  // Several underruns between two pushes count as one.
  mUnderrunsSeen = mUnderruns;
  // The gentler cases wait until the latency window is full; an underrun or a nearly empty queue
  // acts at once.
  const bool latencyFull =
      mConfig.latencyWindowSize > 0 && mLatencies.Count() >= mConfig.latencyWindowSize;

  double target = mTargetLatencyMs;
  if (newUnderrun || (h < mConfig.lowFraction * target && mPushes > 0 && n > 0)) {
    ++mIncreaseCount;
    mDecreaseCount = 0;
    // Steps grow while the trouble repeats: 15, 30, then 45 ms by default, taking 100 to 115, 145
    // and the limit of 160.
    target = std::min(target + mConfig.underrunFactor * mConfig.underrunStepMs * mIncreaseCount,
                      static_cast<double>(mConfig.maxTargetMs));
  } else if (h > mConfig.highFactor * g && latencyFull) {
    ++mDecreaseCount;
    mIncreaseCount = 0;
    // Repeated decreases grow more slowly, by 5, 7.5 and 10 ms.
    target = std::max(target - (0.5 * mDecreaseCount + 0.5) * mConfig.decreaseStepMs,
                      static_cast<double>(mConfig.minTargetMs));
  } else if (h < mConfig.slightlyLowFactor * g && latencyFull) {
    mIncreaseCount = 0;
    target = std::min(target + mConfig.smallStepMs, static_cast<double>(mConfig.maxTargetMs));
  } else if (h > mConfig.slightlyHighFactor * g && latencyFull) {
    mDecreaseCount = 0;
    target = std::max(target - mConfig.decreaseStepMs * 0.5, static_cast<double>(mConfig.minTargetMs));
  } else {
    mIncreaseCount = mDecreaseCount = 0;
  }
  // Also brings in an initial target that lies outside the limits when no case above moved it.
  if (target > mConfig.maxTargetMs) {
    target = mConfig.maxTargetMs;
  } else if (target < mConfig.minTargetMs) {
    target = mConfig.minTargetMs;
  }
  mTargetLatencyMs = static_cast<float>(target);
}
