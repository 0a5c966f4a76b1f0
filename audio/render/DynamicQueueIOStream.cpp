/*
 * Keeps float samples in a ring: mHead is the oldest sample, mCount the number queued, and the
 * write position follows from both. Write grows the ring when needed, and Read blocks on
 * mCondition until enough samples arrive or the stream is closed. mMutex guards the ring and its
 * counters.
 */
#include "audio/render/DynamicQueueIOStream.h"

#include <algorithm>

namespace quorvel {

// At least one slot: Grow could never double its way up from zero, and the modulo in Write would
// divide by zero.
DynamicQueueIOStream::DynamicQueueIOStream(size_t initialCapacity) : mRing(std::max<size_t>(initialCapacity, 1)) {}

size_t DynamicQueueIOStream::Available() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCount;
}

bool DynamicQueueIOStream::IsEmpty() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCount == 0;
}

void DynamicQueueIOStream::Clear() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = false;
    mHead = 0;
    mCount = 0;
  }
  mCondition.notify_one();
}

void DynamicQueueIOStream::Close() {
  {
    // Under the mutex, so that a reader between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
  }
  mCondition.notify_one();
}

bool DynamicQueueIOStream::IsClosed() { return mClosed.load(); }

void DynamicQueueIOStream::Grow(size_t needed) {
  size_t capacity = mRing.size();
  while (capacity < needed) capacity *= 2;
  std::vector<float> ring(capacity);
  // Unwraps the samples in queue order: with capacity 4, mHead 3 and mCount 3, slots 3, 0, 1 move
  // to 0, 1, 2.
  for (size_t i = 0; i < mCount; ++i) ring[i] = mRing[(mHead + i) % mRing.size()];
  mRing.swap(ring);
  mHead = 0;
}

void DynamicQueueIOStream::Write(const std::vector<float>& samples) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Must precede the computation of the write position, since Grow changes both the capacity and
    // mHead.
    if (mCount + samples.size() > mRing.size()) Grow(mCount + samples.size());
    const size_t capacity = mRing.size();
    size_t at = (mHead + mCount) % capacity;
    for (float s : samples) {
      mRing[at] = s;
      if (++at == capacity) at = 0;
    }
    mCount += samples.size();
  }
  mCondition.notify_one();
}

void DynamicQueueIOStream::Read(std::vector<float>& out) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The predicate is checked again after every wake-up, so a write that is still too small leaves
  // the reader waiting.
  mCondition.wait(lock, [&] { return mClosed.load() || mCount >= out.size(); });
  if (mClosed) {
    mHead = 0;
    mCount = 0;
    return;
  }
  const size_t capacity = mRing.size();
  for (float& s : out) {
    s = mRing[mHead];
    if (++mHead == capacity) mHead = 0;
  }
  mCount -= out.size();
}

}  // namespace quorvel
