/*
 * Builds small trees of contexts from Background(), ends parts of them, and checks which contexts
 * end, with which error, and what a lookup finds. An end passes from a context to those derived
 * from it, while a lookup goes the other way, towards the root, and stops at the nearest entry.
 * Timeouts of an hour keep a context's own timer out of results that should come from a cancel.
 */
#include "framework/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

struct KeyA {};
struct KeyB {};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsAbsent());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(Context().IsAbsent());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild hangs below a value context, so the cancel has to pass through that node too.
  // With an hour left on its timer, Canceled can only have come from above.
  auto [grandchild, cancel_gc] = WithTimeout(WithValue<KeyA>(child, 1), 1h);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_FALSE(parent.IsDone());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Err().Is(Canceled()));
  (void)cancel_gc;
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  cancel();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded())) << "the first end wins";

  // One second in the past: the context must be done as soon as WithDeadline returns, so the
  // checks below make no call to Wait.
  auto [past, c2] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.IsDone());
  EXPECT_TRUE(past.Err().Is(DeadlineExceeded()));
  (void)c2;
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Background(), 10ms);
  // The child asks for an hour under a parent with 10 ms, so it must report the parent's instant
  // exactly, and the Wait below returns after about 10 ms.
  auto [child, cc] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  auto [plain, c3] = WithCancel(Background());
  EXPECT_FALSE(plain.Deadline());
  (void)cp; (void)cc; (void)c3;
}

// Waits whose end lies past the clock's range wait until the context ends; waits whose end has
// passed only look. Neither may overflow the clock (UBSan) nor give up early.
TEST(Context, WaitsAtTheEdgesOfTheClock) {
  using Clock = Context::Clock;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::function<bool(const Context&)> wait;
    bool waits;  // true: returns only once the context ended
  } cases[] = {
      {"WaitFor(max)", [](const Context& c) { return c.WaitFor(nanoseconds::max()); }, true},
      {"WaitFor(max-1)", [](const Context& c) { return c.WaitFor(nanoseconds::max() - 1ns); }, true},
      {"WaitFor(to the end)",
       [](const Context& c) { return c.WaitFor(Clock::time_point::max() - Clock::now()); }, true},
      {"WaitFor(min)", [](const Context& c) { return c.WaitFor(nanoseconds::min()); }, false},
      {"WaitFor(-1)", [](const Context& c) { return c.WaitFor(-1ns); }, false},
      {"WaitFor(0)", [](const Context& c) { return c.WaitFor(0ns); }, false},
      {"WaitUntil(max)", [](const Context& c) { return c.WaitUntil(Clock::time_point::max()); }, true},
      {"WaitUntil(min)", [](const Context& c) { return c.WaitUntil(Clock::time_point::min()); }, false},
  };
  // Each row first meets an ended context, where even a wait whose end has passed must return
  // true, and then a live one, where the rows that only look must return false.
  for (const Case& c : cases) {
    auto [ended, end] = WithCancel(Background());
    end();
    EXPECT_TRUE(c.wait(ended)) << c.name;
    auto [live, cancel] = WithCancel(Background());
    if (!c.waits) {
      EXPECT_FALSE(c.wait(live)) << c.name;
      continue;
    }
    // The wait needs its own thread so that this one can cancel. The cancel may land before or
    // after the wait begins, and true is right in both orders. get() finishes before the loop
    // moves on, which keeps the captured reference to c valid.
    std::future<bool> result = std::async(std::launch::async, [&c, live = live] { return c.wait(live); });
    cancel();
    EXPECT_TRUE(result.get()) << c.name << " returned before the context ended";
  }
  // A deadline at either end of the clock: the earliest has passed, the latest never comes.
  auto [early, c1] = WithDeadline(Background(), Clock::time_point::min());
  EXPECT_TRUE(early.Err().Is(DeadlineExceeded()));
  auto [late, c2] = WithDeadline(Background(), Clock::time_point::max());
  EXPECT_FALSE(late.IsDone());
  c2();
  EXPECT_TRUE(late.Err().Is(Canceled()));
  (void)c1;
}

TEST(Context, ValuesAreTypedAndShadowed) {
  Context c = WithValue<KeyA>(Background(), std::string("one"));
  c = WithValue<KeyB>(c, 2);
  Context shadow = WithValue<KeyA>(c, std::string("two"));
  ASSERT_NE((c.Value<KeyA, std::string>()), nullptr);
  EXPECT_EQ((*c.Value<KeyA, std::string>()), "one");
  EXPECT_EQ((*shadow.Value<KeyA, std::string>()), "two");
  EXPECT_EQ((*shadow.Value<KeyB, int>()), 2);
  EXPECT_EQ((c.Value<KeyB, std::string>()), nullptr) << "wrong type reads as absent";
  EXPECT_EQ((Background().Value<KeyA, std::string>()), nullptr);
  auto [cc, cancel] = WithCancel(shadow);
  EXPECT_EQ((*cc.Value<KeyA, std::string>()), "two");
  (void)cancel;
}

// Values built in place: shared pointers to them keep them alive after every context is gone,
// and they are shadowed and typed as other values are.
TEST(Context, ValuesInPlaceAndShared) {
  // With its copy constructor deleted and a mutex inside, a Pinned can't be moved into a context,
  // so it has to be constructed there from the argument 7.
  struct Pinned {
    explicit Pinned(int v) : v(v) {}
    Pinned(const Pinned&) = delete;
    int v;
    std::mutex mu;  // neither copyable nor movable
  };
  std::shared_ptr<const Pinned> kept;
  {
    Context c = WithValueInPlace<KeyA, Pinned>(Background(), 7);
    Context below = WithValue<KeyB>(c, 1);
    kept = below.SharedValue<KeyA, Pinned>();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept.get(), (c.Value<KeyA, Pinned>()));
    EXPECT_EQ((below.SharedValue<KeyA, int>()), nullptr) << "wrong type reads as absent";
    EXPECT_EQ((below.SharedValue<KeyB, int>().get()), (below.Value<KeyB, int>()));
    EXPECT_EQ((WithValue<KeyA>(below, 2).SharedValue<KeyA, Pinned>()), nullptr) << "shadowed";
    EXPECT_EQ((Background().SharedValue<KeyA, Pinned>()), nullptr);
  }
  EXPECT_EQ(kept->v, 7);
}

TEST(Context, NearestValueOfTwoKeys) {
  Context a = WithValue<KeyA>(Background(), 1);
  Context b = WithValue<KeyB>(a, std::string("b"));
  EXPECT_EQ((*b.NearestValue<KeyA, int, KeyB, std::string>().second), "b");
  EXPECT_EQ((b.NearestValue<KeyA, int, KeyB, std::string>().first), nullptr);
  Context a2 = WithValue<KeyA>(b, 2);
  EXPECT_EQ((*a2.NearestValue<KeyA, int, KeyB, std::string>().first), 2);
  EXPECT_EQ((a2.NearestValue<KeyA, int, KeyB, std::string>().second), nullptr);
  // The nearest entry of either key is KeyA with the int 2. Asked for as a string it gives no
  // match, and the search must not go on to the KeyB string further up, so both pointers are null.
  auto wrong = a2.NearestValue<KeyA, std::string, KeyB, std::string>();
  EXPECT_EQ(wrong.first, nullptr);
  EXPECT_EQ(wrong.second, nullptr) << "the nearer holds another type";
  auto none = Background().NearestValue<KeyA, int, KeyB, int>();
  EXPECT_EQ(none.first, nullptr);
  EXPECT_EQ(none.second, nullptr);
}

// A cancel handle ends its context (and children) like a cancel function, and neither keeps the
// context alive nor fails once it is gone; an empty handle does nothing.
TEST(Context, CancelHandleEndsWithoutKeepingAlive) {
  CancelHandle{}();
  auto [ctx, cancel] = WithCancelHandle(Background());
  auto [child, child_cancel] = WithTimeoutHandle(ctx, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline());
  EXPECT_TRUE(cancel);
  cancel();
  EXPECT_TRUE(child.Err().Is(Canceled()));
  cancel();  // idempotent
  // Watches the value's lifetime without extending it. After the block only the handle in late
  // remains, so gone can expire only if that handle doesn't own the context.
  std::weak_ptr<const int> gone;
  CancelHandle late;
  {
    auto [c2, h2] = WithDeadlineHandle(Background(), Context::Clock::now() + std::chrono::hours(1));
    Context v = WithValueInPlace<KeyA, int>(c2, 3);
    gone = v.SharedValue<KeyA, int>();
    late = h2;
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(late);
  late();
  (void)child_cancel;
}

TEST(Context, OnDoneRunsOnceAndCanBeReleased) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> fired{0}, released{0};
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    // reg2 is destroyed at the end of this block, before the cancel, and that alone must withdraw
    // its callback, so released stays 0.
    auto reg2 = ctx.OnDone([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  auto reg3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "already done: runs at once";
}

// Eight threads per round derive children from one root while two others cancel it, so a child may
// be created before, during or after the end. A missed wake-up would leave Wait blocked for the
// child's hour.
TEST(Context, ConcurrentCancelAndWaitersAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<std::thread> threads;
    std::atomic<int> woke{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, root = root] {
        auto [child, cc] = WithTimeout(root, 1h);
        auto reg = child.OnDone([] {});
        child.Wait();
        ++woke;
        cc();
      });
    }
    std::thread canceller1([&, cancel = cancel] { cancel(); });
    std::thread canceller2([&, cancel = cancel] { cancel(); });
    canceller1.join();
    canceller2.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke, 8);
  }
}

TEST(Context, ReleaseWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> in_cb{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    in_cb = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread t([&, cancel = cancel] { cancel(); });
  while (!in_cb) std::this_thread::yield();
  // The loop above has seen in_cb, so the callback has begun. Releasing earlier could withdraw it
  // before it ran, and finished would stay false. The 30 ms sleep gives Release time to arrive
  // while the callback still runs.
  reg.Release();
  EXPECT_TRUE(finished) << "Release returned while the callback still ran";
  t.join();
}

}  // namespace
}  // namespace orvex
