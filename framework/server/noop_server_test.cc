/*
 * Exercises the no-op server's lifecycle and its message delivery against fakes of the registry,
 * the broker and the logger. Message and handler types live in subtest and are made known to
 * reflection through Describe specialisations, which stand before the code that reflects on them.
 * A fixture builds one server around shared fakes; a test starts and stops it, then reads the
 * calls, subscriptions and log records the fakes kept. Delivery is driven either by calling the
 * handler the server gave the fake broker, or by publishing through an in-memory broker.
 * Subscribers meant to receive messages have to be added before Start, because Start is where the
 * broker is asked to subscribe.
 */
#include "framework/server/noop_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/codec/json.h"

#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/register/register_testing.h"
#include "framework/server/handler.h"
#include "framework/server/server_test_util.h"
#include "framework/server/subscriber.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::server::subtest {

struct Note {
  std::string text;
};
// Generates the JSON conversions that let the codec fill a Note from {"text":"hi"}. It has to stay
// in Note's own namespace, where argument-dependent lookup finds the generated functions.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Note, text)

// A message type whose name is not exported.
struct note {
  std::string text;
};

// A message type that cannot be made: preparing a delivery throws.
struct Explosive {
  // The text comes back as "panic recovered: no memory" in ExceptionsBecomeDeliveryErrors, so both
  // have to change together.
  Explosive() { throw std::runtime_error("no memory"); }
};

// Forwards its two exported methods to functions given by the test, so one described type can play
// a succeeding, failing or waiting subscriber without a new class and Describe entry for each.
class Handler {
 public:
  using Fn = std::function<Error(const Context&, Note&)>;
  Handler(Fn a, Fn b) : a_(std::move(a)), b_(std::move(b)) {}
  Error A(const Context& ctx, Note& n) { return a_(ctx, n); }
  Error B(const Context& ctx, Note& n) { return b_(ctx, n); }
  Error helper(const Context&, Note&) { return {}; }  // not exported: no handler

 private:
  Fn a_, b_;
};

// Misfits, one per check.
class WrongArgs {
 public:
  // A is well formed on purpose: the expected error names B, which shows that the check goes on
  // past a good method.
  Error A(const Context&, Note&) { return {}; }
  // One declared parameter, yet the expected text says 2 args: for a method the receiver is
  // counted too, while a plain function with one parameter is reported as 1.
  Error B(Note&) { return {}; }
};
// Its message type has a lower-case name and so counts as not exported. The expected error starts
// with this class's name, "Unexported", without the method's name.
class Unexported {
 public:
  Error A(const Context&, const note&) { return {}; }
};
class NotError {
 public:
  std::string A(const Context&, Note&) { return {}; }
};
// Result<int> counts as two return values, a value and an error, so the check reports 2 although
// the C++ function returns one object.
class TwoResults {
 public:
  Result<int> A(const Context&, Note&) { return 0; }
};
// Has no Describe specialisation here, so a subscriber made from it ends up with no handler
// functions and is refused.
class NoMethods {};

// Covers four method shapes: request with response, stream, a good shape under a lower-case name,
// and a lone context. The handler test expects the first two to become endpoints and the other two
// to be left out.
class Greeter {
 public:
  Error Hello(const Context&, const Note&, Note*) { return {}; }
  Error Watch(const Context&, std::shared_ptr<server::Stream>) { return {}; }
  Error notEndpoint(const Context&, const Note&, Note*) { return {}; }
  Error Wrong(const Context&) { return {}; }
};

}  // namespace orvex::server::subtest

// An explicit specialisation has to be declared before the first use that would instantiate the
// general template, so these stand above the tests that call reflect::ValueOf on the types.
template <>
struct orvex::reflect::Describe<orvex::server::subtest::Handler> {
  using H = orvex::server::subtest::Handler;
  // B is listed before A so that the ascending order checked in
  // SubscriberEndpointsAreNamedAndMarked can't come from this list. helper is listed as well,
  // which makes its absence from the endpoints a result of the export rule.
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("B", &H::B), reflect::Entry("A", &H::A),
                                                    reflect::Entry("helper", &H::helper));
};
template <>
struct orvex::reflect::Describe<orvex::server::subtest::WrongArgs> {
  using H = orvex::server::subtest::WrongArgs;
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("A", &H::A), reflect::Entry("B", &H::B));
};
template <>
struct orvex::reflect::Describe<orvex::server::subtest::Unexported> {
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("A", &orvex::server::subtest::Unexported::A));
};
template <>
struct orvex::reflect::Describe<orvex::server::subtest::NotError> {
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("A", &orvex::server::subtest::NotError::A));
};
template <>
struct orvex::reflect::Describe<orvex::server::subtest::TwoResults> {
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("A", &orvex::server::subtest::TwoResults::A));
};

template <>
struct orvex::reflect::Describe<orvex::server::subtest::Greeter> {
  using G = orvex::server::subtest::Greeter;
  // Watch comes before Hello here while the test expects Hello first, so the endpoint order has to
  // come from sorting by name.
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Watch", &G::Watch), reflect::Entry("Hello", &G::Hello),
                       reflect::Entry("notEndpoint", &G::notEndpoint), reflect::Entry("Wrong", &G::Wrong));
};

namespace orvex::server {
namespace {

using subtest::Note;

using namespace std::chrono_literals;
using registry::FakeRegister;
using Op = registry::FakeRegister::Op;
using testing::FakeBroker;
using testing::FakeEvent;
using testing::Named;
using testing::NameOf;
using testing::SleepRecorder;

// Subscriber shapes, described through the reflection facility.
using NoteFunc = std::function<Error(const Context&, subtest::Note&)>;

// Builds the subscriber without a server. With the key style left at its default, the endpoint
// metadata uses "Topic" and "Subscriber", the form this server's Subscribe accepts.
std::shared_ptr<RpcSubscriber> FuncSubscriber(const std::string& topic, NoteFunc fn,
                                              const std::vector<SubscriberOption>& opts = {}) {
  return NewSubscriber(topic, reflect::ValueOf(std::move(fn)), opts);
}

// An object subscriber with the methods A and B.
std::shared_ptr<RpcSubscriber> ObjectSubscriber(const std::string& topic, NoteFunc a, NoteFunc b,
                                                KeyStyle keys = KeyStyle::kCanonical) {
  // The object is held by shared_ptr, so the subscriber keeps it alive after this function
  // returns. With KeyStyle::kPlain the metadata keys become "topic" and "subscriber".
  return NewSubscriber(topic, reflect::ValueOf(std::make_shared<subtest::Handler>(std::move(a), std::move(b))),
                       {}, keys);
}

Error Ok(const Context&, subtest::Note&) { return {}; }

// The fakes are shared pointers held by both the fixture and the server's options, so a test can
// still read their records after the server has stopped or gone.
struct NoopServerTest : ::testing::Test {
  SleepRecorder sleeps;
  std::shared_ptr<FakeRegister> reg = std::make_shared<FakeRegister>("fakereg");
  std::shared_ptr<FakeBroker> brk = std::make_shared<FakeBroker>();
  std::shared_ptr<logger::RecordingLogger> log = logger::NewRecordingLogger();

  // Runs after the test body, so the broker's records stay readable for the body's last checks.
  void TearDown() override { brk->Clear(); }

  // Options apply in order and extra comes last, so a test replaces a default by passing the same
  // option again: Broker(flaky) wins over Broker(brk). Name "svc" and id "7" give the node id
  // "svc-7" seen in the expected log lines.
  std::shared_ptr<NoopServer> MakeServer(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {Name("svc"), Id("7"), Broker(brk), Logger(log),
                                [this](Options& o) { o.Register = reg; }};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return std::make_shared<NoopServer>(opts);
  }
  // Waits for a record whose message equals the text exactly. Use it for lines that may be written
  // after the call under test has returned; for lines known to be there, CountLogged is enough.
  bool Logged(const std::string& text) {
    return log->WaitFor(
        [&](const auto& rs) {
          for (const auto& r : rs) {
            if (r.message == text) return true;
          }
          return false;
        },
        30s);
  }
  // Counts exact matches among the records present now, without waiting, so it suits lines written
  // before the tested call returned.
  int CountLogged(const std::string& text) {
    int n = 0;
    // The comparison binds tighter than the conditional, and += comes last, so this adds 1 for a
    // match and 0 otherwise.
    for (const auto& r : log->Records()) n += r.message == text ? 1 : 0;
    return n;
  }
};

TEST_F(NoopServerTest, IsNoopAndStopBeforeStartSucceeds) {
  auto s = MakeServer();
  EXPECT_EQ(s->String(), "noop");
  EXPECT_EQ(s->Name(), "svc");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that the
  // call succeeded. The whole suite reads this way.
  EXPECT_FALSE(s->Stop());
  // Stopping a server that was not started touches neither the registry nor the broker.
  EXPECT_TRUE(reg->Calls().empty());
  EXPECT_EQ(brk->Disconnects(), 0);
}

TEST_F(NoopServerTest, StartRegistersOnceAndStopDeregistersAndDisconnects) {
  // An interval of 0 switches the timed re-registration off, so the exact counts below can't be
  // disturbed by a tick.
  auto s = MakeServer({RegisterInterval(0s)});
  ASSERT_FALSE(s->Start());
  // With no subscribers Start doesn't connect the broker. Stop disconnects it all the same, as the
  // end of this test shows.
  EXPECT_EQ(brk->Connects(), 0);
  // An ASSERT, because the code below reads the first recorded call by index.
  ASSERT_EQ(reg->Count(Op::kRegister), 1u);

  // The local copy has to outlive m: the match results hold iterators into the message string, and
  // they are read again when the port is parsed.
  const auto records = log->Records();
  ASSERT_FALSE(records.empty());
  std::smatch m;
  // regex_match has to cover the whole message, so extra text before or after fails the test.
  // Group 1 captures the port digits.
  ASSERT_TRUE(std::regex_match(records[0].message, m,
                               std::regex(R"(server \[noop\] Listening on 127\.0\.0\.1:(\d+))")))
      << records[0].message;
  const int port = std::stoi(m[1]);
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 29999);
  EXPECT_EQ(CountLogged("register [fakereg] Registering node: svc-7"), 1);
  // The record comes from the server's own options, not from the display address.
  const auto registered = reg->Calls(Op::kRegister)[0].service;
  EXPECT_EQ(registered->Nodes[0]->Address, "127.0.0.1:0");
  EXPECT_EQ(s->Options().Address, "127.0.0.1:0");
  EXPECT_TRUE(s->Options().Advertise.empty());

  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
  EXPECT_EQ(reg->Count(Op::kRegister), 1u);
  // Waits for the disconnect instead of reading the count, so the test doesn't depend on the
  // broker being disconnected by the time Stop returns.
  ASSERT_TRUE(brk->WaitDisconnects(1));
  EXPECT_TRUE(Logged("broker [fakebroker] Disconnected from fake:1"));
}

TEST_F(NoopServerTest, WithTheDefaultRegistryTheNodeCarriesTheNoopKinds) {
  // Applied after the fixture's own option, so the default registry replaces the fake one and the
  // log lines name "noop" instead of "fakereg".
  auto s = MakeServer({[](Options& o) { o.Register = registry::DefaultRegister(); }});
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(CountLogged("register [noop] Registering node: svc-7"), 1);
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(CountLogged("deregistering node: svc-7"), 1);
  // Builds the record afresh from the stopped server's options. Below, (*rec) opens the result and
  // -> goes through the pointer inside it; at() throws if a key is absent, which also fails the
  // test.
  auto rec = NewRegisterService(*s);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)->Nodes[0]->Metadata.Raw().at("register"), "noop");
  EXPECT_EQ((*rec)->Nodes[0]->Metadata.Raw().at("server"), "noop");
}

TEST_F(NoopServerTest, SecondStartDoesNothing) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Start());
  // Starting a running server reports success but registers nothing more; the count below stays at
  // 1.
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(reg->Count(Op::kRegister), 1u);
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
  // The second Stop finds nothing running, so it succeeds without a second deregistration.
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
}

TEST_F(NoopServerTest, CanStartAgainAfterStop) {
  auto s = MakeServer();
  // i is also the expected running total: after round 1 the registry has seen one registration and
  // one deregistration, after round 2 two of each.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_FALSE(s->Start());
    ASSERT_FALSE(s->Stop());
    EXPECT_EQ(reg->Count(Op::kRegister), static_cast<size_t>(i));
    EXPECT_EQ(reg->Count(Op::kDeregister), static_cast<size_t>(i));
  }
  // One disconnect per Stop, two in all, waited for because they may finish after Stop returns.
  EXPECT_TRUE(brk->WaitDisconnects(2));
}

TEST_F(NoopServerTest, LoopReRegistersOnEveryTickAndLogsOnlyTheFirst) {
  // A 1 ms tick lets the loop register again many times within the test's time limit.
  auto s = MakeServer({RegisterInterval(1ms)});
  ASSERT_FALSE(s->Start());
  // The first of the three calls comes from Start, so at least two come from ticks.
  ASSERT_TRUE(reg->WaitForCalls(Op::kRegister, 3, 30s));
  ASSERT_FALSE(s->Stop());
  // The later registrations reach the registry but write no line, so a long-running server doesn't
  // fill its log.
  EXPECT_EQ(CountLogged("register [fakereg] Registering node: svc-7"), 1);
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
}

// An interval reaching past the clock's end (a natural "never") registers once at start and then
// waits for Stop alone: no tick computation overflows (UBSan) and the loop never spins (it once
// registered 85,729 times in 300 ms). Intervals of 0 or less never tick either.
TEST_F(NoopServerTest, LoopWithIntervalsPastTheClocksEndRegistersOnlyAtStart) {
  using std::chrono::nanoseconds;
  // The distance from now to the clock's last instant. The loop reads the clock a little later, so
  // adding this interval to that later time would already pass the maximum, even though the
  // interval itself is a valid value.
  const nanoseconds to_the_end =
      std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  // The first three values reach to or past the clock's end; the last two are the non-positive
  // ones, with nanoseconds::min() as the extreme that would overflow if it were negated.
  for (nanoseconds interval : {nanoseconds::max(), nanoseconds::max() - 1ns, to_the_end,
                               nanoseconds::min(), -1ns}) {
    // A fresh registry for each interval keeps the counts at 1 and 1; the fixture's own would add
    // up over the five rounds.
    auto counting = std::make_shared<FakeRegister>("counting");
    auto s = MakeServer({RegisterInterval(interval), [counting](Options& o) { o.Register = counting; }});
    ASSERT_FALSE(s->Start());
    ASSERT_FALSE(s->Stop());  // answered by the loop, so it has computed its ticks by now
    EXPECT_EQ(counting->Count(Op::kRegister), 1u) << interval.count();
    EXPECT_EQ(counting->Count(Op::kDeregister), 1u) << interval.count();
  }
}

TEST_F(NoopServerTest, ConcurrentStopsAllReturnAfterOneStopSequence) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Start());
  std::vector<std::thread> stoppers;
  // An ASSERT inside the lambda would leave just the lambda and not the test, so each thread uses
  // EXPECT.
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { EXPECT_FALSE(s->Stop()); });
  // The threads capture s by reference, so they are joined before it goes out of scope and before
  // the count is read.
  for (auto& t : stoppers) t.join();
  // Three callers, one deregistration: one stop sequence served them all.
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
}

TEST_F(NoopServerTest, HandleKeepsOnlyTheLastHandlerAndAdvertisesNone) {
  auto s = MakeServer();
  auto ep = std::make_shared<registry::Endpoint>();
  ep->Name = "Call";
  auto first = NewHandlerWithEndpoints(1, "First", {ep});
  auto second = s->NewHandler(2);
  ASSERT_FALSE(s->Handle(first));
  ASSERT_FALSE(s->Handle(second));
  // Compares pointers, so this shows that the second call replaced the first handler instead of
  // adding to it.
  EXPECT_EQ(s->LastHandler(), second);
  // Register works on a server that was not started, and gives the test a record to look at
  // without the loop running.
  ASSERT_FALSE(s->Register());
  EXPECT_TRUE(reg->Calls(Op::kRegister)[0].service->Endpoints.empty());
}

TEST_F(NoopServerTest, FailingCheckAtStartSkipsRegistrationButStarts) {
  // The check runs before registration. Its failure is logged and the registration is skipped, but
  // Start doesn't hand the error to its caller.
  auto s = MakeServer({[](Options& o) { o.RegisterCheck = [](const Context&) { return Error::New("no"); }; }});
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(reg->Count(Op::kRegister), 0u);
  EXPECT_EQ(CountLogged("server svc-7 register check error"), 1);
  ASSERT_FALSE(s->Stop());
  // Stop deregisters although nothing had been registered, because the server did start. Contrast
  // a failed Start, after which Stop makes no registry call.
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
}

// A subscriber of a record type the server did not make.
class ForeignSubscriber : public Subscriber {
 public:
  std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const override { return {}; }
  SubscriberOptions Options() const override { return {}; }
  const std::any& Object() const override { return obj_; }
  std::string Topic() const override { return "t"; }

 private:
  // Object returns a reference, so the value has to live in the object; a temporary would dangle.
  std::any obj_;
};

// One row of the Subscribe table. make receives the server so that a row can build its subscriber
// with that server's NewSubscriber, or ignore it and bring one made elsewhere.
struct SubscribeCase {
  std::string name;
  std::function<std::shared_ptr<Subscriber>(NoopServer&)> make;
  std::string want_error;  // empty: accepted
};

class SubscribeChecks : public NoopServerTest, public ::testing::WithParamInterface<SubscribeCase> {};

TEST_P(SubscribeChecks, ReturnTheFirstFailure) {
  auto s = MakeServer();
  Error err = s->Subscribe(GetParam().make(*s));
  // A successful Error has an empty text, so the same comparison covers accepted and refused
  // subscribers.
  EXPECT_EQ(err.Text(), GetParam().want_error);
}

template <typename T>
std::function<std::shared_ptr<Subscriber>(NoopServer&)> Object() {
  return [](NoopServer& s) { return s.NewSubscriber("t", reflect::ValueOf(std::make_shared<T>())); };
}
template <typename F>
std::function<std::shared_ptr<Subscriber>(NoopServer&)> Func(F f) {
  // std::function(f) deduces the signature from the lambda, which is what reflection then
  // describes, so f needs a single call operator that is not a template. f is captured by copy
  // because the maker runs after Func has returned.
  return [f](NoopServer& s) { return s.NewSubscriber("t", reflect::ValueOf(std::function(f))); };
}

// Macros instead of constants, so that the compiler joins them to the string literal before them.
// The wording differs on purpose: "required" follows a wrong argument count, "require" a wrong
// number of return values.
#define SIG " required signature func(context.Context, interface{}) error"
#define RSIG " require signature func(context.Context, interface{}) error"

// The rows go from the wrong kind of subscriber, through no handlers, to faults in the signature,
// and end with accepted ones. The last argument names each test after its row, so row names have
// to be unique and made of characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubscribeChecks,
    ::testing::Values(
        SubscribeCase{"Foreign", [](NoopServer&) { return std::make_shared<ForeignSubscriber>(); },
                      "invalid subscriber: expected *subscriber"},
        // Described by the gRPC server: it would advertise "topic" where this server says "Topic".
        SubscribeCase{"OtherServerKind",
                      [](NoopServer&) {
                        // The same concrete type the server uses, but with plain keys. It is
                        // refused with the same text as a foreign type, so the key style is part
                        // of what Subscribe checks.
                        return NewSubscriber("t", reflect::ValueOf(std::function(Ok)), {}, KeyStyle::kPlain);
                      },
                      "invalid subscriber: expected *subscriber"},
        SubscribeCase{"NoHandlers", [](NoopServer& s) { return s.NewSubscriber("t", 1); },
                      "invalid subscriber: no handler functions"},
        SubscribeCase{"NotDescribed",
                      [](NoopServer& s) { return s.NewSubscriber("t", std::make_shared<Note>()); },
                      "invalid subscriber: no handler functions"},
        SubscribeCase{"ObjectWithoutMethods", Object<subtest::NoMethods>(),
                      "invalid subscriber: no handler functions"},
        SubscribeCase{"FuncOneParam", Func([](Note&) { return Error(); }),
                      "subscriber Func takes wrong number of args: 1" SIG},
        SubscribeCase{"FuncThreeParams", Func([](const Context&, Note&, int) { return Error(); }),
                      "subscriber Func takes wrong number of args: 3" SIG},
        SubscribeCase{"FuncUnexported", Func([](const Context&, subtest::note*) { return Error(); }),
                      "subscriber Func argument type not exported: *orvex::server::subtest::note"},
        SubscribeCase{"FuncTwoResults", Func([](const Context&, Note&) { return Result<int>(0); }),
                      "subscriber Func has wrong number of return values: 2" RSIG},
        SubscribeCase{"FuncNoResult", Func([](const Context&, Note&) {}),
                      "subscriber Func has wrong number of return values: 0" RSIG},
        SubscribeCase{"FuncNotError", Func([](const Context&, Note&) { return 1; }),
                      "subscriber Func returns int32 not error"},
        SubscribeCase{"MethodWrongArgs", Object<subtest::WrongArgs>(),
                      "subscriber WrongArgs.B takes wrong number of args: 2" SIG},
        SubscribeCase{"MethodUnexported", Object<subtest::Unexported>(),
                      "Unexported argument type not exported: orvex::server::subtest::note"},
        SubscribeCase{"MethodTwoResults", Object<subtest::TwoResults>(),
                      "subscriber TwoResults.A has wrong number of return values: 2" RSIG},
        SubscribeCase{"MethodNotError", Object<subtest::NotError>(),
                      "subscriber NotError.A returns string not error"},
        SubscribeCase{"FuncAccepted", [](NoopServer&) { return FuncSubscriber("t", Ok); }, ""},
        SubscribeCase{"BuiltinMessageAccepted",
                      Func([](const Context&, const std::vector<std::string>&) { return Error(); }),
                      ""},
        SubscribeCase{"ObjectAccepted",
                      [](NoopServer&) { return ObjectSubscriber("t", Ok, Ok); }, ""}),
    [](const auto& info) { return info.param.name; });

#undef SIG
#undef RSIG

TEST_F(NoopServerTest, SubscriberEndpointsAreNamedAndMarked) {
  auto fn = FuncSubscriber("orders", Ok);
  ASSERT_EQ(fn->Endpoints().size(), 1u);
  // A function has no type or method name to show, so its endpoint is named "Func"; object methods
  // get "Type.Method".
  EXPECT_EQ(fn->Endpoints()[0]->Name, "Func");
  EXPECT_EQ(fn->Endpoints()[0]->Request, "Note");
  // A subscriber answers with an error alone, so there is no response type to advertise.
  EXPECT_TRUE(fn->Endpoints()[0]->Response.empty());
  EXPECT_EQ(fn->Endpoints()[0]->Metadata.Raw(),
            (metadata::Metadata::Map{{"Topic", "orders"}, {"Subscriber", "true"}}));
  ASSERT_EQ(fn->Handlers().size(), 1u);
  EXPECT_EQ(fn->Handlers()[0].ctx_type, reflect::ContextType());
  EXPECT_EQ(fn->Handlers()[0].req_type, reflect::TypeOf<Note>());

  // Exported methods only, in ascending order whatever the description's order.
  auto obj = ObjectSubscriber("orders", Ok, Ok, KeyStyle::kPlain);
  // Two endpoints from three described entries: helper starts with a lower-case letter and is left
  // out.
  ASSERT_EQ(obj->Endpoints().size(), 2u);
  EXPECT_EQ(obj->Endpoints()[0]->Name, "Handler.A");
  EXPECT_EQ(obj->Endpoints()[1]->Name, "Handler.B");
  EXPECT_EQ(obj->Endpoints()[1]->Request, "Note");
  EXPECT_EQ(obj->Endpoints()[1]->Metadata.Raw(),
            (metadata::Metadata::Map{{"topic", "orders"}, {"subscriber", "true"}}));
  ASSERT_EQ(obj->Handlers().size(), 2u);
  EXPECT_EQ(obj->Handlers()[1].name, "B");
  EXPECT_EQ(obj->Handlers()[1].ctx_type, reflect::ContextType());

  // A one-parameter function is described (message only) though Subscribe rejects it.
  auto one = NewSubscriber("orders", reflect::ValueOf(std::function([](Note*) { return Error(); })));
  ASSERT_EQ(one->Handlers().size(), 1u);
  // A null context type marks a function that takes the message alone.
  EXPECT_EQ(one->Handlers()[0].ctx_type, nullptr);
  // The handler keeps the parameter type exactly as declared, pointer included, while the
  // endpoint's Request below shows the bare name "Note".
  EXPECT_EQ(one->Handlers()[0].req_type, reflect::TypeOf<Note*>());
  EXPECT_EQ(one->Endpoints()[0]->Request, "Note");
}

TEST(IsExportedOrBuiltinType, StripsPointersAndLooksAtNameAndScope) {
  struct Case {
    // Null is a permitted input and gives false, which is why the failure message below tests the
    // pointer before asking for its text.
    const reflect::Type* type;
    bool want;
  };
  // In the second row the shared_ptr and then the raw pointer are taken off, leaving Note, which
  // is exported. A vector is not taken apart, so one of unexported elements still passes.
  const std::vector<Case> cases = {
      {reflect::TypeOf<Note>(), true},
      {reflect::TypeOf<std::shared_ptr<Note*>>(), true},
      {reflect::TypeOf<subtest::note>(), false},
      {reflect::TypeOf<subtest::note**>(), false},
      {reflect::TypeOf<std::string>(), true},
      {reflect::TypeOf<int>(), true},
      {reflect::TypeOf<std::vector<subtest::note>>(), true},  // unnamed: no scope
      {reflect::TypeOf<std::any>(), true},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExportedOrBuiltinType(c.type), c.want) << (c.type ? c.type->String() : "null");
  }
}

TEST_F(NoopServerTest, AddingTheSameSubscriberTwiceFails) {
  auto s = MakeServer();
  auto sub = FuncSubscriber("orders", Ok);
  ASSERT_FALSE(s->Subscribe(sub));
  // The duplicate is recognised by the subscriber object, not by its topic: other tests add
  // several different subscribers to one topic without an error.
  EXPECT_EQ(s->Subscribe(sub).Text(), "subscriber &{topic:orders} already exists");
}

TEST_F(NoopServerTest, StartSubscribesAndStopUnsubscribes) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("alpha", Ok)));
  // Sets each subscriber option away from what alpha gets by default, so the checks below can tell
  // a value passed through from a default.
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("beta", Ok, {[](SubscriberOptions& o) {
                                             o.Queue = "workers";
                                             o.AutoAck = false;
                                             o.BodyOnly = true;
                                             o.Context = Named("sub");
                                           }})));
  ASSERT_FALSE(s->Start());
  // Two subscribers share one broker connection.
  EXPECT_EQ(brk->Connects(), 1);
  EXPECT_EQ(CountLogged("broker [fakebroker] Connected to fake:1"), 1);
  EXPECT_EQ(CountLogged("subscribing to topic: alpha"), 1);

  const auto subs = brk->Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  for (const auto& sub : subs) {
    // The branch goes by topic, so the test relies on no order among the broker's subscriptions.
    if (sub.topic == "beta") {
      EXPECT_EQ(sub.opts.Group, "workers");
      EXPECT_FALSE(sub.opts.AutoAck);
      EXPECT_TRUE(sub.opts.BodyOnly);
      // The subscriber's own context is the one handed to the broker, here and again when
      // unsubscribing.
      EXPECT_EQ(NameOf(sub.opts.Context), "sub");
    } else {
      EXPECT_EQ(sub.opts.Group, "");
      EXPECT_TRUE(sub.opts.AutoAck);
      EXPECT_FALSE(sub.opts.BodyOnly);
    }
  }
  // The record lists the subscribers' endpoints only, by descending topic.
  const auto svc = reg->Calls(Op::kRegister)[0].service;
  ASSERT_EQ(svc->Endpoints.size(), 2u);
  // Get returns a pair whose first member is the value. "beta" sorts after "alpha" and so comes
  // first in descending order.
  EXPECT_EQ(svc->Endpoints[0]->Metadata.Get("Topic").first, "beta");
  EXPECT_EQ(svc->Endpoints[1]->Metadata.Get("Topic").first, "alpha");

  ASSERT_FALSE(s->Stop());
  for (const auto& sub : subs) {
    // subs was copied before Stop, but its entries point at the live subscription objects, so the
    // unsubscription made since then is visible. Exactly one per subscription is expected.
    ASSERT_EQ(sub.sub->UnsubscribedWith().size(), 1u) << sub.topic;
    if (sub.topic == "beta") {
      EXPECT_EQ(NameOf(sub.sub->UnsubscribedWith()[0]), "sub");
    }
  }
}

TEST_F(NoopServerTest, SubscriberAddedAfterStartIsNotSubscribed) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("late", Ok)));
  EXPECT_TRUE(brk->Subscriptions().empty());
  ASSERT_FALSE(s->Register());
  // The new registration advertises the late subscriber's endpoint even though the broker was not
  // asked to deliver to it.
  EXPECT_EQ(reg->Calls(Op::kRegister).back().service->Endpoints.size(), 1u);
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, BrokerConnectFailureFailsStart) {
  brk->connect_err = Error::New("refused");
  auto s = MakeServer();
  // A subscriber is needed for this failure to appear: without one, Start would not connect the
  // broker.
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("alpha", Ok)));
  EXPECT_EQ(s->Start().Text(), "refused");
  ASSERT_EQ(CountLogged("broker [fakebroker] connect error"), 1);
  // The broker is connected before the server registers, so a refused connection leaves the
  // registry untouched.
  EXPECT_EQ(reg->Count(Op::kRegister), 0u);
  EXPECT_FALSE(s->Stop());
  // The failed Start left the server stopped, so Stop succeeds without deregistering.
  EXPECT_EQ(reg->Count(Op::kDeregister), 0u);
}

TEST_F(NoopServerTest, SubscribeFailureFailsStartButKeepsTheRegistration) {
  brk->subscribe_err = Error::New("no topic");
  auto s = MakeServer();
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("alpha", Ok)));
  EXPECT_EQ(s->Start().Text(), "no topic");
  // Subscribing comes after registration, so the server is already registered when the broker
  // refuses the topic.
  EXPECT_EQ(reg->Count(Op::kRegister), 1u);
  EXPECT_FALSE(s->Stop());
  // Stop finds no running server and makes no registry call, so the registration made by the
  // failed Start is still in place.
  EXPECT_EQ(reg->Count(Op::kDeregister), 0u);
}

// A broker whose Subscribe fails at the call numbered `fail_at` (from 1; 0 never) and runs
// `during` inside each call, as a broker that delivers at once would.
class FlakyBroker : public FakeBroker {
 public:
  int fail_at = 0;
  std::function<void()> during;
  orvex::Result<std::shared_ptr<broker::Subscriber>> Subscribe(
      const orvex::Context& ctx, const std::string& topic, broker::Handler handler,
      const std::vector<broker::SubscribeOption>& opts) override {
    // Runs before the call is counted or recorded, while the server is still inside Start.
    if (during) during();
    // Counts before comparing, so the first call is 1 and a fail_at of 0 matches none. The count
    // runs on across Starts: with fail_at 2, a later Start's calls are 3 and 4 and succeed.
    if (++calls_ == fail_at) return Error::New("no topic");
    return FakeBroker::Subscribe(ctx, topic, std::move(handler), opts);
  }
  // The subscriptions made and not dropped, by topic.
  std::map<std::string, int> Live() const {
    std::map<std::string, int> live;
    for (const auto& sub : Subscriptions()) {
      // A topic gets an entry when its first live subscription is found, so an empty map means
      // that none is left.
      if (sub.sub->UnsubscribedWith().empty()) ++live[sub.topic];
    }
    return live;
  }

 private:
  std::atomic<int> calls_{0};
};

// A failed Start drops what it subscribed; a later Start leaves one subscription per subscriber,
// and its Stop drops them all.
TEST_F(NoopServerTest, FailedStartDropsItsSubscriptionsAndARestartSubscribesOnce) {
  auto flaky = std::make_shared<FlakyBroker>();
  // The first Start makes calls 1 and 2: one subscription is recorded and then the second call
  // fails.
  flaky->fail_at = 2;
  auto s = MakeServer({Broker(flaky)});
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("alpha", Ok)));
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("beta", Ok)));
  EXPECT_EQ(s->Start().Text(), "no topic");
  EXPECT_EQ(flaky->Subscriptions().size(), 1u);
  // The broker still lists the subscription it accepted, but that one has been unsubscribed, so
  // none is live.
  EXPECT_EQ(flaky->Live(), (std::map<std::string, int>{}));
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(flaky->Live(), (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(flaky->Live(), (std::map<std::string, int>{}));
  // A clean stop followed by another start has to give the same picture: one live subscription per
  // topic, not two.
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(flaky->Live(), (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(flaky->Live(), (std::map<std::string, int>{}));
  // TearDown clears the fixture's own broker, so a test that brings another one clears it itself.
  flaky->Clear();
}

// The broker is called without the server's lock: a broker that delivers inside Subscribe, to a
// handler that asks the server something, does not hang Start.
TEST_F(NoopServerTest, StartCallsTheBrokerWithoutTheLock) {
  auto flaky = std::make_shared<FlakyBroker>();
  auto s = MakeServer({Broker(flaky)});
  // Captures the raw pointer: the server holds the broker and the broker holds this function, so a
  // shared_ptr here would form a cycle that keeps both alive.
  flaky->during = [s = s.get()] { (void)s->LastHandler(); };
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("alpha", Ok)));
  auto started = std::make_shared<std::promise<Error>>();
  // Detached, because joining a hung Start would hang the test too. The thread holds its own
  // shared copies of the server and the promise, so they stay valid even if the test has given up
  // waiting.
  std::thread([s, started] { started->set_value(s->Start()); }).detach();
  auto outcome = started->get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "Start hangs under its own lock";
  EXPECT_FALSE(outcome.get());
  EXPECT_FALSE(s->Stop());
  // Drops the callback with its raw server pointer before the server goes away.
  flaky->during = nullptr;
  flaky->Clear();
}

// Starts `s` and returns the delivery handler the broker was given for `topic`.
broker::Handler HandlerFor(FakeBroker& brk, const std::string& topic) {
  // Looks through what the broker has recorded so far, so the server has to be started first. The
  // first match wins if a topic has several subscriptions.
  for (const auto& sub : brk.Subscriptions()) {
    if (sub.topic == topic) return sub.handler;
  }
  return nullptr;
}

std::shared_ptr<broker::Event> Event(std::string body, metadata::Metadata header = {}) {
  broker::Message msg;
  msg.Header = std::move(header);
  // Carries the body as raw bytes; decoding is left to the delivery handler, which picks the codec
  // by content type.
  msg.Body = codec::RawMessage(std::move(body));
  return std::make_shared<FakeEvent>(std::move(msg));
}

TEST_F(NoopServerTest, DeliveryDefaultsToJsonAndHandsTheHeadersOn) {
  auto s = MakeServer({Codec("application/json", codec::NewCodec())});
  std::string got_text;
  metadata::Metadata got_md;
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("notes", [&](const Context& ctx, Note& n) {
    got_text = n.text;
    got_md = metadata::FromIncomingContext(ctx).first;
    return Error();
  })));
  ASSERT_FALSE(s->Start());
  metadata::Metadata header = metadata::New();
  // Written through Raw so that the key stays in lower case. The handler sees it as "X-Trace", so
  // keys are put into canonical form on the way into the context.
  header.Raw()["x-trace"] = "1";
  auto ev = Event(R"({"text":"hi"})", header);
  EXPECT_FALSE(HandlerFor(*brk, "notes")(ev));
  EXPECT_EQ(got_text, "hi");
  // The default content type is written into the event's own message as well, not just into the
  // context the handler gets.
  EXPECT_EQ(ev->Message()->Header.Raw().at("Content-Type"), "application/json");
  EXPECT_EQ(got_md.Raw(), (metadata::Metadata::Map{{"X-Trace", "1"}, {"Content-Type", "application/json"}}));
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, DeliveryWithoutACodecFails) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("notes", Ok)));
  ASSERT_FALSE(s->Start());
  // With no header the content type becomes application/json, and this server was given no codec
  // for it, so the lookup fails.
  Error err = HandlerFor(*brk, "notes")(Event(R"({"text":"hi"})"));  // no header at all
  EXPECT_TRUE(err.Is(codec::ErrUnknownContentType()));
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, DeliveryFallsBackToTheDefaultCodecs) {
  auto s = MakeServer();
  std::string got;
  // Spelled out as a std::function whose parameter is std::string, so the handler receives the
  // body bytes as they came.
  std::function<Error(const Context&, const std::string&)> raw = [&](const Context&,
                                                                     const std::string& body) {
    got = body;
    return Error();
  };
  ASSERT_FALSE(s->Subscribe(s->NewSubscriber("raw", reflect::ValueOf(raw))));
  ASSERT_FALSE(s->Start());
  metadata::Metadata header = metadata::New();
  // No codec option names this type, so it has to come from the defaults. JSON is not among those,
  // as the test before shows.
  header.Set("Content-Type", "application/octet-stream");
  // The body is built from a C string and would end at a zero byte, so the two bytes used are both
  // non-zero.
  EXPECT_FALSE(HandlerFor(*brk, "raw")(Event("\x01\x02", header)));
  EXPECT_EQ(got, "\x01\x02");
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, DecodingFailureIsTheDeliveryError) {
  auto s = MakeServer({Codec("application/json", codec::NewCodec())});
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("notes", Ok)));
  ASSERT_FALSE(s->Start());
  // Checks just that there is an error; its text comes from the JSON library and is left open.
  EXPECT_TRUE(HandlerFor(*brk, "notes")(Event("not json")));
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, HandlerErrorsAreJoinedIntoTheDeliveryError) {
  struct Case {
    bool a_fails;
    bool b_fails;
    // A set, because the handlers run at the same time and their errors may be joined in either
    // order. With no failure the text is empty.
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, false, {""}},
      {true, false, {"subscriber error: a failed"}},
      {true, true, {"subscriber error: a failed\nb failed", "subscriber error: b failed\na failed"}},
  };
  for (const Case& c : cases) {
    auto fails = [](bool f, const char* text) {
      return [f, text](const Context&, Note&) { return f ? Error::New(text) : Error(); };
    };
    // A new broker for each case: HandlerFor returns the first match for a topic, and with a
    // shared broker that would be an earlier case's handler.
    auto brk_local = std::make_shared<FakeBroker>();
    auto s = MakeServer({Codec("application/json", codec::NewCodec()), Broker(brk_local)});
    ASSERT_FALSE(s->Subscribe(
        ObjectSubscriber("notes", fails(c.a_fails, "a failed"), fails(c.b_fails, "b failed"))));
    ASSERT_FALSE(s->Start());
    Error err = HandlerFor(*brk_local, "notes")(Event(R"({"text":"x"})"));
    EXPECT_TRUE(c.want.count(err.Text()) == 1) << err.Text();
    ASSERT_FALSE(s->Stop());
    brk_local->Clear();
  }
}

TEST_F(NoopServerTest, SubscriberHooksWrapInListOrderAndWrappersAreNotApplied) {
  std::vector<std::string> order;
  auto hook = [&order](std::string name) {
    // order is captured by reference and name by value, because the returned functions run long
    // after hook has returned.
    return HookSubHandler([&order, name](FuncSubHandler next) {
      return [&order, name, next](const Context& ctx, const std::shared_ptr<Message>& m) {
        // Recorded before calling next, so the list shows the outermost hook first.
        order.push_back(name);
        EXPECT_EQ(m->Topic(), "notes");
        // The event had no header, so the default content type is set before the hooks run.
        EXPECT_EQ(m->ContentType(), "application/json");
        return next(ctx, m);
      };
    });
  };
  auto s = MakeServer({Codec("application/json", codec::NewCodec()), Hooks({hook("first"), hook("second")}),
                       WrapSubscriber([&order](SubscriberFunc next) {
                         // Would put "wrapper" into the list if the server applied this option;
                         // the expected order has no such entry.
                         order.push_back("wrapper");
                         return next;
                       })});
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("notes", [&](const Context&, Note&) {
    order.push_back("handler");
    return Error();
  })));
  ASSERT_FALSE(s->Start());
  EXPECT_FALSE(HandlerFor(*brk, "notes")(Event(R"({"text":"x"})")));
  // Wrapping goes in list order: "first" wraps the handler, then "second" wraps that result and is
  // therefore entered first.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "handler"}));
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, ExceptionsBecomeDeliveryErrors) {
  auto s = MakeServer({Codec("application/json", codec::NewCodec())});
  std::function<Error(const Context&, const subtest::Explosive&)> bad_target =
      [](const Context&, const subtest::Explosive&) { return Error(); };
  ASSERT_FALSE(s->Subscribe(s->NewSubscriber("prep", reflect::ValueOf(bad_target))));
  // The return type is written out because a body that just throws would be deduced as void.
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("call", [](const Context&, Note&) -> Error {
    throw std::runtime_error("boom");
  })));
  ASSERT_FALSE(s->Start());
  // Preparing the delivery: the delivery's error is the record itself.
  Error prep = HandlerFor(*brk, "prep")(Event("{}"));
  // Gives the structured record inside the error, or null if it holds something else. In the
  // handler case below the record is reached through its JSON text, since it has been joined into
  // a longer message.
  const errors::Error* rec = prep.As<errors::Error>();
  ASSERT_NE(rec, nullptr) << prep.Text();
  EXPECT_EQ(*rec, errors::Error("svc.subscriber", "panic recovered: no memory",
                                "Internal Server Error", 500));
  EXPECT_EQ(CountLogged("panic recovered: no memory"), 1);
  // In a handler: the handler's error is the record, joined into the delivery's error as any
  // handler error is; one log line per exception, and the next delivery is served as usual.
  const std::string boom =
      R"({"Id":"svc.subscriber","Detail":"panic recovered: boom","Status":"Internal Server Error","Code":500})";
  // i is the expected number of log lines so far: one per exception, and the second delivery fails
  // in the same way as the first.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(HandlerFor(*brk, "call")(Event(R"({"text":"x"})")).Text(), "subscriber error: " + boom);
    EXPECT_EQ(CountLogged("panic recovered: boom"), i);
  }
  ASSERT_FALSE(s->Stop());
}

TEST_F(NoopServerTest, DeliveryGoesOnAfterAHandlerThrew) {
  auto s = MakeServer({Codec("application/json", codec::NewCodec())});
  std::vector<std::string> seen;
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("notes", [&](const Context&, Note& n) -> Error {
    // Throws before the note is stored, so seen lists just the notes handled to the end: "one" and
    // "two".
    if (n.text == "bad") throw std::logic_error("bad note");
    seen.push_back(n.text);
    return {};
  })));
  ASSERT_FALSE(s->Start());
  // The same handler object takes all three deliveries, which shows that an exception leaves no
  // state behind that spoils the next one.
  const broker::Handler deliver = HandlerFor(*brk, "notes");
  EXPECT_FALSE(deliver(Event(R"({"text":"one"})")));
  EXPECT_NE(deliver(Event(R"({"text":"bad"})")).Text().find(R"("Id":"svc.subscriber")"), std::string::npos);
  EXPECT_FALSE(deliver(Event(R"({"text":"two"})")));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(CountLogged("panic recovered: bad note"), 1);
  ASSERT_FALSE(s->Stop());
}


TEST_F(NoopServerTest, NewHandlerDescribesTheObjectsTypeAndMethods) {
  auto s = MakeServer();
  auto h = s->NewHandler(reflect::ValueOf(std::make_shared<subtest::Greeter>()),
                         {[](HandlerOptions& o) {
                           o.Metadata["Greeter.Hello"] = metadata::Metadata(metadata::Metadata::Map{{"auth", "none"}});
                           // Names an endpoint that doesn't exist. The entry is ignored: the size
                           // and metadata checks below find no trace of it.
                           o.Metadata["Greeter.Missing"] = metadata::Metadata(metadata::Metadata::Map{{"x", "y"}});
                         }});
  EXPECT_EQ(h->Name(), "Greeter");
  ASSERT_EQ(h->Endpoints().size(), 2u);
  EXPECT_EQ(h->Endpoints()[0]->Name, "Greeter.Hello");
  EXPECT_EQ(h->Endpoints()[0]->Request, "Note");
  EXPECT_EQ(h->Endpoints()[0]->Response, "Note");
  EXPECT_EQ(h->Endpoints()[0]->Metadata.Raw(), (metadata::Metadata::Map{{"auth", "none"}}));
  EXPECT_EQ(h->Endpoints()[1]->Name, "Greeter.Watch");
  // A stream method is marked by this metadata entry.
  EXPECT_EQ(h->Endpoints()[1]->Metadata.Raw(), (metadata::Metadata::Map{{"Stream", "true"}}));

  // An object whose type is not described: no name, no endpoints, still a handler.
  auto plain = s->NewHandler(std::make_shared<Note>());
  EXPECT_EQ(plain->Name(), "");
  EXPECT_TRUE(plain->Endpoints().empty());
}

// End to end: a server subscribed at a broker that delivers what is published.
struct DeliveryTest : NoopServerTest {
  std::shared_ptr<testing::MemoryBroker> mem = std::make_shared<testing::MemoryBroker>();
  // Overriding hides the base version, so it has to be called explicitly for the fixture's own
  // broker to be cleared too.
  void TearDown() override {
    mem->Clear();
    NoopServerTest::TearDown();
  }
  // Takes its subscribers up front because they have to be in place before Start. Its broker
  // option is appended last and so replaces the fixture's brk, and any broker in extra as well.
  std::shared_ptr<NoopServer> Started(std::vector<std::shared_ptr<Subscriber>> subs,
                                      std::vector<Option> extra = {}) {
    extra.push_back(Broker(mem));
    extra.push_back(Codec("application/json", codec::NewCodec()));
    auto s = MakeServer(extra);
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
    // that returns one.
    for (auto& sub : subs) EXPECT_FALSE(s->Subscribe(sub));
    EXPECT_FALSE(s->Start());
    return s;
  }
  Error Publish(const std::string& topic, std::string body, metadata::Metadata header = {}) {
    broker::Message msg;
    msg.Header = std::move(header);
    msg.Body = codec::RawMessage(std::move(body));
    // Returns the delivery's error to the publisher, so tests can check handler results straight
    // from Publish.
    return mem->Publish(Background(), topic, &msg, {});
  }
};

// The message parameter may be taken in each of these forms; each receives the decoded value.
TEST_F(DeliveryTest, EveryMessageParameterFormReceivesTheDecodedValue) {
  std::mutex mu;
  std::set<std::string> got;
  auto record = [&](const std::string& form, const Note& n) {
    // The handlers may run on several threads, so the shared set is guarded.
    std::lock_guard lk(mu);
    got.insert(form + "=" + n.text);
    return Error();
  };
  // Five different subscribers on one topic; one publish has to reach them all.
  std::vector<std::shared_ptr<Subscriber>> subs = {
      NewSubscriber("n", reflect::ValueOf(std::function(
                             [&](const Context&, const Note& n) { return record("cref", n); }))),
      NewSubscriber("n", reflect::ValueOf(std::function(
                             [&](const Context&, Note n) { return record("value", n); }))),
      NewSubscriber("n", reflect::ValueOf(std::function(
                             [&](const Context&, Note* n) { return record("ptr", *n); }))),
      NewSubscriber("n", reflect::ValueOf(std::function(
                             [&](const Context&, const Note* n) { return record("cptr", *n); }))),
      NewSubscriber("n", reflect::ValueOf(std::function([&](const Context&, std::shared_ptr<Note> n) {
                      return record("shared", *n);
                    }))),
  };
  auto s = Started(subs);
  EXPECT_FALSE(Publish("n", R"({"text":"hi"})"));
  EXPECT_EQ(got, (std::set<std::string>{"cptr=hi", "cref=hi", "ptr=hi", "shared=hi", "value=hi"}));
  ASSERT_FALSE(s->Stop());
}

TEST_F(DeliveryTest, ContentTypeChoosesTheCodecAndDefaultsToJson) {
  struct Case {
    std::string name;
    std::string content_type;  // empty: no header at all
    std::string body;
    std::string want_error;  // empty: delivered
  };
  const std::vector<Case> cases = {
      {"NoHeader", "", R"({"text":"a"})", ""},
      {"Json", "application/json", R"({"text":"a"})", ""},
      {"NoCodec", "text/csv", "a", "unknown content-type"},
      {"DecodeFailure", "application/json", "not json", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::vector<std::string> seen_ct;
    auto sub = FuncSubscriber("n", [&](const Context& ctx, Note& n) {
      seen.push_back(n.text);
      seen_ct.push_back(metadata::FromIncomingContext(ctx).first.Get("Content-Type").first);
      return Error();
    });
    // Replaced before Started, which reads mem, so each case publishes to its own server and the
    // final count of 0 concerns this case alone.
    mem = std::make_shared<testing::MemoryBroker>();
    auto s = Started({sub});
    metadata::Metadata header;
    if (!c.content_type.empty()) header = metadata::Metadata({{"Content-Type", c.content_type}});
    Error err = Publish("n", c.body, header);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
      EXPECT_EQ(seen_ct, (std::vector<std::string>{"application/json"}));
    } else {
      EXPECT_TRUE(err);
      // "*" stands for an error whose text is not fixed, as for a JSON parse failure.
      if (c.want_error != "*") {
        EXPECT_EQ(err.Text(), c.want_error);
      }
      EXPECT_TRUE(seen.empty()) << "no handler runs when the message cannot be decoded";
    }
    ASSERT_FALSE(s->Stop());
    EXPECT_EQ(mem->Subscriptions(), 0u) << "deregistration drops the subscription";
  }
}

TEST_F(DeliveryTest, HandlerErrorsAreJoinedWhateverTheirOrder) {
  auto fail = [](const char* text) {
    return [text](const Context&, Note&) { return Error::New(text); };
  };
  auto s = Started({ObjectSubscriber("one", fail("a failed"), Ok),
                    ObjectSubscriber("both", fail("a failed"), fail("b failed"))});
  // B succeeds here and adds nothing to the joined text.
  EXPECT_EQ(Publish("one", R"({"text":"x"})").Text(), "subscriber error: a failed");
  const std::string both = Publish("both", R"({"text":"x"})").Text();
  EXPECT_TRUE(both == "subscriber error: a failed\nb failed" ||
              both == "subscriber error: b failed\na failed")
      << both;
  ASSERT_FALSE(s->Stop());
}

// The two handlers of one delivery run at the same time: each waits until the other has begun.
// Several publishers deliver at once, each message to its own decoded value.
TEST_F(DeliveryTest, HandlersAndDeliveriesRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> begun;  // message text -> handlers begun
  std::multiset<std::string> done;
  auto meet = [&](const Context&, Note& n) {
    std::unique_lock lk(mu);
    ++begun[n.text];
    cv.notify_all();
    // The wait releases the lock, so the other handler can get in and count itself. If the two ran
    // one after the other, the first would wait the full 30 s and return the error instead.
    if (!cv.wait_for(lk, 30s, [&] { return begun[n.text] == 2; })) {
      return Error::New("the other handler of " + n.text + " never ran alongside");
    }
    done.insert(n.text);
    return Error();
  };
  auto s = Started({ObjectSubscriber("n", meet, meet)});
  constexpr int kPublishers = 8;
  std::vector<std::thread> publishers;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<Error> errs(kPublishers);
  for (int i = 0; i < kPublishers; ++i) {
    publishers.emplace_back([&, i] {
      // Doubled braces give single ones in the output: i = 3 makes {"text":"m3"}. The text has to
      // differ for each publisher, because begun counts handlers by text and waits for exactly 2.
      errs[i] = Publish("n", fmt::format(R"({{"text":"m{}"}})", i));
    });
  }
  for (auto& t : publishers) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  std::multiset<std::string> want;
  for (int i = 0; i < kPublishers; ++i) {
    // Inserted twice on purpose, once for each of the two handlers: 8 messages give 16 entries.
    want.insert("m" + std::to_string(i));
    want.insert("m" + std::to_string(i));
  }
  EXPECT_EQ(done, want);
  ASSERT_FALSE(s->Stop());
}

TEST_F(DeliveryTest, SubscriberAddedAfterStartReceivesNothing) {
  int early = 0;
  int late = 0;
  // The comma expression counts the call and then returns a successful Error.
  auto s = Started({FuncSubscriber("n", [&](const Context&, Note&) { return ++early, Error(); })});
  ASSERT_FALSE(s->Subscribe(FuncSubscriber("n", [&](const Context&, Note&) { return ++late, Error(); })));
  EXPECT_FALSE(Publish("n", R"({"text":"x"})"));
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(mem->Subscriptions(), 1u);
  ASSERT_FALSE(s->Stop());
}

TEST_F(DeliveryTest, ASecondAddOfTheSameSubscriberFails) {
  auto sub = FuncSubscriber("orders", Ok);
  auto s = Started({sub});
  EXPECT_EQ(s->Subscribe(sub).Text(), "subscriber &{topic:orders} already exists");
  // The refused second add leaves the broker's one subscription as it was.
  EXPECT_EQ(mem->Subscriptions(), 1u);
  ASSERT_FALSE(s->Stop());
}

// A stopped server receives nothing, also when its registration had failed (Deregister keeps the
// subscriptions of a server that is not registered).
TEST_F(DeliveryTest, StopDropsTheSubscriptionsOfAnUnregisteredServer) {
  // Start still succeeds when the registry fails, which Started checks, so the server runs
  // unregistered.
  reg->FailAlways(Op::kRegister, Error::New("registry down"));
  int got = 0;
  auto s = Started({FuncSubscriber("n", [&](const Context&, Note&) { return ++got, Error(); })});
  EXPECT_EQ(mem->Subscriptions(), 1u);
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(mem->Subscriptions(), 0u);
  // Publishing to a topic without subscribers is no error with this broker.
  EXPECT_FALSE(Publish("n", R"({"text":"x"})"));
  EXPECT_EQ(got, 0);
}

// A message type the codec cannot fill is a delivery error, not a crash.
TEST_F(DeliveryTest, ReadOnlySharedMessageIsADeliveryError) {
  // Subscribe accepts this form, because its type name is exported and its signature fits. The
  // failure comes at delivery, since a const Note can't be decoded into.
  auto s = Started({NewSubscriber("n", reflect::ValueOf(std::function(
                                            [](const Context&, std::shared_ptr<const Note>) {
                                              return Error();
                                            })))});
  // rfind with position 0 tests for a prefix. The rest of the type's name is left open.
  EXPECT_EQ(Publish("n", R"({"text":"x"})").Text().rfind("subscriber: cannot decode into std::shared_ptr<", 0), 0u);
  ASSERT_FALSE(s->Stop());
}

}  // namespace
}  // namespace orvex::server
