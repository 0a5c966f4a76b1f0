/*
 * Turns stop signals into handler calls on an ordinary thread, where locks and allocation are
 * allowed. OnSignal writes the signal's number into a pipe, and the detached Watch thread reads it
 * through NextSignal and picks the handler. Setup creates the pipe and the thread before it
 * installs OnSignal, so an arriving signal has somewhere to go.
 */
#include "ui/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/win32/SignalStack.h"
#include "support/LogPrintf.h"

namespace stop_signals {

namespace {

int gPipe[2] = {-1, -1};

// Runs in signal context, so it is limited to async-signal-safe calls such as write. errno is
// restored because the interrupted code may be about to read it.
void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a request; this one may go.
  [[maybe_unused]] const ssize_t written = write(gPipe[1], &number, 1);
  errno = saved;
}

// The next signal's number; 0 when none came within `timeoutMs` (-1: wait
// for it), -1 when the pipe failed.
int NextSignal(int timeoutMs) {
  // Fixed once, so that an interrupted poll resumes with the time left instead of the full wait.
  // Unused when timeoutMs is -1.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd pipeEnd{gPipe[0], POLLIN, 0};
    const int ready = poll(&pipeEnd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    unsigned char number = 0;
    const ssize_t n = read(gPipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? number : -1;
  }
}

void Watch(const Handlers& handlers) {
  try {
    const int first = NextSignal(-1);
    if (first <= 0) return;
    const auto firstAt = std::chrono::steady_clock::now();
    // Runs on this thread: until it returns, further signals wait in the pipe and overdue cannot
    // start.
    if (handlers.first) handlers.first(first);
    bool overdueRan = !handlers.overdue;
    for (;;) {
      int timeoutMs = -1;
      if (!overdueRan) {
        // Counted from the first signal, so later ones do not postpone it: with a limit of 5 s and
        // a signal at 2 s, the next wait is 3 s.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(firstAt + handlers.overdueAfter -
                                                                      std::chrono::steady_clock::now());
        timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int signal = NextSignal(timeoutMs);
      if (signal < 0) return;
      if (signal == 0) {
        // From here the wait has no timeout, so overdue runs at most once.
        overdueRan = true;
        handlers.overdue();
      } else if (std::chrono::steady_clock::now() - firstAt >= kSameRequest && handlers.again) {
        handlers.again(signal);
      }
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "The signal watcher has ended: %s", e.what());
  }
}

bool Setup(Handlers handlers) {
  if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
  // The handler never blocks.
  if (fcntl(gPipe[1], F_SETFL, O_NONBLOCK) != 0) return false;
  try {
    win32_standin::StartThread(Watch, std::move(handlers)).detach();
  } catch (const std::exception&) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A hang-up (the terminal that started the program closed) ends it in order
  // too, unless it was started to ignore hang-ups (nohup).
  struct sigaction hangUp {};
  // Passing no new action only reads the current one.
  const bool hangUpIgnored = sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         (hangUpIgnored || sigaction(SIGHUP, &action, nullptr) == 0);
}

}  // namespace

// The first call decides: later calls drop their handlers and get its result, even a failure.
bool Install(Handlers handlers) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [&] { installed = Setup(std::move(handlers)); });
  return installed;
}

}  // namespace stop_signals
