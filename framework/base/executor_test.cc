#include "framework/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace orvex {
namespace {

TEST(Executor, RunsAllTasksAndJoins) {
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

}  // namespace
}  // namespace orvex
