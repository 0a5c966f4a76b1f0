// StaleFillShedder: the one rule by which a queue on the audio road sheds
// audio that a late wake-up left in it.
//
// A queue between two parties that each move audio at the same rate holds a
// steady fill; a hiccup (a late tick, a server that stopped for a while, a
// burst after a late reply) raises that fill, and nothing ever lowers it
// again: what the queue holds beyond its nominal fill is delay for the rest
// of the call. The owner observes its fill at the same point of each cycle
// (before a pull, before a period); once every observation for a second has
// found more than the nominal fill plus the queue's slack, the oldest audio
// goes, in whole units, down to the nominal fill. What stays beyond the
// nominal fill is less than a unit and the slack: with no slack, a hiccup
// leaves a queue of 10 ms units within half a frame of its delay before.
// A queue whose fill at its point of observation is set to the nominal fill
// when it starts needs no slack: in steady state the phase of its two
// parties only ever shows it at or below that fill within a second. The
// least fill seen over that second is what decides how much: audio the
// queue needed at some moment of the second (its phase, its jitter) is
// never dropped. In steady state nothing is dropped.
//
// Not thread-safe: the owner calls it under the lock that guards its queue.
// Observing allocates nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

class StaleFillShedder {
 public:
  using Clock = std::chrono::steady_clock;
  // One frame of the road (20 ms at 16 kHz).
  static constexpr uint32_t kFrameSamples = 320;
  static constexpr Clock::duration kStanding = std::chrono::seconds(1);
  static constexpr Clock::duration kLogGap = std::chrono::minutes(1);

  // `nominal`: the fill the queue holds at its point of observation when
  // nothing is stale; `unit`: what it drops in (a block, a period, a frame);
  // `slack`: what it may stand above the nominal fill without being shed.
  StaleFillShedder(uint32_t nominal, uint32_t unit, uint32_t slack)
      : nominal_(nominal), unit_(unit ? unit : 1), slack_(slack) {}

  uint32_t Nominal() const { return nominal_; }
  // The queue's owner found it needs more (or may hold less) from now on.
  void SetNominal(uint32_t nominal) {
    nominal_ = nominal;
    standing_ = false;
  }

  // The queue holds `fill` now. Returns how many of its oldest samples to
  // drop now (a multiple of the unit; 0 but for a standing excess; at most
  // `droppable`, what the owner can drop now), and counts them as dropped.
  uint32_t Observe(uint32_t fill, Clock::time_point now, uint32_t droppable = UINT32_MAX) {
    if (fill <= nominal_ + slack_) {
      standing_ = false;
      return 0;
    }
    if (!standing_) {
      standing_ = true;
      since_ = now;
      lowest_ = fill;
      return 0;
    }
    lowest_ = std::min(lowest_, fill);
    if (now - since_ < kStanding) return 0;
    standing_ = false;
    const uint32_t drop = std::min(lowest_ - nominal_, droppable) / unit_ * unit_;
    if (drop == 0) return 0;
    dropped_ += drop;
    droppedSinceLog_ += drop;
    return drop;
  }

  // The queue was emptied or starts afresh: a standing excess counts anew.
  void Restart() { standing_ = false; }

  // Samples dropped in all.
  uint64_t Dropped() const { return dropped_; }

  // Samples dropped since the last log line when one is due (the first drop
  // at once, then at most once a minute), else 0.
  uint64_t TakeLogDue(Clock::time_point now) {
    if (droppedSinceLog_ == 0 || (logged_ && now - lastLog_ < kLogGap)) return 0;
    logged_ = true;
    lastLog_ = now;
    const uint64_t n = droppedSinceLog_;
    droppedSinceLog_ = 0;
    return n;
  }

 private:
  uint32_t nominal_;
  uint32_t unit_;
  uint32_t slack_;
  bool standing_ = false;
  Clock::time_point since_{};
  uint32_t lowest_ = 0;
  uint64_t dropped_ = 0;
  uint64_t droppedSinceLog_ = 0;
  bool logged_ = false;
  Clock::time_point lastLog_{};
};
