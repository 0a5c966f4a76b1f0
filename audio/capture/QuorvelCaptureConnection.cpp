// Connection supervision of the capture pipeline: connecting to a processing
// endpoint, dropping the connection, the connection thread with its back-off
// and latency rule, the status thread, the latency log and the network score.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <exception>

#include "audio/WaitSeam.h"
#include "audio/capture/QuorvelCapture.h"
#include "core/AppConfig.h"
#include "core/AppInterface.h"
#include "core/Controller.h"
#include "core/ServiceSettings.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Time.h"
#include "support/LogPrintf.h"

namespace {
// Waits between attempts run 10 s, 15 s, 20 s and so on in 5 s steps, and stay at 900 s once they
// get there.
constexpr int kFirstReconnectMs = 10000;
constexpr int kReconnectStepMs = 5000;
constexpr int kMaxReconnectMs = 900000;
// A latency of exactly this value still counts as acceptable: the switch to loopback needs more,
// the switch back this much or less.
constexpr int64_t kLoopbackThresholdMs = 15000;

// Multiplying before dividing keeps the fraction of a second: 25,000,000 ticks at 10,000,000 per
// second give 2500 ms, where dividing first would give 2000. A frequency of zero yields 0.
int64_t PerformanceCounterMs() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart > 0 ? count.QuadPart * 1000 / frequency.QuadPart : 0;
}
}  // namespace

// Gathers the model name, route and embedding in locals, then publishes them together under
// mConnectMutex. Returns true once a new client is in place, and false when the fetch failed or
// processing is switched off; the connection thread answers false with its back-off.
bool QuorvelCapture::ConnectToServer() {
  RebuildVoiceDmo();

  const int32_t modelType = mController->getModelType();
  const std::string kind = modelType == 1 ? "accent" : "denoise";
  std::string modelName;
  {
    // Copied once under its mutex, so that the table, the log and the client all use the same name
    // even if it changes meanwhile.
    std::lock_guard<std::mutex> lock(mController->modelNameMutex);
    modelName = mController->modelName;
  }
  setModelName(modelName.c_str());

  // The server list is fetched and the client built without the connect
  // mutex, which every tick takes for its client reference.
  std::shared_ptr<quorvel_streamer::RoutingTable> table;
  // Kept apart from an empty server list: a failed fetch leaves the stored table and route as they
  // were, while an empty list replaces them with no route.
  bool fetchFailed = false;
  if (gConfig.direct) {
    LogPrintf(1, "Connect to %s", gConfig.s.c_str());
    table = std::make_shared<quorvel_streamer::RoutingTable>("", kind, modelName);
    // Direct mode makes a one-entry table with a delay of 0, so that the code below handles both
    // modes alike.
    table->AddRouterRecord(gConfig.s, modelName, "", 0);
  } else {
    LogPrintf(1, "Fetching audio servers from %s", gConfig.s.c_str());
    quorvel_streamer::RoutingTable request(gConfig.s, kind, modelName);
    auto records = quorvel_streamer::FetchServerList(request, {}, gServiceSettings.caFile);
    if (records) {
      table = std::make_shared<quorvel_streamer::RoutingTable>(gConfig.s, kind, modelName);
      for (const auto& r : *records) table->AddRouterRecord(r.address, r.model, r.speaker_embedding, r.model_delay_ms);
    } else {
      LogPrintf(3, "Failed to fetch servers, not updating routing table");
      fetchFailed = true;
    }
  }

  std::optional<Route> route;
  std::vector<float> embedding;
  if (!fetchFailed) {
    if (!table->records.empty()) {
      const auto& first = table->records.begin()->second;
      route = Route{first.address, first.model, first.speaker_embedding, first.model_delay_ms};
    }
    // A name set in the controller wins; the route's model only fills an empty one.
    if (modelName.empty() && route) modelName = route->model;
    if (route && !route->speakerEmbedding.empty()) Controller::loadSpeakerEmbedding(embedding);
    LogPrintf(1, "Model name: %s", modelName.c_str());
  }

  // With processing off but a good fetch, the new route is still stored; no client is built and
  // mStreamer is not touched.
  if (!mController->microphoneProcessingEnabled.load() || fetchFailed) {
    {
      std::lock_guard<std::mutex> lock(mConnectMutex);
      if (!fetchFailed) {
        mRoutingTable = table;
        mRoute = route;
        mSpeakerEmbedding = embedding;
        mModelName = modelName;
      }
    }
    LogPrintf(1, "Application is in loopback mode.");
    mConnected = false;
    mResetRequested = true;
    return false;
  }

  const std::string endpoint = route ? route->endpoint : std::string();
  const int delayMs = route ? route->modelDelayMs : 0;
  LogPrintf(1, "Streaming endpoint: %s", endpoint.c_str());
  auto client = std::make_shared<quorvel_streamer::AudioStreamer>(endpoint, modelName, delayMs, embedding);
  client->SetNotificationCallback([](quorvel_streamer::StreamerState, const std::string& text) {
    LogPrintf(1, "AUDIO STREAMER STATE: %s", text.c_str());
  });
  // With the virtual microphone already in use, the new client is started here, before it is
  // published and while no other thread can reach it. This applies to model type 1 only.
  if (mVirtualMicInUse.load() && mController->getModelType() == 1) {
    client->StopStreaming();
    client->StartStreaming();
  }
  // Declared outside the locked block, so that the old client's destructor cannot run under
  // mConnectMutex.
  std::shared_ptr<quorvel_streamer::AudioStreamer> previous;
  {
    std::lock_guard<std::mutex> lock(mConnectMutex);
    previous = std::move(mStreamer);
    mStreamer = client;
    mRoutingTable = table;
    mRoute = route;
    mSpeakerEmbedding = embedding;
    mModelName = modelName;
    // Twice the model delay, but at least one second: a delay of 300 ms gives 1000, one of 800 ms
    // gives 1600.
    mReplyWindowMs = std::max(1000, 2 * delayMs);
  }
  // The last reference stops the client's stream, which joins its threads
  // and may wait for its connection to settle; after the ticks it is held
  // by this thread or another that may wait (a queued stop, a health check).
  ReleaseAfterTicks(previous);

  // The latency verdict belonged to the previous client. It is cleared before mConnected is
  // raised, so that the status thread does not pair the new connection with the old verdict.
  mLoopbackOnLatency = false;
  mConnected = true;
  LogPrintf(1, "Ready to establish connection to: %s.", endpoint.c_str());
  mResetRequested = true;
  setServer(endpoint.c_str());
  return true;
}

// The flag drops and the reference is copied under the mutex, but the stop runs outside it because
// it may wait. mStreamer keeps the stopped client until ConnectToServer replaces it.
void QuorvelCapture::Disconnect() {
  std::shared_ptr<quorvel_streamer::AudioStreamer> client;
  {
    std::lock_guard<std::mutex> lock(mConnectMutex);
    mConnected = false;
    client = mStreamer;
  }
  client->StopStreaming();
  LogPrintf(1, "Disconnected from the server.");
}

// Works as a two-state loop on mConnected. While connected, the checks run in order and the first
// that fails disconnects and restarts the loop, which then lands in the reconnect half. The waits
// go through mNotifier so that a shutdown can cut them short.
void QuorvelCapture::ConnectionThread() {
  try {
    int interval = kFirstReconnectMs;
    while (mRunning.load()) {
      if (mConnected.load()) {
        if (!mOnline.load()) {
          Disconnect();
          LogPrintf(1, "Disconnected (internet connection went offline).");
          continue;
        }
        // The exchange takes the request, so one server change causes one disconnect.
        if (mController->serverChangeRequested.exchange(false)) {
          LogPrintf(1, "Server change required for capture, disconnecting.");
          Disconnect();
          continue;
        }
        if (Client()->GetStreamerState() == quorvel_streamer::StreamerState::ERROR) {
          LogPrintf(3, "An error has occured with the server connection, disconnecting.");
          Disconnect();
          mNotifier->WaitFor(1000);
          continue;
        }
        if (!mController->microphoneProcessingEnabled.load()) {
          LogPrintf(1, "Disconnect from the server since loopback mode has been enabled by the user.");
          Disconnect();
          mNotifier->WaitFor(1000);
          continue;
        }
        // Loopback on latency keeps the connection, so the round trip can still be read and the
        // switch undone: 16000 ms turns loopback on, a later 15000 ms turns it off. A value of -1
        // changes nothing.
        if (!gConfig.disablelol) {
          const int64_t latency = Client()->GetAverageRoundTripMs();
          if (latency != -1) {
            if (latency > kLoopbackThresholdMs && !mLoopbackOnLatency.load()) {
              LogPrintf(2, "High latency detected (%lld ms), switching to loopback mode.",
                        static_cast<long long>(latency));
              mLoopbackOnLatency = true;
              mNotifier->WaitFor(2000);
            } else if (latency <= kLoopbackThresholdMs && mLoopbackOnLatency.load()) {
              LogPrintf(2, "Switching to client/server mode as the latency seems stable. Latency: %lld",
                        static_cast<long long>(latency));
              mLoopbackOnLatency = false;
              mNotifier->WaitFor(2000);
            }
          }
        }
        if (mRunning.load()) mNotifier->WaitFor(1000);
        continue;
      }
      if (!mController->microphoneProcessingEnabled.load()) {
        mNotifier->WaitFor(1000);
      } else if (mController->modelFromCommandLine() || mController->getModelType() != 0) {
        if (ConnectToServer()) {
          mNotifier->WaitFor(1000);
          if (interval != kFirstReconnectMs) {
            LogPrintf(1, "Reset reconnect interval.");
            interval = kFirstReconnectMs;
          }
        } else {
          // Steps of at most a second until the interval has passed by the
          // clock, so that late wake-ups on a busy machine do not add up.
          const auto until = wait_seam::Now() + std::chrono::milliseconds(interval);
          while (mRunning.load()) {
            // Rounded up, so that 0.4 ms left still waits 1 ms and the loop does not end before
            // the interval has passed. An early wake-up just recomputes the rest, unless mRunning
            // was cleared.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - wait_seam::Now()).count();
            if (left <= 0) break;
            mNotifier->WaitFor(std::min<int64_t>(left, 1000));
          }
          LogPrintf(1, "Increasing reconnect interval.");
          interval = NextReconnectIntervalMs(interval);
        }
      } else {
        mNotifier->WaitFor(1000);
      }
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "Connection thread ended: %s", e.what());
  }
}

// Recomputes readiness about once a second and tells the controller and the application only when
// it changes.
void QuorvelCapture::StatusThread() {
  try {
    while (mRunning.load()) {
      const bool previous = mController->applicationReady.load();
      const bool p = mController->microphoneProcessingEnabled.load();
      const bool live = mConnected.load() && !mLoopbackOnLatency.load();
      // After a reset the check starts on the 31st pass. It runs on its own thread, so mHealth
      // below may still hold the previous result.
      if (++mStatusTicks > 30) {
        StartHealthCheck();
        mStatusTicks = 0;
      }
      // Connection, latency and health count only while processing is on with a model type other
      // than 0; otherwise being online is enough.
      const bool ready = (p && mController->getModelType() != 0)
                             ? (live && mOnline.load() && mConnected.load() && mHealth.load())
                             : mOnline.load();
      if (ready != previous) {
        LogPrintf(1, ready ? "Application Status (updated): Ready" : "Application Status (updated): Disconnected");
        mController->applicationReady = ready;
        if (gApplication != nullptr) gApplication->updateConnectionStatus(ready);
      }
      mNotifier->WaitFor(1000);
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "Status thread ended: %s", e.what());
  }
}

// Compares before adding, so the result cannot pass the maximum: 890000 gives 895000, and 895000
// or more gives 900000.
int QuorvelCapture::NextReconnectIntervalMs(int ms) {
  return ms >= kMaxReconnectMs - kReconnectStepMs ? kMaxReconnectMs : ms + kReconnectStepMs;
}

// Runs at most one check at a time; a call during a running check does nothing. The thread holds
// its own client reference, so a reconnect cannot destroy the client under it.
void QuorvelCapture::StartHealthCheck() {
  if (mHealthCheckRunning.load()) return;
  // Needed even for a finished thread: assigning to a std::thread that is still joinable
  // terminates the process.
  if (mHealthThread.joinable()) mHealthThread.join();  // the previous check has ended
  std::shared_ptr<quorvel_streamer::AudioStreamer> client = Client();
  if (!client) return;
  // Raised before the thread starts; set afterwards, it could overwrite the clear of a quick check
  // and block later ones.
  mHealthCheckRunning = true;
  try {
    mHealthThread = win32_standin::StartThread([this, client] {
      bool healthy = false;
      // An exception leaving the thread function would terminate the process, so a throwing check
      // is logged and counts as unhealthy.
      try {
        healthy = client->HealthCheck();
      } catch (const std::exception& e) {
        LogPrintf(3, "Health check failed: %s", e.what());
      }
      mHealth = healthy;
      mHealthCheckRunning = false;
    });
  } catch (...) {
    // No thread will clear the flag if the start failed, and left set it would stop every later
    // check.
    mHealthCheckRunning = false;
    throw;
  }
}

// Reads the latency at most every 10 s unless forced, and logs it only when it changed. While
// disconnected the time stamp stays put, so the first call after a connection need not wait again.
void QuorvelCapture::LogNetworkLatency(bool force) {
  const int64_t now = PerformanceCounterMs();
  if (!force && now - mLastLatencyLogMs < 10000) return;
  if (!mConnected.load()) return;
  const int64_t latency = Client()->GetAverageRoundTripMs();
  if (latency != mLastLoggedRoundTrip) {
    const std::string text = latency > 0 ? std::to_string(latency) + " ms" : std::string("not measured");
    LogPrintf(1, "Average network latency: %s", text.c_str());
    mLastLoggedRoundTrip = latency;
  }
  mLastLatencyLogMs = now;
}

// A negative score is ignored and the last one kept; the controller hears only of changes.
void QuorvelCapture::UpdateSignalQuality() {
  const int score = Client()->rx_stats().NetworkPerformanceScore();
  if (score >= 0 && score != mNetworkScore) {
    mNetworkScore = score;
    mController->setNetworkPerformanceScore(score);
  }
}
