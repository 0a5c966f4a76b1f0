// Pooled transfer entries and the list that carries them.
#include "audio/driver/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/TraceRecorder.h"

namespace {

bool Signalled(corvash::CvsWinEvent& e) { return e.WaitForSingleObject(0) == CVSSTATUS_SUCCESS; }

TEST(PendingList, KeepsEntriesInOrderAndEachOnOneListOnly) {
  TransferEntry a, b, c;
  PendingList list, other;
  EXPECT_TRUE(list.Append(&a));
  EXPECT_TRUE(list.Append(&b));
  EXPECT_TRUE(list.Append(&c));
  // An entry records the list that owns it, so both a second Append and an Unlink through the
  // wrong list are refused and leave `list` at three entries.
  EXPECT_FALSE(other.Append(&b));  // still on `list`
  EXPECT_FALSE(other.Unlink(&b));
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_TRUE(list.Unlink(&b));
  EXPECT_EQ(b.GetOwner(), nullptr);
  // Taking b from the middle must join its neighbours: a now leads to c, and b, without an owner,
  // may go on another list.
  EXPECT_EQ(PendingList::Next(&a), &c);
  EXPECT_TRUE(other.Append(&b));
  EXPECT_EQ(list.PopHead(), &a);
  EXPECT_EQ(list.PopHead(), &c);
  EXPECT_EQ(list.PopHead(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(other.Head(), &b);
  EXPECT_EQ(other.Tail(), &b);
}

TEST(BufferPool, WithoutEntriesNothingIsLentAndThePoolEventIsReset) {
  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(0), CVSSTATUS_SUCCESS);
  // Set by hand, so the reset seen below must come from the GetBuffer call that finds nothing to
  // lend.
  ASSERT_EQ(pool.GetPoolEvent().SetEvent(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pool.GetBuffer(), nullptr);
  EXPECT_FALSE(Signalled(pool.GetPoolEvent()));
  EXPECT_EQ(pool.GetLentOutCount(), 0);
}

TEST(BufferPool, LendsTheOldestFreeEntryAndAReturnSetsTheEvent) {
  BufferPool pool(2, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(3), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pool.GetEntryCount(), 3u);
  TransferEntry* e[3];
  for (auto*& x : e) {
    x = pool.GetBuffer();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->GetBuffer().GetCapacity(), 2u * 4u * 160u);
    EXPECT_TRUE(x->GetEvent().IsValid());
  }
  EXPECT_EQ(pool.GetLentOutCount(), 3);
  EXPECT_EQ(pool.GetBuffer(), nullptr);
  EXPECT_FALSE(Signalled(pool.GetPoolEvent()));
  pool.ReturnBuffer(e[1]);  // the free list was empty: the event is set all the same
  EXPECT_TRUE(Signalled(pool.GetPoolEvent()));
  // The return order is e[1], then e[0], and the two loans that follow come back in that order:
  // the free list is first in, first out.
  pool.ReturnBuffer(e[0]);
  EXPECT_EQ(pool.GetLentOutCount(), 1);
  EXPECT_EQ(pool.GetBuffer(), e[1]);
  EXPECT_EQ(pool.GetBuffer(), e[0]);
  for (auto* x : e) pool.ReturnBuffer(x);
  EXPECT_EQ(pool.GetFreeCount(), 3u);
  // A new allocation replaces the entries.
  ASSERT_EQ(pool.AllocateBuffers(5), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pool.GetEntryCount(), 5u);
  EXPECT_EQ(pool.GetFreeCount(), 5u);
}

TEST(BufferPool, FreeBuffersWaitsForAnEntryReturnedFromAnotherThread) {
  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(2), CVSSTATUS_SUCCESS);
  TransferEntry* lent = pool.GetBuffer();
  std::atomic<bool> returned{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the return, so FreeBuffers can leave with the flag still false only if it did not
    // wait for the lent entry.
    returned = true;
    pool.ReturnBuffer(lent);
  });
  pool.FreeBuffers();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(pool.GetEntryCount(), 0u);
  EXPECT_EQ(pool.GetLentOutCount(), 0);
  other.join();
}

TEST(BufferPool, ARepeatedReturnOrAnEntryStillOnAListIsRefusedAndTraced) {
  BufferPool pool(1, 4, 160);
  ASSERT_EQ(pool.AllocateBuffers(3), CVSSTATUS_SUCCESS);
  TransferEntry* a = pool.GetBuffer();
  TransferEntry* b = pool.GetBuffer();
  TransferEntry* c = pool.GetBuffer();
  ASSERT_TRUE(a && b && c);
  PendingList elsewhere;
  ASSERT_TRUE(elsewhere.Append(c));
  TraceRecorder traces;
  pool.ReturnBuffer(a);
  pool.ReturnBuffer(a);  // already back on the free list
  pool.ReturnBuffer(c);  // still on another list
  // Of three returns one is accepted: the lent count goes from 3 to 2, and a refused return
  // changes neither count.
  EXPECT_EQ(traces.Count("still on a list, refused", corvash::CVS_LOG_ERROR), 2) << traces.All();
  // b and c are still out: a miscount here would let FreeBuffers delete them in use.
  EXPECT_EQ(pool.GetLentOutCount(), 2);
  EXPECT_EQ(pool.GetFreeCount(), 1u);
  EXPECT_EQ(elsewhere.Head(), c);
  EXPECT_EQ(pool.GetBuffer(), a);
  // Had a been put on the free list twice, this call would lend it to a second user.
  EXPECT_EQ(pool.GetBuffer(), nullptr);
  // c has to leave the other list before the pool takes it back; the trace count staying at 2
  // shows that these three returns were accepted.
  ASSERT_TRUE(elsewhere.Unlink(c));
  for (TransferEntry* x : {a, b, c}) pool.ReturnBuffer(x);
  EXPECT_EQ(pool.GetLentOutCount(), 0);
  EXPECT_EQ(pool.GetFreeCount(), 3u);
  EXPECT_EQ(traces.Count("still on a list, refused", corvash::CVS_LOG_ERROR), 2);
}

TEST(BufferPool, AFailedAllocationLeavesThePoolEmpty) {
  // 256 * 4 * 2^23 is 2^33 bytes, which would wrap to 0 in 32 bits, so the size has to be computed
  // wider to be refused.
  BufferPool pool(256, 4, 1u << 23);  // 8 GiB an entry: more than a transfer carries
  TraceRecorder traces;
  EXPECT_EQ(pool.AllocateBuffers(4), CVSSTATUS_NO_MEMORY);
  // One trace for four requested entries: allocation stops at the first failure.
  EXPECT_EQ(traces.Count("AllocateTransferBuffer failed", corvash::CVS_LOG_ERROR), 1);
  EXPECT_EQ(pool.GetEntryCount(), 0u);
  EXPECT_EQ(pool.GetBuffer(), nullptr);
}

}  // namespace
