// One stream of the PulseAudio backend (not for product code): the state
// behind an IAudioClient, shared by the client object, its capture or render
// service and the loop thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/Cushion.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/audio/sim/SimCore.h"
#include "platform/win32/Synch.h"

namespace audio_pulse::detail {

struct Packet {
  uint32_t frames = 0;
  DWORD flags = 0;
  uint64_t devicePosition = 0;
  uint64_t qpcPosition = 0;
};

class Stream {
 public:
  Stream(Core& core, std::shared_ptr<Endpoint> ep) : core(core), ep(std::move(ep)), flow(this->ep->flow) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Core& core;
  const std::shared_ptr<Endpoint> ep;
  // The endpoint's flow, except for a loopback stream, which records a
  // render endpoint's monitor: capture. Set before Initialize succeeds, then read-only.
  EDataFlow flow;
  bool loopback = false;

  // Client side: set up once by Initialize, then read-only (clientMu guards the rest).
  std::mutex clientMu;
  std::atomic<bool> initialized{false};
  bool eventDriven = false;
  audio_sim::detail::StreamFormat fmt;
  uint32_t periodFrames = 0;
  uint32_t bufferFrames = 0;

  // Shared with the loop thread.
  std::atomic<bool> invalidated{false};
  std::atomic<bool> started{false};
  std::atomic<HANDLE> event{nullptr};

  // Loop lock.
  pa_stream* pa = nullptr;
  // The context the stream was made on (one reference): a failed stream no
  // longer names it, but its timer is restarted through it.
  pa_context* ctx = nullptr;
  pa_time_event* timer = nullptr;
  pa_usec_t nextTick = 0;

  // Connection state, for Initialize to wait on.
  std::mutex stateMu;
  std::condition_variable stateCv;
  pa_stream_state_t paState = PA_STREAM_UNCONNECTED;

  // Capture ring: slots of one period; the loop thread fills and publishes,
  // the client consumes. published/consumed count slots since the start.
  std::vector<uint8_t> slotMem;
  uint32_t slotBytes = 0;
  uint32_t slots = 0;      // ring size
  uint32_t slotLimit = 0;  // packets held at most (the buffer size)
  std::vector<Packet> packets;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> consumed{0};
  uint32_t fillBytes = 0;     // loop thread: bytes in the slot being filled
  uint64_t position = 0;      // loop thread: frames captured (or lost)
  bool gap = true;            // loop thread: the next packet follows a gap (or is the first)
  bool held = false;          // client: GetBuffer lent the head packet

  // Render ring of bytes: the client writes, the loop thread reads.
  std::vector<uint8_t> ring;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> played{0};
  // What the server held of the stream after the last hand-over (bytes): the
  // padding counts it, as an endpoint buffer's padding counts what the
  // engine has not played yet.
  std::atomic<uint64_t> serverHeld{0};
  // How often the server found the stream empty (PulseAudio's underflow notice).
  std::atomic<uint64_t> serverUnderflows{0};
  // A render stream into one of the server's own sinks (the speakers, which
  // other programs share), not a virtual device's data stream: set before
  // Initialize succeeds, then read-only. Such a stream keeps a cushion in
  // the server on top of what its client's buffer counts: the padding leaves
  // that much of what the server holds out, as an endpoint's padding leaves
  // out what the engine took from it, so the client keeps the cushion queued
  // beyond its buffer. It grows a period each time the server runs dry
  // (loop lock); cushionBytes is its size for the client to read.
  bool toDevice = false;
  std::atomic<uint32_t> cushionBytes{0};
  Cushion cushion{0, 0, 0, Cushion::Clock::duration::zero()};
  // Render: an eventfd the client's ReleaseBuffer writes so that the loop
  // thread hands the samples over at once rather than at its next tick (set
  // before Initialize succeeds, then read-only; the loop's watch on it is
  // loop-locked).
  int releasedFd = -1;
  pa_io_event* releasedWatch = nullptr;
  std::vector<uint8_t> writeArea;
  bool writeHeld = false;
  uint32_t writeRequested = 0;

  void Signal() {
    if (HANDLE h = event.load()) SetEvent(h);
  }

  // Loop thread: captured bytes (null data: a hole, read as silence).
  void Push(const uint8_t* data, size_t bytes);
  // Loop thread, every period and after each release: hands the server
  // what the client released.
  void Feed();
  // Client thread: tells the loop thread that samples were released.
  void NoteReleased();
};

// The capture and render services of a stream (one reference each; the owner is kept alive).
IAudioCaptureClient* NewCaptureService(IAudioClient* owner, std::shared_ptr<Stream> s);
IAudioRenderClient* NewRenderService(IAudioClient* owner, std::shared_ptr<Stream> s);

}  // namespace audio_pulse::detail
