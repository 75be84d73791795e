/*
 * Checks the registry contract through the do-nothing registry, the option functions and the JSON
 * form of the records. Most tests build their own registry with NewRegister, while a few use the
 * process-wide default, so a test that replaces that default has to put it back. An Error tests
 * true when it holds a failure, so EXPECT_FALSE around a registry call means the call succeeded.
 */
#include "framework/register/register.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace orvex::registry {
namespace {

using namespace std::chrono_literals;

TEST(DefaultRegister, IsNoopAndShared) {
  auto r = DefaultRegister();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, DefaultRegister());
  EXPECT_EQ(r->String(), "noop");
  EXPECT_EQ(r->Name(), "");
}

// The saved registry goes back in at the end because the default is shared by the whole process.
// Otherwise IsNoopAndShared, run afterwards in the same process, would find the name "mine"
// instead of an empty one.
TEST(DefaultRegister, SetReplacesIt) {
  auto before = DefaultRegister();
  auto mine = NewRegister({Name("mine")});
  SetDefaultRegister(mine);
  EXPECT_EQ(DefaultRegister(), mine);
  EXPECT_EQ(DefaultRegister()->Name(), "mine");
  SetDefaultRegister(before);
}

TEST(NoopRegister, AcceptsEverythingAndStoresNothing) {
  auto r = NewRegister();
  auto ctx = Background();
  Service svc;
  svc.Name = "svc";
  svc.Nodes.push_back(std::make_shared<Node>(Node{{}, "svc-1", "127.0.0.1:1"}));
  EXPECT_FALSE(r->Connect(ctx));
  EXPECT_FALSE(r->RegisterService(ctx, svc, {RegisterTTL(10s), RegisterDomain("d")}));
  // The service registered just above is looked up by its own name, so an empty result shows that
  // nothing was stored.
  auto found = r->LookupService(ctx, "svc");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  auto all = r->ListServices(ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(r->Deregister(ctx, svc, {DeregisterDomain("d")}));
  EXPECT_FALSE(r->Disconnect(ctx));
  EXPECT_FALSE(r->Disconnect(ctx));  // in any order, any number of times
}

TEST(NoopRegister, LookupOfAnyNameIsEmpty) {
  auto r = DefaultRegister();
  for (const char* name : {"", "svc", "a.b.c", "does-not-exist"}) {
    auto found = r->LookupService(Background(), name);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_TRUE(found->empty()) << name;
  }
}

TEST(NoopRegister, WatchDefaultsToDomainVoduzAndNextReturnsNothingAtOnce) {
  auto w = NewRegister()->Watch(Background());
  ASSERT_TRUE(w.ok());
  // Options is a member of NoopWatcher and not of the Watcher interface, hence the cast. The raw
  // pointer is borrowed from w, which has to stay alive while nw is used.
  auto* nw = dynamic_cast<NoopWatcher*>(w->get());
  ASSERT_NE(nw, nullptr);
  EXPECT_EQ(nw->Options().Domain, "voduz");
  EXPECT_EQ(nw->Options().Service, "");
  // Repeated calls show that having no event is the steady answer and not just the first one. Each
  // result is ok and holds a null pointer.
  for (int i = 0; i < 3; ++i) {
    auto next = (*w)->Next();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, nullptr);
  }
  (*w)->Stop();

  auto w2 = NewRegister()->Watch(Background(), {WatchService("s"), WatchDomain("x")});
  ASSERT_TRUE(w2.ok());
  auto* nw2 = dynamic_cast<NoopWatcher*>(w2->get());
  ASSERT_NE(nw2, nullptr);
  EXPECT_EQ(nw2->Options().Service, "s");
  EXPECT_EQ(nw2->Options().Domain, "x");
}

TEST(NoopRegister, InitWithContextReplacesTheContext) {
  auto r = NewRegister();
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(r->Init({Context(ctx), Name("n"), Addrs({"a:1", "b:2"})}));
  // The options are copied out before cancel runs, so the last check on Context proves that the
  // copy still shares its cancellation state with ctx.
  auto o = r->Options();
  cancel();
  EXPECT_TRUE(o.Context.IsDone());  // the very context given
  EXPECT_EQ(o.Name, "n");
  EXPECT_EQ(r->Name(), "n");
  EXPECT_EQ(o.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(RegisterOptions, Defaults) {
  auto o = NewOptions();
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_EQ(o.TLSConfig, nullptr);
  EXPECT_EQ(o.Timeout, 0ns);

  // Options run in list order and the last write wins: TTL becomes 1s, then 2s, and the domain set
  // between them is untouched.
  auto ro = NewRegisterOptions({RegisterTTL(1s), RegisterDomain("a"), RegisterTTL(2s)});
  EXPECT_EQ(ro.TTL, 2s);
  EXPECT_EQ(ro.Domain, "a");
  EXPECT_EQ(ro.Attempts, 0);
  EXPECT_EQ(NewDeregisterOptions({DeregisterDomain("z")}).Domain, "z");
  EXPECT_EQ(NewDeregisterOptions().Domain, "voduz");
}

TEST(Records, SerialiseWithTheirKeys) {
  Service s;
  s.Name = "greeter";
  s.Version = "1.0";
  s.Metadata = metadata::Metadata(metadata::Metadata::Map{{"k", "v"}});
  // Metadata is left unset on the endpoint so that the JSON shows null for it, unlike the maps of
  // the service and the node.
  auto ep = std::make_shared<Endpoint>();
  ep->Name = "Greeter.Hello";
  ep->Request = "HelloRequest";
  ep->Response = "HelloReply";
  s.Endpoints.push_back(ep);
  auto node = std::make_shared<Node>();
  node->ID = "greeter-1";
  node->Address = "10.0.0.1:8080";
  node->Metadata = metadata::Metadata(metadata::Metadata::Map{{"register", "noop"}});
  s.Nodes.push_back(node);

  nlohmann::json j = s;
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "name": "greeter", "version": "1.0", "metadata": {"k": "v"},
    "endpoints": [{"request": "HelloRequest", "response": "HelloReply", "metadata": null,
                   "name": "Greeter.Hello"}],
    "nodes": [{"metadata": {"register": "noop"}, "id": "greeter-1", "address": "10.0.0.1:8080"}]
  })"));

  // Reading the JSON back must turn the null metadata into an absent one.
  Service back = j.get<Service>();
  EXPECT_EQ(back.Name, "greeter");
  EXPECT_EQ(back.Version, "1.0");
  EXPECT_EQ(back.Metadata.Get("k").first, "v");
  ASSERT_EQ(back.Endpoints.size(), 1u);
  EXPECT_EQ(back.Endpoints[0]->Name, "Greeter.Hello");
  EXPECT_TRUE(back.Endpoints[0]->Metadata.IsAbsent());
  ASSERT_EQ(back.Nodes.size(), 1u);
  EXPECT_EQ(back.Nodes[0]->Address, "10.0.0.1:8080");
  EXPECT_EQ(back.Nodes[0]->Metadata.Get("register").first, "noop");
}

}  // namespace
}  // namespace orvex::registry
