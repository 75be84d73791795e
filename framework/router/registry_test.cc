// The router over a registry, against an in-memory registry whose watch yields each change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "framework/base/chan.h"
#include "framework/router/router.h"

namespace orvex::router {
namespace {

using namespace std::chrono_literals;

// Keeps nodes by service and node id; every change goes to each open watch.
class MemoryRegister final : public registry::Register {
 public:
  Error Connect(const orvex::Context&) override { return {}; }
  Error Disconnect(const orvex::Context&) override { return {}; }
  Error Init(const std::vector<registry::Option>&) override { return {}; }
  std::string Name() const override { return ""; }
  registry::Options Options() const override { return {}; }
  std::string String() const override { return "memory"; }

  Error RegisterService(const orvex::Context&, const registry::Service& svc,
                        const std::vector<registry::RegisterOption>&) override {
    // The lock covers both the change and its event, so watches see events in the order the
    // changes were made.
    std::lock_guard lk(mu_);
    for (const auto& n : svc.Nodes) {
      // Must be read before the assignment below, which would make each node look like an existing
      // one.
      const bool existed = nodes_[svc.Name].contains(n->ID);
      nodes_[svc.Name][n->ID] = *n;
      EmitLocked(existed ? "update" : "create", svc.Name, *n);
    }
    return {};
  }
  Error Deregister(const orvex::Context&, const registry::Service& svc,
                   const std::vector<registry::DeregisterOption>&) override {
    std::lock_guard lk(mu_);
    for (const auto& n : svc.Nodes) {
      // Removing an unknown node emits nothing. The event carries the caller's node, so its
      // address may be empty; the router deletes by id alone.
      if (nodes_[svc.Name].erase(n->ID) > 0) EmitLocked("delete", svc.Name, *n);
    }
    return {};
  }
  Result<registry::Services> LookupService(const orvex::Context&, const std::string& name,
                                           const std::vector<registry::LookupOption>&) override {
    // Counted before anything can fail. The tests tell a cached answer from a registry one by
    // whether this number moved.
    ++lookups;
    std::lock_guard lk(mu_);
    if (lookup_error_) return lookup_error_;
    registry::Services out;
    // An unknown service, or one whose nodes are all gone, is a success with an empty list; it is
    // the router that turns this into ErrRouteNotFound.
    if (auto it = nodes_.find(name); it != nodes_.end() && !it->second.empty()) out.push_back(ServiceLocked(name));
    return out;
  }
  Result<registry::Services> ListServices(const orvex::Context&, const std::vector<registry::ListOption>&) override {
    ++lists;
    std::lock_guard lk(mu_);
    registry::Services out;
    for (const auto& [name, nodes] : nodes_) out.push_back(ServiceLocked(name));
    return out;
  }
  Result<std::shared_ptr<registry::Watcher>> Watch(const orvex::Context&,
                                                   const std::vector<registry::WatchOption>&) override {
    ++watches;
    std::lock_guard lk(mu_);
    if (watch_error_) return watch_error_;
    auto w = std::make_shared<ChanWatcher>();
    // A watch sees only changes made after this point, with no replay of earlier nodes. The router
    // therefore has to look up or list what existed before.
    watchers_.push_back(w);
    return std::shared_ptr<registry::Watcher>(w);
  }

  // Ends every open watch with an error, as a registry that lost its back end does.
  void BreakWatches() {
    std::lock_guard lk(mu_);
    // Closing the channel makes Next() return an error, on which the router drops its cache and
    // opens a new watch after a pause. Clearing the list lets OpenWatches() count only watches
    // made since.
    for (auto& w : watchers_) w->Stop();
    watchers_.clear();
  }
  size_t OpenWatches() {
    std::lock_guard lk(mu_);
    return watchers_.size();
  }

  // Later lookups (watches) fail with `err`; none when empty.
  void FailLookups(Error err) {
    std::lock_guard lk(mu_);
    lookup_error_ = std::move(err);
  }
  void FailWatches(Error err) {
    std::lock_guard lk(mu_);
    watch_error_ = std::move(err);
  }

  // Atomic because the router's watch thread and the lookup threads raise them while a test reads
  // them. Direct calls by a test count too.
  std::atomic<int> lookups{0}, lists{0}, watches{0};

 private:
  class ChanWatcher final : public registry::Watcher {
   public:
    Result<std::shared_ptr<registry::Result>> Next() override {
      auto r = ch.Recv();
      // A closed channel must give an error, not a null result: the router takes null to mean a
      // registry without events and leaves its cache off for good.
      if (!r) return Error::New("watcher stopped");
      return *r;
    }
    void Stop() override { ch.Close(); }
    Chan<std::shared_ptr<registry::Result>> ch{1024};
  };

  // Needs mu_ held. The nodes are copies, so later changes don't reach a service already handed
  // out, and they come in order of node id.
  std::shared_ptr<registry::Service> ServiceLocked(const std::string& name) {
    auto svc = std::make_shared<registry::Service>();
    svc->Name = name;
    for (const auto& [id, n] : nodes_[name]) svc->Nodes.push_back(std::make_shared<registry::Node>(n));
    return svc;
  }
  // Needs mu_ held. Each event names one node, and all open watches share the same result object.
  void EmitLocked(const std::string& action, const std::string& name, const registry::Node& n) {
    auto r = std::make_shared<registry::Result>();
    r->Action = action;
    r->Service = std::make_shared<registry::Service>();
    r->Service->Name = name;
    r->Service->Nodes.push_back(std::make_shared<registry::Node>(n));
    for (auto& w : watchers_) w->ch.Send(r);
  }

  std::mutex mu_;
  Error lookup_error_, watch_error_;
  std::map<std::string, std::map<std::string, registry::Node>> nodes_;
  std::vector<std::shared_ptr<ChanWatcher>> watchers_;
};

registry::Service Svc(const std::string& name, const std::string& id, const std::string& addr) {
  registry::Service s;
  s.Name = name;
  auto n = std::make_shared<registry::Node>();
  n->ID = id;
  n->Address = addr;
  s.Nodes.push_back(n);
  return s;
}

// A failed lookup becomes a single element such as "error: registry down", so a mismatch shows the
// cause. Its size is then 1, not 0, which is why a wait for size 1 is followed by a check of the
// address.
std::vector<std::string> Addresses(const Result<std::vector<Route>>& routes) {
  std::vector<std::string> out;
  if (!routes.ok()) return {"error: " + routes.error().Text()};
  for (const auto& r : *routes) out.push_back(r.Address);
  return out;
}

// Calls fn repeatedly until it returns true, so fn must bear repetition. The call after the
// deadline gives a thread that was held up one last chance.
template <typename Fn>
bool Eventually(Fn fn, std::chrono::nanoseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(5ms);  // the watch thread applies events on its own
  }
  return fn();
}

// Waits until the router answers from its cache (its watch runs): a name asked twice in a row
// then costs at most one registry lookup.
bool WaitCaching(Router& r, MemoryRegister& reg) {
  // "probe" is never registered, and this relies on the router caching empty answers too. With the
  // watch running, the first lookup stores the empty entry and the second leaves the counter
  // alone; without it, both reach the registry and the counter moves.
  return Eventually([&] {
    (void)r.Lookup({QueryService("probe")});
    const int before = reg.lookups.load();
    (void)r.Lookup({QueryService("probe")});
    return reg.lookups.load() == before;
  });
}

// Precache is off here, so a service enters the cache through its first lookup and is then kept
// current by events alone.
TEST(RegistryRouter, LooksUpOnceThenFollowsTheWatch) {
  auto reg = std::make_shared<MemoryRegister>();
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "a", "10.0.0.1:1"), {}));
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "b", "10.0.0.2:1"), {}));
  auto r = NewRegistryRouter({Register(reg)});
  EXPECT_EQ(r->String(), "registry");
  ASSERT_FALSE(r->Init());
  ASSERT_TRUE(WaitCaching(*r, *reg));
  // Taken after the wait, whose probes raise the counter by an unknown amount.
  const int base = reg->lookups.load();

  auto routes = r->Lookup({QueryService("greeter")});
  // Routes are kept in a map by node id, so "a" comes before "b" whatever the order of
  // registration.
  EXPECT_EQ(Addresses(routes), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:1"}));
  ASSERT_TRUE(routes.ok());
  EXPECT_EQ((*routes)[0].Service, "greeter");
  EXPECT_EQ((*routes)[0].Network, "voduz");
  for (int i = 0; i < 5; ++i) (void)r->Lookup({QueryService("greeter")});
  EXPECT_EQ(reg->lookups.load(), base + 1);  // the rest came from the cache

  ASSERT_FALSE(reg->Deregister(Background(), Svc("greeter", "a", "10.0.0.1:1"), {}));
  // Needs polling because the watch thread applies the event later. These lookups are answered
  // from the cache and leave the counter alone.
  EXPECT_TRUE(Eventually([&] { return Addresses(r->Lookup({QueryService("greeter")})).size() == 1; }));
  EXPECT_EQ(Addresses(r->Lookup({QueryService("greeter")})), std::vector<std::string>{"10.0.0.2:1"});
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "c", "10.0.0.3:1"), {}));
  EXPECT_TRUE(Eventually([&] { return Addresses(r->Lookup({QueryService("greeter")})).size() == 2; }));
  ASSERT_FALSE(reg->Deregister(Background(), Svc("greeter", "b", "10.0.0.2:1"), {}));
  ASSERT_FALSE(reg->Deregister(Background(), Svc("greeter", "c", "10.0.0.3:1"), {}));
  // With its last node gone the service stays cached as an empty entry, which the router reports
  // as ErrRouteNotFound without asking the registry.
  EXPECT_TRUE(Eventually([&] { return !r->Lookup({QueryService("greeter")}).ok(); }));
  auto none = r->Lookup({QueryService("greeter")});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrRouteNotFound()));
  // One registry lookup served the whole test since base: additions, removals and the final miss
  // all came through the watch.
  EXPECT_EQ(reg->lookups.load(), base + 1);
  ASSERT_FALSE(r->Close());
}

TEST(RegistryRouter, PrecacheListsAtInit) {
  auto reg = std::make_shared<MemoryRegister>();
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "a", "10.0.0.1:1"), {}));
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("other", "x", "10.0.0.9:1"), {}));
  auto r = NewRegistryRouter({Register(reg), Precache(true)});
  ASSERT_FALSE(r->Init());
  // At least one, not exactly one: the watch thread lists again when its watch opens, and a
  // listing overtaken by an event is repeated.
  EXPECT_GE(reg->lists.load(), 1);  // at Init, before it returned
  // Until the watch runs lookups ask the registry; a name asked twice in a row costs one
  // registry lookup at most once the cache is in use.
  ASSERT_TRUE(Eventually([&] {
    const int before = reg->lookups.load();
    (void)r->Lookup({QueryService("probe")});
    return reg->lookups.load() == before;
  }));
  const int base = reg->lookups.load();
  EXPECT_EQ(Addresses(r->Lookup({QueryService("greeter")})), std::vector<std::string>{"10.0.0.1:1"});
  EXPECT_EQ(Addresses(r->Lookup({QueryService("other")})), std::vector<std::string>{"10.0.0.9:1"});
  // Holds whichever finishes first, the listing or the opening of the watch: an early listing is
  // set aside and copied into the cache when the watch starts.
  EXPECT_EQ(reg->lookups.load(), base);  // both came from the listing
  // A service that appears later is cached from its watch event.
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("late", "l", "10.0.0.5:1"), {}));
  EXPECT_TRUE(Eventually([&] { return Addresses(r->Lookup({QueryService("late")})).size() == 1; }));
  // Read afresh because the polling above may have reached the registry before the event was
  // applied. By now that answer or the event has put "late" in the cache.
  const int after = reg->lookups.load();
  EXPECT_EQ(Addresses(r->Lookup({QueryService("late")})), std::vector<std::string>{"10.0.0.5:1"});
  EXPECT_EQ(reg->lookups.load(), after);
}

TEST(RegistryRouter, AskTheRegistryWhileNoWatchRuns) {
  auto reg = std::make_shared<MemoryRegister>();
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "a", "10.0.0.1:1"), {}));
  // Set before Init, which starts the watch thread; otherwise a first watch could succeed.
  reg->FailWatches(Error::New("watch refused"));
  auto r = NewRegistryRouter({Register(reg)});
  ASSERT_FALSE(r->Init());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Addresses(r->Lookup({QueryService("greeter")})), std::vector<std::string>{"10.0.0.1:1"});
  }
  // Exactly one registry lookup per call, as nothing is cached while no watch is open.
  EXPECT_EQ(reg->lookups.load(), 3);
  // The watch is made again once the registry allows it; a broken one too.
  reg->FailWatches(Error());
  // The router retries after pauses that start at 100 ms and double up to 2 s, which fits into the
  // 5 s limit.
  ASSERT_TRUE(WaitCaching(*r, *reg));
  reg->BreakWatches();
  // Waited for first, because until the watch thread notices the break the old cache could still
  // answer and satisfy WaitCaching too early.
  ASSERT_TRUE(Eventually([&] { return reg->OpenWatches() == 1; }));
  ASSERT_TRUE(WaitCaching(*r, *reg));

  // A registry's failure reaches the caller unchanged.
  reg->FailLookups(Error::New("registry down"));
  // A name not asked for before, so the cache can't answer and the registry's error has to show.
  auto failed = r->Lookup({QueryService("unknown")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "registry down");
  // A query without a service is turned down before the registry is asked; otherwise this would be
  // "registry down" as well.
  EXPECT_TRUE(r->Lookup({}).error().Is(ErrRouteNotFound()));
}

TEST(RegistryRouter, OverTheDefaultRegistry) {
  // The do-nothing registry has no events: every lookup asks it, none finds a route.
  auto r = NewRegistryRouter();
  // Init succeeds, so the default options do carry a registry. Once its watch yields a null
  // result, the watch thread just waits for Close, which the router's destructor calls.
  ASSERT_FALSE(r->Init());
  for (int i = 0; i < 2; ++i) {
    auto routes = r->Lookup({QueryService("greeter")});
    ASSERT_FALSE(routes.ok());
    EXPECT_TRUE(routes.error().Is(ErrRouteNotFound()));
  }
}

TEST(RegistryRouter, ConcurrentLookupsWhileNodesChange) {
  auto reg = std::make_shared<MemoryRegister>();
  // This node is never removed, so at each moment a correct answer holds at least one route, and
  // readers may treat an error or an empty list as a failure.
  ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", "keep", "10.0.0.1:1"), {}));
  auto r = NewRegistryRouter({Register(reg)});
  ASSERT_FALSE(r->Init());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto routes = r->Lookup({QueryService("greeter")});
        // A failed ASSERT returns from the lambda only: that reader ends, while the other threads
        // and the test body go on.
        ASSERT_TRUE(routes.ok());
        ASSERT_FALSE(routes->empty());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Appended: `"n" + std::to_string(...)` makes g++ 12 -O3 warn that the inlined insert copies
    // an impossible length (-Wstringop-overflow), a false positive of its flow analysis.
    std::string id = "n";
    // Five ids against alternating register and remove means each id gets both: n0 is registered
    // at 0, removed at 5 and registered again at 10. Removing n1 at 1 finds nothing and emits no
    // event.
    id += std::to_string(i % 5);
    if (i % 2 == 0) {
      // The port is the loop counter, so each registration brings a new address.
      std::string address = "10.0.1.1:";
      address += std::to_string(i);
      ASSERT_FALSE(reg->RegisterService(Background(), Svc("greeter", id, address), {}));
    } else {
      ASSERT_FALSE(reg->Deregister(Background(), Svc("greeter", id, ""), {}));
    }
  }
  stop = true;
  // Joined before the final comparison, and before stop and r, which the readers use by reference,
  // go out of scope.
  for (auto& t : readers) t.join();
  // Once the events are in, the cache matches the registry.
  auto truth = reg->LookupService(Background(), "greeter", {});
  ASSERT_TRUE(truth.ok());
  // Three nodes: "keep", and n1 and n3, last registered at 196 and 198. The last steps for n0, n2
  // and n4, at 195, 197 and 199, were removals.
  const size_t want = (*truth)[0]->Nodes.size();
  // Events may still be queued after the last change, so the cache is given time to catch up.
  EXPECT_TRUE(Eventually([&] { return Addresses(r->Lookup({QueryService("greeter")})).size() == want; }));
}

}  // namespace
}  // namespace orvex::router
