#include "framework/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_FALSE(ch.TrySend(1));
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 7); });
  while (!ch.TrySend(7)) std::this_thread::sleep_for(1ms);
  r.join();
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
