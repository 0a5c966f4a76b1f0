// Pooled transfer buffers of the driver data path.
//
// TransferEntry: one overlapped transfer with its data buffer and one list
// link. An entry is on at most one list at a time (a pool's free list, a
// reader's or writer's submitted list, or a pipeline's pending list) and
// moves between lists by relinking, never by allocation.
//
// PendingList: a first-in first-out list of entries through that link.
// It has no lock of its own: its owner guards it (the pool its free list
// with the pool's critical section, a pipeline its pending list with the
// pipeline's lock; a reader's or writer's submitted list is touched by its
// thread alone).
//
// BufferPool: the entries created for one pipeline start. GetBuffer and
// ReturnBuffer may be called from any thread. The pool's critical section is
// always the innermost lock: nothing is called while it is held apart from
// the event calls. FreeBuffers (and so AllocateBuffers and the destructor)
// waits, without a time limit, until every lent-out entry is back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/CvsStatus.h"
#include "support/CvsWinDevice.h"
#include "support/CvsWinSync.h"

class PendingList;

class TransferEntry : public corvash::CvsWinOverlappedTransferBuffer {
 public:
  TransferEntry() = default;
  TransferEntry(const TransferEntry&) = delete;
  TransferEntry& operator=(const TransferEntry&) = delete;

  // The part of the data buffer the next request uses.
  void SetTransferRange(uint8_t* data, uint32_t length) {
    mRangeData = data;
    mRangeLength = length;
  }
  // The whole data buffer as the transfer range.
  void SetWholeBufferRange() {
    mRangeData = GetBuffer().GetData();
    mRangeLength = static_cast<uint32_t>(GetBuffer().GetCapacity());
  }
  uint8_t* GetRangeData() const { return mRangeData; }
  uint32_t GetRangeLength() const { return mRangeLength; }

  // The list the entry is on, or null.
  PendingList* GetOwner() const { return mOwner; }

 private:
  friend class PendingList;
  uint8_t* mRangeData = nullptr;
  uint32_t mRangeLength = 0;
  TransferEntry* mNextEntry = nullptr;
  TransferEntry* mPrevEntry = nullptr;
  PendingList* mOwner = nullptr;
};

class PendingList {
 public:
  PendingList() = default;
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  // Appends at the tail. An entry still on a list is refused (false).
  bool Append(TransferEntry* entry);
  // Takes an entry off this list; false when it is not on it.
  bool Unlink(TransferEntry* entry);
  // Unlinks and returns the head, or null.
  TransferEntry* PopHead();
  TransferEntry* Head() const { return mHead; }
  TransferEntry* Tail() const { return mTail; }
  static TransferEntry* Next(const TransferEntry* entry) { return entry->mNextEntry; }
  bool IsEmpty() const { return mHead == nullptr; }
  size_t Count() const { return mCount; }

 private:
  TransferEntry* mHead = nullptr;
  TransferEntry* mTail = nullptr;
  size_t mCount = 0;
};

class BufferPool {
 public:
  BufferPool(uint32_t channels, uint32_t bytesPerSample, uint32_t framesPerBuffer);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // FreeBuffers, then creates `count` entries of channels x bytes per sample x
  // frames per buffer bytes each. On the first failure the pool ends empty and
  // the status is returned.
  CVSSTATUS AllocateBuffers(uint32_t count);
  // Lends out the oldest free entry; null (and the pool event reset) when none is free.
  TransferEntry* GetBuffer();
  // Takes an entry back (to the tail of the free list) and sets the pool event.
  // An entry still on a list (already back, or not yet unlinked) is refused
  // and traced.
  void ReturnBuffer(TransferEntry* entry);
  // Waits until nothing is lent out (10 ms sleeps), then deletes every entry.
  void FreeBuffers();

  uint32_t GetChannels() const { return mChannels; }
  uint32_t GetBytesPerSample() const { return mBytesPerSample; }
  uint32_t GetFramesPerBuffer() const { return mFramesPerBuffer; }
  uint64_t GetBytesPerBuffer() const {
    return static_cast<uint64_t>(mChannels) * mBytesPerSample * mFramesPerBuffer;
  }
  // Manual reset: set whenever an entry comes back.
  corvash::CvsWinEvent& GetPoolEvent() { return mPoolEvent; }
  int64_t GetLentOutCount();
  size_t GetFreeCount();
  size_t GetEntryCount();

 private:
  const uint32_t mChannels;
  const uint32_t mBytesPerSample;
  const uint32_t mFramesPerBuffer;
  std::vector<std::unique_ptr<TransferEntry>> mEntries;
  PendingList mFreeList;
  corvash::CvsWinCriticalSection mSection;
  corvash::CvsWinEvent mPoolEvent{true};
  int64_t mLentOut = 0;
};
