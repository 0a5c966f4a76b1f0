// Control and observation of the echo-cancelling voice-capture stand-in
// (MediaObject.h) for tests and benchmarks.
//
// The stand-in runs over the WebRTC audio-processing echo canceller. In
// AllocateStreamingResources it resolves DEVICE_INDEXES against the active
// endpoints of each flow (in the enumerator's order), opens the microphone
// as a shared capture stream and the speaker as a loopback stream (both
// 16 kHz mono through the endpoint's conversion), and processes 10 ms blocks:
// the speaker's block as reference, then the microphone's block. A worker
// thread processes blocks as the microphone delivers them and ProcessOutput
// first catches up with every block delivered before it, so a pull never
// comes up short because of scheduling. Processed output waits in a FIFO of
// at most one second (the oldest samples are dropped and counted). Output
// that stood beyond the start cushion for a second (a burst after a stall)
// is shed down to the cushion, whole blocks at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dmo/MediaObject.h"

namespace dmo_standin {

// Forgets failures, the pull cap, records and counters (live objects stay).
void Reset();

// The next `times` calls (each call while times < 0) fail with hr.
void FailCreation(HRESULT hr, int times = 1);
void FailSetValue(DWORD pid, HRESULT hr, int times = 1);
void FailSetOutputType(HRESULT hr, int times = 1);
void FailAllocate(HRESULT hr, int times = 1);
void FailProcessOutput(HRESULT hr, int times = 1);

// At most this many bytes per ProcessOutput (0: no cap beyond the buffer's room and 640).
void SetMaxBytesPerPull(uint32_t bytes);

// Every IPropertyStore::SetValue the objects received since Reset, in order.
struct ReceivedProperty {
  PROPERTYKEY key;
  VARTYPE vt;
  LONG lVal;             // VT_I4
  VARIANT_BOOL boolVal;  // VT_BOOL
  HRESULT result;
};
std::vector<ReceivedProperty> ReceivedProperties();

// The format block of the last output type accepted (empty: none).
std::vector<uint8_t> OutputTypeBytes();

// The endpoint ids DEVICE_INDEXES resolved to at the last successful
// AllocateStreamingResources.
struct ResolvedEndpoints {
  std::wstring capture;
  std::wstring render;
};
ResolvedEndpoints LastResolvedEndpoints();

// Objects created and not yet destroyed.
int LiveObjects();

// Summed over every object since Reset.
struct Counters {
  uint64_t blocksProcessed = 0;          // 10 ms microphone blocks
  uint64_t blocksUncancelled = 0;        // of those, passed through while nobody pulled
  uint64_t referenceBlocksMissing = 0;   // blocks processed against a silent reference
  uint64_t fifoDrops = 0;                // output samples dropped from a full FIFO
  uint64_t staleDrops = 0;               // output samples shed after standing beyond the start cushion
  uint64_t processingCpuNs = 0;          // thread CPU time spent draining and processing (not resting)
};
Counters GetCounters();

}  // namespace dmo_standin
