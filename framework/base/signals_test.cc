// Notify takes SIGTERM and SIGINT whichever thread the kernel delivers them to: threads started
// before it with the signals unblocked (the start-up trap of a sigwait-based forwarder) included.
#include "framework/base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::signals {
namespace {

TEST(Signals, ASignalOnAnyThreadReachesTheQueueAndEndsNothing) {
  // Threads that take the signals (nothing blocks them), started before any Notify.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> early;
  for (int i = 0; i < 4; ++i) {
    early.emplace_back([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
    });
  }
  auto q = std::make_shared<Chan<int>>(8);
  Notify(q, {SIGINT, SIGTERM});
  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    auto got = q->Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sig);
  }
  // A thread that sends itself the signal runs the handler there.
  std::thread([] { ::raise(SIGTERM); }).join();
  EXPECT_EQ(q->Recv().value_or(0), SIGTERM);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : early) t.join();
}

TEST(Signals, Descriptions) {
  EXPECT_EQ(Description(SIGINT), "interrupt");
  EXPECT_EQ(Description(SIGTERM), "terminated");
}

}  // namespace
}  // namespace orvex::signals
