/*
 * Latches a flow's named stop event in a flag, so once one wait has consumed the signal, later
 * waits succeed without opening the event, until Forget clears the flag.
 */
#include "core/StopEvents.h"

#include <atomic>

#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"

namespace stop_events {

namespace {

// Indexed directly by the flow's value: eRender is 0 and eCapture is 1.
std::atomic<bool> gSeen[2] = {false, false};  // [flow]

}  // namespace

const char* NameOf(EDataFlow flow) { return flow == eCapture ? kCaptureName : kRenderName; }

DWORD Wait(EDataFlow flow, DWORD milliseconds) {
  if (gSeen[flow].load()) return WAIT_OBJECT_0;
  HANDLE stop = OpenEventA(EVENT_ALL_ACCESS, FALSE, NameOf(flow));
  if (stop == nullptr) return WAIT_FAILED;
  const DWORD result = WaitForSingleObject(stop, milliseconds);
  CloseHandle(stop);
  if (result != WAIT_OBJECT_0) return result == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
  gSeen[flow] = true;
  return WAIT_OBJECT_0;
}

bool Seen(EDataFlow flow) { return Wait(flow, 0) == WAIT_OBJECT_0; }

void Forget() {
  Forget(eRender);
  Forget(eCapture);
}

void Forget(EDataFlow flow) { gSeen[flow] = false; }

}  // namespace stop_events
