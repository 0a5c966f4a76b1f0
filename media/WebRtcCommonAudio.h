// The few C functions of WebRTC's common audio code that the audio engine
// calls: the voice-activity detector and the 16 kHz <-> 48 kHz resamplers.
// They are exported by libwebrtc_audio_processing, which installs no header
// for them; the declarations and state layouts below match that library
// (checked against its exported symbols and the sizes its reset functions
// clear).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Voice-activity detector ----

typedef struct WebRtcVadInst VadInst;

// Allocates an instance; NULL when out of memory. Must be initialised.
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
// 0 on success, -1 on failure (NULL handle).
int WebRtcVad_Init(VadInst* handle);
// Aggressiveness 0 (least) to 3 (most). 0 on success, -1 on failure
// (also when the instance was never initialised).
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 no voice, -1 error (bad arguments or not initialised).
// Frames of 10, 20 or 30 ms at 8000, 16000, 32000 or 48000 Hz.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);

// ---- Signal-processing library ----

// Selects the library's optimised kernels; call once before any other use.
void WebRtcSpl_Init(void);

// 16 kHz -> 48 kHz on 10 ms blocks: 160 samples in, 480 out.
typedef struct {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
} WebRtcSpl_State16khzTo48khz;
// tmpmem: 336 int32 of scratch.
void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out,
                                    WebRtcSpl_State16khzTo48khz* state, int32_t* tmpmem);
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state);

// 48 kHz -> 16 kHz on 10 ms blocks: 480 samples in, 160 out.
typedef struct {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
} WebRtcSpl_State48khzTo16khz;
// tmpmem: 496 int32 of scratch.
void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out,
                                    WebRtcSpl_State48khzTo16khz* state, int32_t* tmpmem);
void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state);

}  // extern "C"

static_assert(sizeof(WebRtcSpl_State16khzTo48khz) == 96, "state layout of the library");
static_assert(sizeof(WebRtcSpl_State48khzTo16khz) == 128, "state layout of the library");

namespace webrtc_common_audio {

constexpr size_t kResample16To48Scratch = 336;
constexpr size_t kResample48To16Scratch = 496;

// Calls WebRtcSpl_Init once per process (it sets process-wide function
// pointers, so concurrent first calls must not race).
void InitSignalProcessingOnce();

}  // namespace webrtc_common_audio
