// Observation of the PulseAudio backend for tests and diagnostics (the
// backend itself is used through the endpoint and stream interfaces).
//
// The endpoints are the server's sinks (render) and sources (capture, monitor
// sources left out), in the server's index order; an endpoint's id is the
// server's name and its friendly name the server's description. The defaults
// of every role are the server's default sink and source.
//
// Endpoint volume: the scalar level s is the amplitude the endpoint passes
// on, relative to full scale (0.5 is -6.02 dB, 0.6 is -4.44 dB, 0 is
// silence). The server's own volume is cubic in its percent, so s goes
// through its linear scale, v = pa_sw_volume_from_linear(s) (0.5 shows as
// 79% there), set alike on every channel; reading answers the loudest
// channel as pa_sw_volume_to_linear(v) (volumes above PA_VOLUME_NORM read as
// 1.0), given as the level of at most four decimals that maps to that very
// volume when there is one, so that every level set that way reads back
// exactly as set.
#pragma once

#include <chrono>
#include <cstdint>

namespace audio_pulse {

// Connects (once per process) and waits until the current connection has
// listed the server's devices. The server is the one the client library
// finds (PULSE_SERVER, else the user's runtime folder); none is spawned.
bool WaitConnected(std::chrono::milliseconds timeout);
// Blocks until every notification queued so far has been delivered.
void FlushNotifications();

}  // namespace audio_pulse

// ---- the virtual devices of the driver stand-in --------------------------------------
// "Virtual Speakers" is a null sink other programs play into (the data side
// records its monitor); "Virtual Mic" is a source other programs record from,
// playing what the data side plays into the hidden sink behind it. Both are
// loaded through the server's module API and carry the "quorvel.virtual"
// property and their owner (this process on this boot of the machine); the
// hidden sink is no endpoint. A device is named "quorvel_virtual_mic" or
// "quorvel_virtual_speakers" when that name is free on the server, else the
// first free of that name followed by ".2", ".3", ...: its endpoint id is the
// name it got.
#include <functional>
#include <optional>
#include <string>

#include "platform/audio/AudioClient.h"

namespace audio_pulse {

enum class VirtualDevice { Mic, Speakers };

// Unloads every module of a virtual device that an earlier run left behind:
// one whose owner no longer runs (it died without unloading them), or that
// carries no owner. Another running instance's devices stay. The number
// unloaded, -1 when the server could not be asked.
int RemoveLeftoverVirtualDevices();
// Makes the device exist with this description (characters that could leave
// the module arguments are dropped) and returns its endpoint id, or "" on
// failure, with what went wrong in `problem` (empty when the process is
// ending). A changed description reloads the device.
// Before a device is loaded, modules of virtual devices this process does not
// know of (left by a dead run, or by a load that answered too late) are removed.
std::wstring ProvideVirtualDevice(VirtualDevice which, const std::wstring& description,
                                  std::string* problem = nullptr);
// Unloads the device's modules; false when it was not loaded or the server refused.
bool RemoveVirtualDevice(VirtualDevice which);
// The end of the process: unloads every device this process loaded and loads
// none from now on (a data path still running may try to). Every unload is
// sent at once and their answers are awaited until `deadline`: what a server
// that does not answer keeps is left for the next start's sweep. False when a
// module of ours may still be loaded. Runs at exit as well (with two seconds),
// for programs that end through exit(); one that ends through _exit calls it first.
bool RemoveVirtualDevicesForExit(std::chrono::steady_clock::time_point deadline);

// Other programs' streams on the device, from the backend's own lists (no
// request to the server): recording from the microphone, playing into the
// speakers. Unknown (nullopt) without a connection or without the device.
enum class Use { None, Corked, Running };
std::optional<Use> VirtualDeviceUse(VirtualDevice which);
// Called on the notification thread after stream use may have changed
// anywhere; removal waits for a call in flight (unless made from it).
int AddUseObserver(std::function<void()> observer);
void RemoveUseObserver(int token);

// The data side of a device as an audio client, not yet initialised:
// capture from the speakers' monitor, or render into the microphone's hidden
// sink. E_NOTFOUND when the device is not loaded.
HRESULT ActivateVirtualDataClient(VirtualDevice which, IAudioClient** client);

// How often the server found a render stream of this backend empty when its
// sink wanted more, since the client was created (0 for any other client).
uint64_t ServerUnderflows(IAudioClient* client);
// How often the server found a render stream into one of its own sinks (the
// speakers; not a virtual device's data stream) empty, over every such stream
// of this process.
uint64_t DeviceRenderUnderflows();
// What a render stream into one of the server's own sinks keeps queued in
// the server beyond what its client's buffer counts, in frames (0 for any
// other client).
uint32_t RenderCushionFrames(IAudioClient* client);

}  // namespace audio_pulse
