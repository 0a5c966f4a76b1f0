#include "ui/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/win32/SignalStack.h"
#include "support/LogPrintf.h"

namespace stop_signals {

namespace {

int gPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a request; this one may go.
  [[maybe_unused]] const ssize_t written = write(gPipe[1], &number, 1);
  errno = saved;
}

void Watch(const std::function<void(int)>& onSignal) {
  try {
    for (;;) {
      unsigned char number = 0;
      const ssize_t n = read(gPipe[0], &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      onSignal(number);
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "The signal watcher has ended: %s", e.what());
  }
}

bool Setup(std::function<void(int)> onSignal) {
  if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
  // The handler never blocks.
  if (fcntl(gPipe[1], F_SETFL, O_NONBLOCK) != 0) return false;
  try {
    win32_standin::StartThread(Watch, std::move(onSignal)).detach();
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
  const bool hangUpIgnored = sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         (hangUpIgnored || sigaction(SIGHUP, &action, nullptr) == 0);
}

}  // namespace

bool Install(std::function<void(int signal)> onSignal) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [&] { installed = Setup(std::move(onSignal)); });
  return installed;
}

}  // namespace stop_signals
