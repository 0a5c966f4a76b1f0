// Builders of the requests the client writes on a StreamAudio call.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "streaming/proto/audio_streamer.pb.h"

namespace quorvel_streamer {

// One frame: 20 ms of 16 kHz mono float samples.
inline constexpr std::size_t kFrameSamples = 320;
using FrameView = std::span<const float, kFrameSamples>;
using FrameOutput = std::span<float, kFrameSamples>;

// The first request of every call: model selection plus the fixed gain-control
// and voice-activity options. All three sub-messages are always present.
quorvel::AudioStreamingRequest BuildControlRequest(const std::string& model, int model_delay_ms,
                                                   const std::vector<float>& speaker_embedding);

// An audio request holding a copy of one frame.
quorvel::AudioStreamingRequest BuildAudioRequest(FrameView frame);

}  // namespace quorvel_streamer
