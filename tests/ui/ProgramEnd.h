// A stop signal sent to the program itself, watched until the program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "ProgramRun.h"
#include "ScreenWindows.h"

namespace program_end {

struct WatchedEnd {
  std::optional<int> code;  // none when the program still ran at the limit
  double seconds = 0;       // from the signal to the end
  // Every box (a window named "Warning", "Fatal Error" or "Confirmation")
  // that showed meanwhile, besides the one open when the signal came.
  std::vector<screen::TopWindow> newBoxes;
};

// Sends `signal` to `target` (the run's process, or its group as -pid), runs
// `afterSignal` when there is one, and watches the display until the run
// ends or `limit` has passed.
WatchedEnd SignalAndWatch(ProgramRun& run, pid_t target, int signal, std::chrono::milliseconds limit,
                          unsigned long openBox = 0, const std::function<void()>& afterSignal = nullptr);

}  // namespace program_end
