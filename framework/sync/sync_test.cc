/*
 * Checks how both wait groups count, block and give up on a context, using real threads and no
 * sleeps. Where a test needs a thread to be blocked first, it calls AwaitWaiting or AwaitCount on
 * the platform group, so the order of events is forced rather than guessed. In several tests the
 * waiter copies a progress counter as soon as it wakes, and the copy shows how much work was done
 * by then. The last test drives the counter below zero in child processes.
 */
#include "framework/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvex::sync {
namespace {

TEST(SyncWaitGroup, WaitersCountsOutstandingWork) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  EXPECT_EQ(wg->Waiters(), 0);
  wg->Add(3);
  wg->Done();
  EXPECT_EQ(wg->Waiters(), 2);
  EXPECT_EQ(wg->Platform()->Count(), 2);
  // A negative n acts as several Done calls at once: 2 - 2 = 0.
  wg->Add(-2);
  EXPECT_EQ(wg->Waiters(), 0);
}

TEST(SyncWaitGroup, NewWrapperStartsAtZeroWhateverThePlatformCount) {
  auto p = std::make_shared<PlatformWaitGroup>();
  p->Add(4);
  auto wg = WrapWaitGroup(p);
  EXPECT_EQ(wg->Waiters(), 0);
  EXPECT_EQ(p->Count(), 4);
  // These four units went straight into the platform group, so they are taken out there;
  // wg->Add(-4) would leave the wrapper's own count at -4.
  p->Add(-4);
}

TEST(SyncWaitGroup, NullPlatformGroupGetsAFreshOne) {
  auto wg = WrapWaitGroup(nullptr);
  ASSERT_NE(wg->Platform(), nullptr);
  wg->Add(1);
  wg->Done();
  wg->Wait();
}

TEST(SyncWaitGroup, ZeroCountReturnsAtOnce) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  wg->Wait();
  wg->WaitContext(Background());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Both events hold here, so WaitContext may leave by either path. The abandoning path takes out
  // and puts back 0 units, which keeps the count at 0.
  wg->WaitContext(ctx);
  EXPECT_EQ(wg->Waiters(), 0);
}

TEST(SyncWaitGroup, WaitReturnsOnlyAfterAllWorkIsDone) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  constexpr int kWorkers = 8;
  wg->Add(kWorkers);
  std::atomic<int> finished{0};
  std::atomic<int> seen_by_waiter{-1};
  std::thread waiter([&] {
    wg->Wait();
    seen_by_waiter = finished.load();
  });
  // Without this the workers could bring the count to zero before the waiter calls Wait, which
  // would then return early without having blocked.
  wg->Platform()->AwaitWaiting(1);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Counted before Done, so a waiter released by the eighth Done must read 8.
      ++finished;
      wg->Done();
    });
  }
  for (auto& t : workers) t.join();
  waiter.join();
  EXPECT_EQ(seen_by_waiter.load(), kWorkers);
  EXPECT_EQ(wg->Waiters(), 0);
}

TEST(SyncWaitGroup, WaitContextReturnsWhenWorkIsDone) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  auto [ctx, cancel] = WithCancel(Background());
  wg->Add(1);
  std::thread worker([&] {
    wg->Platform()->AwaitWaiting(1);  // WaitContext's waiting thread is blocked
    wg->Done();
  });
  wg->WaitContext(ctx);
  worker.join();
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(wg->Waiters(), 0);
  cancel();
}

TEST(SyncWaitGroup, WaitContextEndsWithTheContextAndKeepsTheCount) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  auto [ctx, cancel] = WithCancel(Background());
  wg->Add(2);
  std::thread canceller([&, cancel = cancel] {
    wg->Platform()->AwaitWaiting(1);
    cancel();
  });
  // The own count is 2, so the platform counter goes 2 - 2 = 0 to release the waiting thread, then
  // 0 + 2 = 2.
  wg->WaitContext(ctx);
  canceller.join();
  EXPECT_EQ(wg->Waiters(), 2);
  EXPECT_EQ(wg->Platform()->Count(), 2);

  std::atomic<int> finished{0};
  std::atomic<int> seen_by_waiter{-1};
  std::thread waiter([&] {
    wg->Wait();
    seen_by_waiter = finished.load();
  });
  wg->Platform()->AwaitWaiting(1);
  for (int i = 0; i < 2; ++i) {
    ++finished;
    wg->Done();
  }
  waiter.join();
  EXPECT_EQ(seen_by_waiter.load(), 2);
}

// The end of the context is signalled before WaitContext starts to block, perhaps before its
// waiting thread has called Wait. That thread gets through either way, because the counter stays
// at zero until it has reported completion.
TEST(SyncWaitGroup, WaitContextWithAnEndedContextDoesNotWaitForWork) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  wg->Add(1);
  wg->WaitContext(ctx);  // would block forever if it waited for the unit
  EXPECT_EQ(wg->Waiters(), 1);
  EXPECT_EQ(wg->Platform()->Count(), 1);
  wg->Done();
  wg->Wait();
}

TEST(SyncWaitGroup, WaitContextDeadline) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  wg->Add(1);
  // No thread calls Done during this call, so the deadline is what ends it.
  wg->WaitContext(ctx);
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(wg->Waiters(), 1);
  wg->Done();
  cancel();
}

// Wait compares zero epochs rather than the count, so plain_waiter gets out even if the count is
// back at 1 when it wakes.
TEST(SyncWaitGroup, ReleaseAlsoWakesOtherWaiters) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  auto [ctx, cancel] = WithCancel(Background());
  wg->Add(1);
  std::thread plain_waiter([&] { wg->Wait(); });
  wg->Platform()->AwaitWaiting(1);
  std::thread canceller([&, cancel = cancel] {
    wg->Platform()->AwaitWaiting(2);  // the plain waiter and WaitContext's waiting thread
    cancel();
  });
  wg->WaitContext(ctx);
  plain_waiter.join();  // released by the brief zero, although the unit is outstanding
  canceller.join();
  EXPECT_EQ(wg->Waiters(), 1);
  wg->Done();
}

TEST(SyncWaitGroup, TwoWrappersShareOnePlatformGroup) {
  auto p = std::make_shared<PlatformWaitGroup>();
  auto a = WrapWaitGroup(p);
  auto b = WrapWaitGroup(p);
  a->Add(1);
  b->Add(2);
  EXPECT_EQ(a->Waiters(), 1);
  EXPECT_EQ(b->Waiters(), 2);
  EXPECT_EQ(p->Count(), 3);

  // Wait on either waits for the combined count.
  std::atomic<int> finished{0};
  std::atomic<int> seen_by_waiter{-1};
  std::thread waiter([&] {
    a->Wait();
    seen_by_waiter = finished.load();
  });
  p->AwaitWaiting(1);
  ++finished;
  a->Done();
  ++finished;
  b->Done();
  // The platform counter went 3, 2, 1, so a->Wait() is still blocked although a's own count is 0.
  EXPECT_EQ(a->Waiters(), 0);
  EXPECT_EQ(b->Waiters(), 1);
  ++finished;
  b->Done();
  waiter.join();
  EXPECT_EQ(seen_by_waiter.load(), 3);
}

TEST(SyncWaitGroup, WaitContextOnOneWrapperStillWaitsForTheOther) {
  auto p = std::make_shared<PlatformWaitGroup>();
  auto a = WrapWaitGroup(p);
  auto b = WrapWaitGroup(p);
  a->Add(1);
  b->Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();

  std::atomic<bool> returned{false};
  std::atomic<bool> b_done{false};
  std::atomic<bool> b_done_before_return{false};
  std::thread t([&] {
    a->WaitContext(ctx);
    b_done_before_return = b_done.load();
    returned = true;
  });
  p->AwaitCount(1);  // a's unit is taken out; only b's remains
  EXPECT_FALSE(returned.load());
  // Set before b->Done() brings the counter to zero, so t must read true if WaitContext really
  // waited for b's unit.
  b_done = true;
  b->Done();
  t.join();
  EXPECT_TRUE(b_done_before_return.load());
  EXPECT_EQ(a->Waiters(), 1);  // a's unit is counted again
  EXPECT_EQ(p->Count(), 1);
  a->Done();
  p->Wait();
}

TEST(SyncWaitGroup, ConcurrentAddDoneAndWaiters) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        wg->Add(1);
        // This thread's own unit is outstanding, and WaitContext changes the platform counter but
        // not the own count, so the value is at least 1.
        EXPECT_GE(wg->Waiters(), 1);
        wg->Done();
      }
    });
  }
  std::thread waiter([&] {
    for (int r = 0; r < 50; ++r) {
      auto [ctx, cancel] = WithCancel(Background());
      cancel();
      wg->WaitContext(ctx);
    }
  });
  for (auto& t : threads) t.join();
  waiter.join();
  EXPECT_EQ(wg->Waiters(), 0);
  EXPECT_EQ(wg->Platform()->Count(), 0);
  wg->Wait();
}

TEST(SyncWaitGroup, ConcurrentWaitContextCancelledFromAnotherThread) {
  auto wg = WrapWaitGroup(std::make_shared<PlatformWaitGroup>());
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    wg->Add(2);
    // Done and cancel race. One unit stays outstanding during the call, so the context must end
    // it; whether 2 units or 1 are taken out and put back, the own count ends at 1.
    std::thread worker([&] { wg->Done(); });
    std::thread canceller([cancel = cancel] { cancel(); });
    wg->WaitContext(ctx);
    worker.join();
    canceller.join();
    EXPECT_EQ(wg->Waiters(), 1);
    wg->Done();
  }
  EXPECT_EQ(wg->Platform()->Count(), 0);
}

TEST(SyncPlatformWaitGroupDeathTest, NegativeCounterAborts) {
  // The threadsafe style re-executes the test binary for the child instead of continuing from a
  // plain fork, which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlatformWaitGroup p;
        p.Done();
      },
      "negative WaitGroup counter");
  // The fresh platform group starts at 0, so 1 - 2 = -1 aborts. Units added by other code to a
  // shared group could have absorbed the extra one.
  EXPECT_DEATH(
      {
        auto wg = WrapWaitGroup(nullptr);
        wg->Add(1);
        wg->Add(-2);
      },
      "negative WaitGroup counter");
}

}  // namespace
}  // namespace orvex::sync
