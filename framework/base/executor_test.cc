#include "framework/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvex {
namespace {

TEST(Executor, RunsAllTasksAndWaitsForThem) {
  std::atomic<int> n{0};
  {
    Executor ex(4);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ex.Submit([&] { ++n; }));
  }
  EXPECT_EQ(n, 1000);
}

TEST(Executor, TasksMaySubmitTasks) {
  Executor ex(2);
  std::promise<void> done;
  ex.Submit([&] { ex.Submit([&] { done.set_value(); }); });
  done.get_future().wait();
}

TEST(Executor, TheDefaultExecutorStartsThreadsOnDemand) {
  std::promise<size_t> seen;
  ASSERT_TRUE(DefaultExecutor().Submit([&] { seen.set_value(DefaultExecutor().threads()); }));
  EXPECT_GE(seen.get_future().get(), 1u);
}

TEST(Executor, ThrowingTasksAreLoggedAndTheThreadGoesOn) {
  // One thread, no growth: the task after the throwing ones runs on the thread that caught them.
  Executor ex(1, 1);
  testing::internal::CaptureStderr();
  ex.Submit([] { throw std::runtime_error("boom"); });
  ex.Submit([] { throw 42; });
  std::promise<void> ran;
  ex.Submit([&] { ran.set_value(); });
  ran.get_future().wait();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("a task threw an exception: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("not derived from std::exception"), std::string::npos) << log;
}

TEST(Executor, BlockingTasksNeverHoldBackOthers) {
  // Twenty tasks that each wait for all the others can only finish if all run at once, on a
  // pool whose core is two threads.
  constexpr int kTasks = 20;
  Executor ex(2);
  std::latch all_running(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ex.Submit([&] {
      all_running.arrive_and_wait();
      ++finished;
    });
  }
  all_running.wait();
  EXPECT_GE(ex.threads(), static_cast<size_t>(kTasks));
  while (finished < kTasks) std::this_thread::yield();
}

TEST(Executor, ExtraThreadsEndWhenIdle) {
  Executor ex(1, 100, std::chrono::milliseconds(20));
  std::latch go(1);
  std::latch done(5);
  for (int i = 0; i < 5; ++i) {
    ex.Submit([&] {
      go.wait();
      done.count_down();
    });
  }
  go.count_down();
  done.wait();
  EXPECT_TRUE(ex.WaitForThreadsAtMost(1, std::chrono::seconds(30)));
  EXPECT_EQ(ex.threads(), 1u);
}

// `n` tasks that all run at once, released together; returns when all have finished.
void Burst(Executor& ex, int n) {
  std::latch all_running(n);
  std::latch finished(n);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
      all_running.arrive_and_wait();
      finished.count_down();
    }));
  }
  finished.wait();
}

TEST(Executor, BurstSurplusEndsAndThePoolStillServes) {
  struct Case { size_t core; int burst; };
  for (const Case c : {Case{0, 50}, Case{1, 50}, Case{4, 300}}) {
    Executor ex(c.core, 100000, std::chrono::milliseconds(50));
    Burst(ex, c.burst);
    EXPECT_GE(ex.started(), static_cast<size_t>(c.burst));
    EXPECT_TRUE(ex.WaitForThreadsAtMost(c.core, std::chrono::seconds(30))) << ex.threads();
    EXPECT_EQ(ex.threads(), c.core) << "the core threads stay";
    std::promise<void> ran;
    ASSERT_TRUE(ex.Submit([&] { ran.set_value(); }));
    ran.get_future().wait();
  }
}

// A light steady load: `width` tasks at a time that run at once, paced, until `until` holds or
// `bound` passes.
template <typename Pred>
void SteadyLoad(Executor& ex, int width, Pred until, std::chrono::seconds bound,
                std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!until() && std::chrono::steady_clock::now() < end) {
    std::latch together(width);
    std::latch ran(width);
    for (int i = 0; i < width; ++i) {
      ASSERT_TRUE(ex.Submit([&] {
        together.arrive_and_wait();
        ran.count_down();
      }));
    }
    ran.wait();
    std::this_thread::sleep_for(pace);  // the load's pace
  }
}

TEST(Executor, BurstSurplusEndsUnderASteadyLoad) {
  // The load goes to the thread idle the shortest time, so the others still time out. Were it
  // spread over every idle thread, each would find work within the idle timeout and none would end.
  Executor ex(1, 100, std::chrono::milliseconds(100));
  Burst(ex, 16);
  SteadyLoad(ex, 1, [&] { return ex.threads() == 1; }, std::chrono::seconds(20));
  EXPECT_EQ(ex.threads(), 1u);
}

TEST(Executor, SteadyLoadStartsNoThreads) {
  // Two tasks at a time on a core of one, for many idle timeouts: the second thread is in use
  // throughout, so it stays. A pool that ended a thread as soon as it ran out of work would start
  // one per step.
  // About 16 idle timeouts of 100 ms at a step every 5 ms: a machine stalling the test for tens
  // of milliseconds ends no thread in use, and a task's thread has time to be idle again before
  // the next step (else that step starts a thread, which the bound below allows twice).
  Executor ex(1, 100, std::chrono::milliseconds(100));
  int steps = 0;
  SteadyLoad(ex, 2, [&] { return ++steps > 320; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
  EXPECT_LE(ex.started(), 4u);
  EXPECT_EQ(ex.threads(), 2u);
}

TEST(Executor, DestructorEndsIdleThreadsWithoutWaitingOutTheTimeout) {
  // Would hold the test for an hour if idle threads were left to time out.
  Executor ex(1, 100, std::chrono::hours(1));
  Burst(ex, 8);
}

TEST(Executor, TryRunRefusesAtTheBoundAndRunsAgainOnceAThreadIsFree) {
  Executor ex(0, 2, std::chrono::hours(1));
  std::latch release(1);
  std::promise<void> a_started, b_started;
  std::function<void()> a = [&] {
    a_started.set_value();
    release.wait();
  };
  std::function<void()> b = [&] {
    b_started.set_value();
    release.wait();
  };
  ASSERT_TRUE(ex.TryRun(a));
  ASSERT_TRUE(ex.TryRun(b));
  a_started.get_future().wait();
  b_started.get_future().wait();
  // Both threads busy at the bound: refused, never queued, and the task is left to the caller.
  bool ran = false;
  std::function<void()> c = [&] { ran = true; };
  EXPECT_FALSE(ex.TryRun(c));
  EXPECT_FALSE(ex.TryRun(c));
  EXPECT_EQ(ex.refused(), 2u);
  ASSERT_TRUE(c);
  // A raised bound lets a thread start at once.
  ex.SetMaxThreads(3);
  EXPECT_EQ(ex.max_threads(), 3u);
  std::promise<void> c_ran;
  std::function<void()> d = [&] { c_ran.set_value(); };
  EXPECT_TRUE(ex.TryRun(d));
  c_ran.get_future().wait();
  release.count_down();
  // An idle thread takes the next task, whatever the bound.
  ASSERT_TRUE(ex.WaitForThreadsAtMost(3, std::chrono::seconds(10)));
  ex.SetMaxThreads(1);
  EXPECT_EQ(ex.max_threads(), 1u);
  std::promise<void> e_ran;
  std::function<void()> e = [&] { e_ran.set_value(); };
  // The threads go idle as their tasks return; one of them takes this.
  for (int i = 0; i < 1000 && !ex.TryRun(e); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  e_ran.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(Executor, TheBoundNeverFallsBelowTheCoreOrOne) {
  Executor none(0, 0);
  EXPECT_EQ(none.max_threads(), 1u);
  Executor core(3, 1);
  EXPECT_EQ(core.max_threads(), 3u);
  core.SetMaxThreads(0);
  EXPECT_EQ(core.max_threads(), 3u);
}

// Threads start outside the executor's lock; callers racing for the last slots still never
// start more than the bound, and every refusal leaves the caller its task.
TEST(Executor, ConcurrentTryRunNeverExceedsTheBound) {
  constexpr size_t kMax = 16;
  Executor ex(0, kMax, std::chrono::hours(1));
  std::latch release(1);
  std::atomic<size_t> running{0}, peak{0}, accepted{0}, kept{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        std::function<void()> task = [&] {
          const size_t now = ++running;
          size_t p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          release.wait();
          --running;
        };
        if (ex.TryRun(task)) {
          ++accepted;
        } else if (task) {
          ++kept;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(accepted.load(), kMax);
  EXPECT_EQ(kept.load(), 64 - kMax);
  EXPECT_EQ(ex.refused(), 64 - kMax);
  EXPECT_LE(ex.threads(), kMax);
  release.count_down();
  ASSERT_TRUE(ex.WaitForThreadsAtMost(kMax, std::chrono::seconds(10)));
  EXPECT_LE(peak.load(), kMax);
}

}  // namespace
}  // namespace orvex
