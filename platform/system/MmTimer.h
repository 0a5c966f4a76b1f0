// Multimedia timers: periodic callbacks on a timer thread of their own.
#pragma once

#include <cstddef>

#include "platform/win32/WinTypes.h"

using MMRESULT = UINT;

#define TIMERR_NOERROR 0
#define MMSYSERR_INVALPARAM 11
#define TIME_ONESHOT 0x0000
#define TIME_PERIODIC 0x0001

using LPTIMECALLBACK = void (*)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

// Starts a periodic timer: `callback(id, 0, user, 0, 0)` runs on the timer's
// own thread at start + k x delay (k = 1, 2, ...), so the rhythm does not
// drift; a call that overruns delays the next one but never overlaps it. A
// thread late by several periods catches up at once, up to four periods;
// older deadlines are skipped. Returns an id that is never given out again,
// or 0 on failure (a zero delay, no callback, an injected failure, or no
// thread). The resolution is accepted and not used. Only TIME_PERIODIC is
// supported. An exception escaping the callback ends that timer's calls
// (reported on the debugger output); its id stays live until killed.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);

// Stops the timer: no call starts after this returns. A call already running
// is not waited for. Returns TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an id
// that is not a live timer (unknown, or already killed).
MMRESULT timeKillEvent(UINT id);

namespace mmtimer_standin {
// The next timeSetEvent fails (returns 0).
void FailNextSet();
// Timers set and not yet killed.
size_t LiveTimers();
// Timer threads that have not yet ended (a killed timer's thread ends after
// its running call, if any, returns).
size_t RunningThreads();
}  // namespace mmtimer_standin
