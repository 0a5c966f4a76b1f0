#include "audio/capture/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "DriverTestSupport.h"
#include "audio/WaitSeam.h"
#include "audio/capture/Notifier.h"
#include "platform/system/WinInet.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Answers {
 public:
  // The function keeps a plain pointer to this object, which must therefore live until the monitor
  // has stopped.
  std::function<void(bool)> Callback() {
    return [this](bool online) {
      std::lock_guard<std::mutex> lock(mMutex);
      mAnswers.push_back(online);
    };
  }
  std::vector<bool> Get() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAnswers;
  }
  size_t Size() const { return Get().size(); }

 private:
  mutable std::mutex mMutex;
  std::vector<bool> mAnswers;
};

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { wait_seam::SetSpeedUp(20); }  // 2 s polls take 100 ms
  void TearDown() override {
    wait_seam::SetSpeedUp(1);
    wininet_standin::ForceConnectedState(std::nullopt);
  }
  // Waits until the monitor has asked `polls` more times.
  static bool WaitPolls(unsigned long polls) {
    // Counted from now, since the query count runs on across tests: at 7, WaitPolls(2) returns
    // once it reaches 9.
    const unsigned long target = wininet_standin::QueryCount() + polls;
    return WaitUntil([&] { return wininet_standin::QueryCount() >= target; });
  }
};

TEST_F(NetworkMonitorTest, ReportsEachChangeOfTheAnswer) {
  // Each row: the connected states in turn (each held for at least two
  // polls) and the answers the callback receives. The first poll compares
  // with offline.
  struct Case {
    std::vector<bool> states;
    std::vector<bool> reported;
  };
  const std::vector<Case> cases = {
      {{true}, {true}},
      {{false}, {}},
      {{false, true}, {true}},
      {{true, false, true}, {true, false, true}},
      {{true, true, false, false}, {true, false}},
  };
  for (const Case& c : cases) {
    Answers answers;
    NetworkMonitor monitor;
    // Forced before Start so that no poll sees the state left by the case before.
    wininet_standin::ForceConnectedState(c.states.front());
    monitor.Start(answers.Callback());
    ASSERT_TRUE(WaitPolls(2));
    for (size_t i = 1; i < c.states.size(); ++i) {
      wininet_standin::ForceConnectedState(c.states[i]);
      ASSERT_TRUE(WaitPolls(2));
    }
    monitor.Stop();
    EXPECT_EQ(answers.Get(), c.reported) << "case " << (&c - cases.data());
  }
}

TEST_F(NetworkMonitorTest, RestartReportsAnOnlineComputerAgain) {
  Answers answers;
  NetworkMonitor monitor;
  wininet_standin::ForceConnectedState(true);
  monitor.Start(answers.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answers.Size() == 1; }));
  monitor.Stop();
  // A new start compares with offline again, so the unchanged online answer is reported a second
  // time.
  monitor.Start(answers.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answers.Size() == 2; }));
  monitor.Stop();
  EXPECT_EQ(answers.Get(), (std::vector<bool>{true, true}));
}

TEST_F(NetworkMonitorTest, SecondStartKeepsTheFirstCallback) {
  Answers first, second;
  NetworkMonitor monitor;
  wininet_standin::ForceConnectedState(false);
  monitor.Start(first.Callback());
  monitor.Start(second.Callback());
  ASSERT_TRUE(WaitPolls(1));
  wininet_standin::ForceConnectedState(true);
  ASSERT_TRUE(WaitUntil([&] { return first.Size() == 1; }));
  monitor.Stop();
  EXPECT_EQ(second.Size(), 0u);
}

TEST_F(NetworkMonitorTest, StopCutsThePollWaitShort) {
  // At speed 20 the wait would last 100 ms and pass the 1500 ms bound even if Stop sat it out.
  wait_seam::SetSpeedUp(1);  // a real 2 s wait
  NetworkMonitor monitor;
  monitor.Stop();  // not running: nothing
  wininet_standin::ForceConnectedState(true);
  Answers answers;
  monitor.Start(answers.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answers.Size() == 1; }));
  const auto before = Clock::now();
  monitor.Stop();
  EXPECT_LT(Clock::now() - before, 1500ms);
}

TEST(NotifierTest, WaitEndsByTimeOrByNotify) {
  Notifier notifier;
  EXPECT_FALSE(notifier.WaitFor(0));
  EXPECT_FALSE(notifier.WaitFor(-5));
  EXPECT_FALSE(notifier.WaitFor(20));
  // A notify before the wait begins does not end it.
  notifier.Notify();
  EXPECT_FALSE(notifier.WaitFor(10));
  // A wait of the largest length ends on a notify from another thread.
  std::atomic<bool> woken{false};
  // A deadline of now plus INT64_MAX would overflow, so this length needs a case of its own.
  std::thread waiter([&] { woken = notifier.WaitFor(INT64_MAX); });
  // Repeated because a notify sent before the thread waits is lost.
  for (int i = 0; i < 10000 && !woken; ++i) {
    notifier.Notify();
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(NotifierTest, WaitsFollowTheSeam) {
  wait_seam::SetSpeedUp(100);
  Notifier notifier;
  const auto realBefore = Clock::now();
  const auto seamBefore = wait_seam::Now();
  // Takes about 100 ms of real time at speed 100.
  EXPECT_FALSE(notifier.WaitFor(10000));  // 10 s of the seam
  const auto real = Clock::now() - realBefore;
  const auto seam = wait_seam::Now() - seamBefore;
  wait_seam::SetSpeedUp(1);
  EXPECT_GE(seam, 10s);
  EXPECT_LT(real, 5s);
}

}  // namespace
