/*
 * Reads audio from the virtual speakers on one thread by plugging two callbacks into the shared
 * data-path loop. The first borrows a free pool entry for each new request, and the second passes
 * the finished entry to the consumer. A returned entry sets the pool event, which is also what the
 * loop sleeps on while nothing is submitted and what Stop uses to wake it.
 */
#include "audio/driver/DataReader.h"

#include "audio/driver/DataPathThread.h"
#include "support/CvsLog.h"

namespace {

const plx_datapath::Side kReaderSide = {
    "DataReader::ThreadRoutine",   "DataReader::Stop", "DataReader::SubmitAllBuffers", "EnableRenderStream",
    "EnableRenderStream failed, st={}", PLX_DIRECTION_RENDER, IOCTL_PLX_READ_DATA,
};

}  // namespace

DataReader::DataReader(Pelmor::PlxDeviceInterface* deviceInterface, BufferPool* pool, uint32_t framesPerBuffer)
    : mDeviceInterface(deviceInterface), mPool(pool), mFramesPerBuffer(framesPerBuffer) {
  corvash::CvsLogScope scope("DataReader::DataReader");
}

DataReader::~DataReader() {
  corvash::CvsLogScope scope("DataReader::~DataReader");
  Stop();
}

CVSSTATUS DataReader::Start(ConsumerCallback consumer, void* user) {
  if (mThread.IsCreated()) return CVSSTATUS_ALREADY_DONE;
  // Set before the thread exists, because the thread reads these fields without a lock.
  mConsumer = consumer;
  mConsumerUser = user;
  mStop = false;
  return mThread.CreateThread(&DataReader::ThreadRoutine, this);
}

CVSSTATUS DataReader::Stop() {
  return plx_datapath::Stop(kReaderSide, mDeviceInterface, mStop, mPool->GetPoolEvent(), mThread);
}

unsigned DataReader::ThreadRoutine(void* argument) {
  return plx_datapath::Guarded(kReaderSide, [](void* self) { static_cast<DataReader*>(self)->Run(); }, argument);
}

void DataReader::Run() {
  const plx_datapath::Work work{
      kReaderSide, mDeviceInterface, mPool, mSubmitted, mStop, mPool->GetPoolEvent(),
      [](void* self) -> TransferEntry* {
        auto* reader = static_cast<DataReader*>(self);
        // Null means the pool event was reset too, so an idle loop sleeps until an entry returns
        // or its 10 ms step ends.
        TransferEntry* entry = reader->mPool->GetBuffer();
        if (entry != nullptr) {
          entry->SetWholeBufferRange();
          // Clears the results of the entry's previous trip.
          entry->SetStatus(0);
          entry->SetBytesTransferred(0);
        }
        return entry;
      },
      [](void* self, TransferEntry* entry) {
        auto* reader = static_cast<DataReader*>(self);
        if (reader->mConsumer != nullptr)
          reader->mConsumer(reader->mConsumerUser, entry, CVSSTATUS_SUCCESS);  // the consumer owns it now
        else
          reader->mPool->ReturnBuffer(entry);
      },
      this,
  };
  plx_datapath::Run(work);
}
