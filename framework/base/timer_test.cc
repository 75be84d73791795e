#include "framework/base/internal/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace orvex::detail {
namespace {

using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

// Waits at most a generous bound so that a lost callback fails the test instead of hanging it.
bool Fired(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

// Entries at either end of the clock: the earliest runs at once, the latest waits without ever
// firing and does not hold back an entry scheduled after it for an earlier time.
TEST(TimerQueue, EntriesAtTheEdgesOfTheClock) {
  std::promise<void> never;
  const uint64_t last = TimerQueue::Schedule(Clock::time_point::max(), [&never] { never.set_value(); });
  ASSERT_NE(last, 0u);

  for (Clock::time_point when : {Clock::time_point::min(), Clock::time_point::min() + 1ns,
                                 Clock::time_point(), Clock::now()}) {
    std::promise<void> p;
    std::future<void> f = p.get_future();
    TimerQueue::Schedule(when, [&p] { p.set_value(); });
    EXPECT_TRUE(Fired(f)) << when.time_since_epoch().count();
  }
  TimerQueue::Cancel(last);  // never ran, so the promise is never set twice
}

}  // namespace
}  // namespace orvex::detail
