// The capture side's writer: one thread that takes filled entries from the
// capture pipeline and writes them to the virtual microphone with
// IOCTL_PLX_WRITE_DATA, then returns each completed entry to the pool.
//
// Threads and locks: Start, TriggerTransfer and Stop are called by the
// pipeline's threads; the producer callback runs on the writer thread and
// may take the pipeline's lock (never the pool's). The submitted list is the
// writer thread's alone. Stop (and the destructor) waits for the thread; do
// not call it with a lock the producer takes. A writer is not restarted: the
// pipeline makes a new one for every start.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/driver/BufferPool.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "support/CvsStatus.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

class DataWriter {
 public:
  // Returns the next filled entry (its transfer range set), or null when
  // there is none; the writer owns the entry from then on.
  using ProducerCallback = TransferEntry* (*)(void* user);

  // Neither the device interface nor the pool is owned; both outlive the writer.
  DataWriter(Pelmor::PlxDeviceInterface* deviceInterface, BufferPool* pool, uint32_t framesPerBuffer);
  ~DataWriter();
  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;

  // Starts the thread (the producer may be null: nothing is written).
  CVSSTATUS Start(ProducerCallback producer, void* user);
  // Wakes the thread after entries were queued for the producer.
  CVSSTATUS TriggerTransfer();
  // Disables and aborts the capture data path, wakes the thread and waits for
  // it to end; afterwards every entry it held is back in the pool.
  CVSSTATUS Stop();

  uint32_t GetFramesPerBuffer() const { return mFramesPerBuffer; }

 private:
  static unsigned ThreadRoutine(void* argument);
  void Run();

  Pelmor::PlxDeviceInterface* const mDeviceInterface;
  BufferPool* const mPool;
  const uint32_t mFramesPerBuffer;
  PendingList mSubmitted;
  corvash::CvsWinEvent mWakeEvent{false};
  ProducerCallback mProducer = nullptr;
  void* mProducerUser = nullptr;
  corvash::CvsWinThread mThread;
  std::atomic<bool> mStop{false};
};
