/*
 * Checks what server options hold by default and after options are applied, the default codecs and
 * server, the service record built for registration, and how handler endpoints get their names and
 * metadata. The option tests call NewOptions and compare fields of the returned value. The record
 * tests load options into a StateServer, pass it to NewRegisterService and inspect the single node
 * of the result. Rules about which types the Hooks option accepts are checked at compile time with
 * static_assert, so breaking one stops the build instead of failing a test.
 */
#include "framework/server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/register/register_testing.h"
#include "framework/server/handler.h"
#include "framework/server/server_test_util.h"

namespace orvex::server {
namespace {

using namespace std::chrono_literals;
using testing::StateServer;

// Compares each component with the result of its Default function, which passes only while
// NewOptions hands out the same shared default instead of building a fresh one per call.
TEST(NewOptions, Defaults) {
  const Options o = NewOptions();
  EXPECT_EQ(o.Name, "server");
  EXPECT_EQ(o.Version, "latest");
  EXPECT_EQ(o.Address, "127.0.0.1:0");
  EXPECT_EQ(o.Namespace, "voduz");
  EXPECT_EQ(o.RegisterInterval, 30s);
  EXPECT_EQ(o.RegisterTTL, 90s);
  EXPECT_EQ(o.GracefulTimeout, 5s);
  EXPECT_EQ(o.RegisterAttempts, 0);
  EXPECT_EQ(o.DeregisterAttempts, 0);
  EXPECT_EQ(o.MaxConn, 0);
  EXPECT_EQ(o.MaxWait, 0s);
  EXPECT_TRUE(o.Codecs.empty());
  // Absent and empty are different states: the default map must be there and hold nothing.
  EXPECT_FALSE(o.Metadata.IsAbsent());
  EXPECT_EQ(o.Metadata.Len(), 0u);
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_FALSE(o.Context.IsDone());
  EXPECT_EQ(o.Broker, broker::DefaultBroker());
  EXPECT_EQ(o.Register, registry::DefaultRegister());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_EQ(o.Transport, transport::DefaultTransport());
  EXPECT_FALSE(o.Listener);
  EXPECT_FALSE(o.Wait);
  EXPECT_FALSE(o.TLSConfig);
  EXPECT_TRUE(o.Advertise.empty());
  // Asserted rather than expected because the next line calls it. A false Error from that call
  // means the default check lets registration go ahead.
  ASSERT_TRUE(o.RegisterCheck);
  EXPECT_FALSE(o.RegisterCheck(Background()));
  EXPECT_FALSE(o.Id.empty());
  // A second call must give another id, so the default cannot be a constant.
  EXPECT_NE(o.Id, NewOptions().Id);
}

// Writes through one Options value and reads through the other. A default map shared between calls
// would show up as length 1 in b instead of 0.
TEST(NewOptions, EachCallHasItsOwnMaps) {
  Options a = NewOptions();
  Options b = NewOptions();
  a.Metadata.Set("k", "v");
  EXPECT_EQ(b.Metadata.Len(), 0u);
}

TEST(NewOptions, OptionsApplyInOrder) {
  // Name is given twice on purpose: "a" is set first and then overwritten, so ending with "b"
  // shows that options run from left to right.
  const Options o = NewOptions({Name("a"), Name("b"), Version("v1"), Address("10.0.0.1:80"),
                                Id("id1"), RegisterTTL(3s), RegisterInterval(2s), MaxWait(7s)});
  EXPECT_EQ(o.Name, "b");
  EXPECT_EQ(o.Version, "v1");
  EXPECT_EQ(o.Address, "10.0.0.1:80");
  EXPECT_EQ(o.Id, "id1");
  EXPECT_EQ(o.RegisterTTL, 3s);
  EXPECT_EQ(o.RegisterInterval, 2s);
  EXPECT_EQ(o.MaxWait, 7s);
}

TEST(NewOptions, LaterCodecForTheSameContentTypeWins) {
  auto first = codec::NewCodec();
  auto second = codec::NewCodec();
  auto other = codec::NewCodec();
  const Options o = NewOptions({Codec("application/json", first), Codec("text/plain", other),
                                Codec("application/json", second)});
  // Three options cover two content types, so two entries remain. Comparing codec pointers then
  // tells which of the two JSON codecs stayed.
  ASSERT_EQ(o.Codecs.size(), 2u);
  EXPECT_EQ(o.Codecs.at("application/json"), second);
  EXPECT_EQ(o.Codecs.at("text/plain"), other);
}

TEST(NewOptions, HooksAndWrappersAppend) {
  HookHandler h1 = [](FuncHandler f) { return f; };
  HookSubHandler h2 = [](FuncSubHandler f) { return f; };
  // The first Hooks call adds one entry and the second adds two, giving three. A later call that
  // replaced the list would leave two.
  const Options o = NewOptions({Hooks({h1}), Hooks({h2, options::HookFor<Options>()}),
                                WrapHandler([](HandlerFunc f) { return f; }),
                                WrapSubscriber([](SubscriberFunc f) { return f; })});
  ASSERT_EQ(o.Hooks.size(), 3u);
  auto it = o.Hooks.begin();
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so each line
  // checks both the type and the position of an entry.
  EXPECT_NE(std::any_cast<HookHandler>(&*it++), nullptr);
  EXPECT_NE(std::any_cast<HookSubHandler>(&*it++), nullptr);
  EXPECT_FALSE(it->has_value());  // the absent entry stays absent
  EXPECT_EQ(o.HdlrWrappers.size(), 1u);
  EXPECT_EQ(o.SubWrappers.size(), 1u);
}

// The Hooks option takes the server's hook types only. A handler wrapper has the shape of a hook
// but is a type of its own, so it does not compile as a hook, nor does a lambda, a plain value or
// another component's hook.
template <typename H>
constexpr bool kHooksTake = requires(H h) { Hooks({h}); };
// Given a name so that decltype can supply its closure type to the check below.
auto same_shape = [](FuncHandler f) { return f; };
static_assert(kHooksTake<HookHandler> && kHooksTake<HookSubHandler>);
static_assert(!kHooksTake<HandlerWrapper> && !kHooksTake<SubscriberWrapper>);
static_assert(!kHooksTake<decltype(same_shape)>, "a lambda must be converted to the hook type");
static_assert(!kHooksTake<FuncHandler> && !kHooksTake<int> && !kHooksTake<options::Hook>);
static_assert(!kHooksTake<broker::HookPublish>, "another component's hook is refused");

TEST(NewOptions, WrapperInHooksIsNotAHook) {
  static_assert(!std::is_convertible_v<HandlerWrapper, options::HookFor<Options>>);
  int wrapped = 0;
  // Counts how often the wrapper itself is applied, not how often a handler runs, so zero after
  // ApplyHooks means w was never handed a function to wrap.
  HandlerWrapper w = [&](HandlerFunc f) {
    ++wrapped;
    return f;
  };
  // Given where wrappers go, it stays out of Hooks: applying the hooks does not run it.
  const Options o = NewOptions({WrapHandler(w)});
  EXPECT_TRUE(o.Hooks.empty());
  FuncHandler base = [](const Context&, const std::shared_ptr<Request>&, codec::AnyRef) {
    return Error();
  };
  options::ApplyHooks<HookHandler>(o.Hooks, base);
  EXPECT_EQ(wrapped, 0);
}

// Covers both forms of Wait: with a group, the wrapper must hold that very pointer and start with
// no waiters; without one, it must create a group of its own.
TEST(NewOptions, WaitWrapsTheGivenOrANewPlatformGroup) {
  auto platform = std::make_shared<sync::PlatformWaitGroup>();
  const Options given = NewOptions({Wait(platform)});
  ASSERT_TRUE(given.Wait);
  EXPECT_EQ(given.Wait->Platform(), platform);
  EXPECT_EQ(given.Wait->Waiters(), 0);

  const Options fresh = NewOptions({Wait()});
  ASSERT_TRUE(fresh.Wait);
  EXPECT_TRUE(fresh.Wait->Platform());
  EXPECT_NE(fresh.Wait->Platform(), platform);
}

TEST(NewHandlerOptions, Defaults) {
  const HandlerOptions o = NewHandlerOptions();
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_TRUE(o.Metadata.empty());
}

TEST(NewSubscriberOptions, Defaults) {
  const SubscriberOptions o = NewSubscriberOptions();
  EXPECT_TRUE(o.AutoAck);
  EXPECT_FALSE(o.BodyOnly);
  EXPECT_TRUE(o.Queue.empty());
  EXPECT_EQ(o.BatchSize, 0);
  EXPECT_EQ(o.BatchWait, 0s);
  EXPECT_FALSE(o.Context.IsAbsent());
  // An option is a callable that edits the struct once the defaults are in place: AutoAck starts
  // as true and the lambda turns it off.
  const SubscriberOptions changed =
      NewSubscriberOptions({[](SubscriberOptions& s) { s.AutoAck = false; }});
  EXPECT_FALSE(changed.AutoAck);
}

TEST(DefaultCodecs, HoldTheDefaultCodecForOctetStreams) {
  const CodecMap codecs = DefaultCodecs();
  ASSERT_EQ(codecs.size(), 1u);
  // Stops on a null codec, since the next line dereferences it. A key that is not in the map makes
  // at() throw, which also fails the test.
  ASSERT_TRUE(codecs.at("application/octet-stream"));
  EXPECT_EQ(codecs.at("application/octet-stream")->String(), "noop");
}

TEST(DefaultServer, IsOneNoopServer) {
  auto s = DefaultServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "noop");
  EXPECT_EQ(s->Name(), "server");
  // Both calls must return the same instance, so a change made to the default server is seen by
  // later users of it.
  EXPECT_EQ(DefaultServer(), s);
}

// One row of the address table. The name becomes part of the test's name, so it must be unique and
// made of characters that GoogleTest accepts there. The want_error text is compared only when
// want_address is empty.
struct RegisterServiceCase {
  std::string name;
  std::string address;
  std::string advertise;
  std::string want_address;  // empty: the call fails
  std::string want_error;
};

class NewRegisterServiceTest : public ::testing::TestWithParam<RegisterServiceCase> {};

// The advertised address wins when it is set, otherwise the listen address is published. The node
// id joins service name and id with a dash: "svc" and "abc" give "svc-abc".
TEST_P(NewRegisterServiceTest, PublishesTheAdvertisedAddress) {
  const RegisterServiceCase& c = GetParam();
  Options o = NewOptions({Name("svc"), Id("abc"), Version("1.2"), Address(c.address)});
  o.Advertise = c.advertise;
  StateServer s(o, Dialect::Default(), "noop");
  auto rec = NewRegisterService(s);
  if (c.want_address.empty()) {
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().Text(), c.want_error);
    return;
  }
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  // Two dereferences: the first opens the result, the second the pointer to the record inside it.
  const registry::Service& svc = **rec;
  EXPECT_EQ(svc.Name, "svc");
  EXPECT_EQ(svc.Version, "1.2");
  EXPECT_FALSE(svc.Metadata.IsAbsent());
  EXPECT_EQ(svc.Metadata.Len(), 0u);
  EXPECT_TRUE(svc.Endpoints.empty());
  ASSERT_EQ(svc.Nodes.size(), 1u);
  EXPECT_EQ(svc.Nodes[0]->ID, "svc-abc");
  EXPECT_EQ(svc.Nodes[0]->Address, c.want_address);
}

// Port 0 and the brackets around an IPv6 host are published as given. Only "localhost" fails,
// because it cannot be split into host and port. The lambda at the end names each case after its
// row, such as Addresses/NewRegisterServiceTest.PublishesTheAdvertisedAddress/NoPort.
INSTANTIATE_TEST_SUITE_P(
    Addresses, NewRegisterServiceTest,
    ::testing::Values(
        RegisterServiceCase{"Advertise", "127.0.0.1:0", "10.0.0.5:8080", "10.0.0.5:8080", ""},
        RegisterServiceCase{"AddressWhenNoAdvertise", "127.0.0.1:0", "", "127.0.0.1:0", ""},
        RegisterServiceCase{"BracketedIPv6", "[::1]:9000", "", "[::1]:9000", ""},
        RegisterServiceCase{"HostName", "localhost:1234", "", "localhost:1234", ""},
        RegisterServiceCase{"NoPort", "localhost", "", "",
                            "address localhost: missing port in address"}),
    [](const auto& info) { return info.param.name; });

TEST(NewRegisterService, NodeMetadataKeepsOptionsButNotTheKindKeys) {
  Options o = NewOptions({Name("svc"), Id("1")});
  o.Metadata.Set("zone", "eu", "server", "mine");
  // Raw writes the key exactly as spelled here, which is the spelling the record uses for its own
  // entries, so the two really collide and the component's String() value must win.
  o.Metadata.Raw()["broker"] = "mine";
  o.Metadata.Raw()["register"] = "mine";
  auto reg = std::make_shared<registry::FakeRegister>("fakereg");
  o.Register = reg;
  o.Broker = std::make_shared<testing::FakeBroker>();
  StateServer s(o, Dialect::Grpc(), "grpc");
  auto rec = NewRegisterService(s);
  ASSERT_TRUE(rec.ok());
  const auto& md = (*rec)->Nodes[0]->Metadata;
  EXPECT_EQ(md.Get("Zone").first, "eu");
  EXPECT_EQ(md.Raw().at("server"), "grpc");
  EXPECT_EQ(md.Raw().at("broker"), "fakebroker");
  EXPECT_EQ(md.Raw().at("register"), "fakereg");
  // The options' own map is not the node's.
  EXPECT_EQ(o.Metadata.Raw().at("broker"), "mine");
}

// Endpoint names are joined from handler and method, "Greeter" and "Hello" giving "Greeter.Hello",
// and that full name is the key for looking up metadata. An entry that matches no endpoint adds
// none, but it stays in the handler's options, hence the size of 2 at the end.
TEST(Handlers, EndpointsAreNamedByTypeAndTakeListedMetadata) {
  auto ep = [](std::string method) {
    auto e = std::make_shared<registry::Endpoint>();
    e->Name = std::move(method);
    e->Request = "Req";
    e->Response = "Rsp";
    e->Metadata = metadata::New();
    return e;
  };
  HandlerOption md = [](HandlerOptions& o) {
    metadata::Metadata m = metadata::New();
    m.Raw()["auth"] = "none";
    o.Metadata["Greeter.Hello"] = m;
    metadata::Metadata unused = metadata::New();
    unused.Raw()["x"] = "y";
    o.Metadata["Greeter.Missing"] = unused;
  };
  auto h = NewHandlerWithEndpoints(std::string("object"), "Greeter", {ep("Bye"), ep("Hello")}, {md});
  EXPECT_EQ(h->Name(), "Greeter");
  EXPECT_EQ(std::any_cast<std::string>(h->Object()), "object");
  ASSERT_EQ(h->Endpoints().size(), 2u);
  // The endpoints keep the order of the given list, which the checks by index rely on.
  EXPECT_EQ(h->Endpoints()[0]->Name, "Greeter.Bye");
  EXPECT_EQ(h->Endpoints()[0]->Metadata.Len(), 0u);
  EXPECT_EQ(h->Endpoints()[1]->Name, "Greeter.Hello");
  EXPECT_EQ(h->Endpoints()[1]->Request, "Req");
  EXPECT_EQ(h->Endpoints()[1]->Response, "Rsp");
  ASSERT_EQ(h->Endpoints()[1]->Metadata.Len(), 1u);
  EXPECT_EQ(h->Endpoints()[1]->Metadata.Raw().at("auth"), "none");
  EXPECT_EQ(h->Options().Metadata.size(), 2u);
}

TEST(Handlers, WithoutFittingMethodsTheHandlerHasNoEndpoints) {
  auto h = NewHandlerWithEndpoints(1, "Empty", {});
  EXPECT_EQ(h->Name(), "Empty");
  EXPECT_TRUE(h->Endpoints().empty());
}

}  // namespace
}  // namespace orvex::server
