// The audio system behind the endpoint and stream interfaces: the in-process
// simulation (`sim`, the default, and what tests use) or the PulseAudio
// server of the desktop (`pulse`; PipeWire's PulseAudio server works the same).
//
// CoCreateInstance(CLSID_MMDeviceEnumerator) creates an enumerator of the
// backend in use at that moment; objects already created keep their backend.
// A program picks its backend once at start-up with ChooseAtStartup().
#pragma once

#include <chrono>

namespace audio_backend {

enum class Backend { Sim, Pulse };

const char* BackendName(Backend backend);  // "sim" or "pulse"

void UseBackend(Backend backend);
Backend CurrentBackend();

// True when a PulseAudio server accepts a connection within the timeout (no
// server is started for the attempt).
bool PulseServerAnswers(std::chrono::milliseconds timeout);

// QV_AUDIO_BACKEND=pulse|sim; when unset (or unknown, which is warned of):
// pulse when a server answers within 1 s, else sim. Applies the choice (once
// per process) and returns it.
Backend ChooseAtStartup();
// Writes what the choice has to say (a warning for an unknown value, then
// "audio backend: <name> (<why>)") to the log, once per process: the choice
// comes before the log's outputs are set up.
void LogChoice();

}  // namespace audio_backend
