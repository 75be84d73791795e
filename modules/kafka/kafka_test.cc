/*
 * Checks the back-off at two levels: the pure rule with fixed draws, where exact nanoseconds can
 * be expected, and the shared function with random draws, where only the range and spread can.
 */
#include "modules/kafka/kafka.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

namespace orvex::kafka {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A draw of 0.5 gives a factor of exactly 1, so count 1 yields its unscaled 100ms.
TEST(RetryBackoff, EdgesOfTheRule) {
  struct Row {
    int failures;
    double r;
    nanoseconds want;
  };
  // The largest double under 1. For count 3 the base is 400ms: 320ms plus 160ms times this draw
  // truncates to 479,999,999ns.
  const double below_one = std::nextafter(1.0, 0.0);
  const Row rows[] = {
      {0, 0.5, milliseconds(100)},
      {-3, 0.5, milliseconds(100)},
      {INT_MIN, 0.5, milliseconds(100)},
      {11, 0.5, milliseconds(1000)},
      {INT_MAX, 0.5, milliseconds(1000)},
      {1, 0, milliseconds(80)},
      {1, 0.5, milliseconds(100)},
      {3, 0, milliseconds(320)},
      {3, below_one, milliseconds(480) - nanoseconds(1)},  // truncated, never 480ms
      {3, 1.5, milliseconds(480) - nanoseconds(1)},        // clamped into [0, 1)
      {3, -1, milliseconds(320)},
      {3, std::nan(""), milliseconds(320)},
      {4, 0, milliseconds(640)},
      {4, below_one, milliseconds(960) - nanoseconds(1)},
      {5, 0, milliseconds(1000)},  // 1280ms capped
      {10, 0, milliseconds(1000)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RetryBackoff(r.failures, r.r), r.want) << r.failures << " " << r.r;
  }
}

TEST(DefaultRetryBackoffFn, CountsWithoutADraw) {
  const RetryBackoffFn& fn = DefaultRetryBackoffFn();
  EXPECT_EQ(fn(0), milliseconds(100));
  EXPECT_EQ(fn(-3), milliseconds(100));
  EXPECT_EQ(fn(11), milliseconds(1000));
  // The same address shows that one object serves every call.
  EXPECT_EQ(&fn, &DefaultRetryBackoffFn());
}

TEST(DefaultRetryBackoffFn, DrawsStayInTheirRangeFromManyThreads) {
  constexpr int kThreads = 4, kDraws = 500;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<nanoseconds>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kDraws; ++i) got[t].push_back(DefaultRetryBackoffFn()(3));
    });
  }
  for (auto& th : threads) th.join();
  nanoseconds lo = nanoseconds::max(), hi = nanoseconds::min();
  for (const auto& v : got) {
    for (nanoseconds d : v) {
      ASSERT_GE(d, milliseconds(320));
      ASSERT_LT(d, milliseconds(480));
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  }
  // 2000 uniform draws cover most of the 160ms range: the factor is drawn, not fixed.
  EXPECT_LT(lo, milliseconds(340));
  // The top 20ms are an eighth of the range, so missing them by chance has a probability of
  // (7/8)^2000, practically zero.
  EXPECT_GT(hi, milliseconds(460));
}

}  // namespace
}  // namespace orvex::kafka
