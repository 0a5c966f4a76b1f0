// The render side's reader: one thread that keeps every free pool entry
// pending as an IOCTL_PLX_READ_DATA request on the virtual speakers and hands
// each completed entry, in order, to the render pipeline.
//
// Threads and locks: Start and Stop are called by the pipeline's threads; the
// consumer callback runs on the reader thread and may take the pipeline's
// lock (never the pool's); the consumer owns each entry it is given and gives
// it back with BufferPool::ReturnBuffer from any thread. The submitted list
// is the reader thread's alone. Stop (and the destructor) waits for the
// thread; do not call it with a lock the consumer takes. A reader is not
// restarted: the pipeline makes a new one for every start.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/driver/BufferPool.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "support/CvsStatus.h"
#include "support/CvsWinThread.h"

class DataReader {
 public:
  // Receives one completed read (status 0; the bytes read are the entry's
  // GetBytesTransferred) and takes ownership of the entry.
  using ConsumerCallback = void (*)(void* user, TransferEntry* entry, CVSSTATUS status);

  // Neither the device interface nor the pool is owned; both outlive the reader.
  DataReader(Pelmor::PlxDeviceInterface* deviceInterface, BufferPool* pool, uint32_t framesPerBuffer);
  ~DataReader();
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // Starts the thread (without a consumer, completed reads go back to the pool).
  CVSSTATUS Start(ConsumerCallback consumer, void* user);
  // Disables and aborts the render data path, wakes the thread and waits for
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
  ConsumerCallback mConsumer = nullptr;
  void* mConsumerUser = nullptr;
  corvash::CvsWinThread mThread;
  std::atomic<bool> mStop{false};
};
