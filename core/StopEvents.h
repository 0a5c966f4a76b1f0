// The pipelines' named stop events: auto-reset events that the Controller
// creates, the exit command sets, and each pipeline's loop waits on. A wait
// that sees one takes it; the stop is kept here once seen, so that every
// later look (a restart waiting for its device, the supervisor after a
// failed start) sees it too without setting the event again.
#pragma once

#include "platform/audio/MMDeviceApi.h"
#include "platform/win32/WinTypes.h"

namespace stop_events {

inline constexpr const char* kCaptureName = "QuorvelStopCaptureSignal";
inline constexpr const char* kRenderName = "QuorvelStopRenderSignal";

// The event of the capture (eCapture) or the render (eRender) pipeline.
const char* NameOf(EDataFlow flow);

// Waits up to `milliseconds` on the flow's event, opened by its name:
// WAIT_OBJECT_0 when the stop is seen (now or before), WAIT_TIMEOUT when
// not, WAIT_FAILED when no event of that name can be opened (the caller
// then waits its own way).
DWORD Wait(EDataFlow flow, DWORD milliseconds);

// Whether the flow has been told to stop; never waits.
bool Seen(EDataFlow flow);

// No stop is seen yet: new events were created (both flows), or a pipeline
// runs again after a stop was seen and taken (one flow).
void Forget();
void Forget(EDataFlow flow);

}  // namespace stop_events
