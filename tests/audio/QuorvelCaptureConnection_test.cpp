// Connection supervision of the capture pipeline: the connection thread's
// passes while connected, the status thread's readiness and the network
// latency log, each driven on a constructed pipeline without the run loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "audio/WaitSeam.h"
#include "core/AppConfig.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::StreamerState;
using Access = QuorvelCaptureTestAccess;

// Nothing listens here; a client on it fails once it streams.
constexpr const char* kDirectEndpoint = "127.0.0.1:9";
const std::string kReady = std::string("Ready to establish connection to: ") + kDirectEndpoint + ".";

// Runs one of the pipeline's supervision threads as Run would, and ends it
// as Run's exit path does. A notification given before the thread enters a
// wait does not cut that wait (the waits are long here), so the end notifies
// until the thread has gone.
class SupervisionThread {
 public:
  SupervisionThread(QuorvelCapture& c, void (*routine)(QuorvelCapture&)) : c_(c) {
    Access::SetRunning(c_, true);
    thread_ = std::thread([this, routine] {
      routine(c_);
      ended_ = true;
    });
  }
  ~SupervisionThread() {
    Access::SetRunning(c_, false);
    do {
      Access::Notify(c_);
    } while (!WaitUntil([this] { return ended_.load(); }, 50));
    thread_.join();
  }

 private:
  QuorvelCapture& c_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class ConnectionTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    gConfig.direct = true;
    gConfig.s = kDirectEndpoint;
    controller->setModelType(1);
    controller->microphoneProcessingEnabled = true;
    controller->serverChangeRequested = false;
  }
  void TearDown() override {
    gConfig.direct = false;
    gConfig.disablelol = false;
    CaptureTest::TearDown();
  }
};

// One pass of the connected branch per row. Every long wait of the thread
// lasts a hundred times its length here, so a row that reconnects at once
// does so well before any wait could end, and a row that waits shows no
// reconnect until the wait is cut short.
TEST_F(ConnectionTest, ConnectedPassesReactToTheirConditions) {
  enum class Then { ReconnectsAtOnce, ReconnectsAfterTheWait, StaysDisconnected, StaysConnected };
  struct Row {
    const char* what;
    std::function<void(QuorvelCapture&)> arrange;
    std::vector<std::string> lines;
    Then then;
    bool loopbackAfter;
  };
  streaming_test::ScopedWorkDir workDir;
  auto failed = std::make_shared<quorvel_streamer::AudioStreamer>(kDirectEndpoint, "m", 0, std::vector<float>());
  failed->StartStreaming();
  ASSERT_TRUE(WaitUntil([&] { return failed->GetStreamerState() == StreamerState::ERROR; }, 10000));

  auto roundTrips = [](double seconds, int count, bool loopback) {
    return [=](QuorvelCapture& c) {
      SetRoundTrips(*Access::Client(c), seconds, count);
      Access::SetFlags(c, true, loopback);
    };
  };
  const std::string high = "High latency detected (15001 ms), switching to loopback mode.";
  const std::string stable = "Switching to client/server mode as the latency seems stable. Latency: 15000";
  const std::vector<Row> rows = {
      {"offline", [](QuorvelCapture& c) { Access::SetOnline(c, false); },
       {"Disconnected from the server.", "Disconnected (internet connection went offline)."}, Then::ReconnectsAtOnce,
       false},
      {"server change", [this](QuorvelCapture&) { controller->serverChangeRequested = true; },
       {"Server change required for capture, disconnecting.", "Disconnected from the server."},
       Then::ReconnectsAtOnce, false},
      {"client in ERROR", [&](QuorvelCapture& c) { Access::SetClient(c, failed); },
       {"An error has occured with the server connection, disconnecting.", "Disconnected from the server."},
       Then::ReconnectsAfterTheWait, false},
      {"processing switched off", [this](QuorvelCapture&) { controller->microphoneProcessingEnabled = false; },
       {"Disconnect from the server since loopback mode has been enabled by the user.",
        "Disconnected from the server."},
       Then::StaysDisconnected, false},
      {"15001 ms", roundTrips(15.0015, 100, false), {high}, Then::StaysConnected, true},
      {"15000 ms in the local loop", roundTrips(15.0, 100, true), {stable}, Then::StaysConnected, false},
      {"15000 ms", roundTrips(15.0, 100, false), {}, Then::StaysConnected, false},
      {"15001 ms in the local loop", roundTrips(15.0015, 100, true), {}, Then::StaysConnected, true},
      {"not measured: 99 round trips of 20 s", roundTrips(20.0, 99, false), {}, Then::StaysConnected, false},
      {"latency rule off",
       [&](QuorvelCapture& c) {
         gConfig.disablelol = true;
         roundTrips(15.0015, 100, false)(c);
       },
       {}, Then::StaysConnected, false},
  };

  wait_seam::SetSpeedUp(0.01);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gConfig.disablelol = false;
    controller->microphoneProcessingEnabled = true;
    if (!dev.IsOpen()) {
      ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    }
    QuorvelCapture pipeline(controller, dev);
    ASSERT_TRUE(Access::ConnectToServer(pipeline));
    log.Clear();
    row.arrange(pipeline);
    {
      SupervisionThread connection(pipeline, &Access::ConnectionThread);
      for (const std::string& line : row.lines) EXPECT_TRUE(log.WaitFor(line, 10s)) << line;
      switch (row.then) {
        case Then::ReconnectsAtOnce:
          EXPECT_TRUE(log.WaitFor(kReady, 10s));
          break;
        case Then::ReconnectsAfterTheWait:
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(log.Count(kReady), 0);
          EXPECT_FALSE(Access::Connected(pipeline));
          Access::Notify(pipeline);  // cuts the wait: the next pass connects
          EXPECT_TRUE(log.WaitFor(kReady, 10s));
          EXPECT_TRUE(WaitUntil([&] { return Access::Connected(pipeline); }));
          break;
        case Then::StaysDisconnected:
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(log.Count(kReady), 0);
          EXPECT_FALSE(Access::Connected(pipeline));
          break;
        case Then::StaysConnected:
          // The first pass runs as the thread starts; a switch would show by now.
          std::this_thread::sleep_for(500ms);
          EXPECT_TRUE(Access::Connected(pipeline));
          EXPECT_EQ(log.Count(kReady), 0);
          break;
      }
      EXPECT_EQ(Access::LoopbackOnLatency(pipeline), row.loopbackAfter);
      if (row.lines.empty()) {
        EXPECT_TRUE(log.StartingWith("High latency").empty());
        EXPECT_TRUE(log.StartingWith("Switching to client/server").empty());
      }
    }
    EXPECT_FALSE(controller->serverChangeRequested.load());
  }
}

TEST_F(ConnectionTest, ReadinessFollowsModeConnectionNetworkAndHealth) {
  struct Row {
    const char* what;
    bool processing;
    int modelType;
    bool connected, loopback, online, healthy;
    bool ready;
  };
  const std::vector<Row> rows = {
      {"denoise, online", true, 0, false, false, true, false, true},
      {"denoise, offline", true, 0, true, false, false, true, false},
      {"processing off in accent mode: online alone", false, 1, false, false, true, false, true},
      {"accent, connected, online, healthy", true, 1, true, false, true, true, true},
      {"accent in the local loop", true, 1, true, true, true, true, false},
      {"accent, not connected", true, 1, false, false, true, true, false},
      {"accent, offline", true, 1, true, false, false, true, false},
      {"accent, last health check failed", true, 1, true, false, true, false, false},
  };
  QuorvelCapture pipeline(controller, dev);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    controller->microphoneProcessingEnabled = row.processing;
    controller->setModelType(row.modelType);
    Access::SetFlags(pipeline, row.connected, row.loopback);
    Access::SetOnline(pipeline, row.online);
    Access::SetHealth(pipeline, row.healthy);
    controller->applicationReady = !row.ready;  // so that the pass reports a change
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.connectionStatus.clear();
    }
    log.Clear();
    SupervisionThread status(pipeline, &Access::StatusThread);
    const std::string line = std::string("Application Status (updated): ") + (row.ready ? "Ready" : "Disconnected");
    EXPECT_TRUE(log.WaitFor(line, 10s));
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(app.mutex);
      return !app.connectionStatus.empty();
    }));
    EXPECT_EQ(controller->applicationReady.load(), row.ready);
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(app.connectionStatus, std::vector<bool>{row.ready});
  }
}

TEST_F(ConnectionTest, NetworkLatencyLogIsThrottledAndLogsChangesOnly) {
  struct Step {
    const char* what;
    bool connected;
    double roundTripSeconds;  // of 100 responses; negative: none
    bool force;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      // Not connected: nothing, and the time of the last log stays as it was,
      // so the next unforced call is not held back.
      {"not connected", false, -1, false, {}},
      {"connected, not measured yet", true, -1, false, {"Average network latency: not measured"}},
      {"a new value within 10 s", true, 0.125, false, {}},
      {"forced", true, 0.125, true, {"Average network latency: 125 ms"}},
      {"forced, unchanged", true, 0.125, true, {}},
      {"forced, not connected", false, 0.250, true, {}},
      {"forced, 0 ms", true, 0.0, true, {"Average network latency: not measured"}},
  };
  QuorvelCapture pipeline(controller, dev);
  auto client = Access::Client(pipeline);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Access::SetFlags(pipeline, step.connected, false);
    SetRoundTrips(*client, step.roundTripSeconds, step.roundTripSeconds < 0 ? 0 : 100);
    log.Clear();
    Access::LogNetworkLatency(pipeline, step.force);
    EXPECT_EQ(log.StartingWith("Average network latency: "), step.lines);
  }
}

}  // namespace
