/*
 * Checks that a deadline computed from a duration stops at the steady clock's limits instead of
 * wrapping, first on the arithmetic alone and then through a context's timeout.
 */
#include "framework/base/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "framework/base/context.h"

namespace orvex {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

TEST(Deadline, SaturatesAtTheClockLimits) {
  const auto now = Clock::now();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    nanoseconds d;
    Clock::time_point want;
  } cases[] = {
      {nanoseconds(0), now},
      {nanoseconds(1), now + nanoseconds(1)},
      {nanoseconds(-1), now - nanoseconds(1)},
      {nanoseconds(max), Clock::time_point::max()},
      {nanoseconds(max - 1), Clock::time_point::max()},
      {nanoseconds(min), now + nanoseconds(min)},  // a positive instant cannot underflow
      {Clock::time_point::max() - now, Clock::time_point::max()},
      {Clock::time_point::max() - now - nanoseconds(1), Clock::time_point::max() - nanoseconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeadlineAfter(c.d, now), c.want) << c.d.count();
  }
  // One step above the minimum, minus two, would pass below it by one, so the sum is clamped.
  EXPECT_EQ(DeadlineAfter(nanoseconds(-2), Clock::time_point::min() + nanoseconds(1)),
            Clock::time_point::min());
  // Coarser units than the clock's must not overflow in the conversion either.
  EXPECT_EQ(DeadlineAfter(std::chrono::hours::max(), now), Clock::time_point::max());
  // Unlike nanoseconds(min) above, which is added to now and stays in range, this duration is
  // already below the clock's range in hours, so the result is the minimum whatever now is.
  EXPECT_EQ(DeadlineAfter(std::chrono::hours::min(), now), Clock::time_point::min());
  EXPECT_EQ(DeadlineAfter(std::chrono::hours(1), now), now + std::chrono::hours(1));
}

TEST(Deadline, WithTimeoutOfTheLargestDurationNeverEnds) {
  // Both durations overflow when added to now and clamp to the same maximum, which is still
  // reported as a deadline.
  for (nanoseconds d : {nanoseconds::max(), nanoseconds::max() - nanoseconds(1)}) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_EQ(*ctx.Deadline(), Clock::time_point::max());
    EXPECT_FALSE(ctx.Err());
    cancel();
    EXPECT_TRUE(ctx.Err().Is(Canceled()));
  }
}

}  // namespace
}  // namespace orvex
