/*
 * Fills the two kinds of protobuf request a stream writes, one that configures the call and one
 * that carries samples; both copy their inputs, so the caller may reuse its buffers after the
 * return.
 */
#include "streaming/StreamingMessages.h"

namespace quorvel_streamer {

quorvel::AudioStreamingRequest BuildControlRequest(const std::string& model, int model_delay_ms,
                                                   const std::vector<float>& speaker_embedding) {
  quorvel::AudioStreamingRequest request;
  quorvel::ControlChunk* control = request.mutable_control();
  quorvel::TritonOptions* triton = control->mutable_triton();
  triton->set_server_address("");
  triton->set_model(model);
  // The field is unsigned: a delay of -1 would become 4294967295, so callers must pass a
  // non-negative value.
  triton->set_model_delay_ms(static_cast<uint32_t>(model_delay_ms));
  // An empty vector adds nothing and leaves the repeated field empty.
  triton->mutable_speaker_embedding()->Add(speaker_embedding.begin(), speaker_embedding.end());
  quorvel::AutomaticGainControlOptions* agc = control->mutable_agc_options();
  agc->set_target_level_dbfs(20);
  agc->set_compression_gain_db(8);
  agc->set_enable_limiter(true);
  control->mutable_vad_options()->set_inactivity_limit_ms(500);
  return request;
}

quorvel::AudioStreamingRequest BuildAudioRequest(FrameView frame) {
  quorvel::AudioStreamingRequest request;
  request.mutable_audio()->mutable_samples()->Add(frame.begin(), frame.end());
  return request;
}

}  // namespace quorvel_streamer
