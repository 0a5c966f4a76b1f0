/*
 * The function-local once_flag makes concurrent first callers wait until the kernels are selected.
 */
#include "media/WebRtcCommonAudio.h"

#include <mutex>

namespace webrtc_common_audio {

void InitSignalProcessingOnce() {
  static std::once_flag once;
  std::call_once(once, [] { WebRtcSpl_Init(); });
}

}  // namespace webrtc_common_audio
