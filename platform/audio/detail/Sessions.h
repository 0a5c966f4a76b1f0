// The session list both audio backends answer GetSessionEnumerator with.
#pragma once

#include <utility>
#include <vector>

#include "platform/audio/AudioPolicy.h"

namespace audio_detail {

using SessionRows = std::vector<std::pair<DWORD, AudioSessionState>>;  // process id, state

// A new enumerator over the rows (one reference).
IAudioSessionEnumerator* NewSessionEnumerator(SessionRows rows);

}  // namespace audio_detail
