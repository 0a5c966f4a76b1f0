/*
 * Sends a signal to a running program, then alternates between listing the visible windows and a
 * 20 ms wait for the exit, gathering new boxes until an exit code arrives or time runs out.
 */
#include "ProgramEnd.h"

#include <signal.h>

#include <algorithm>
#include <string>

namespace program_end {

WatchedEnd SignalAndWatch(ProgramRun& run, pid_t target, int signal, std::chrono::milliseconds limit,
                          unsigned long openBox, const std::function<void()>& afterSignal) {
  using Clock = std::chrono::steady_clock;
  WatchedEnd end;
  // Taken before the signal, so time spent in `afterSignal` counts towards both `limit` and
  // `seconds`.
  const auto sent = Clock::now();
  kill(target, signal);
  if (afterSignal) afterSignal();
  while (!end.code && Clock::now() - sent < limit) {
    for (const screen::TopWindow& w : screen::ViewableTopWindows()) {
      const bool box = w.name == "Warning" || w.name == "Fatal Error" || w.name == "Confirmation";
      const bool seen = std::any_of(end.newBoxes.begin(), end.newBoxes.end(),
                                    [&](const screen::TopWindow& b) { return b.id == w.id; });
      // Matched by window id: a box open over many rounds is kept once, while a second one with
      // the same title is added.
      if (box && w.id != openBox && !seen) end.newBoxes.push_back(w);
    }
    end.code = run.Wait(std::chrono::milliseconds(20));
  }
  end.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  return end;
}

}  // namespace program_end
