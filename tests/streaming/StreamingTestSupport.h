// Shared helpers of the streaming tests: captured log lines, a private working
// folder with the client's root bundle, and recorded state changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streaming/AudioStreamer.h"
#include "tools/standin_service/StandinService.h"

namespace streaming_test {

using namespace std::chrono_literals;

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<uint32_t, std::string>> Lines() const;
  bool Has(uint32_t level, const std::string& text) const;
  int Count(const std::string& text) const;
  // Lines (of any level) that start with `prefix`.
  std::vector<std::string> StartingWith(const std::string& prefix) const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

// Makes a fresh temporary folder the working folder (the client reads
// "certs/combined.pem" from it) and goes back on destruction.
class ScopedWorkDir {
 public:
  // With `write_roots`, the shared test CA is written to certs/combined.pem.
  explicit ScopedWorkDir(bool write_roots = true);
  ~ScopedWorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
};

// Records the callback's (state, text) pairs.
class StateRecorder {
 public:
  void Attach(quorvel_streamer::AudioStreamer& streamer);
  std::vector<std::pair<quorvel_streamer::StreamerState, std::string>> Events() const;
  bool WaitFor(quorvel_streamer::StreamerState state, const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<quorvel_streamer::StreamerState, std::string>> events_;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and then hear nothing (a TLS handshake that hangs).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Stand-in options with the shared test certificates.
standin::ServiceOptions TlsServiceOptions();
// The same with the HTTP side over TLS too.
standin::ServiceOptions HttpsServiceOptions();

// Waits until `predicate` holds or the timeout passes; returns the predicate.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// A frame whose samples carry `value`.
std::vector<float> Frame(float value);

}  // namespace streaming_test
