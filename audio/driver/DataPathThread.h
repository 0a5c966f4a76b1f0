// The thread body and stop sequence that DataWriter and DataReader share
// (internal to the driver data path).
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/driver/BufferPool.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

namespace plx_datapath {

// What differs between the writer and the reader.
struct Side {
  const char* routineName;    // "DataWriter::ThreadRoutine"
  const char* stopName;       // "DataWriter::Stop"
  const char* submitName;     // "DataWriter::SubmitAllBuffers"
  const char* enableStep;     // "EnableCaptureStream"
  const char* enableFailure;  // "EnableCaptureStream failed, st={}"
  uint32_t direction;
  uint32_t code;  // IOCTL_PLX_WRITE_DATA or IOCTL_PLX_READ_DATA
};

// The state one reader or writer thread works on.
struct Work {
  const Side& side;
  Pelmor::PlxDeviceInterface* device;
  BufferPool* pool;
  PendingList& submitted;
  std::atomic<bool>& stop;
  corvash::CvsWinEvent& idleEvent;  // waited on in 10 ms steps while nothing is submitted
  // The next entry to submit, or null (the reader: a free pool entry; the writer: the producer's).
  TransferEntry* (*next)(void* self);
  // A completed entry taken off the submitted list.
  void (*completed)(void* self, TransferEntry* entry);
  void* self;
};

// Issues the data request of one entry (when it has an event and the
// interface is open) and appends it to the submitted list in any case.
void Submit(const Work& work, TransferEntry* entry);
// Submits entries until `next` has none; always succeeds.
CVSSTATUS SubmitAll(const Work& work);
// The thread body: submit, enable the data path at the first pass, wait for
// the submitted entries in 10 ms steps; at the end disable and abort the data
// path and return every submitted entry to the pool.
void Run(const Work& work);
// Runs a thread body, never letting an exception escape (traced under the routine's name).
unsigned Guarded(const Side& side, void (*run)(void* self), void* self);
// Sets the stop flag, disables and aborts the data path, wakes the thread
// (`wake` may be invalid) and waits for it. Does nothing without a thread.
CVSSTATUS Stop(const Side& side, Pelmor::PlxDeviceInterface* device, std::atomic<bool>& stop,
               corvash::CvsWinEvent& wake, corvash::CvsWinThread& thread);

}  // namespace plx_datapath
