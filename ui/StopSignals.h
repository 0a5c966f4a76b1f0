// SIGINT, SIGTERM and SIGHUP as requests to end the program. The handler
// only writes the signal's number into a pipe (async-signal-safe); a watcher
// thread reads it and hands it on, so that the end runs where the program
// chooses (the main loop).
//
// The first signal asks for the end in order. A signal that follows it
// within kSameRequest is the same request and is dropped (a Ctrl-C in a
// terminal reaches the program and the script that started it, which passes
// it on); a later one asks to end at once. When the end has not come
// `overdueAfter` after the first signal, `overdue` runs, once.
#pragma once

#include <chrono>
#include <functional>

namespace stop_signals {

inline constexpr std::chrono::milliseconds kSameRequest{300};

struct Handlers {
  std::function<void(int signal)> first;  // the end in order
  std::function<void(int signal)> again;  // the end at once
  std::function<void()> overdue;
  std::chrono::milliseconds overdueAfter{0};
};

// Installs the handlers once per process; the handlers run on the watcher
// thread, which lives as long as the process. False when the pipe, the
// thread or the handlers cannot be set up (the signals then keep their
// default action).
bool Install(Handlers handlers);

}  // namespace stop_signals
