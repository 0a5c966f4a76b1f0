// The steps by which both pipelines set up their real endpoint, and the
// sample conversions between the system's float samples and the driver's:
// the operations of PlxWasapiBase (audio/PlxWasapiBase.h) on explicit
// arguments, so that they stand apart from the driver handle the base holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "media/AudioDeviceInfo.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/WaveFormat.h"
#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"

namespace plx_wasapi {

// Driver sample formats.
constexpr uint32_t kDriverInt16 = 1;
constexpr uint32_t kDriverInt32 = 4;
constexpr uint32_t kDriverFloat32 = 5;

// The waits of the start steps, in milliseconds.
using WaitFunction = std::function<void(uint32_t milliseconds)>;
// Sleep.
void SystemWait(uint32_t milliseconds);

// Reads the endpoint's mix format into `format` through a temporary audio
// client: 18 + cbSize bytes when cbSize is below 22, else 40, the rest
// zeroed. Failures are logged ("Device is currently disabled.",
// "ActivateAudioClient failed, status=%X.", "GetMixFormat failed, status=%X.").
CVSSTATUS ReadMixFormat(corvash::CvsWinCoreAudioDevice& device, WAVEFORMATEXTENSIBLE& format);

// Rewrites the format to 16000 Hz mono; on the render side an extensible PCM
// or float format also gets channel mask 0. A format that cannot be adapted
// is traced "Not implemented." and left as it was.
void AdaptFormat(WAVEFORMATEXTENSIBLE& format, EDataFlow flow);

// Frames of one transfer buffer: buffer time (us) x rate / 1,000,000, truncated.
uint32_t FramesPerBuffer(uint32_t bufferTimeUs, uint32_t sampleRate);

// Float samples to the driver sample format: `bytes` / 4 floats are read;
// format 1 writes 16-bit samples (x 32767), format 4 32-bit samples
// (x 2147483647), both computed in double, truncated toward zero and
// saturated, NaN giving 0; format 5 copies `bytes` bytes; any other format
// writes nothing.
void ConvertToDriverFormat(uint32_t sampleFormat, uint8_t* destination, const float* source, uint32_t bytes);
// 32-bit samples to float in place: value / 2147483647 in double, then float.
void ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes);

// Engine initialisation with AUDCLNT_E_DEVICE_INVALIDATED retried 250 ms
// apart, at most 41 attempts. Render: every attempt, the successful one
// included, is followed by a pause unless it was the 41st. Capture: pauses
// only between invalidated attempts. An invalidated attempt on an endpoint
// that has left (`endpointGone`, when given) is not retried: that endpoint
// never comes back, the device may under a new one. Returns the last
// attempt's status.
enum class RetryRule { Render, Capture };
CVSSTATUS InitWithRetry(RetryRule rule, const std::function<CVSSTATUS()>& attempt, const WaitFunction& wait,
                        const std::function<bool()>& endpointGone = {});

// Whether an opened endpoint is still there and active (it may have left
// since it was opened: unplugged, or gone with the sound server).
bool EndpointActive(corvash::CvsWinCoreAudioDevice& device);

// What waiting for the selected device ended with.
enum class Selection {
  Ready,    // the selection is active (or is one of the program's own, which the open waits out)
  Absent,   // it stayed away while the audio system answered and others of its flow were there
  Stopped,  // the pipeline was told to stop
};

// Waits for the selection (read anew at every look, into `selected`) to be
// among the active devices of its flow. The wait counts only while the audio
// system answers (AudioSystemAnswers): a sound server that is away, or comes
// back and lists its devices bit by bit, gives its devices the full wait from
// when it answers. Absent once they had 3 s and another device of the flow
// is there; without any, it waits on for one. The waits go through `wait`.
Selection AwaitSelection(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection, const WaitFunction& wait,
                         AudioDeviceInfo& selected);

// What opening the selected endpoint found.
struct OpenedEndpoint {
  AudioDeviceInfo selected;  // the record asked for last
  std::wstring name;         // read from the endpoint ("" when nameRead is false)
  bool nameRead = false;
  std::wstring id;
  bool idRead = false;
  bool absent = false;  // the restart's wait for the selection ran out
};

// Opens the selected endpoint (GetWasapiDevice) into `device`, on the capture
// side asks for its system effects (the result is ignored), and reads its
// name; while `running` is set and the name contains "Quorvel.ai", waits
// 10 ms and opens the selection again (read anew each pass). Then reads the
// id. Name and id failures are logged and go on; the first open failure is
// returned (the caller logs it with opened.selected's name). A restart (with
// `running` set) first waits for the selection (AwaitSelection); when that
// wait runs out or the stop comes, CVSSTATUS_NOT_FOUND is returned without
// an open (opened.absent tells the first).
CVSSTATUS OpenSelectedEndpoint(EDataFlow flow, corvash::CvsWinCoreAudioDevice& device,
                               const std::function<AudioDeviceInfo()>& selection, const std::atomic<bool>& running,
                               const WaitFunction& wait, OpenedEndpoint& opened);

}  // namespace plx_wasapi
