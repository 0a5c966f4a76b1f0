// Internal to the voice-capture stand-in: the state its control API sets and reads.
#pragma once

#include <mutex>
#include <vector>

#include "platform/dmo/AecDmoStandin.h"

namespace dmo_standin::detail {

struct Injected {
  HRESULT hr = S_OK;
  int remaining = 0;  // < 0: every call
  DWORD pid = 0;      // SetValue only
};

struct Control {
  std::mutex mu;
  Injected creation, setOutputType, allocate, processOutput;
  std::vector<Injected> setValue;
  uint32_t maxBytesPerPull = 0;
  std::vector<ReceivedProperty> received;
  std::vector<uint8_t> outputType;
  ResolvedEndpoints resolved;
  Counters counters;
  int live = 0;
};

Control& Ctl();

// Takes one injected failure (S_OK when none); expects Ctl().mu held.
HRESULT TakeFailure(Injected& f);

}  // namespace dmo_standin::detail
