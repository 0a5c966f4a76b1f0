/*
 * Wakes whatever thread waits on the Win32 event it is given.
 */
#include "platform/audio/sim/SimCore.h"
#include "platform/win32/Synch.h"

namespace audio_sim::detail {

void SignalEvent(HANDLE event) { SetEvent(event); }

}  // namespace audio_sim::detail
