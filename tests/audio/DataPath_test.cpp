// DataReader and DataWriter against the virtual-device stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DriverTestSupport.h"
#include "audio/driver/BufferPool.h"
#include "audio/driver/DataReader.h"
#include "audio/driver/DataWriter.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "platform/audio/SimApps.h"
#include "tests/support/TraceRecorder.h"

namespace {

// Opens the device interface with a capture filter and a 16 kHz mono render filter, and fills a
// pool of eight entries. The reader takes audio from the render side and the writer feeds the
// capture side, so reads go with PLX_DIRECTION_RENDER and writes with PLX_DIRECTION_CAPTURE.
class DataPathTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
    ASSERT_EQ(dev.CreateFilter(PlxMakeCaptureFilterDescriptor(0)), CVSSTATUS_SUCCESS);
    ASSERT_EQ(dev.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)), CVSSTATUS_SUCCESS);
    ASSERT_EQ(pool.AllocateBuffers(8), CVSSTATUS_SUCCESS);
    // Drops the requests made by this setup, so the exact counts in the tests start from zero.
    driver_standin::ClearRequestLog();
  }
  void TearDown() override {
    dev.Close();
    DriverTest::TearDown();
  }
  // The codes in the order they were logged, without notification waits, which are not part of a
  // transfer and would upset the exact comparisons.
  std::vector<uint32_t> DataCodes() {
    std::vector<uint32_t> codes;
    for (uint32_t c : LoggedCodes())
      if (c != IOCTL_PLX_WAIT_NOTIFICATION) codes.push_back(c);
    return codes;
  }
  PlxConsDeviceInterface dev;
  // One entry holds 1 * 4 * 160 = 640 bytes, the length the tests set when they fill one by hand.
  BufferPool pool{1, 4, 160};
};

// Hands the entries it is given to another thread, which returns them to the pool.
class ReturningConsumer {
 public:
  explicit ReturningConsumer(BufferPool* pool) : pool_(pool), thread_([this] { Run(); }) {}
  // Run empties the queue before it looks at the stop flag, so the join returns after every entry
  // received has gone back to the pool.
  ~ReturningConsumer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Has the reader's callback signature. It queues the entry whatever the status and leaves the
  // return to the other thread; `received_` keeps counting entries that have already gone back.
  static void Consume(void* user, TransferEntry* entry, CVSSTATUS) {
    auto* self = static_cast<ReturningConsumer*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->queue_.push_back(entry);
    ++self->received_;
    self->cv_.notify_all();
  }
  int Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      while (!queue_.empty()) {
        TransferEntry* e = queue_.front();
        queue_.pop_front();
        // Unlocked during the return, so the reader is not held up in Consume; the loop condition
        // is tested again under the lock.
        lock.unlock();
        pool_->ReturnBuffer(e);
        lock.lock();
      }
      if (stop_) return;
    }
  }
  BufferPool* pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TransferEntry*> queue_;
  int received_ = 0;
  bool stop_ = false;
  // Declared last: members are initialised in this order, and the thread uses the mutex, queue and
  // flag above from its first moment.
  std::thread thread_;
};

TEST_F(DataPathTest, TheReaderKeepsEveryFreeEntryPendingAndAStopReturnsThemAll) {
  int consumed = 0;
  {
    DataReader reader(&dev, &pool, 160);
    ASSERT_EQ(reader.Start([](void* user, TransferEntry*, CVSSTATUS) { ++*static_cast<int*>(user); }, &consumed),
              CVSSTATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([] { return driver_standin::DataPathEnabled(PLX_DIRECTION_RENDER); }));
    // All eight reads are handed to the driver before the data path is enabled, so buffers are
    // waiting when the first audio arrives.
    std::vector<uint32_t> expected(8, IOCTL_PLX_READ_DATA);
    expected.push_back(IOCTL_PLX_ENABLE_DATA_PATH);
    EXPECT_EQ(DataCodes(), expected);
    EXPECT_EQ(CountRequests(IOCTL_PLX_ENABLE_DATA_PATH, PLX_DIRECTION_RENDER), 1u);
    EXPECT_EQ(driver_standin::PendingCount(IOCTL_PLX_READ_DATA), 8u);
    EXPECT_EQ(pool.GetLentOutCount(), 8);
    EXPECT_EQ(reader.Stop(), CVSSTATUS_SUCCESS);
  }
  // Counted after the reader is destroyed, so requests sent by its destructor would be included:
  // two of each in total.
  EXPECT_EQ(CountRequests(IOCTL_PLX_DISABLE_DATA_PATH, PLX_DIRECTION_RENDER), 2u);
  EXPECT_EQ(CountRequests(IOCTL_PLX_ABORT_DATA_PATH, PLX_DIRECTION_RENDER), 2u);
  EXPECT_EQ(pool.GetLentOutCount(), 0);
  EXPECT_EQ(pool.GetFreeCount(), 8u);
  EXPECT_EQ(consumed, 0);  // aborted reads are not delivered
  EXPECT_FALSE(driver_standin::DataPathEnabled(PLX_DIRECTION_RENDER));
}

TEST_F(DataPathTest, AReaderWithoutEntriesSendsNothingAndWaits) {
  BufferPool empty(1, 4, 160);
  ASSERT_EQ(empty.AllocateBuffers(0), CVSSTATUS_SUCCESS);
  DataReader reader(&dev, &empty, 160);
  ASSERT_EQ(reader.Start(nullptr, nullptr), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return driver_standin::DataPathEnabled(PLX_DIRECTION_RENDER); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few 10 ms steps
  EXPECT_EQ(CountRequests(IOCTL_PLX_READ_DATA), 0u);
  EXPECT_EQ(reader.Stop(), CVSSTATUS_SUCCESS);
}

TEST_F(DataPathTest, AWriterWithoutAProducerEnablesTheCapturePathAndWritesNothing) {
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(nullptr, nullptr), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return driver_standin::DataPathEnabled(PLX_DIRECTION_CAPTURE); }));
  // With a null producer a trigger is accepted and has no effect, rather than calling through the
  // null pointer.
  EXPECT_EQ(writer.TriggerTransfer(), CVSSTATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few 10 ms steps
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), 0u);
  EXPECT_EQ(pool.GetLentOutCount(), 0);
  EXPECT_FALSE(driver_standin::DataPathEnabled(PLX_DIRECTION_CAPTURE));
}

TEST_F(DataPathTest, AWriterWithoutFilledEntriesSubmitsNothingUntilOneIsQueued) {
  struct Feed {
    std::mutex mutex;
    std::deque<TransferEntry*> filled;
    std::atomic<int> asked{0};
  } feed;
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(
                [](void* user) -> TransferEntry* {
                  auto* f = static_cast<Feed*>(user);
                  ++f->asked;
                  std::lock_guard<std::mutex> lock(f->mutex);
                  if (f->filled.empty()) return nullptr;
                  TransferEntry* e = f->filled.front();
                  f->filled.pop_front();
                  return e;
                },
                &feed),
            CVSSTATUS_SUCCESS);
  // Three calls answered with null show that the writer keeps asking; the log must still hold just
  // the enable request.
  ASSERT_TRUE(WaitUntil([&] { return feed.asked.load() >= 3; }));
  EXPECT_EQ(DataCodes(), std::vector<uint32_t>{IOCTL_PLX_ENABLE_DATA_PATH});
  EXPECT_EQ(CountRequests(IOCTL_PLX_ENABLE_DATA_PATH, PLX_DIRECTION_CAPTURE), 1u);

  TransferEntry* e = pool.GetBuffer();
  // The range has to be in place before the entry is queued, since the writer may take it as soon
  // as the lock is released.
  e->SetTransferRange(e->GetBuffer().GetData(), 640);
  {
    std::lock_guard<std::mutex> lock(feed.mutex);
    feed.filled.push_back(e);
  }
  EXPECT_EQ(writer.TriggerTransfer(), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(driver_standin::WaitForRequests(IOCTL_PLX_WRITE_DATA, 1, 5000));
  // The test does not return the entry: the writer does so once the write has completed.
  EXPECT_TRUE(WaitUntil([&] { return pool.GetLentOutCount() == 0; }));
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  // One disable and abort pair goes with the end of the thread, as the refused write below shows;
  // the other comes from stopping.
  EXPECT_EQ(CountRequests(IOCTL_PLX_DISABLE_DATA_PATH, PLX_DIRECTION_CAPTURE), 2u);
  EXPECT_EQ(CountRequests(IOCTL_PLX_ABORT_DATA_PATH, PLX_DIRECTION_CAPTURE), 2u);
}

// Fills up to `total` entries from the pool on the writer's thread.
struct PoolFeed {
  BufferPool* pool;
  int total;
  std::atomic<int> given{0};
  static TransferEntry* Next(void* user) {
    auto* f = static_cast<PoolFeed*>(user);
    // Checked before an entry is borrowed, so a call that gives null leaves nothing lent. With a
    // total of 3, calls one to three give an entry, provided the pool has one, and the fourth
    // gives null.
    if (f->given.load() >= f->total) return nullptr;
    TransferEntry* e = f->pool->GetBuffer();
    if (e == nullptr) return nullptr;
    e->SetTransferRange(e->GetBuffer().GetData(), static_cast<uint32_t>(e->GetBuffer().GetCapacity()));
    ++f->given;
    return e;
  }
};

TEST_F(DataPathTest, WritesThatCompleteAtOnceGoBackToThePoolWithoutErrors) {
  TraceRecorder traces(corvash::CVS_LOG_ERROR);
  PoolFeed feed{&pool, 50};
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(&PoolFeed::Next, &feed), CVSSTATUS_SUCCESS);
  // Fifty writes from eight entries use at least one entry seven times (6 * 8 = 48), so completed
  // entries must come back during the run. The lent count is awaited too, because the last write
  // is logged before its entry returns.
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(IOCTL_PLX_WRITE_DATA) == 50u && pool.GetLentOutCount() == 0; }));
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(traces.Lines().size(), 0u) << traces.All();
}

TEST_F(DataPathTest, ARefusedWriteEndsTheWriterWithEveryEntryReturned) {
  // Refuses a single write with ERROR_GEN_FAILURE, 31 or 0x1f, the value looked for in both
  // traces.
  driver_standin::RefuseCode(IOCTL_PLX_WRITE_DATA, ERROR_GEN_FAILURE, 1);
  TraceRecorder traces;
  PoolFeed feed{&pool, 3};
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(&PoolFeed::Next, &feed), CVSSTATUS_SUCCESS);
  // The thread ends on its own: it disables and aborts the data path.
  ASSERT_TRUE(WaitUntil([] { return CountRequests(IOCTL_PLX_ABORT_DATA_PATH, PLX_DIRECTION_CAPTURE) == 1u; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.GetLentOutCount() == 0; }));
  // The failure shows up when the writer waits for completion, so all three entries have been
  // taken by then, and all three writes are counted, the refused one included.
  EXPECT_EQ(feed.given.load(), 3);
  EXPECT_EQ(traces.Count("DeviceIoControl() failed, err=0x0000001f"), 1) << traces.All();
  EXPECT_EQ(traces.Count("async WaitForDataBufferCompletion failed, st=0x0000001f"), 1) << traces.All();
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), 3u);
  EXPECT_EQ(pool.GetFreeCount(), 8u);
}

TEST_F(DataPathTest, AProducerThatThrowsEndsTheWriterWithEveryEntryReturned) {
  TraceRecorder traces(corvash::CVS_LOG_ERROR);
  struct Throwing {
    PoolFeed feed;
    static TransferEntry* Next(void* user) {
      auto* t = static_cast<Throwing*>(user);
      // Throws on the fourth call, when three entries are already with the writer; the exception
      // has to be caught on its thread and the entries recovered.
      if (t->feed.given.load() == t->feed.total) throw std::runtime_error("producer failed");
      return PoolFeed::Next(&t->feed);
    }
  } producer{{&pool, 3}};
  DataWriter writer(&dev, &pool, 160);
  ASSERT_EQ(writer.Start(&Throwing::Next, &producer), CVSSTATUS_SUCCESS);
  // The thread ends on its own, disabling and aborting the data path and
  // taking back the entries it had submitted.
  ASSERT_TRUE(WaitUntil([] { return CountRequests(IOCTL_PLX_ABORT_DATA_PATH, PLX_DIRECTION_CAPTURE) == 1u; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.GetLentOutCount() == 0; }));
  EXPECT_EQ(traces.Count("exception: producer failed"), 1) << traces.All();
  EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pool.GetFreeCount(), 8u);
}

TEST_F(DataPathTest, StoppingTheReaderWhileAnotherThreadReturnsDeliveredEntries) {
  audio_sim::SimPlayer player;
  ASSERT_EQ(player.Open(driver_standin::EndpointId(PLX_DIRECTION_RENDER)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeToneSource(440.0, 0.5f)), S_OK);
  for (int round = 0; round < 15; ++round) {
    // Outlives the reader, which holds a pointer to it for the callback.
    ReturningConsumer consumer(&pool);
    {
      DataReader reader(&dev, &pool, 160);
      ASSERT_EQ(reader.Start(&ReturningConsumer::Consume, &consumer), CVSSTATUS_SUCCESS);
      // Runs through 1, 2, 3, 4 and starts again, so the stop arrives with different numbers of
      // entries delivered.
      const int wanted = 1 + round % 4;
      ASSERT_TRUE(WaitUntil([&] { return consumer.Received() >= wanted; })) << "round " << round;
      EXPECT_EQ(reader.Stop(), CVSSTATUS_SUCCESS);
    }
    // Stop does not wait for the consumer, whose thread may still be returning entries it was
    // given.
    ASSERT_TRUE(WaitUntil([&] { return pool.GetLentOutCount() == 0; })) << "round " << round;
  }
  EXPECT_EQ(pool.GetFreeCount(), 8u);
}

TEST_F(DataPathTest, StoppingTheWriterWhileEntriesAreFilledOnAnotherThread) {
  for (int round = 0; round < 15; ++round) {
    std::mutex mutex;
    std::deque<TransferEntry*> filled;
    std::atomic<bool> stop{false};
    struct Ctx {
      std::mutex* mutex;
      std::deque<TransferEntry*>* filled;
    } ctx{&mutex, &filled};
    DataWriter writer(&dev, &pool, 160);
    ASSERT_EQ(writer.Start(
                  [](void* user) -> TransferEntry* {
                    auto* c = static_cast<Ctx*>(user);
                    std::lock_guard<std::mutex> lock(*c->mutex);
                    if (c->filled->empty()) return nullptr;
                    TransferEntry* e = c->filled->front();
                    c->filled->pop_front();
                    return e;
                  },
                  &ctx),
              CVSSTATUS_SUCCESS);
    std::thread tick([&] {
      while (!stop) {
        if (TransferEntry* e = pool.GetBuffer()) {
          e->SetTransferRange(e->GetBuffer().GetData(), 640);
          std::lock_guard<std::mutex> lock(mutex);
          filled.push_back(e);
        }
        writer.TriggerTransfer();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    // Stopped while `tick` is still filling and triggering, after 5 to 19 ms depending on the
    // round.
    EXPECT_EQ(writer.Stop(), CVSSTATUS_SUCCESS);
    stop = true;
    // Joined first, so `filled` can be read without the lock; returning what is left accounts for
    // each entry the writer did not take.
    tick.join();
    for (TransferEntry* e : filled) pool.ReturnBuffer(e);  // never taken by the writer
    ASSERT_EQ(pool.GetLentOutCount(), 0) << "round " << round;
  }
}

// A reader whose reads stay pending (nothing plays into the virtual
// speakers) is idle, not failing: one line when it goes idle, one when data
// flows again, and no error line for each 10 ms wait.
TEST_F(DataPathTest, AnIdleReaderTracesItsIdleSpellOnceNotEveryWait) {
  TraceRecorder traces(corvash::CVS_LOG_INFO);
  ReturningConsumer consumer(&pool);
  DataReader reader(&dev, &pool, 160);
  ASSERT_EQ(reader.Start(&ReturningConsumer::Consume, &consumer), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return traces.Count("data path idle") == 1; })) << traces.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // thirty more waits with the reads pending
  // 0x3e5 is 997, ERROR_IO_PENDING: the reads are still waiting, not failed. The count is still 1
  // after the extra waits.
  EXPECT_EQ(traces.Count("data path idle: no transfer completed in 500 ms, st=0x000003e5", corvash::CVS_LOG_INFO), 1)
      << traces.All();

  audio_sim::SimPlayer player;
  ASSERT_EQ(player.Open(driver_standin::EndpointId(PLX_DIRECTION_RENDER)), S_OK);
  ASSERT_EQ(player.Start(audio_sim::MakeToneSource(440.0, 0.5f)), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return consumer.Received() > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return traces.Count("data path resumed after ", corvash::CVS_LOG_INFO) == 1; }))
      << traces.All();
  ASSERT_EQ(player.Stop(), S_OK);
  // Once data has flowed, a new silence counts as a new spell and gets its own line.
  EXPECT_TRUE(WaitUntil([&] { return traces.Count("data path idle") == 2; })) << traces.All();

  EXPECT_EQ(reader.Stop(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(traces.Count("WaitForOverlappedCompletion failed"), 0) << traces.All();
  EXPECT_EQ(traces.Count("failed", corvash::CVS_LOG_ERROR), 0) << traces.All();
}

}  // namespace
