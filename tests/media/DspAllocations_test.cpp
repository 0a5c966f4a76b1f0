/*
 * Proves that the audio path stops allocating once it is warm. One test shows that the counter
 * works; the other runs 20 ms frames through conversion, denoiser, gain control and playout buffer
 * and compares the thread's allocation count before and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AllocationCounter.h"
#include "media/Agc.h"
#include "media/Denoiser.h"
#include "media/FrameConversions.h"
#include "media/SmartAudioBuffer.h"

namespace {

// Without this check the steady-state test would also pass if the counting operator new were not
// linked in.
TEST(DspAllocations, CounterSeesAllocations) {
  uint64_t before = alloc_count::ThreadAllocations();
  // A direct call of the allocation function: the compiler may not elide it.
  void* p = ::operator new(64);
  ::operator delete(p);
  EXPECT_EQ(before + 1, alloc_count::ThreadAllocations());
}

TEST(DspAllocations, SteadyStateFramesAllocateNothing) {
  Denoiser denoiser;
  denoiser.Create();
  ASSERT_TRUE(denoiser.HasModel());
  Agc agc;
  SmartAudioBuffer playout(SmartAudioBuffer::Config{});
  playout.Reset();
  std::vector<float> frame(320), received(320), out;
  std::vector<int16_t> pcm(320);

  auto tick = [&](int n) {
    // Counting samples across ticks keeps the sine continuous from frame to frame.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * std::sin(0.05f * (i + 320 * n));
    frame_conv::FloatToInt16(frame.data(), pcm.data(), 320);
    denoiser.Process(&pcm[0], &pcm[0]);
    denoiser.Process(&pcm[160], &pcm[160]);
    frame_conv::Int16ToFloat(pcm.data(), frame.data(), 320);
    // The flag is false on every third tick, so both of its values are covered.
    agc.Process(frame.data(), n % 3 != 0);
    received = frame;  // same size: no allocation
    playout.Push(received);
    playout.Pull(out, 320);
  };
  for (int n = 0; n < 50; ++n) tick(n);  // warm up: the pull vector gets its size

  uint64_t before = alloc_count::ThreadAllocations();
  for (int n = 50; n < 550; ++n) tick(n);
  EXPECT_EQ(before, alloc_count::ThreadAllocations());
}

}  // namespace
