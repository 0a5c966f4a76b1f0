// Separate denoisers on separate threads (as the capture and render
// pipelines run them), and the playout buffer read from a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "media/Denoiser.h"
#include "media/SmartAudioBuffer.h"

namespace {

// Builds a new Denoiser on each call, so calls on different threads share nothing but the input,
// which they only read.
std::vector<int16_t> Denoise(const std::vector<int16_t>& in) {
  Denoiser d;
  d.Create();
  std::vector<int16_t> out(in.size() / 160 * 160);
  for (size_t i = 0; i < out.size(); i += 160) d.Process(&in[i], &out[i]);
  return out;
}

TEST(DspThreads, DenoisersOnSeparateThreadsMatchASingleThreadRun) {
  const auto in = dsp_test::PinkNoise16k(0.5, 0.3);
  const auto expected = Denoise(in);
  constexpr int kThreads = 4;
  std::vector<std::vector<int16_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&, t] { results[t] = Denoise(in); });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expected, results[t]) << t;
}

TEST(DspThreads, PlayoutBufferReadWhileTheTickRuns) {
  SmartAudioBuffer buf(SmartAudioBuffer::Config{});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      double ms = buf.GetBufferedMs();
      EXPECT_GE(ms, 0.0);
      // Two pushes of 20 ms come before two pulls, so the level moves between 0 and 40 ms.
      EXPECT_LE(ms, 40.0);
      auto stats = buf.GetLatencyStats();
      EXPECT_LE(stats.count, 100u);
    }
  });
  std::vector<float> frame(320, 0.5f), out;
  for (int i = 0; i < 3000; ++i) {
    buf.Push(frame);
    if (i % 2) {
      buf.Pull(out, 320);
      buf.Pull(out, 320);
    }
  }
  // The reader loops until it sees this, so it must be set before join(). The last pass, i = 2999,
  // is odd and pulls, which leaves the buffer empty.
  done = true;
  reader.join();
  EXPECT_EQ(3000u, buf.GetPushes());
  EXPECT_EQ(0.0, buf.GetBufferedMs());
}

}  // namespace
