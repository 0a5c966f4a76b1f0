// Cushion: the audio a queue on the road keeps ahead of its reader, against
// a writer that comes late.
//
// It starts at a size that a desktop thread on time meets. Each time the
// reader runs dry for want of a late writer, it grows a unit (the silence
// that filled the gap stays as the larger cushion), up to a bound; once the
// reader has gone a while without running dry, it comes back a unit, and so
// on down to where it started: a writer that is late again and again keeps
// it, one stall of the machine does not leave its delay for the rest of the
// stream.
//
// Not thread-safe: the owner calls it under the lock (or on the thread) that
// guards its queue. Allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>

class Cushion {
 public:
  using Clock = std::chrono::steady_clock;

  // `base`: the size it starts at and comes back to; `unit`: what it grows
  // and comes back by; `most`: its bound; `relax`: how long the reader goes
  // without running dry before a unit comes back.
  Cushion(uint32_t base, uint32_t unit, uint32_t most, Clock::duration relax)
      : base_(base), unit_(unit), most_(most), relax_(relax), size_(base) {}

  uint32_t Size() const { return size_; }

  // The reader ran dry at `now`; `grow`: for want of the writer (a reader
  // that drains faster than it plays, catching up after a stop, says
  // nothing of the writer). True when the cushion grew.
  bool RanDry(Clock::time_point now, bool grow = true) {
    lastDry_ = now;
    if (!grow || size_ + unit_ > most_) return false;
    size_ += unit_;
    return true;
  }

  // Takes a unit back when the reader has gone long enough without running
  // dry; true when it did.
  bool Relax(Clock::time_point now) {
    if (size_ <= base_ || now - lastDry_ < relax_) return false;
    size_ -= unit_;
    lastDry_ = now;
    return true;
  }

  // The queue starts afresh: the cushion is back where it started.
  void Reset() {
    size_ = base_;
    lastDry_ = {};
  }

 private:
  uint32_t base_, unit_, most_;
  Clock::duration relax_;
  uint32_t size_;
  Clock::time_point lastDry_{};
};
