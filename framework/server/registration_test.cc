/*
 * Checks the retry schedule, then the registration logic, against a fake registry, fake
 * subscriptions and a logger that records its lines. The retry tests call DefaultRegisterFunc and
 * DefaultDeregisterFunc directly and compare call counts with recorded sleeps. The registration
 * tests set up handlers and subscribers on a StateServer, drive it through reg(), and then look at
 * the registry calls, the log and the server's state. Failures are injected per operation on the
 * fake registry or through a failing RegisterCheck.
 */
#include "framework/server/internal/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/logger/logger_test_util.h"
#include "framework/register/register_testing.h"
#include "framework/server/handler.h"
#include "framework/server/server_test_util.h"
#include "framework/server/subscriber.h"

namespace orvex::server {
namespace {

using namespace std::chrono_literals;
using registry::FakeRegister;
using Op = registry::FakeRegister::Op;
using testing::FakeSubscription;
using testing::Named;
using testing::NameOf;
using testing::SleepRecorder;
using testing::StateServer;

TEST(RetryDelay, FollowsTheSchedule) {
  // Entry i is the delay for k = i + 1. The fourth, for example, is 4^e, about 43.3, cut to 43
  // steps of 100 ms.
  const std::vector<std::chrono::milliseconds> want = {
      100ms,   600ms,   1900ms,  4300ms,  7900ms,  13000ms, 19800ms,
      28500ms, 39200ms, 52200ms, 67700ms, 85800ms, 106600ms};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(RetryDelay(static_cast<int64_t>(i) + 1), want[i]) << "k=" << i + 1;
  }
  // 14 is the first k past the table and the first to get the flat delay; 100 shows that it no
  // longer grows.
  EXPECT_EQ(RetryDelay(14), 120s);
  EXPECT_EQ(RetryDelay(100), 120s);
}

TEST(RetrySleep, DefaultsToARealSleep) {
  // std::function::target gives null unless the stored callable has exactly this pointer type, so
  // the assertion must come before the dereference.
  auto* target = RetrySleep.target<void (*)(std::chrono::nanoseconds)>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, &RealSleep);
}

// GoogleTest builds a new fixture object for each test, so recorded sleeps, registry calls and log
// lines start out empty.
struct Fixture : ::testing::Test {
  SleepRecorder sleeps;
  std::shared_ptr<FakeRegister> reg = std::make_shared<FakeRegister>("fakereg");
  std::shared_ptr<logger::RecordingLogger> log = logger::NewRecordingLogger();

  // Extra options are applied last and so override the defaults above them. Options from separate
  // calls still share one registry and one logger, which lets a test give the server one set and a
  // tick another and read the results in one place.
  Options MakeOptions(const std::vector<Option>& extra = {}) {
    Options o = NewOptions({Name("svc"), Id("42"), RegisterTTL(7s), Logger(log)});
    o.Register = reg;
    o.Namespace = "ns";
    for (const auto& e : extra) e(o);
    return o;
  }
  // Returns the texts of all levels in recorded order, without the attached errors.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : log->Records()) out.push_back(r.message);
    return out;
  }
};

using RetryTest = Fixture;

// Two retries mean three calls, and the third failure is followed by a sleep as well, hence three
// delays.
TEST_F(RetryTest, FailingRegistryIsCalledOncePerAttemptWithSleeps) {
  reg->FailAlways(Op::kRegister, Error::New("down"));
  Options o = MakeOptions();
  o.RegisterAttempts = 2;
  auto svc = std::make_shared<registry::Service>();
  svc->Name = "svc";

  Error err = DefaultRegisterFunc(svc, o);
  EXPECT_EQ(err.Text(), "down");
  const auto calls = reg->Calls(Op::kRegister);
  ASSERT_EQ(calls.size(), 3u);
  // The TTL and domain come from MakeOptions and show that the options reach the registry.
  EXPECT_EQ(calls[0].register_opts.TTL, 7s);
  EXPECT_EQ(calls[0].register_opts.Domain, "ns");
  EXPECT_EQ(sleeps.Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 600ms, 1900ms}));
}

TEST_F(RetryTest, StopsAtTheFirstSuccess) {
  // One failure and then success: two of the six permitted calls are used, with one sleep between
  // them.
  reg->FailTimes(Op::kRegister, Error::New("down"), 1);
  Options o = MakeOptions();
  o.RegisterAttempts = 5;
  EXPECT_FALSE(DefaultRegisterFunc(std::make_shared<registry::Service>(), o));
  EXPECT_EQ(reg->Count(Op::kRegister), 2u);
  EXPECT_EQ(sleeps.Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST_F(RetryTest, DeregisterRetriesWithItsOwnAttempts) {
  reg->FailAlways(Op::kDeregister, Error::New("gone"));
  Options o = MakeOptions();
  // The two counts differ on purpose: using the register count would give six calls instead of the
  // two expected below.
  o.RegisterAttempts = 5;
  o.DeregisterAttempts = 1;
  EXPECT_EQ(DefaultDeregisterFunc(std::make_shared<registry::Service>(), o).Text(), "gone");
  const auto calls = reg->Calls(Op::kDeregister);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].deregister_opts.Domain, "ns");
  EXPECT_EQ(sleeps.Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 600ms}));
}

TEST_F(RetryTest, NegativeAttemptsStillTryOnce) {
  reg->FailAlways(Op::kRegister, Error::New("down"));
  Options o = MakeOptions();
  // The negative count is raised to 0, so the loop body still runs once and its error is returned.
  o.RegisterAttempts = -3;
  EXPECT_EQ(DefaultRegisterFunc(std::make_shared<registry::Service>(), o).Text(), "down");
  EXPECT_EQ(reg->Count(Op::kRegister), 1u);
}

// A subscriber with one valid function handler and the given topic.
std::shared_ptr<RpcSubscriber> TopicSubscriber(const std::string& topic,
                                               const std::vector<SubscriberOption>& opts = {}) {
  std::function<Error(const Context&, const std::string&)> fn = [](const Context&,
                                                                   const std::string&) {
    return Error();
  };
  return NewSubscriber(topic, reflect::ValueOf(fn), opts);
}

// The endpoint gets empty metadata and thus no topic, which is how EndpointNames tells it from a
// subscriber's endpoint.
std::shared_ptr<Handler> NamedHandler(const std::string& type) {
  auto ep = std::make_shared<registry::Endpoint>();
  ep->Name = "Call";
  ep->Metadata = metadata::New();
  return NewHandlerWithEndpoints(0, type, {ep});
}

// Each entry is the name, an @ and the topic: "Func@gamma" for a subscriber, "A.Call@" with
// nothing after the @ for a handler.
std::vector<std::string> EndpointNames(const registry::Service& svc) {
  std::vector<std::string> out;
  for (const auto& e : svc.Endpoints) out.push_back(e->Name + "@" + e->Metadata.Get("topic").first);
  return out;
}

using RegistrationTest = Fixture;

TEST_F(RegistrationTest, FirstRegistrationLogsAndSetsTheFlag) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  ASSERT_FALSE(s.reg().Register());
  EXPECT_TRUE(s.reg().Registered());
  // The second call reaches the registry again, but the flag is already set, so the log still
  // holds a single line.
  ASSERT_FALSE(s.reg().Register());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"register [fakereg] Registering node: svc-42"}));

  const auto calls = reg->Calls(Op::kRegister);
  ASSERT_EQ(calls.size(), 2u);
  const auto& md = calls[0].service->Nodes[0]->Metadata.Raw();
  EXPECT_EQ(md.at("protocol"), "noop");
  EXPECT_EQ(md.at("transport"), "noop");
  EXPECT_EQ(md.at("server"), "noop");
  EXPECT_EQ(s.record, nullptr);  // the default dialect caches nothing
}

// The flag is set only after the registry call succeeds, so the error returned here must leave it
// off.
TEST_F(RegistrationTest, FailedRegistrationLeavesTheFlag) {
  reg->FailAlways(Op::kRegister, Error::New("down"));
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  EXPECT_EQ(s.reg().Register().Text(), "down");
  EXPECT_FALSE(s.reg().Registered());
}

// Both directions build the service first, so both return the address error, and the empty call
// list shows that the registry was not asked.
TEST_F(RegistrationTest, AddressWithoutPortFailsBeforeTheRegistry) {
  StateServer s(MakeOptions({Address("localhost")}), Dialect::Default(), "noop");
  EXPECT_EQ(s.reg().Register().Text(), "address localhost: missing port in address");
  EXPECT_EQ(s.reg().Deregister().Text(), "address localhost: missing port in address");
  EXPECT_TRUE(reg->Calls().empty());
}

TEST_F(RegistrationTest, EndpointsOfHandlersByNameThenSubscribersByDescendingTopic) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  // B goes in before A, and the topics are added out of order, so the expected list can't come
  // from insertion order alone.
  s.handlers["B"] = NamedHandler("B");
  s.handlers["A"] = NamedHandler("A");
  // Indexing with a new key creates the entry with an empty subscription list; Register takes
  // endpoints from the keys, so no subscription is needed.
  s.subscribers[TopicSubscriber("alpha")];
  s.subscribers[TopicSubscriber("gamma")];
  s.subscribers[TopicSubscriber("beta")];
  ASSERT_FALSE(s.reg().Register());
  const auto calls = reg->Calls(Op::kRegister);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(EndpointNames(*calls[0].service),
            (std::vector<std::string>{"A.Call@", "B.Call@", "Func@gamma", "Func@beta", "Func@alpha"}));
}

TEST_F(RegistrationTest, GrpcDialectReRegistersTheCachedRecordUntilDeregistered) {
  StateServer s(MakeOptions(), Dialect::Grpc(), "grpc");
  s.handlers["A"] = NamedHandler("A");
  ASSERT_FALSE(s.reg().Register());
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.record->Nodes[0]->Metadata.Raw().at("protocol"), "grpc");

  // Added while a record is cached, so the next Register must not pick it up; only the one after
  // Deregister does, giving endpoint counts of 1, 1 and 2.
  s.handlers["B"] = NamedHandler("B");
  ASSERT_FALSE(s.reg().Register());
  ASSERT_FALSE(s.reg().Deregister());
  EXPECT_EQ(s.record, nullptr);
  ASSERT_FALSE(s.reg().Register());

  const auto calls = reg->Calls(Op::kRegister);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].service->Endpoints.size(), 1u);
  EXPECT_EQ(calls[1].service->Endpoints.size(), 1u);  // the cached record, unchanged
  EXPECT_EQ(calls[2].service->Endpoints.size(), 2u);  // built anew after deregistering
  // Three registrations leave only two registering lines, because sending the cached record logs
  // nothing.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Register [fakereg] Registering node: svc-42",
                                                  "Deregistering node: svc-42",
                                                  "Register [fakereg] Registering node: svc-42"}));
}

TEST_F(RegistrationTest, DeregisterDropsEverySubscriptionButKeepsTheSubscribers) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  auto a = std::make_shared<FakeSubscription>("a", broker::SubscribeOptions{}, Error());
  // This subscription returns an error when dropped, to show that one failure neither stops the
  // other nor fails Deregister.
  auto b = std::make_shared<FakeSubscription>("b", broker::SubscribeOptions{}, Error::New("nope"));
  s.subscribers[TopicSubscriber("a")] = {a};
  s.subscribers[TopicSubscriber("b")] = {b};
  ASSERT_FALSE(s.reg().Register());
  // Clears the registering line so that the first record checked at the end belongs to Deregister.
  log->Clear();

  ASSERT_FALSE(s.reg().Deregister());  // the unsubscribe failure is only logged
  EXPECT_FALSE(s.reg().Registered());
  EXPECT_EQ(a->UnsubscribedWith().size(), 1u);
  EXPECT_EQ(b->UnsubscribedWith().size(), 1u);
  ASSERT_EQ(s.subscribers.size(), 2u);
  for (const auto& [sub, list] : s.subscribers) EXPECT_TRUE(list.empty());

  const auto records = log->Records();
  int failures = 0;
  // Unsubscribing runs on one thread per subscription, so the order of their lines varies; the
  // loop searches by level rather than by position.
  for (const auto& r : records) {
    if (r.level == logger::ErrorLevel) {
      ++failures;
      EXPECT_EQ(r.message, "unsubscribing from topic: b");
      EXPECT_EQ(r.error.Text(), "nope");
    }
  }
  EXPECT_EQ(failures, 1);
  // This position is fixed, since the line is logged before the unsubscribe threads start.
  EXPECT_EQ(records.front().message, "deregistering node: svc-42");
}

TEST_F(RegistrationTest, DeregisterOfAnUnregisteredServerTouchesNoSubscription) {
  StateServer s(MakeOptions(), Dialect::Grpc(), "grpc");
  // The record is planted by hand while the flag stays off, a mix that Register doesn't produce,
  // to show that it is cleared before the flag is tested.
  s.record = std::make_shared<registry::Service>();
  auto a = std::make_shared<FakeSubscription>("a", broker::SubscribeOptions{}, Error());
  s.subscribers[TopicSubscriber("a")] = {a};
  ASSERT_FALSE(s.reg().Deregister());
  // The registry is still asked to deregister, although this server never registered.
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
  EXPECT_EQ(s.record, nullptr);
  EXPECT_TRUE(a->UnsubscribedWith().empty());
  EXPECT_EQ(s.subscribers.begin()->second.size(), 1u);
}

TEST_F(RegistrationTest, FailedDeregisterKeepsFlagRecordAndSubscriptions) {
  StateServer s(MakeOptions(), Dialect::Grpc(), "grpc");
  auto a = std::make_shared<FakeSubscription>("a", broker::SubscribeOptions{}, Error());
  s.subscribers[TopicSubscriber("a")] = {a};
  ASSERT_FALSE(s.reg().Register());
  // Set only after the successful Register, so that there is a flag, a record and a subscription
  // to keep.
  reg->FailAlways(Op::kDeregister, Error::New("gone"));
  EXPECT_EQ(s.reg().Deregister().Text(), "gone");
  EXPECT_TRUE(s.reg().Registered());
  EXPECT_TRUE(s.record);
  EXPECT_TRUE(a->UnsubscribedWith().empty());
}

// Server and subscriber carry differently named contexts, so the name seen by the subscription
// tells which one was passed: "sub" for the default dialect, "server" for the gRPC one.
TEST_F(RegistrationTest, UnsubscribeContextFollowsTheDialect) {
  for (const Dialect* d : {&Dialect::Default(), &Dialect::Grpc()}) {
    SCOPED_TRACE(d->protocol);
    StateServer s(MakeOptions({[](Options& o) { o.Context = Named("server"); }}), *d, d->protocol);
    auto own = std::make_shared<FakeSubscription>("own", broker::SubscribeOptions{}, Error());
    s.subscribers[TopicSubscriber("own", {[](SubscriberOptions& so) { so.Context = Named("sub"); }})] =
        {own};
    ASSERT_FALSE(s.reg().Register());
    ASSERT_FALSE(s.reg().Deregister());
    ASSERT_EQ(own->UnsubscribedWith().size(), 1u);
    EXPECT_EQ(NameOf(own->UnsubscribedWith()[0]), d->unsubscribe_with_subscriber_context ? "sub" : "server");
  }
}

TEST_F(RegistrationTest, CheckFailingWhileRegisteredDeregistersThenRegistersAgain) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  auto a = std::make_shared<FakeSubscription>("a", broker::SubscribeOptions{}, Error());
  s.subscribers[TopicSubscriber("a")] = {a};
  ASSERT_FALSE(s.reg().Register());
  Options tick = MakeOptions();
  // The failing check is set only on the options given to Cycle; the server keeps its own set
  // without it.
  tick.RegisterCheck = [](const Context&) { return Error::New("unhealthy"); };
  log->Clear();

  s.reg().Cycle(tick);
  std::vector<Op> ops;
  for (const auto& c : reg->Calls()) ops.push_back(c.op);
  // The first entry is the Register call above; the other two come from the single Cycle, which
  // deregisters and then goes on to register.
  EXPECT_EQ(ops, (std::vector<Op>{Op::kRegister, Op::kDeregister, Op::kRegister}));
  EXPECT_EQ(a->UnsubscribedWith().size(), 1u);
  EXPECT_TRUE(s.reg().Registered());
  const auto records = log->Records();
  ASSERT_FALSE(records.empty());
  // The check error is logged before Deregister starts, so it is the first record.
  EXPECT_EQ(records[0].message, "server svc-42 register check error, deregister it");
  EXPECT_EQ(records[0].error.Text(), "unhealthy");
}

// With the flag off there is nothing to withdraw, so the failed check ends the tick before any
// registry call.
TEST_F(RegistrationTest, CheckFailingWhileNotRegisteredSkipsTheTick) {
  StateServer s(MakeOptions(), Dialect::Grpc(), "grpc");
  Options tick = MakeOptions();
  tick.RegisterCheck = [](const Context&) { return Error::New("unhealthy"); };
  s.reg().Cycle(tick);
  EXPECT_TRUE(reg->Calls().empty());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Server svc-42 register check error"}));

  s.reg().Cycle(MakeOptions());  // the next tick with a passing check registers
  EXPECT_EQ(reg->Count(Op::kRegister), 1u);
}

TEST_F(RegistrationTest, TickFailuresAreLoggedWithTheirTexts) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  ASSERT_FALSE(s.reg().Register());
  // Both failures are set after the first Register, so the tick starts with a registered server.
  reg->FailAlways(Op::kDeregister, Error::New("gone"));
  reg->FailAlways(Op::kRegister, Error::New("down"));
  Options tick = MakeOptions();
  tick.RegisterCheck = [](const Context&) { return Error::New("unhealthy"); };
  log->Clear();
  s.reg().Cycle(tick);
  std::vector<std::string> errors;
  for (const auto& r : log->Records()) {
    if (r.level == logger::ErrorLevel) errors.push_back(r.message + ": " + r.error.Text());
  }
  // All three errors appear in order, which shows that the failed deregistration doesn't keep the
  // tick from trying to register.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "server svc-42 register check error, deregister it: unhealthy",
                        "server svc-42 deregister error: gone", "server svc-42 register error: down"}));
}

TEST_F(RegistrationTest, AtStartChecksThenRegistersAndOnlyLogsFailures) {
  StateServer s(MakeOptions(), Dialect::Default(), "noop");
  Options failing_check = MakeOptions();
  failing_check.RegisterCheck = [](const Context&) { return Error::New("unhealthy"); };
  // The failing check must stop the start before the registry is reached; its error is logged and
  // not returned.
  s.reg().AtStart(failing_check);
  EXPECT_TRUE(reg->Calls().empty());

  reg->FailAlways(Op::kRegister, Error::New("down"));
  s.reg().AtStart(MakeOptions());
  std::vector<std::string> errors;
  for (const auto& r : log->Records()) {
    if (r.level == logger::ErrorLevel) errors.push_back(r.message + ": " + r.error.Text());
  }
  // The second text carries no name or ID, because AtStart passes it to the logger without
  // formatting.
  EXPECT_EQ(errors, (std::vector<std::string>{"server svc-42 register check error: unhealthy",
                                              "server register error: down"}));
}

// Neither server has registered, yet AtStop still calls the registry and so meets the injected
// failure.
TEST_F(RegistrationTest, AtStopLogsADeregisterFailureInTheDialectsForm) {
  reg->FailAlways(Op::kDeregister, Error::New("gone"));
  StateServer plain(MakeOptions(), Dialect::Default(), "noop");
  plain.reg().AtStop(MakeOptions());
  StateServer grpc(MakeOptions(), Dialect::Grpc(), "grpc");
  grpc.reg().AtStop(MakeOptions());
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& r : log->Records()) {
    if (r.level == logger::ErrorLevel) errors.emplace_back(r.message, r.error.Text());
  }
  // The default dialect keeps text and error apart, while the gRPC one writes the error into the
  // text and leaves the record's error empty.
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"server deregister error", "gone"}, {"Server deregister error: gone", ""}}));
}

}  // namespace
}  // namespace orvex::server
