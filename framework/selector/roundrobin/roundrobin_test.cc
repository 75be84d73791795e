/*
 * Checks the rotation and the failure marks of the round-robin selector. The penalty is chosen to
 * take real time out of the tests: one hour keeps a mark for the whole test, zero ends it at once.
 * Within a test the picks depend on each other, because each one advances the selector's turn.
 */
#include "framework/selector/roundrobin/roundrobin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvex::selector::roundrobin {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAddrs = {"a:1", "b:2", "c:3"};

TEST(RoundRobin, EmptyListHasNoneAvailable) {
  auto next = NewSelector()->Select({});
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(ErrNoneAvailable()));
  EXPECT_EQ(NewSelector()->String(), "roundrobin");
}

// The turn belongs to the selector: picks through two Next functions (two calls) still go round.
TEST(RoundRobin, TurnsAreSharedByEveryNext) {
  auto s = NewSelector();
  auto first = s->Select(kAddrs).value();
  auto second = s->Select(kAddrs).value();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(first());
    got.push_back(second());
  }
  // Turns 0 to 5 alternate between the two functions and still give a, b, c, a, b, c.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kAddrs[i % 3]) << i;
}

TEST(RoundRobin, FailedAddressIsOutOfTurnUntilCleared) {
  auto s = NewSelector(1h);
  auto next = s->Select(kAddrs).value();
  ASSERT_FALSE(s->Record("b:2", Error::New("refused")));
  // Without the mark, six picks over three addresses would return "b:2" twice.
  for (int i = 0; i < 6; ++i) EXPECT_NE(next(), "b:2") << i;
  // A success clears the mark.
  ASSERT_FALSE(s->Record("b:2", {}));
  std::map<std::string, int> seen;
  // Any three successive turns cover three unmarked addresses once each, whatever turn the earlier
  // picks reached.
  for (int i = 0; i < 3; ++i) ++seen[next()];
  EXPECT_EQ(seen["b:2"], 1);
  // Reset clears every mark.
  ASSERT_FALSE(s->Record("a:1", Error::New("x")));
  ASSERT_FALSE(s->Record("c:3", Error::New("x")));
  ASSERT_FALSE(s->Reset());
  seen.clear();
  for (int i = 0; i < 3; ++i) ++seen[next()];
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RoundRobin, MarkEndsAfterThePenalty) {
  auto s = NewSelector(0ns);  // every mark has already ended when it is looked at
  auto next = s->Select({"a:1", "b:2"}).value();
  ASSERT_FALSE(s->Record("a:1", Error::New("x")));
  ASSERT_FALSE(s->Record("b:2", Error::New("x")));
  std::map<std::string, int> seen;
  // Turn 0 meets the mark of "a:1", erases it and returns the address; turn 1 does the same for
  // "b:2". Turns 2 and 3 find no marks, so each address comes up twice.
  for (int i = 0; i < 4; ++i) ++seen[next()];
  EXPECT_EQ(seen["a:1"], 2);
  EXPECT_EQ(seen["b:2"], 2);
}

TEST(RoundRobin, AllFailedGivesTheOldestFailure) {
  auto s = NewSelector(1h);
  auto next = s->Select(kAddrs).value();
  // The order of these calls matters: "c:3" is marked first and so has the oldest mark.
  ASSERT_FALSE(s->Record("c:3", Error::New("x")));
  ASSERT_FALSE(s->Record("a:1", Error::New("x")));
  ASSERT_FALSE(s->Record("b:2", Error::New("x")));
  // Returning a marked address leaves its mark in place, so the answer stays the same as the turn
  // advances.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "c:3") << i;
}

TEST(RoundRobin, ManyThreadsPickAndRecord) {
  auto s = NewSelector(1h);
  auto next = s->Select(kAddrs).value();
  constexpr int kThreads = 8;
  constexpr int kPicks = 2000;
  // One map per thread, so counting needs no lock.
  std::vector<std::map<std::string, int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPicks; ++i) {
        const std::string a = next();
        ++seen[t][a];
        // Half the threads keep failing "c:3" and clearing it again.
        if (t % 2 == 0 && a == "a:1") {
          EXPECT_FALSE(s->Record("c:3", i % 2 ? Error::New("x") : Error()));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (const auto& m : seen) {
    for (const auto& [a, n] : m) {
      EXPECT_TRUE(a == "a:1" || a == "b:2" || a == "c:3") << a;
      total += n;
    }
  }
  // How often "c:3" is picked depends on timing, so the sum is checked instead: 8 * 2000 = 16000.
  EXPECT_EQ(total, kThreads * kPicks);
}

}  // namespace
}  // namespace orvex::selector::roundrobin
