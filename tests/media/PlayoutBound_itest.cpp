// The playout buffer's delay bound with a real stream: frames go to the
// stand-in service and back every 20 ms, as the capture tick moves them, while
// the service stalls for 3 s or answers some frames twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/SmartAudioBuffer.h"
#include "streaming/AudioStreamer.h"
#include "tools/standin_service/StandinService.h"
#include "tools/standin_service/TestCerts.h"

namespace {

using namespace std::chrono_literals;
using quorvel_streamer::AudioStreamer;
using quorvel_streamer::FrameOutput;
using quorvel_streamer::FrameView;
using quorvel_streamer::StreamerState;
using Clock = std::chrono::steady_clock;

class PlayoutBound : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qv_playout_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::current_path(folder_);
    const standin::TestCerts& certs = standin::SharedTestCerts();
    standin::WriteClientRootBundle(folder_.string(), certs);
    standin::ServiceOptions options;
    options.server_cert_pem = certs.server_cert_pem;
    options.server_key_pem = certs.server_key_pem;
    options.enable_http = false;
    service_ = std::make_unique<standin::StandinService>(options);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    streamer_ = std::make_unique<AudioStreamer>(service_->grpc_endpoint(), "accent-test", 0, std::vector<float>{});
    ASSERT_TRUE(streamer_->StartStreaming());
    const auto deadline = Clock::now() + 10s;
    while (streamer_->GetStreamerState() != StreamerState::STREAMING && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(streamer_->GetStreamerState(), StreamerState::STREAMING);
  }
  void TearDown() override {
    streamer_.reset();
    service_.reset();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(folder_, ec);
  }

  // Runs the tick for `duration`: one frame out, every frame that came back
  // into the buffer, 320 samples played. `during` runs once per tick with the
  // time since the start; returns the largest delay seen after `settleFrom`.
  double Run(Clock::duration duration, Clock::duration settleFrom, const std::function<void(Clock::duration)>& during) {
    const std::vector<float> frame(320, 0.25f);
    std::vector<float> received(320), played;
    double worst = 0;
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < duration) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      const auto elapsed = Clock::now() - start;
      during(elapsed);
      streamer_->Send(FrameView(frame.data(), 320));
      while (streamer_->Recv(FrameOutput(received.data(), 320))) {
        buffer_.Push(received);
        ++pushed_;
      }
      buffer_.Pull(played, 320);
      ++ticks_;
      if (elapsed >= settleFrom) worst = std::max(worst, buffer_.GetBufferedMs());
    }
    return worst;
  }

  std::filesystem::path previous_, folder_;
  std::unique_ptr<standin::StandinService> service_;
  std::unique_ptr<AudioStreamer> streamer_;
  SmartAudioBuffer buffer_{SmartAudioBuffer::Config{}};  // maximum target 160 ms
  int pushed_ = 0, ticks_ = 0;
};

// After a 3 s stall the backlog arrives at once; within 2 s the delay is
// back under the maximum target and stays there.
TEST_F(PlayoutBound, StallBacklogIsCutToTheMaximumTarget) {
  bool stalled = false, resumed = false;
  const double worst = Run(8s, 6s, [&](Clock::duration elapsed) {
    if (!stalled && elapsed >= 1s) {
      standin::FaultKnobs faults;
      faults.delay_ms = 3000;  // this reply, and every later one behind it, waits 3 s
      service_->SetFaults(faults);
      stalled = true;
    } else if (stalled && !resumed && elapsed >= 1s + 60ms) {
      service_->SetFaults(standin::FaultKnobs{});
      resumed = true;
    }
  });
  EXPECT_LE(worst, 160.0);
  EXPECT_LE(buffer_.GetBufferedMs(), 160.0);
  EXPECT_GT(buffer_.GetDroppedFrames(), 0u);
}

// A service that answers every second frame twice sends 1.5 times the audio:
// the delay stays bounded instead of growing by 10 s a minute.
TEST_F(PlayoutBound, DuplicatedRepliesDoNotGrowTheDelay) {
  standin::FaultKnobs faults;
  faults.bad_every_n = 2;
  faults.bad_reply = standin::BadReply::kDuplicateSequence;
  service_->SetFaults(faults);
  const double worst = Run(6s, 2s, [](Clock::duration) {});
  EXPECT_LE(worst, 160.0);
  // Whatever came back beyond one frame a tick (and the few frames of the
  // target) was dropped, not kept as delay. (On a very slow machine the
  // client's own bounded receive queue may shed the excess first.)
  if (pushed_ > ticks_ + 8) {
    EXPECT_GE(buffer_.GetDroppedFrames(), static_cast<uint64_t>(pushed_ - ticks_ - 8))
        << pushed_ << " frames in, " << ticks_ << " ticks";
  }
}

}  // namespace
