/*
 * Sends a producer's audio to the device's capture side from one thread. The shared loop asks the
 * producer for entries until it gets null, submits each as a write and returns it to the pool on
 * completion. TriggerTransfer sets the event the loop sleeps on while nothing is submitted, so new
 * data need not wait out the 10 ms step.
 */
#include "audio/driver/DataWriter.h"

#include "audio/driver/DataPathThread.h"
#include "support/CvsLog.h"

namespace {

const plx_datapath::Side kWriterSide = {
    "DataWriter::ThreadRoutine",   "DataWriter::Stop", "DataWriter::SubmitAllBuffers", "EnableCaptureStream",
    "EnableCaptureStream failed, st={}", PLX_DIRECTION_CAPTURE, IOCTL_PLX_WRITE_DATA,
};

}  // namespace

DataWriter::DataWriter(Pelmor::PlxDeviceInterface* deviceInterface, BufferPool* pool, uint32_t framesPerBuffer)
    : mDeviceInterface(deviceInterface), mPool(pool), mFramesPerBuffer(framesPerBuffer) {
  corvash::CvsLogScope scope("DataWriter::DataWriter");
  mWakeEvent.CreateEventObj();
}

DataWriter::~DataWriter() {
  corvash::CvsLogScope scope("DataWriter::~DataWriter");
  // The thread waits on the wake event, so it has to end before the event is closed.
  Stop();
  mWakeEvent.Close();
}

CVSSTATUS DataWriter::Start(ProducerCallback producer, void* user) {
  if (mThread.IsCreated()) return CVSSTATUS_ALREADY_DONE;
  mProducer = producer;
  mProducerUser = user;
  mStop = false;
  return mThread.CreateThread(&DataWriter::ThreadRoutine, this);
}

CVSSTATUS DataWriter::TriggerTransfer() {
  if (corvash::CvsLogIsEnabled(corvash::CVS_LOG_SCOPE))
    corvash::CvsLog(corvash::CVS_LOG_SCOPE, "DataWriter::TriggerTransfer", "DataWriter::TriggerTransfer");
  // While writes are pending the loop waits on the oldest one instead, and this does not cut that
  // wait short.
  return mWakeEvent.SetEvent();
}

CVSSTATUS DataWriter::Stop() { return plx_datapath::Stop(kWriterSide, mDeviceInterface, mStop, mWakeEvent, mThread); }

unsigned DataWriter::ThreadRoutine(void* argument) {
  return plx_datapath::Guarded(kWriterSide, [](void* self) { static_cast<DataWriter*>(self)->Run(); }, argument);
}

void DataWriter::Run() {
  const plx_datapath::Work work{
      kWriterSide, mDeviceInterface, mPool, mSubmitted, mStop, mWakeEvent,
      [](void* self) -> TransferEntry* {
        auto* writer = static_cast<DataWriter*>(self);
        // The producer must supply entries borrowed from mPool, since completion returns them
        // there and lowers its lent-out count.
        return writer->mProducer != nullptr ? writer->mProducer(writer->mProducerUser) : nullptr;
      },
      [](void* self, TransferEntry* entry) { static_cast<DataWriter*>(self)->mPool->ReturnBuffer(entry); },
      this,
  };
  plx_datapath::Run(work);
}
