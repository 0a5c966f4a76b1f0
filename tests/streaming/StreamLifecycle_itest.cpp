// The client's stream lifecycle under a stop that lands during call set-up,
// and the order of its state notifications, against the stand-in service.
#include "streaming/AudioStreamer.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/QuorvelLogging.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::AudioStreamer;
using quorvel_streamer::StreamerState;
using streaming_test::LogCapture;
using streaming_test::ScopedWorkDir;
using streaming_test::WaitUntil;

int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Established TCP connections of this machine whose far end is `port` on
// loopback: the client's side of its connections to the service.
int ConnectionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

std::vector<std::string> ThreadNameList() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// The names of this process's threads, for a failure message.
std::string ThreadNames() {
  std::string names;
  for (const std::string& name : ThreadNameList()) names += name + " ";
  return names;
}

// Threads apart from the transport library's shared pools, which grow with
// the load of the moment and keep what they grew: no call owns them.
int ThreadsOutsideSharedPools() {
  int n = 0;
  for (const std::string& name : ThreadNameList())
    if (name != "default-executo" && name != "event_engine") ++n;
  return n;
}

int Descriptors() { return CountEntries("/proc/self/fd"); }

// The count once it has held still for half a second (threads and
// connections of an ended call wind down in the background), or -1 when it
// never settles within the deadline.
int SettledCount(const std::function<int()>& count, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int last = count();
  auto stillSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const int now = count();
    if (now != last) {
      last = now;
      stillSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stillSince >= 500ms) {
      return now;
    }
  }
  return -1;
}

class StreamLifecycle : public ::testing::Test {
 protected:
  void StartService() {
    standin::ServiceOptions options = streaming_test::TlsServiceOptions();
    options.enable_http = false;
    service_ = std::make_unique<standin::StandinService>(options);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }

  LogCapture log_;
  ScopedWorkDir work_dir_;
  std::unique_ptr<standin::StandinService> service_;
};

// A stop that lands while the call's connection is still being made must not
// leave the connection or its threads behind.
TEST_F(StreamLifecycle, StopsDuringCallSetUpLeaveNoConnectionOrThread) {
  StartService();
  auto streamer = std::make_unique<AudioStreamer>(service_->grpc_endpoint(), "m", 0, std::vector<float>{});
  // One full call first: the transport library's own threads start with it.
  ASSERT_TRUE(streamer->StartStreaming());
  ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 10s));
  streamer->StopStreaming();
  ASSERT_TRUE(WaitUntil([&] { return ConnectionsTo(service_->grpc_port()) == 0; }, 10s));
  // The baseline is taken once the first call's threads and descriptors have
  // settled, not at a fixed moment that a busy machine may not have reached.
  const int threads = SettledCount(ThreadsOutsideSharedPools, 20s);
  const int descriptors = SettledCount(Descriptors, 20s);
  ASSERT_GT(threads, 0) << "the thread count never settled";
  ASSERT_GT(descriptors, 0) << "the descriptor count never settled";

  std::mt19937 random(18);
  for (int round = 0; round < 150; ++round) {
    ASSERT_TRUE(streamer->StartStreaming());
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 41));
    streamer->StopStreaming();
  }
  streamer.reset();
  // Connections close and threads end in the background; give them time.
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(service_->grpc_port()) == 0; }, 20s))
      << ConnectionsTo(service_->grpc_port()) << " connections left";
  EXPECT_TRUE(WaitUntil([&] { return ThreadsOutsideSharedPools() <= threads; }, 20s))
      << ThreadsOutsideSharedPools() << " threads, " << threads << " before: " << ThreadNames();
  EXPECT_TRUE(WaitUntil([&] { return Descriptors() <= descriptors; }, 20s))
      << Descriptors() << " descriptors, " << descriptors << " before";
}

// A slow log sink holds the worker between its change to STREAMING and the
// report of it, and the owner stops the stream as soon as STREAMING shows:
// the callback still sees the changes in the order they were made.
TEST_F(StreamLifecycle, NotificationsComeInTheOrderOfTheChanges) {
  StartService();
  const std::string slowLine = "State changed from CONNECTING to STREAMING";
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    if (text.find(slowLine) != std::string::npos) std::this_thread::sleep_for(30ms);
  });
  auto streamer = std::make_unique<AudioStreamer>(service_->grpc_endpoint(), "m", 0, std::vector<float>{});
  std::mutex mutex;
  std::vector<StreamerState> seen;
  streamer->SetNotificationCallback([&](StreamerState state, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(state);
  });
  const std::vector<StreamerState> expected = {StreamerState::CONNECTING, StreamerState::STREAMING,
                                               StreamerState::STOPPING, StreamerState::STOPPED};
  int inOrder = 0;
  for (int round = 0; round < 50; ++round) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.clear();
    }
    ASSERT_TRUE(streamer->StartStreaming());
    ASSERT_TRUE(WaitUntil([&] { return streamer->GetStreamerState() == StreamerState::STREAMING; }, 10s));
    streamer->StopStreaming();
    std::lock_guard<std::mutex> lock(mutex);
    // The worker's closing report repeats STOPPED; only changes count here.
    std::vector<StreamerState> changes;
    for (StreamerState s : seen)
      if (changes.empty() || changes.back() != s) changes.push_back(s);
    if (changes == expected) ++inOrder;
  }
  logging_standin::SetCaptureHook(nullptr);
  EXPECT_EQ(inOrder, 50);
}

}  // namespace
