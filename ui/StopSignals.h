// SIGINT, SIGTERM and SIGHUP as a request to end the program in order. The handler
// only writes the signal's number into a pipe (async-signal-safe); a watcher
// thread reads it and hands it on, so that the end runs where the program
// chooses (the main loop). Every signal is handed on: the receiver ignores
// the ones after the first (a Ctrl-C in a terminal often comes with a SIGTERM
// from the script that started the program).
#pragma once

#include <functional>

namespace stop_signals {

// Installs the handlers once per process; `onSignal` runs on the watcher
// thread, which lives as long as the process. False when the pipe, the
// thread or the handlers cannot be set up (the signals then keep their
// default action).
bool Install(std::function<void(int signal)> onSignal);

}  // namespace stop_signals
