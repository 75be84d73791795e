#include "modules/grpc/internal/route_threads.h"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;

TEST(InlineLane, TurnsSlowOnWaitingRunsAndIsTriedAgain) {
  const auto quick = InlineLane::kBudget / 2;
  const auto late = InlineLane::kBudget * 2;
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> runs;
    bool slow;
  };
  const Case cases[] = {
      {"quick runs", {quick, quick, quick}, false},
      {"one late run among quick ones", {quick, late, quick, late, quick}, false},
      {"late runs in a row", std::vector<std::chrono::nanoseconds>(InlineLane::kStrikes, late), true},
      // A preempted thread, or a stolen processor, stretches a quick run now and then.
      {"one run that held its thread", {quick, InlineLane::kStall * 4, quick}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InlineLane lane;
    for (auto run : c.runs) lane.Ran(run);
    EXPECT_EQ(lane.Slow(), c.slow);
  }

  // The probation: quick runs elsewhere make the lane quick again, after twice as many each time.
  InlineLane lane;
  for (uint32_t probation = InlineLane::kFirstProbation; probation <= 4 * InlineLane::kFirstProbation;
       probation *= 2) {
    SCOPED_TRACE(probation);
    lane.MarkSlow();
    for (uint32_t i = 1; i < probation; ++i) lane.Ran(quick);
    EXPECT_TRUE(lane.Slow());
    lane.Ran(quick);
    EXPECT_FALSE(lane.Slow());
  }
}

// A completion whose tag runs a function, posted to the queue at once by an alarm. (The lock
// shows ThreadSanitizer the order that the uninstrumented library keeps.)
std::mutex post_mu;
struct Post {
  std::function<void()> run;
  grpc::Alarm alarm;
  Post(grpc::CompletionQueue* cq, std::function<void()> f) {
    {
      std::lock_guard lk(post_mu);
      run = std::move(f);
    }
    alarm.Set(cq, std::chrono::system_clock::now(), this);
  }
  static void Fire(void* tag, bool) {
    auto* post = static_cast<Post*>(tag);
    { std::lock_guard lk(post_mu); }
    post->run();
  }
};

// A latch a test opens once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
};

TEST(RouteThreads, QuickWorkRunsInlineOnlyOnTheRouteThreads) {
  grpc::CompletionQueue cq;
  RouteThreads threads(&cq, &Post::Fire);
  threads.Start();
  InlineLane lane;
  EXPECT_FALSE(threads.RunInline(lane, [] {})) << "not a route thread";
  std::promise<std::pair<bool, std::thread::id>> ran;
  std::thread::id worker;
  Post post(&cq, [&] {
    const bool inlined = threads.RunInline(lane, [&] { worker = std::this_thread::get_id(); });
    ran.set_value({inlined, std::this_thread::get_id()});
  });
  auto [inlined, on] = ran.get_future().get();
  EXPECT_TRUE(inlined);
  EXPECT_EQ(worker, on);
  EXPECT_NE(on, std::this_thread::get_id());
  cq.Shutdown();
  threads.Stop();
}

TEST(RouteThreads, ABlockedRunLetsAnotherThreadDrainAndTurnsItsLaneSlow) {
  grpc::CompletionQueue cq;
  RouteThreads threads(&cq, &Post::Fire);
  threads.Start();
  InlineLane lane;
  Gate gate;
  std::promise<std::thread::id> blocked_on, returned;
  Post blocker(&cq, [&] {
    threads.RunInline(lane, [&] {
      blocked_on.set_value(std::this_thread::get_id());
      gate.Wait();
    });
    returned.set_value(std::this_thread::get_id());
  });
  const std::thread::id first = blocked_on.get_future().get();
  // Served while the first thread still waits in its run: the watchdog gave the queue to another.
  std::promise<std::thread::id> second_on;
  Post next(&cq, [&] { second_on.set_value(std::this_thread::get_id()); });
  auto second = second_on.get_future();
  if (second.wait_for(20s) != std::future_status::ready) {
    gate.Open();
    FAIL() << "the queue waited for a blocked run";
  }
  EXPECT_NE(second.get(), first);
  EXPECT_TRUE(lane.Slow());
  // A run of the slow lane now goes elsewhere.
  std::promise<bool> later;
  Post again(&cq, [&] { later.set_value(threads.RunInline(lane, [] {})); });
  EXPECT_FALSE(later.get_future().get());
  gate.Open();
  EXPECT_EQ(returned.get_future().get(), first);
  cq.Shutdown();
  threads.Stop();
}

TEST(RouteThreads, ARunThatComputesKeepsItsThreadUntilTheLongerBound) {
  grpc::CompletionQueue cq;
  // No peers: the thread after a run is the same one unless the run's was let go.
  RouteThreads threads(&cq, &Post::Fire, nullptr, {.saturated = 2.0, .room = 0.0});
  threads.Start();
  auto compute = [](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    volatile uint64_t x = 0;
    while (std::chrono::steady_clock::now() < until) x = x + 1;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds runs;
    bool let_go;
  };
  const Case cases[] = {
      {"past the stall time, runnable throughout", 2 * RouteThreads::kStall, false},
      {"past the longer bound", 3 * RouteThreads::kBusyStall, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded machine may preempt a short run past the longer bound, and then the watchdog is
    // right to let its thread go; such an attempt shows nothing, and the next one is tried.
    bool judged = false;
    for (int attempt = 0; attempt < 20 && !judged; ++attempt) {
      InlineLane lane;
      std::promise<std::pair<std::thread::id, std::chrono::nanoseconds>> ran;
      Post run(&cq, [&] {
        const auto began = std::chrono::steady_clock::now();
        threads.RunInline(lane, [&] { compute(c.runs); });
        ran.set_value({std::this_thread::get_id(), std::chrono::steady_clock::now() - began});
      });
      const auto [first, took] = ran.get_future().get();
      std::promise<std::thread::id> next_on;
      Post next(&cq, [&] { next_on.set_value(std::this_thread::get_id()); });
      const bool let_go = next_on.get_future().get() != first;
      if (!c.let_go && took >= RouteThreads::kBusyStall) continue;
      judged = true;
      EXPECT_EQ(let_go, c.let_go) << "which thread drains afterwards";
      EXPECT_EQ(lane.Slow(), c.let_go);
    }
    if (!judged) ADD_FAILURE() << "every attempt was preempted past the longer bound";
  }
  cq.Shutdown();
  threads.Stop();
}

TEST(RouteThreads, ASaturatedThreadGetsPeersOnItsQueueAndTheyLeaveAfterwards) {
  grpc::CompletionQueue cq;
  // Low marks, so that the thread counts as saturated on a loaded machine too.
  RouteThreads threads(&cq, &Post::Fire, nullptr, {.saturated = 0.2, .room = 0.05});
  threads.Start();
  // Runs of about 200 us of CPU each, one after another, for about a second: the draining
  // thread is never idle, and each run stays well within the inline budget.
  constexpr int kRuns = 5000;
  std::vector<InlineLane> lanes(kRuns);  // fresh lanes: no run's lane turns slow
  std::mutex mu;
  int done = 0, inlined = 0, running = 0, most = 0;  // most: runs at once
  size_t most_drainers = 0;
  std::promise<void> all;
  auto spin = [] {
    const auto until = std::chrono::steady_clock::now() + 200us;
    volatile uint64_t x = 0;
    while (std::chrono::steady_clock::now() < until) x = x + 1;
  };
  std::vector<std::unique_ptr<Post>> posts;
  for (int i = 0; i < kRuns; ++i) {
    posts.push_back(std::make_unique<Post>(&cq, [&, i] {
      {
        std::lock_guard lk(mu);
        most = std::max(most, ++running);
      }
      const bool ran = threads.RunInline(lanes[i], spin);
      const size_t drainers = threads.Drainers();
      std::lock_guard lk(mu);
      most_drainers = std::max(most_drainers, drainers);
      --running;
      inlined += ran;
      if (++done == kRuns) all.set_value();
    }));
  }
  all.get_future().wait();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(inlined, kRuns);
    EXPECT_GE(most, 2) << "no peer joined a saturated thread";
    // (A run preempted for the stall time has its thread let go and replaced, so more runs than
    // that may overlap.)
    EXPECT_LE(most_drainers, RouteThreads::MaxDrainers());
  }
  // Idle again: a queue nobody needs two threads for keeps one; a peer leaves at its next
  // completion once the others have room.
  std::set<std::thread::id> later;
  for (int round = 0; round < 200 && later.size() != 1; ++round) {
    later.clear();
    std::vector<std::unique_ptr<Post>> few;
    std::promise<void> seen;
    std::atomic<int> left{20};
    for (int i = 0; i < 20; ++i) {
      few.push_back(std::make_unique<Post>(&cq, [&] {
        threads.RunInline(lanes[0], [] {});
        {
          std::lock_guard lk(mu);
          later.insert(std::this_thread::get_id());
        }
        if (left.fetch_sub(1) == 1) seen.set_value();
      }));
    }
    seen.get_future().wait();
    std::this_thread::sleep_for(RouteThreads::kStall);  // a few watchdog ticks of little load
  }
  EXPECT_EQ(later.size(), 1u) << "the peers stayed";
  cq.Shutdown();
  threads.Stop();
}

TEST(RouteThreads, StopLetsARunThatNeverReturnsGo) {
  Gate gate;
  std::promise<void> entered, left;
  InlineLane lane;
  std::unique_ptr<Post> stuck;  // outlives the run it holds
  {
    grpc::CompletionQueue cq;
    RouteThreads threads(&cq, &Post::Fire);
    threads.Start();
    stuck = std::make_unique<Post>(&cq, [&, t = &threads] {
      t->RunInline(lane, [&] {
        entered.set_value();
        gate.Wait();
      });
      left.set_value();
    });
    entered.get_future().wait();
    // Whether or not the watchdog has let the thread go yet, the stop does not wait for it.
    cq.Shutdown();
    auto stop = std::async(std::launch::async, [&] { threads.Stop(); });
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "a stuck run held the stop";
  }  // the queue and the threads' object are gone while the run still waits
  gate.Open();
  left.get_future().wait();
}

}  // namespace
}  // namespace orvex::grpcserver
