/*
 * Checks the do-nothing broker, its option builders and the Events batch helpers. The hook tests
 * record calls in a string log, which shows both the nesting order and that wrapping happens in
 * Init and not in the constructor. Static assertions pin at compile time which types the Hooks
 * option accepts. FakeEvent supplies events with a fixed acknowledgement result for the batch
 * tests. An Error converts to true on failure, so EXPECT_FALSE around a call means that it
 * succeeded.
 */
#include "framework/broker/broker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvex::broker {
namespace {

// An event whose Ack result is fixed; counts Ack calls and keeps the last error given.
class FakeEvent : public Event {
 public:
  explicit FakeEvent(orvex::Error ack) : ack_(std::move(ack)) {}
  orvex::Error Ack() override {
    ++acks;
    return ack_;
  }
  orvex::Context Context() const override { return Background(); }
  orvex::Error Error() const override { return err; }
  broker::Message* Message() override { return &msg_; }
  void SetError(orvex::Error e) override { err = std::move(e); }
  std::string Topic() const override { return "t"; }

  // Public so that the tests can read directly how often Ack ran and which error arrived last.
  int acks = 0;
  orvex::Error err;

 private:
  orvex::Error ack_;
  broker::Message msg_;
};

TEST(NoopBroker, PublishAcceptsAnyTopicAndMessage) {
  auto b = NewBroker();
  Message msg{metadata::New(), codec::RawMessage("{}")};
  for (const char* topic : {"", "orders", "a/b/c"}) {
    EXPECT_FALSE(b->Publish(Background(), topic, &msg)) << topic;
    // A null message must be accepted too, since the broker never looks at it.
    EXPECT_FALSE(b->Publish(Background(), topic, nullptr)) << topic;
  }
  EXPECT_FALSE(b->BatchPublish(Background(), {&msg, nullptr}));
  EXPECT_FALSE(b->BatchPublish(Background(), {}));
}

TEST(NoopBroker, SubscribeKeepsTopicAndOptions) {
  auto b = NewBroker();
  // The last case gives the same option twice: false and then true must end as true, which shows
  // that options run in list order.
  struct Case {
    std::vector<SubscribeOption> opts;
    bool auto_ack;
  } cases[] = {
      {{}, true},
      {{SubscribeAutoAck(false)}, false},
      {{SubscribeAutoAck(false), SubscribeAutoAck(true)}, true},
  };
  for (const auto& tc : cases) {
    auto sub = b->Subscribe(Background(), "topic-x", [](const std::shared_ptr<Event>&) {
      return orvex::Error();
    }, tc.opts);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ((*sub)->Topic(), "topic-x");
    EXPECT_EQ((*sub)->Options().AutoAck, tc.auto_ack);
    EXPECT_FALSE((*sub)->Unsubscribe(Background()));
  }

  // BatchSubscribe can be called here because NewBroker returns the concrete NoopBroker; the
  // Broker interface does not declare it.
  auto sub = b->BatchSubscribe(Background(), "batch", [](const Events&) { return orvex::Error(); },
                               {SubscribeGroup("g"), SubscribeBodyOnly(true)});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ((*sub)->Topic(), "batch");
  EXPECT_EQ((*sub)->Options().Group, "g");
  EXPECT_TRUE((*sub)->Options().BodyOnly);
}

TEST(NoopBroker, NeverDeliversToTheHandler) {
  auto b = NewBroker();
  int calls = 0;
  auto sub = b->Subscribe(Background(), "t", [&](const std::shared_ptr<Event>&) {
    ++calls;
    return orvex::Error();
  });
  ASSERT_TRUE(sub.ok());
  Message msg;
  ASSERT_FALSE(b->Publish(Background(), "t", &msg));
  EXPECT_EQ(calls, 0);
}

// Builds a HookPublish that logs "<name>" before calling the next function.
HookPublish Tracing(std::string name, std::vector<std::string>* log) {
  // The name is copied into both closures, while the log is held by pointer, so the vector must
  // outlive the broker that runs the hook.
  return [name, log](FuncPublish next) -> FuncPublish {
    return [name, log, next](const orvex::Context& ctx, const std::string& topic, Message* m,
                             const std::vector<PublishOption>& opts) {
      log->push_back(name);
      return next(ctx, topic, m, opts);
    };
  };
}

// The Hooks option takes the broker's hook types only: anything else does not compile.
template <typename H>
constexpr bool kHooksTake = requires(H h) { Hooks({h}); };
// Has the call shape of a HookPublish without being one. It is rejected below as a bare lambda,
// and accepted in the next test once converted explicitly.
auto same_shape = [](FuncPublish f) { return f; };
static_assert(kHooksTake<HookPublish> && kHooksTake<HookBatchPublish> &&
              kHooksTake<HookSubscribe> && kHooksTake<HookBatchSubscribe>);
static_assert(!kHooksTake<decltype(same_shape)>, "a lambda must be converted to the hook type");
static_assert(!kHooksTake<FuncPublish> && !kHooksTake<std::string> && !kHooksTake<std::any>);

TEST(NoopBroker, HooksWrapInListOrderLastOutermost) {
  std::vector<std::string> log;
  int subscribe_wraps = 0;
  HookSubscribe sub_hook = [&](FuncSubscribe next) -> FuncSubscribe {
    ++subscribe_wraps;
    return next;
  };
  // The list mixes in an empty HookFor, an empty HookPublish and a hook that returns its argument
  // unchanged. None of them may break the chain or show up in the log.
  auto b = NewBroker({Hooks({Tracing("A", &log), options::HookFor<Options>(), sub_hook,
                             HookPublish(), HookPublish(same_shape), Tracing("B", &log)})});

  // Hooks take effect only in Init.
  ASSERT_FALSE(b->Publish(Background(), "t", nullptr));
  EXPECT_TRUE(log.empty());

  ASSERT_FALSE(b->Init());
  ASSERT_FALSE(b->Publish(Background(), "t", nullptr));
  // A wraps the base operation first and B then wraps A, so a publish enters B before A.
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
  // The subscribe hook is invoked once, when Init builds the chain. The two publishes do not touch
  // it.
  EXPECT_EQ(subscribe_wraps, 1);
}

TEST(NoopBroker, InitTwiceWrapsOnce) {
  std::vector<std::string> log;
  auto b = NewBroker({Hooks({Tracing("A", &log)})});
  ASSERT_FALSE(b->Init());
  // If the second Init wrapped the slots left by the first, one publish would log A twice.
  ASSERT_FALSE(b->Init());
  ASSERT_FALSE(b->Publish(Background(), "t", nullptr));
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));
}

TEST(NoopBroker, HookCanFailPublish) {
  orvex::Error refused = orvex::Error::New("refused");
  // The hook drops the next function it receives, so the base publish is never reached and the
  // refusal is the final result.
  HookPublish refuse = [refused](FuncPublish) -> FuncPublish {
    return [refused](const orvex::Context&, const std::string&, Message*,
                     const std::vector<PublishOption>&) { return refused; };
  };
  auto b = NewBroker();
  ASSERT_FALSE(b->Init({Hooks({refuse})}));
  EXPECT_TRUE(b->Publish(Background(), "t", nullptr).Is(refused));
  EXPECT_FALSE(b->BatchPublish(Background(), {}));  // other operations are not wrapped
}

TEST(NoopBroker, InitAppliesOptionsAndIdentity) {
  auto b = NewBroker();
  EXPECT_EQ(b->String(), "noop");
  EXPECT_EQ(b->Address(), "");
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_FALSE(b->Init({Context(ctx), Name("events"), Addrs({"a:1", "b:2"})}));
  EXPECT_EQ(b->Name(), "events");
  EXPECT_EQ(b->Address(), "a:1,b:2");
  // Cancelling after Init must show through the copy that Options returns, which proves the broker
  // kept the given context and not the background default.
  cancel();
  EXPECT_TRUE(b->Options().Context.IsDone());
  EXPECT_FALSE(b->Connect(ctx));
  EXPECT_FALSE(b->Disconnect(ctx));
  EXPECT_FALSE(b->Disconnect(ctx));
}

TEST(BrokerOptions, Defaults) {
  auto o = NewOptions();
  // These compare pointers: the options must hold the very same default objects, not equal copies.
  EXPECT_EQ(o.Register, registry::DefaultRegister());
  EXPECT_EQ(o.Codec, codec::DefaultCodec());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_EQ(o.GracefulTimeout, std::chrono::seconds(5));
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_EQ(o.Wait, nullptr);
  EXPECT_TRUE(o.Hooks.empty());

  auto so = NewSubscribeOptions();
  EXPECT_TRUE(so.AutoAck);
  EXPECT_FALSE(so.BodyOnly);
  EXPECT_EQ(so.BatchSize, 0);
  EXPECT_FALSE(so.Context.IsAbsent());
  auto po = NewPublishOptions({PublishBodyOnly(true)});
  EXPECT_TRUE(po.BodyOnly);
}

TEST(DefaultBroker, IsNoopAndReplaceable) {
  auto d = DefaultBroker();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, DefaultBroker());
  EXPECT_EQ(d->String(), "noop");
  auto mine = NewBroker({Name("mine")});
  SetDefaultBroker(mine);
  EXPECT_EQ(DefaultBroker()->Name(), "mine");
  // Puts the original back, because the default is shared by the whole process and other tests may
  // rely on it.
  SetDefaultBroker(d);
}

TEST(Events, AckStopsAtFirstFailure) {
  orvex::Error bad = orvex::Error::New("nack");
  auto e1 = std::make_shared<FakeEvent>(orvex::Error());
  auto e2 = std::make_shared<FakeEvent>(bad);
  auto e3 = std::make_shared<FakeEvent>(orvex::Error());
  Events events{e1, e2, e3};
  EXPECT_TRUE(events.Ack().Is(bad));
  EXPECT_EQ(e1->acks, 1);
  EXPECT_EQ(e2->acks, 1);
  // The third event must not be reached once the second has refused.
  EXPECT_EQ(e3->acks, 0);

  // The extra parentheses keep the comma inside the braces from being taken as a separator of
  // macro arguments.
  EXPECT_FALSE((Events{e1, e3}.Ack()));
  EXPECT_FALSE(Events{}.Ack());
}

TEST(Events, SetErrorReachesEveryEvent) {
  auto e1 = std::make_shared<FakeEvent>(orvex::Error());
  auto e2 = std::make_shared<FakeEvent>(orvex::Error());
  orvex::Error err = orvex::Error::New("x");
  Events{e1, e2}.SetError(err);
  EXPECT_TRUE(e1->err.Is(err));
  EXPECT_TRUE(e2->err.Is(err));
}

}  // namespace
}  // namespace orvex::broker
