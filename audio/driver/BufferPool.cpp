/*
 * Keeps a set of transfer entries circulating between a free list and the code that borrows them.
 * AllocateBuffers creates the entries and leaves their ownership in mEntries, while the list links
 * only record where an entry is now. GetBuffer and ReturnBuffer move entries out and back and keep
 * the lent-out count, which FreeBuffers waits on before it deletes anything. The owner pointer in
 * each entry stops it from being put on two lists, and the pool event tells waiting threads that
 * an entry came back.
 */
#include "audio/driver/BufferPool.h"

#include <limits>
#include <new>

#include "support/CvsLog.h"
#include "support/CvsWinThread.h"

using corvash::CvsLog;
using corvash::CvsLogIsEnabled;
using corvash::CvsStatusArg;
using corvash::CVS_LOG_ERROR;

// ---- PendingList ----------------------------------------------------------------------

bool PendingList::Append(TransferEntry* entry) {
  if (entry == nullptr || entry->mOwner != nullptr) return false;
  entry->mOwner = this;
  entry->mNextEntry = nullptr;
  entry->mPrevEntry = mTail;
  if (mTail != nullptr)
    mTail->mNextEntry = entry;
  else
    mHead = entry;
  mTail = entry;
  ++mCount;
  return true;
}

// In a list A, B, C, unlinking B joins A to C, and unlinking A makes B the head. Unlinking a sole
// entry leaves both ends null.
bool PendingList::Unlink(TransferEntry* entry) {
  if (entry == nullptr || entry->mOwner != this) return false;
  if (entry->mPrevEntry != nullptr)
    entry->mPrevEntry->mNextEntry = entry->mNextEntry;
  else
    mHead = entry->mNextEntry;
  if (entry->mNextEntry != nullptr)
    entry->mNextEntry->mPrevEntry = entry->mPrevEntry;
  else
    mTail = entry->mPrevEntry;
  entry->mNextEntry = entry->mPrevEntry = nullptr;
  // A null owner is what lets Append and ReturnBuffer accept the entry again.
  entry->mOwner = nullptr;
  --mCount;
  return true;
}

TransferEntry* PendingList::PopHead() {
  TransferEntry* head = mHead;
  if (head != nullptr) Unlink(head);
  return head;
}

// ---- BufferPool -------------------------------------------------------------------------

BufferPool::BufferPool(uint32_t channels, uint32_t bytesPerSample, uint32_t framesPerBuffer)
    : mChannels(channels), mBytesPerSample(bytesPerSample), mFramesPerBuffer(framesPerBuffer) {
  corvash::CvsLogScope scope("BufferPool::BufferPool");
  mPoolEvent.CreateEventObj();
}

BufferPool::~BufferPool() {
  corvash::CvsLogScope scope("BufferPool::~BufferPool");
  FreeBuffers();
  mPoolEvent.Close();
}

CVSSTATUS BufferPool::AllocateBuffers(uint32_t count) {
  FreeBuffers();
  // Multiplied in 64 bits: 2 channels of 2 bytes and 480 frames give 1920 bytes.
  const uint64_t bytes = GetBytesPerBuffer();
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<TransferEntry> entry(new (std::nothrow) TransferEntry);
    CVSSTATUS st = CVSSTATUS_NO_MEMORY;
    if (entry != nullptr) {
      // A transfer carries at most 4 GiB - 1.
      st = bytes > std::numeric_limits<uint32_t>::max()
               ? CVSSTATUS_NO_MEMORY
               : entry->AllocateTransferBuffer(static_cast<uint32_t>(bytes));
    }
    if (st != CVSSTATUS_SUCCESS) {
      if (CvsLogIsEnabled(CVS_LOG_ERROR))
        CvsLog(CVS_LOG_ERROR, "BufferPool::AllocateBuffers", "AllocateTransferBuffer failed, st={}", CvsStatusArg(st));
      // Also drops the entries made earlier in this loop, after waiting for any that another
      // thread has already borrowed.
      FreeBuffers();
      return st;  // the failed entry goes with `entry`
    }
    corvash::CvsWinCriticalSectionLock lock(&mSection);
    mFreeList.Append(entry.get());
    mEntries.push_back(std::move(entry));
  }
  return CVSSTATUS_SUCCESS;
}

TransferEntry* BufferPool::GetBuffer() {
  corvash::CvsWinCriticalSectionLock lock(&mSection);
  TransferEntry* entry = mFreeList.PopHead();
  if (entry == nullptr) {
    // Reset under the lock that ReturnBuffer holds when it sets the event, so this cannot wipe out
    // the signal of an entry returned just after the list was found empty.
    mPoolEvent.ResetEvent();  // traced by the event on failure
    return nullptr;
  }
  ++mLentOut;
  return entry;
}

void BufferPool::ReturnBuffer(TransferEntry* entry) {
  if (entry == nullptr) return;
  corvash::CvsWinCriticalSectionLock lock(&mSection);
  // An entry already back, or still on another list, is not lent out: taking
  // it would miscount the lent-out entries (FreeBuffers could then delete one
  // still in use) or tear it off the list it is on.
  if (entry->GetOwner() != nullptr) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "BufferPool::ReturnBuffer", "returned entry {} is still on a list, refused",
             static_cast<const void*>(entry));
    return;
  }
  --mLentOut;
  mFreeList.Append(entry);
  mPoolEvent.SetEvent();
}

void BufferPool::FreeBuffers() {
  mSection.Enter();
  while (mLentOut != 0) {
    // The lock is dropped for the sleep because ReturnBuffer needs it to bring the count down.
    mSection.Leave();
    corvash::CvsWinSleep(10);
    mSection.Enter();
  }
  // The lock has been held since the count was seen as zero, so nothing can be borrowed now.
  // Emptying the list first leaves it no pointers to deleted entries.
  while (mFreeList.PopHead() != nullptr) {
  }
  std::vector<std::unique_ptr<TransferEntry>> entries;
  entries.swap(mEntries);
  mSection.Leave();
  // Deleted outside the lock: each closes its event.
}

int64_t BufferPool::GetLentOutCount() {
  corvash::CvsWinCriticalSectionLock lock(&mSection);
  return mLentOut;
}

size_t BufferPool::GetFreeCount() {
  corvash::CvsWinCriticalSectionLock lock(&mSection);
  return mFreeList.Count();
}

size_t BufferPool::GetEntryCount() {
  corvash::CvsWinCriticalSectionLock lock(&mSection);
  return mEntries.size();
}
