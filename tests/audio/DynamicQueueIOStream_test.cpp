/*
 * Tests a sample queue whose reads block until the full length asked for is there: order across
 * growth, waiting, closing and reopening, allocation, and two-thread use. Samples are consecutive
 * numbers from one counting helper, so a lost, repeated or swapped sample shows as a wrong value.
 * Where a read has to block, it runs through std::async and the test thread watches its future
 * with a timeout.
 */
#include "audio/render/DynamicQueueIOStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "AllocationCounter.h"

namespace {

std::vector<float> Count(size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(DynamicQueueIOStreamTest, SamplesComeOutInOrderAcrossGrowth) {
  quorvel::DynamicQueueIOStream stream(8);
  EXPECT_TRUE(stream.IsEmpty());
  stream.Write(Count(5, 0));
  std::vector<float> three(3);
  stream.Read(three);
  EXPECT_EQ(three, Count(3, 0));
  stream.Write(Count(20, 5));  // wraps, then grows
  // Samples 3 and 4 are still queued, so 2 + 20 = 22, well past the 8 the stream was made with.
  EXPECT_EQ(stream.Available(), 22u);
  std::vector<float> rest(22);
  stream.Read(rest);
  std::vector<float> expected = Count(2, 3);
  auto more = Count(20, 5);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(rest, expected);
  EXPECT_TRUE(stream.IsEmpty());
}

// 320 samples written as two 160-sample pieces: a waiting 320-sample read
// returns only after the second.
TEST(DynamicQueueIOStreamTest, ReadWaitsForTheWholePiece) {
  quorvel::DynamicQueueIOStream stream;
  std::vector<float> out(320, -1.0f);
  auto reader = std::async(std::launch::async, [&] { stream.Read(out); });
  stream.Write(Count(160, 0));
  // Here the timeout is the pass: 160 of 320 samples are queued, so the read must still be
  // blocked.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stream.Write(Count(160, 160));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(out, Count(320, 0));
  EXPECT_EQ(stream.Available(), 0u);
}

TEST(DynamicQueueIOStreamTest, CloseDropsAndClearReopens) {
  quorvel::DynamicQueueIOStream stream;
  stream.Write(Count(100, 1));
  stream.Close();
  EXPECT_TRUE(stream.IsClosed());
  std::vector<float> out(320, -1.0f);
  stream.Read(out);  // returns at once
  // The -1 filler shows that a read on a closed stream leaves the caller's buffer untouched.
  EXPECT_EQ(out, std::vector<float>(320, -1.0f));
  EXPECT_TRUE(stream.IsEmpty());
  stream.Clear();
  EXPECT_FALSE(stream.IsClosed());
  stream.Write(Count(320, 0));
  stream.Read(out);
  EXPECT_EQ(out, Count(320, 0));

  // Close wakes a reader that waits.
  std::vector<float> waiting(320, -2.0f);
  auto reader = std::async(std::launch::async, [&] { stream.Read(waiting); });
  // Ten samples cannot satisfy a read of 320, so only Close can end it, whichever thread gets
  // there first.
  stream.Write(Count(10, 0));
  stream.Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting, std::vector<float>(320, -2.0f));
}

TEST(DynamicQueueIOStreamTest, SteadyUseDoesNotAllocate) {
  quorvel::DynamicQueueIOStream stream;
  std::vector<float> in(160, 0.5f), out(320);
  // Four writes queue 640 samples and the read leaves 320. Each later round climbs to 640 again
  // and ends at 320, so no new peak is reached.
  for (int i = 0; i < 4; ++i) stream.Write(in);  // reaches its working size
  stream.Read(out);
  const uint64_t before = alloc_count::ThreadAllocations();
  for (int i = 0; i < 1000; ++i) {
    stream.Write(in);
    stream.Write(in);
    stream.Read(out);
  }
  EXPECT_EQ(alloc_count::ThreadAllocations(), before);
}

// Writer and reader on two threads: every sample arrives once, in order.
TEST(DynamicQueueIOStreamTest, ConcurrentWriterAndReader) {
  quorvel::DynamicQueueIOStream stream(64);
  constexpr int kPieces = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kPieces; ++i) stream.Write(Count(160, static_cast<float>(i * 160)));
  });
  std::vector<float> out(320);
  bool ordered = true;
  // 1000 reads of 320 take exactly what 2000 writes of 160 supply, so the last read does not hang.
  for (int i = 0; i < kPieces / 2; ++i) {
    stream.Read(out);
    for (int k = 0; k < 320; ++k) ordered = ordered && out[k] == static_cast<float>(i * 320 + k);
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(stream.IsEmpty());
}

}  // namespace
