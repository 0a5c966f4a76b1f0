// A thread-safe queue of float samples that one side writes and the other
// reads in fixed-size pieces.
//
// Read waits while the stream is open and holds fewer samples than asked
// for; Close wakes it (the queued samples are then dropped and the caller's
// buffer is left as it was); Clear drops everything and reopens the stream.
// The queue is a ring that grows only when a write exceeds its capacity, so
// a stream in steady use does not allocate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace quorvel {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual size_t Available() = 0;
  virtual void Clear() = 0;
};

class InputStream : public Stream {
 public:
  virtual void Read(std::vector<float>& out) = 0;
  virtual bool IsEmpty() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() = 0;
};

class OutputStream : public Stream {
 public:
  virtual void Write(const std::vector<float>& samples) = 0;
};

class DynamicQueueIOStream final : public InputStream, public OutputStream {
 public:
  explicit DynamicQueueIOStream(size_t initialCapacity = 4096);

  size_t Available() override;
  void Clear() override;
  // Waits until out.size() samples are queued or the stream is closed.
  void Read(std::vector<float>& out) override;
  bool IsEmpty() override;
  void Close() override;
  bool IsClosed() override;
  // Appends every sample and wakes one reader.
  void Write(const std::vector<float>& samples) override;

 private:
  void Grow(size_t needed);  // expects mMutex held

  std::mutex mMutex;
  std::condition_variable mCondition;
  std::vector<float> mRing;
  size_t mHead = 0;
  size_t mCount = 0;
  std::atomic<bool> mClosed{false};
};

}  // namespace quorvel
