// Observation of the PulseAudio backend for tests and diagnostics (the
// backend itself is used through the endpoint and stream interfaces).
//
// The endpoints are the server's sinks (render) and sources (capture, monitor
// sources left out), in the server's index order; an endpoint's id is the
// server's name and its friendly name the server's description. The defaults
// of every role are the server's default sink and source.
//
// Endpoint volume: the scalar level s maps linearly to the server's volume,
// v = round(s * PA_VOLUME_NORM), set alike on every channel; reading answers
// the loudest channel as v / PA_VOLUME_NORM (volumes above PA_VOLUME_NORM
// read as 1.0). 0, 0.5 and 1.0 round-trip exactly.
#pragma once

#include <chrono>

namespace audio_pulse {

// Connects (once per process) and waits until the current connection has
// listed the server's devices. The server is the one the client library
// finds (PULSE_SERVER, else the user's runtime folder); none is spawned.
bool WaitConnected(std::chrono::milliseconds timeout);
// Blocks until every notification queued so far has been delivered.
void FlushNotifications();

}  // namespace audio_pulse
