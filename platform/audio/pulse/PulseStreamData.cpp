// The sample side of the PulseAudio backend's streams: the loop thread fills
// the capture ring and drains the render ring; the capture and render
// services work the other end without waiting for the loop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/audio/detail/AudioCom.h"
#include "platform/audio/pulse/PulseStream.h"

namespace audio_pulse::detail {

using audio_detail::ComObject;

namespace {

// Steady clock time in units of 100 ns, so 1,000,000 ns comes out as 10,000.
uint64_t QpcNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count() /
      100);
}

}  // namespace

// The descriptor must outlive the loop's watch on it. Disconnect, run by the client's destructor,
// frees the watch before the client lets go of its stream.
Stream::~Stream() {
  if (releasedFd >= 0) close(releasedFd);
}

void Stream::Push(const uint8_t* data, size_t bytes) {
  // Marked before any copying, so a slot already half full of real samples is also flagged as
  // discontinuous once the hole completes it.
  if (!data) gap = true;
  while (bytes > 0) {
    // Room is tested only when a slot is about to be started; one already begun is always
    // completed. The acquire pairs with ReleaseBuffer's release, so a slot is refilled only after
    // the client has finished reading it.
    if (fillBytes == 0 && published.load(std::memory_order_relaxed) -
                                  consumed.load(std::memory_order_acquire) >= slotLimit) {
      // The client is behind by a whole buffer: this period is lost.
      size_t skip = std::min<size_t>(bytes, slotBytes);
      gap = true;
      // Lost frames still advance the position. With 480-frame periods, packets at 0 and 480
      // followed by one lost period make the next packet start at 1440.
      position += skip / fmt.blockAlign;
      bytes -= skip;
      if (data) data += skip;
      continue;
    }
    const uint32_t slot = static_cast<uint32_t>(published.load(std::memory_order_relaxed) % slots);
    size_t take = std::min<size_t>(bytes, slotBytes - fillBytes);
    uint8_t* dst = &slotMem[static_cast<size_t>(slot) * slotBytes + fillBytes];
    if (data) std::memcpy(dst, data, take);
    else std::memset(dst, 0, take);
    fillBytes += static_cast<uint32_t>(take);
    bytes -= take;
    if (data) data += take;
    // The input ran out inside the slot: fillBytes keeps the place, and the next call continues
    // there.
    if (fillBytes < slotBytes) break;
    Packet& p = packets[slot];
    p.frames = periodFrames;
    p.flags = gap ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    p.devicePosition = position;
    p.qpcPosition = QpcNow();
    position += periodFrames;
    gap = false;
    fillBytes = 0;
    // Publishing comes after the samples and the packet fields are written, and before the signal,
    // so a client that wakes finds a complete packet.
    published.fetch_add(1, std::memory_order_release);
    Signal();
  }
}

// Sends the smaller of what the server has room for and what the ring holds. Each early return
// leaves played alone, so unsent bytes are offered again on the next call.
void Stream::Feed() {
  if (!pa || pa_stream_get_state(pa) != PA_STREAM_READY) return;
  size_t writable = pa_stream_writable_size(pa);
  if (writable == static_cast<size_t>(-1)) return;
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(pa);
  const size_t target = attr ? attr->tlength : 0;
  // With a target of 9600 bytes and 3840 writable, the server holds 5760. The min keeps the result
  // at zero when more than the target is writable. This is stored even if nothing is sent, so the
  // padding keeps falling as the server plays.
  serverHeld.store(target - std::min(target, writable), std::memory_order_relaxed);
  const uint64_t w = written.load(std::memory_order_acquire);
  const uint64_t r = played.load(std::memory_order_relaxed);
  size_t n = std::min<uint64_t>(writable, w - r);
  n -= n % fmt.blockAlign;
  if (n == 0) return;
  void* buf = nullptr;
  size_t size = n;
  // The server may lend a smaller area than requested, so the size is cut again to whole frames.
  if (pa_stream_begin_write(pa, &buf, &size) < 0 || !buf) return;
  size = std::min(size, n);
  size -= size % fmt.blockAlign;
  const size_t cap = ring.size();
  const size_t at = static_cast<size_t>(r % cap);
  // Splits a copy that wraps: in a ring of 3840 bytes, 1920 bytes from offset 2880 go as 960 to
  // the end and 960 from the start.
  const size_t first = std::min(size, cap - at);
  std::memcpy(buf, &ring[at], first);
  std::memcpy(static_cast<uint8_t*>(buf) + first, ring.data(), size - first);
  if (pa_stream_write(pa, buf, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    pa_stream_cancel_write(pa);
    return;
  }
  serverHeld.fetch_add(size, std::memory_order_relaxed);
  // Released only after the copy, because this lets the client overwrite those bytes.
  played.store(r + size, std::memory_order_release);
}

// Wakes ReleasedCb through the eventfd. Without a descriptor, the samples wait for the next tick
// or write request.
void Stream::NoteReleased() {
  if (releasedFd < 0) return;
  const uint64_t one = 1;
  // A full counter (never, in practice) still wakes the loop.
  [[maybe_unused]] const ssize_t n = write(releasedFd, &one, sizeof one);
}

void InvalidateStream(Stream* s) {
  // Set before the signal, so a client woken by it sees the flag.
  s->invalidated.store(true);
  s->Signal();
}

// The list is changed under the loop lock, so walking it needs that lock too.
void InvalidateStreamsOf(Core& core, const Endpoint* ep) {
  for (Stream* s : core.streams)
    if (s->ep.get() == ep) InvalidateStream(s);
}

namespace {

// Lends packets straight from the ring without copying; held enforces that each successful
// GetBuffer is paired with a ReleaseBuffer.
class PulseCaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  PulseCaptureClient(IAudioClient* owner, std::shared_ptr<Stream> s) : owner_(owner), s_(std::move(s)) {
    // Keeps the client alive while the service exists, since the client's destructor disconnects
    // the stream.
    owner_->AddRef();
  }
  ~PulseCaptureClient() override { owner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioCaptureClient}); }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePos, UINT64* qpcPos) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.held) return AUDCLNT_E_OUT_OF_ORDER;
    const uint64_t head = s.consumed.load(std::memory_order_relaxed);
    if (s.published.load(std::memory_order_acquire) == head) return AUDCLNT_S_BUFFER_EMPTY;
    const uint32_t slot = static_cast<uint32_t>(head % s.slots);
    const Packet& p = s.packets[slot];
    *data = &s.slotMem[static_cast<size_t>(slot) * s.slotBytes];
    *frames = p.frames;
    *flags = p.flags;
    if (devicePos) *devicePos = p.devicePosition;
    if (qpcPos) *qpcPos = p.qpcPosition;
    s.held = true;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s.held) return AUDCLNT_E_OUT_OF_ORDER;
    // A packet is taken whole or not at all. Zero leaves it at the head, to be returned by the
    // next GetBuffer.
    if (frames != 0 && frames != s.periodFrames) return AUDCLNT_E_INVALID_SIZE;
    s.held = false;
    if (frames != 0) s.consumed.fetch_add(1, std::memory_order_release);
    return S_OK;
  }
  // Takes no lock. A packet currently lent still counts, as consumed moves only on release.
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    Stream& s = *s_;
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s.published.load(std::memory_order_acquire) != s.consumed.load() ? s.periodFrames : 0;
    return S_OK;
  }

 private:
  IAudioClient* owner_;
  std::shared_ptr<Stream> s_;
};

// The client writes into a flat area, which ReleaseBuffer copies to the ring, so the caller never
// has to deal with a wrap.
class PulseRenderClient final : public ComObject<IAudioRenderClient> {
 public:
  PulseRenderClient(IAudioClient* owner, std::shared_ptr<Stream> s) : owner_(owner), s_(std::move(s)) {
    owner_->AddRef();
  }
  ~PulseRenderClient() override { owner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {IID_IAudioRenderClient}); }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s.writeHeld) return AUDCLNT_E_OUT_OF_ORDER;
    const uint64_t queued = (s.written.load() - s.played.load(std::memory_order_acquire)) / s.fmt.blockAlign;
    // The subtraction can't go below zero, because no grant exceeds the free space. With 960
    // frames of buffer and 480 queued, a request for 481 fails. Frames the server holds aren't
    // counted here, unlike in GetCurrentPadding.
    if (frames > s.bufferFrames - queued) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // Nothing is lent, so no release is due; ReleaseBuffer still accepts zero frames.
    if (frames == 0) return S_OK;
    s.writeHeld = true;
    s.writeRequested = frames;
    *data = s.writeArea.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    Stream& s = *s_;
    std::lock_guard<std::mutex> lock(s.clientMu);
    if (s.invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s.writeHeld) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    if (frames > s.writeRequested) return AUDCLNT_E_INVALID_SIZE;
    const size_t bytes = static_cast<size_t>(frames) * s.fmt.blockAlign;
    const size_t cap = s.ring.size();
    const uint64_t w = s.written.load(std::memory_order_relaxed);
    const size_t at = static_cast<size_t>(w % cap);
    const size_t first = std::min(bytes, cap - at);
    // The write area is ignored, and zero bytes are silence in each of the supported sample types.
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
      std::memset(&s.ring[at], 0, first);
      std::memset(s.ring.data(), 0, bytes - first);
    } else {
      std::memcpy(&s.ring[at], s.writeArea.data(), first);
      std::memcpy(s.ring.data(), s.writeArea.data() + first, bytes - first);
    }
    s.written.store(w + bytes, std::memory_order_release);
    s.writeHeld = false;
    s.writeRequested = 0;
    // Notified after written is stored, so the Feed it triggers finds the new samples.
    if (bytes > 0) s.NoteReleased();
    return S_OK;
  }

 private:
  IAudioClient* owner_;
  std::shared_ptr<Stream> s_;
};

}  // namespace

IAudioCaptureClient* NewCaptureService(IAudioClient* owner, std::shared_ptr<Stream> s) {
  return new PulseCaptureClient(owner, std::move(s));
}

IAudioRenderClient* NewRenderService(IAudioClient* owner, std::shared_ptr<Stream> s) {
  return new PulseRenderClient(owner, std::move(s));
}

}  // namespace audio_pulse::detail
