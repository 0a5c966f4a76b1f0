/*
 * Implements the helpers that let streaming tests observe work done on other threads and control
 * what the client finds around it. Log lines and state changes arrive through callbacks, are
 * appended under a mutex and wake any waiter, so a test can block on an expected text instead of
 * sleeping. LogCapture and ScopedWorkDir also change state outside themselves and reset it on
 * destruction, so their lifetimes should nest.
 */
#include "tests/streaming/StreamingTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/logging/QuorvelLogging.h"
#include "tools/standin_service/TestCerts.h"

namespace streaming_test {

LogCapture::LogCapture() {
  logging_standin::Reset();
  // The hook keeps a raw pointer to this object, so it must not run once the members are gone; the
  // destructor calls Reset for that reason.
  logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, text);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { logging_standin::Reset(); }

std::vector<std::pair<uint32_t, std::string>> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::Has(uint32_t level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [l, t] : lines_) {
    if (l == level && t == text) return true;
  }
  return false;
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& line : lines_) n += line.second == text ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::StartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    // Searching backwards from position 0 can only match at the start, so the rest of the line is
    // not scanned.
    if (line.second.rfind(prefix, 0) == 0) out.push_back(line.second);
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so a line captured earlier counts immediately
  // unless Clear removed it.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.second == text) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

ScopedWorkDir::ScopedWorkDir(bool write_roots) {
  previous_ = std::filesystem::current_path().string();
  std::string pattern = (std::filesystem::temp_directory_path() / "qv_streaming_XXXXXX").string();
  // mkdtemp replaces the X characters inside the string's own buffer, so path_ can be taken from
  // it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::current_path(path_);
  if (write_roots) standin::WriteClientRootBundle(path_, standin::SharedTestCerts());
}

ScopedWorkDir::~ScopedWorkDir() {
  // The error_code overloads report failure without throwing, which matters in a destructor. The
  // old folder is restored first so that the process is not standing in the tree being removed.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void StateRecorder::Attach(quorvel_streamer::AudioStreamer& streamer) {
  // The callback holds a raw pointer to the recorder, which therefore has to outlive its use by
  // the streamer.
  streamer.SetNotificationCallback([this](quorvel_streamer::StreamerState state, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(state, text);
    }
    cv_.notify_all();
  });
}

std::vector<std::pair<quorvel_streamer::StreamerState, std::string>> StateRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool StateRecorder::WaitFor(quorvel_streamer::StreamerState state, const std::string& text,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (event.first == state && event.second == text) return true;
    }
    return false;
  });
}

standin::ServiceOptions TlsServiceOptions() {
  const standin::TestCerts& certs = standin::SharedTestCerts();
  standin::ServiceOptions options;
  options.server_cert_pem = certs.server_cert_pem;
  options.server_key_pem = certs.server_key_pem;
  return options;
}

standin::ServiceOptions HttpsServiceOptions() {
  standin::ServiceOptions options = TlsServiceOptions();
  options.http_tls = true;
  return options;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, and getsockname below reads back which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A throwing constructor never reaches the destructor, so the descriptor is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("silent listener");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { close(fd_); }

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // The last check catches a condition that became true during the final sleep; even a zero
    // timeout evaluates the predicate.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<float> Frame(float value) { return std::vector<float>(quorvel_streamer::kFrameSamples, value); }

}  // namespace streaming_test
