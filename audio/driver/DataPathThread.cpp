#include "audio/driver/DataPathThread.h"

#include <exception>

#include "support/CvsLog.h"

namespace plx_datapath {

using corvash::CvsLog;
using corvash::CvsLogIsEnabled;
using corvash::CvsStatusArg;
using corvash::CVS_LOG_ERROR;
using corvash::CVS_LOG_SCOPE;

namespace {

constexpr int32_t kWaitStepMs = 10;
// Wait steps without a completion after which the path counts as idle
// (nothing plays into the device): half a second, well past the gaps of a
// stream that is running.
constexpr uint32_t kIdleSteps = 50;

// Traces a data path's idle spells once each, where it goes idle and where
// it resumes, rather than every wait step that ends with the transfer still
// pending (a hundred lines a second while nothing plays).
class IdleSpell {
 public:
  explicit IdleSpell(const char* routineName) : name_(routineName) {}
  void Pending() {
    if (++steps_ != kIdleSteps || !CvsLogIsEnabled(corvash::CVS_LOG_INFO)) return;
    CvsLog(corvash::CVS_LOG_INFO, name_, "data path idle: no transfer completed in {} ms, st={}",
           steps_ * kWaitStepMs, CvsStatusArg(static_cast<CVSSTATUS>(ERROR_IO_PENDING)));
  }
  void Completed() {
    if (steps_ >= kIdleSteps && CvsLogIsEnabled(corvash::CVS_LOG_INFO))
      CvsLog(corvash::CVS_LOG_INFO, name_, "data path resumed after {} ms idle", steps_ * kWaitStepMs);
    steps_ = 0;
  }

 private:
  const char* name_;
  uint32_t steps_ = 0;  // wait steps since the last completion
};

}  // namespace

void Submit(const Work& work, TransferEntry* entry) {
  if (CvsLogIsEnabled(CVS_LOG_SCOPE))
    CvsLog(CVS_LOG_SCOPE, work.side.submitName, "get buffer (buf={})", static_cast<void*>(entry));
  if (entry->GetEvent().IsValid() && work.device->IsOpen()) {
    // Issued without the interface's lock: control codes may run meanwhile.
    work.device->GetFileHandle().DeviceIoControlOverlapped(work.side.code, nullptr, 0, entry->GetRangeData(),
                                                           entry->GetRangeLength(), entry);
  }
  work.submitted.Append(entry);  // also when not sent: its wait then fails
}

CVSSTATUS SubmitAll(const Work& work) {
  while (TransferEntry* entry = work.next(work.self)) Submit(work, entry);
  if (CvsLogIsEnabled(CVS_LOG_SCOPE)) CvsLog(CVS_LOG_SCOPE, work.side.submitName, "no more buffers");
  return CVSSTATUS_SUCCESS;
}

namespace {

// Runs `body`, tracing whatever it throws under the routine's name.
template <class Body>
void Contained(const Side& side, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, side.routineName, "exception: {}", e.what());
  } catch (...) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, side.routineName, "unknown exception");
  }
}

void Loop(const Work& work) {
  const Side& side = work.side;
  bool first = true;
  bool failed = false;
  IdleSpell idle(side.routineName);
  while (!failed && !work.stop) {
    CVSSTATUS st = SubmitAll(work);
    if (st != CVSSTATUS_SUCCESS) {
      if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, side.routineName, "SubmitAllBuffers failed, st={}", CvsStatusArg(st));
      break;
    }
    if (first) {
      corvash::CvsLogScope enable(side.routineName, side.enableStep);
      st = work.device->EnableDataPath(side.direction);
      if (st != CVSSTATUS_SUCCESS) {
        if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, side.routineName, side.enableFailure, CvsStatusArg(st));
        break;
      }
    }
    first = false;
    if (work.submitted.IsEmpty()) {
      work.idleEvent.WaitForSingleObject(kWaitStepMs);
      continue;
    }
    // Wait for the head; completed entries leave in order.
    while (TransferEntry* head = work.submitted.Head()) {
      st = work.device->WaitForDataBufferCompletion(head, kWaitStepMs);
      if (st == ERROR_IO_PENDING) {  // refill, then wait again
        idle.Pending();
        break;
      }
      if (st != CVSSTATUS_SUCCESS) {
        if (CvsLogIsEnabled(CVS_LOG_ERROR))
          CvsLog(CVS_LOG_ERROR, side.routineName, "async WaitForDataBufferCompletion failed, st={}", CvsStatusArg(st));
        failed = true;
        break;
      }
      // Once stopping, completions are the abort's: the exit path returns them to the pool.
      if (work.stop) break;
      idle.Completed();
      if (CvsLogIsEnabled(CVS_LOG_SCOPE))
        CvsLog(CVS_LOG_SCOPE, side.routineName, "async buffer complete (buf={})", static_cast<void*>(head));
      work.submitted.Unlink(head);
      work.completed(work.self, head);
    }
  }
}

}  // namespace

void Run(const Work& work) {
  const Side& side = work.side;
  corvash::CvsLogScope scope(side.routineName);
  // A failure inside the loop still ends with the data path disabled and
  // every submitted entry back in the pool.
  Contained(side, [&work] { Loop(work); });
  work.device->DisableDataPath(side.direction);
  work.device->AbortDataPath(side.direction);
  if (CvsLogIsEnabled(CVS_LOG_SCOPE)) CvsLog(CVS_LOG_SCOPE, side.routineName, "wait for all buffers complete");
  // Completed reads found here are not given to the consumer.
  while (TransferEntry* entry = work.submitted.Head()) {
    const CVSSTATUS st = work.device->WaitForDataBufferCompletion(entry, -1);
    if (st != CVSSTATUS_SUCCESS && CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, side.routineName, "WaitForDataBufferCompletion failed, st={}", CvsStatusArg(st));
    work.submitted.Unlink(entry);
    work.pool->ReturnBuffer(entry);
  }
}

unsigned Guarded(const Side& side, void (*run)(void* self), void* self) {
  Contained(side, [run, self] { run(self); });
  return 0;
}

CVSSTATUS Stop(const Side& side, Pelmor::PlxDeviceInterface* device, std::atomic<bool>& stop,
               corvash::CvsWinEvent& wake, corvash::CvsWinThread& thread) {
  corvash::CvsLogScope scope(side.stopName);
  if (!thread.IsCreated()) return CVSSTATUS_SUCCESS;
  stop = true;
  device->DisableDataPath(side.direction);
  device->AbortDataPath(side.direction);  // completes the pending requests
  if (wake.IsValid()) wake.SetEvent();
  if (CvsLogIsEnabled(CVS_LOG_SCOPE)) CvsLog(CVS_LOG_SCOPE, side.stopName, "wait for thread termination");
  return thread.JoinAndDestroy();
}

}  // namespace plx_datapath
