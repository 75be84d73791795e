/*
 * Checks the random selector through NewSelector, as a caller would: the empty-list error, the
 * one-element case, the spread over several addresses, the independence of Next from the caller's
 * list, and the fixed answers of the remaining methods.
 */
#include "framework/selector/random/random.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvex::selector::random {
namespace {

TEST(Random, EmptyListHasNoneAvailable) {
  auto next = NewSelector()->Select({});
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(ErrNoneAvailable()));
  EXPECT_EQ(next.error().Text(), "none available");
}

TEST(Random, OneElementIsAlwaysReturned) {
  auto next = NewSelector()->Select({"10.0.0.1:80"});
  ASSERT_TRUE(next.ok());
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*next)(), "10.0.0.1:80");
}

TEST(Random, PicksOnlyListedAddressesAndReachesEveryOne) {
  const std::vector<std::string> addrs = {"a:1", "b:2", "c:3"};
  auto next = NewSelector()->Select(addrs);
  ASSERT_TRUE(next.ok());
  std::map<std::string, int> seen;
  // 3000 uniform draws miss one of three addresses with probability about 3 * (2/3)^3000.
  for (int i = 0; i < 3000; ++i) ++seen[(*next)()];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& a : addrs) EXPECT_GT(seen[a], 0) << a;
}

TEST(Random, NextKeepsItsOwnCopyAndRunsOnManyThreads) {
  std::vector<std::string> addrs = {"x:1", "y:2"};
  auto next = NewSelector()->Select(addrs);
  ASSERT_TRUE(next.ok());
  addrs.clear();  // the selector kept its own list
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes a string of its own and no lock is
  // needed.
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] { got[t] = (*next)(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == "x:1" || g == "y:2") << g;
}

TEST(Random, Identity) {
  auto s = NewSelector();
  EXPECT_EQ(s->String(), "random");
  // An Error tests true when it holds an error, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(s->Record("a:1", Error::New("x")));
  EXPECT_FALSE(s->Reset());
}

}  // namespace
}  // namespace orvex::selector::random
