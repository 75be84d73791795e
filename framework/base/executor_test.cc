#include "framework/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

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
  EXPECT_GE(DefaultExecutor().threads(), 1u);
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
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ex.Submit([&] {
      go.wait();
      ++done;
    });
  }
  go.count_down();
  while (done < 5) std::this_thread::yield();
  while (ex.threads() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ex.threads(), 1u);
}

}  // namespace
}  // namespace orvex
