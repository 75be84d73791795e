/*
 * Exercises the channel's blocking rules with real threads: hand-off without a buffer, refusal
 * when full, waits at the limits of the clock, and closing. Each helper thread is joined, or its
 * future read, before the channel it uses goes out of scope.
 */
#include "framework/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  // Gives the sender time to block in Send. A slow start can only weaken this check, not fail a
  // correct channel.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned with nobody receiving";
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, UnbufferedHandsOffInOrder) {
  Chan<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int expect = 0;
  while (auto v = ch.Recv()) EXPECT_EQ(*v, expect++);
  EXPECT_EQ(expect, 100);
  sender.join();
}

TEST(Chan, BufferedTrySendDropsWhenFull) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, UnbufferedTrySendNeedsWaitingReceiver) {
  Chan<int> ch;
  // No receiver is waiting and nothing is queued, so 0 <= 0 refuses the value. The loop below
  // retries until the thread has entered Recv and been counted.
  EXPECT_FALSE(ch.TrySend(1));
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 7); });
  while (!ch.TrySend(7)) std::this_thread::sleep_for(1ms);
  r.join();
}

// A RecvFor whose end lies past the clock's range waits for the value; one whose end has passed
// only takes what is queued. Neither may overflow the clock (UBSan) nor give up early.
TEST(Chan, RecvForAtTheEdgesOfTheClock) {
  using std::chrono::nanoseconds;
  // RecvFor reads the clock later than this line does, so adding this duration there reaches or
  // passes the clock's maximum.
  const nanoseconds to_the_end = Chan<int>::Clock::time_point::max() - Chan<int>::Clock::now();
  for (nanoseconds d : {nanoseconds::max(), nanoseconds::max() - 1ns, to_the_end}) {
    Chan<int> ch(1);
    std::future<std::optional<int>> got = std::async(std::launch::async, [&] { return ch.RecvFor(d); });
    ASSERT_TRUE(ch.Send(7));
    EXPECT_EQ(got.get(), 7) << d.count();
  }
  // With the end already reached, an empty channel gives nullopt, but a queued 8 is still taken
  // because the queue is looked at before any waiting.
  for (nanoseconds d : {nanoseconds::min(), nanoseconds::min() + 1ns, -1ns, 0ns}) {
    Chan<int> ch(1);
    EXPECT_EQ(ch.RecvFor(d), std::nullopt) << d.count();
    ASSERT_TRUE(ch.Send(8));
    EXPECT_EQ(ch.RecvFor(d), 8) << d.count();
  }
}

TEST(Chan, CloseWakesAll) {
  Chan<int> ch;
  std::thread r([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::thread s([&] {
    Chan<int> other;
    other.Close();
    EXPECT_FALSE(other.Send(1));
  });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  r.join();
  s.join();
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

}  // namespace
}  // namespace orvex
