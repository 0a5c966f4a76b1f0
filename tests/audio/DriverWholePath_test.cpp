// Samples through the whole driver data path: a DataWriter into the virtual
// microphone as an application records it, and an application's playback on
// the virtual speakers into a DataReader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "DriverTestSupport.h"
#include "audio/driver/BufferPool.h"
#include "audio/driver/DataReader.h"
#include "audio/driver/DataWriter.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "platform/audio/SimApps.h"

namespace {

// Filled entries waiting for the writer, as the capture pipeline keeps them.
struct FilledQueue {
  std::mutex mutex;
  std::deque<TransferEntry*> entries;
  // Matches the writer's callback form, with the queue passed as `user`. A null return means
  // nothing is waiting. The lock is needed because the test fills the queue while the writer
  // drains it.
  static TransferEntry* Next(void* user) {
    auto* q = static_cast<FilledQueue*>(user);
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->entries.empty()) return nullptr;
    TransferEntry* e = q->entries.front();
    q->entries.pop_front();
    return e;
  }
};

// What a DataReader delivered, as the render pipeline would take it.
struct Collected {
  BufferPool* pool = nullptr;
  std::mutex mutex;
  std::vector<int32_t> samples;
  // Copies the samples out and then gives the entry back; without that the pool's 8 buffers would
  // soon run out. The byte count is divided by 4 for 32-bit samples, so 640 bytes are 160 samples.
  static void Consume(void* user, TransferEntry* entry, CVSSTATUS) {
    auto* c = static_cast<Collected*>(user);
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      const auto* p = reinterpret_cast<const int32_t*>(entry->GetBuffer().GetData());
      c->samples.insert(c->samples.end(), p, p + entry->GetBytesTransferred() / 4);
    }
    c->pool->ReturnBuffer(entry);
  }
  // Counts only real samples, so silence around the playback cannot end the wait early.
  size_t NonZero() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (int32_t v : samples) n += v != 0 ? 1 : 0;
    return n;
  }
};

// Silence may surround or interrupt the signal. As the test signals contain no zero, dropping
// zeros leaves exactly the samples sent, in order.
template <class T>
std::vector<T> WithoutZeros(const std::vector<T>& v) {
  std::vector<T> out;
  for (T x : v)
    if (x != T{}) out.push_back(x);
  return out;
}

// Spreads the values over the whole 32-bit range, and the set low bit keeps them from being zero.
// For i = 1 the product 5308871522 wraps to 1013904226 and becomes 1013904227.
int32_t WrittenSample(size_t i) { return static_cast<int32_t>((i + 1) * 2654435761u) | 1; }

// A failed query gives 0, so a caller polling for a state simply goes on waiting.
uint32_t StreamStateOf(PlxConsDeviceInterface& dev, uint32_t direction) {
  PlxStreamStatus status;
  return dev.GetStreamState(direction, &status) == CVSSTATUS_SUCCESS ? status.streamState : 0;
}

using DriverWholePathTest = DriverTest;

TEST_F(DriverWholePathTest, WrittenSamplesReachAnApplicationRecordingTheVirtualMicrophone) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.CreateFilter(PlxMakeCaptureFilterDescriptor(0)), CVSSTATUS_SUCCESS);
  const std::wstring mic = driver_standin::EndpointId(PLX_DIRECTION_CAPTURE);
  ASSERT_FALSE(mic.empty());

  audio_sim::SimRecorder recorder;
  ASSERT_EQ(recorder.Open(mic), S_OK);
  ASSERT_EQ(recorder.Start(), S_OK);
  // Recording is under way before the first sample is written, so the comparison can start at
  // sample 0.
  ASSERT_TRUE(WaitUntil([&] { return StreamStateOf(dev, PLX_DIRECTION_CAPTURE) == 5; }));

  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(8), CVSSTATUS_SUCCESS);
  FilledQueue queue;
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(&FilledQueue::Next, &queue), CVSSTATUS_SUCCESS);

  // 20 ms ticks of 320 samples, as the capture pipeline writes them.
  constexpr size_t kBlocks = 60;
  std::vector<float> expected;
  auto tick = std::chrono::steady_clock::now();
  for (size_t b = 0; b < kBlocks; ++b) {
    TransferEntry* e = nullptr;
    // GetBuffer returns null while all 8 buffers are lent out, so this waits for the writer to
    // return one.
    ASSERT_TRUE(WaitUntil([&] { return (e = pool.GetBuffer()) != nullptr; }));
    auto* p = reinterpret_cast<int32_t*>(e->GetBuffer().GetData());
    for (size_t i = 0; i < 160; ++i) {
      p[i] = WrittenSample(b * 160 + i);
      expected.push_back(IntToFloat(p[i]));
    }
    // 160 samples of 4 bytes make 640 bytes, the whole buffer.
    e->SetTransferRange(e->GetBuffer().GetData(), 640);
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      queue.entries.push_back(e);
    }
    // Two blocks of 160 make one 320-sample tick. The check after the sleep lets at most 800
    // samples stay outstanding, which is 50 ms at 16 kHz.
    if (b % 2 == 1) {
      writer.TriggerTransfer();
      tick += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(tick);
      // A test thread that fell behind must not burst past the driver's 100 ms.
      ASSERT_TRUE(WaitUntil([&] { return WithoutZeros(recorder.Samples()).size() + 800 >= expected.size(); }, 10000));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return WithoutZeros(recorder.Samples()).size() >= expected.size(); }, 10000));
  EXPECT_EQ(WithoutZeros(recorder.Samples()), expected);
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  // Checked after Stop: each buffer taken in the loop must have found its way back to the pool.
  EXPECT_EQ(pool.GetLentOutCount(), 0);
  EXPECT_EQ(driver_standin::Counts(PLX_DIRECTION_CAPTURE).droppedSamples, 0u);
}

TEST_F(DriverWholePathTest, WhatAnApplicationPlaysIntoTheVirtualSpeakersReachesTheReader) {
  PlxConsDeviceInterface dev;
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  ASSERT_EQ(dev.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)), CVSSTATUS_SUCCESS);
  const std::wstring speakers = driver_standin::EndpointId(PLX_DIRECTION_RENDER);
  ASSERT_FALSE(speakers.empty());

  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(8), CVSSTATUS_SUCCESS);
  Collected collected;
  // Set before Start, because Consume uses the pool as soon as the first entry arrives.
  collected.pool = &pool;
  DataReader reader(&dev, &pool, 160);
  ASSERT_EQ(reader.Start(&Collected::Consume, &collected), CVSSTATUS_SUCCESS);
  // Playing before the data path is enabled could lose the first samples, and the comparison
  // expects all 16000.
  ASSERT_TRUE(WaitUntil([] { return driver_standin::DataPathEnabled(PLX_DIRECTION_RENDER); }));

  std::vector<float> played;
  std::vector<int32_t> expected;
  for (int i = 0; i < 16000; ++i) {
    // Runs from 1/4096 to 2000/4096 with every third sample negative, so it is never zero and
    // floats hold it exactly. For i = 0, -1/4096 is expected to arrive as -524288.
    const float f = static_cast<float>((i % 2000) + 1) / 4096.0f * (i % 3 == 0 ? -1.0f : 1.0f);
    played.push_back(f);
    expected.push_back(static_cast<int32_t>(std::lrint(static_cast<double>(f) * 2147483647.0)));
  }
  audio_sim::SimPlayer player;
  ASSERT_EQ(player.Open(speakers), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeSamplesSource(played, 16000, false)), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return collected.NonZero() >= expected.size(); }, 10000));
  player.Close();
  EXPECT_EQ(reader.Stop(), CVSSTATUS_SUCCESS);
  std::lock_guard<std::mutex> lock(collected.mutex);
  EXPECT_EQ(WithoutZeros(collected.samples), expected);
  EXPECT_EQ(pool.GetLentOutCount(), 0);
}

}  // namespace
