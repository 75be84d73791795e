// The etcd registry against Debian's etcd: one single-member cluster for the binary, and a
// three-member one for the failover cases.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "framework/codec/json.h"
#include "framework/logger/logger_test_util.h"
#include "framework/router/router.h"
#include "modules/etcd/etcd.h"
#include "modules/etcd/internal/keys.h"
#include "modules/etcd/internal/kv.h"
#include "modules/etcd/testing/etcd_server.h"

namespace orvex::etcd {
namespace {

using namespace std::chrono_literals;
using etcdtesting::Cluster;

// Builds a one-node record, the smallest that can be registered. Nothing is checked here, so a
// case can pass an empty address to get a record that must be refused.
std::shared_ptr<registry::Service> Record(const std::string& name, const std::string& version,
                                          const std::string& node, const std::string& address) {
  auto svc = std::make_shared<registry::Service>();
  svc->Name = name;
  svc->Version = version;
  auto n = std::make_shared<registry::Node>();
  n->ID = node;
  n->Address = address;
  svc->Nodes.push_back(n);
  return svc;
}

// The next watch result within `timeout`, or an error (the watcher is stopped then).
Result<std::shared_ptr<registry::Result>> NextWithin(const std::shared_ptr<registry::Watcher>& w,
                                                     std::chrono::nanoseconds timeout = 10s) {
  // The lambda holds its own copy of the shared pointer, so the watcher lives as long as the
  // thread that waits in Next.
  auto f = std::async(std::launch::async, [w] { return w->Next(); });
  if (f.wait_for(timeout) != std::future_status::ready) {
    // Stop has to come before get: Next blocks until an event arrives or the watcher ends, so
    // waiting for the thread first could hang the whole binary.
    w->Stop();
    (void)f.get();
    return Error::New("no watch result in time");
  }
  return f.get();
}

// Whether `fn` holds within `timeout`, polling every 50 ms (the state is in another process).
template <typename Fn>
bool Eventually(Fn fn, std::chrono::nanoseconds timeout = 10s) {
  // The steady clock keeps the deadline right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so a state reached during the final sleep still counts. It
  // also means that fn runs at least once, even with a zero timeout.
  return fn();
}

// The cases share one single-member cluster, since starting etcd for each would be slow, but each
// gets a fresh registry, logger and raw client. What one case leaves in etcd stays there for the
// next, so isolation rests on the domain that SetUp picks.
class EtcdRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = Cluster::Start(1);
    // A failed start returns from here with cluster_ still null, which SetUp tests before it
    // touches the cluster.
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cluster_ = std::move(c).value();
  }
  static void TearDownTestSuite() {
    // Ends the cluster while the test program is still running normally, not during the
    // destruction of statics.
    cluster_.reset();
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "no etcd";
    // A case that kills the member and then fails an assertion leaves it down. Starting it again
    // here keeps that failure from spreading to the cases that follow.
    if (!cluster_->Running(0)) {
      // The calls that return an Error give a true value on failure, hence ASSERT_FALSE for
      // success here and throughout.
      ASSERT_FALSE(cluster_->Restart(0));
    }
    // Every case in a domain of its own.
    domain_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Records the registry's messages, so that cases can search and count them.
    log_ = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
    reg_ = NewRegister({registry::Addrs(cluster_->ClientAddrs()), registry::Timeout(2s), registry::Logger(log_)});
    ASSERT_FALSE(reg_->Init());
    ASSERT_FALSE(reg_->Connect(Background()));
    // A second client that bypasses the registry: it shows what etcd really holds and can change
    // keys without the registry knowing.
    raw_ = std::make_unique<internal::Client>(cluster_->ClientAddrs(), 2s);
  }

  // The default of 10 s outlasts the steps of a case that doesn't refresh its records. Cases about
  // expiry pass 1s instead.
  std::vector<registry::RegisterOption> In(std::chrono::nanoseconds ttl = 10s) {
    return {registry::RegisterDomain(domain_), registry::RegisterTTL(ttl)};
  }

  // The stored key-value of `key`, if any (read straight from etcd).
  std::optional<mvccpb::KeyValue> Stored(const std::string& key) {
    // Without a range_end the request matches exactly this key, so there is at most one result.
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    auto r = raw_->Range(Background(), req);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. A failed read is therefore reported as a test failure and then looks like a missing
    // key.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok() || r->kvs_size() == 0) return std::nullopt;
    return r->kvs(0);
  }
  // Stores a value as it is, even one that the registry would refuse to write. The key has no
  // lease, so it stays in the cluster after the case ends.
  void Put(const std::string& key, const std::string& value) {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    auto r = raw_->Put(Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  static inline std::unique_ptr<Cluster> cluster_;
  std::string domain_;
  std::shared_ptr<logger::RecordingLogger> log_;
  std::shared_ptr<registry::Register> reg_;
  std::unique_ptr<internal::Client> raw_;
};

TEST_F(EtcdRegistry, RegisterLookupListDeregister) {
  EXPECT_EQ(reg_->String(), "etcd");
  auto a = Record("greeter", "1", "greeter-a", "127.0.0.1:1001");
  auto b = Record("greeter", "1", "greeter-b", "127.0.0.1:1002");
  auto c = Record("greeter", "2", "greeter-c", "127.0.0.1:1003");
  auto other = Record("other", "", "other-a", "127.0.0.1:2001");
  // Four nodes in three name and version pairs: greeter 1 has two of them, greeter 2 and other one
  // each. The counts below follow from this.
  for (const auto& s : {a, b, c, other}) ASSERT_FALSE(reg_->RegisterService(Background(), *s, In()));

  auto key = internal::NodeKey(domain_, "greeter", "greeter-a");
  auto kv = Stored(key);
  ASSERT_TRUE(kv.has_value());
  // In etcd a lease id of 0 means that the key has no lease and would never expire.
  EXPECT_NE(kv->lease(), 0);
  EXPECT_EQ(nlohmann::json::parse(kv->value())["nodes"][0]["address"], "127.0.0.1:1001");

  auto found = reg_->LookupService(Background(), "greeter", {registry::LookupDomain(domain_)});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);  // one record per version, each with every node of it
  // Checking by index also fixes the order: version "1" before "2", and greeter-a before greeter-b
  // within a version.
  EXPECT_EQ((*found)[0]->Version, "1");
  ASSERT_EQ((*found)[0]->Nodes.size(), 2u);
  EXPECT_EQ((*found)[0]->Nodes[0]->ID, "greeter-a");
  EXPECT_EQ((*found)[0]->Nodes[1]->ID, "greeter-b");
  EXPECT_EQ((*found)[1]->Version, "2");
  ASSERT_EQ((*found)[1]->Nodes.size(), 1u);

  // Another domain sees nothing; the default domain neither.
  auto elsewhere = reg_->LookupService(Background(), "greeter", {registry::LookupDomain(domain_ + "-x")});
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere->empty());

  auto all = reg_->ListServices(Background(), {registry::ListDomain(domain_)});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  // Three records for four nodes, because greeter-a and greeter-b share a name and version and are
  // merged.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2]->Name, "other");

  // Deregister deletes the key and revokes its lease.
  ASSERT_FALSE(reg_->Deregister(Background(), *a, {registry::DeregisterDomain(domain_)}));
  EXPECT_FALSE(Stored(key).has_value());
  // etcd answers a keep-alive for an unknown lease with a TTL of 0 and not with an error, so the
  // call succeeds and the TTL tells that the lease is gone.
  auto alive = raw_->KeepAliveOnce(Background(), kv->lease());
  ASSERT_TRUE(alive.ok()) << alive.error().Text();
  EXPECT_LE(alive->ttl(), 0);
  found = reg_->LookupService(Background(), "greeter", {registry::LookupDomain(domain_)});
  ASSERT_TRUE(found.ok());
  // Version "1" is still the first record, now with greeter-b alone.
  EXPECT_EQ((*found)[0]->Nodes.size(), 1u);
}

TEST_F(EtcdRegistry, RefreshRenewsTheLeaseWithoutRewriting) {
  auto svc = Record("greeter", "", "greeter-a", "127.0.0.1:1001");
  const std::string key = internal::NodeKey(domain_, "greeter", "greeter-a");
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In(1s)));
  auto first = Stored(key);
  ASSERT_TRUE(first.has_value());
  // Refreshed for longer than the TTL: the key stays, never rewritten.
  for (int i = 0; i < 5; ++i) {
    // Five rounds of 300 ms make 1.5 s against a TTL of 1 s, with each pause well below the TTL,
    // so a refresh comes before the lease can run out.
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In(1s)));
  }
  auto later = Stored(key);
  ASSERT_TRUE(later.has_value());
  // etcd raises a key's mod_revision at each write, even one of the same value. An equal revision
  // shows that nothing was written, and an equal lease that the old one was renewed, not replaced.
  EXPECT_EQ(later->mod_revision(), first->mod_revision());
  EXPECT_EQ(later->lease(), first->lease());

  // A changed record is written again on the same lease.
  svc->Nodes[0]->Address = "127.0.0.1:1002";
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In(1s)));
  auto changed = Stored(key);
  ASSERT_TRUE(changed.has_value());
  EXPECT_GT(changed->mod_revision(), first->mod_revision());
  EXPECT_EQ(changed->lease(), first->lease());

  // Not refreshed: gone within about the TTL.
  EXPECT_TRUE(Eventually([&] { return !Stored(key).has_value(); }, 4s));
}

TEST_F(EtcdRegistry, ALostLeaseIsGrantedAgain) {
  auto svc = Record("greeter", "", "greeter-a", "127.0.0.1:1001");
  const std::string key = internal::NodeKey(domain_, "greeter", "greeter-a");
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In(5s)));
  auto first = Stored(key);
  ASSERT_TRUE(first.has_value());
  // The lease ends behind the registry's back, as when it expired while etcd was away.
  etcdserverpb::LeaseRevokeRequest revoke;
  revoke.set_id(first->lease());
  // Revoking a lease makes etcd delete the keys attached to it, so the next check finds the key
  // gone although the registry was never told.
  ASSERT_TRUE(raw_->LeaseRevoke(Background(), revoke).ok());
  ASSERT_FALSE(Stored(key).has_value());

  // The record is unchanged, so the registry would normally just renew. It has to notice that the
  // lease no longer exists, take a new one and write the key again.
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In(5s)));
  auto again = Stored(key);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->lease(), first->lease());
  bool logged = false;
  for (const auto& r : log_->Records()) logged |= r.message.find("expired; registering again") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Uses a registry of its own with a shorter timeout, made while the member is already down, so it
// has no earlier connection to fall back on.
TEST_F(EtcdRegistry, EtcdDownThenUp) {
  auto svc = Record("greeter", "", "greeter-a", "127.0.0.1:1001");
  ASSERT_FALSE(cluster_->Kill(0));
  // Connect never contacts etcd; a request fails quickly, naming the member.
  auto reg = NewRegister({registry::Addrs(cluster_->ClientAddrs()), registry::Timeout(1s)});
  ASSERT_FALSE(reg->Connect(Background()));
  const auto start = std::chrono::steady_clock::now();
  Error err = reg->RegisterService(Background(), *svc, In());
  ASSERT_TRUE(err);
  // Room for the 1 s timeout and the extra second that a request may wait for the first member's
  // connection, plus some slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(err.Text().find(cluster_->ClientAddr(0)), std::string::npos) << err.Text();
  ASSERT_FALSE(cluster_->Restart(0));
  // Once etcd is back, the next try (the server's loop retries every interval) succeeds.
  Error last;
  // The assignment inside the lambda keeps the latest error, so a failure prints why the last try
  // was refused.
  EXPECT_TRUE(Eventually([&] { return !(last = reg->RegisterService(Background(), *svc, In())); }, 5s)) << last.Text();
}

TEST_F(EtcdRegistry, WatchYieldsCreateUpdateDelete) {
  // The watch is opened before the first registration; a key that already existed would not be
  // reported as created.
  auto w = reg_->Watch(Background(), {registry::WatchDomain(domain_), registry::WatchService("greeter")});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto svc = Record("greeter", "", "greeter-a", "127.0.0.1:1001");
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In()));
  ASSERT_FALSE(reg_->RegisterService(Background(), *Record("other", "", "o", "h:1"), In()));  // not watched
  svc->Nodes[0]->Address = "127.0.0.1:1002";
  ASSERT_FALSE(reg_->RegisterService(Background(), *svc, In()));
  ASSERT_FALSE(reg_->Deregister(Background(), *svc, {registry::DeregisterDomain(domain_)}));

  // Results must come in the order of the changes, with the record of "other" absent. The delete
  // carries port 1002, not 1001, because it reports the last record seen for the key.
  struct Want {
    const char* action;
    const char* address;
  } want[] = {{"create", "127.0.0.1:1001"}, {"update", "127.0.0.1:1002"}, {"delete", "127.0.0.1:1002"}};
  for (const auto& wnt : want) {
    auto r = NextWithin(*w);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Action, wnt.action);
    ASSERT_EQ((*r)->Service->Nodes.size(), 1u);
    EXPECT_EQ((*r)->Service->Name, "greeter");
    EXPECT_EQ((*r)->Service->Nodes[0]->ID, "greeter-a");
    EXPECT_EQ((*r)->Service->Nodes[0]->Address, wnt.address);
  }
  // Stop ends a Next that waits, and every later one.
  auto pending = std::async(std::launch::async, [&] { return (*w)->Next(); });
  // Gives the thread time to block inside Next, so that Stop has a waiting call to wake.
  std::this_thread::sleep_for(50ms);
  (*w)->Stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto end = pending.get();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "watcher stopped");
}

// A registry router over etcd: an instance whose lease runs out (its process was killed) is gone
// from the routes once the watch reports it, with no lookup of the router's own.
TEST_F(EtcdRegistry, RouterDropsAnExpiredInstance) {
  auto a = Record("greeter", "", "a", "127.0.0.1:1001");
  auto b = Record("greeter", "", "b", "127.0.0.1:1002");
  // Both instances start with the same 1 s lease, so what sets them apart later is that a is
  // refreshed and b is not.
  ASSERT_FALSE(reg_->RegisterService(Background(), *a, In(1s)));
  ASSERT_FALSE(reg_->RegisterService(Background(), *b, In(1s)));
  auto r = router::NewRegistryRouter({router::Register(reg_), router::Network(domain_), router::Precache(true)});
  ASSERT_FALSE(r->Init());
  // A failed lookup gives an empty list. That matches neither list expected below, so it can't
  // pass for a dropped instance.
  auto addrs = [&] {
    std::vector<std::string> out;
    auto routes = r->Lookup({router::QueryService("greeter")});
    if (routes.ok()) {
      for (const auto& route : *routes) out.push_back(route.Address);
    }
    return out;
  };
  EXPECT_EQ(addrs(), (std::vector<std::string>{"127.0.0.1:1001", "127.0.0.1:1002"}));
  // Only a is refreshed.
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(reg_->RegisterService(Background(), *a, In(1s)));
    // Refreshing about every 200 ms keeps the 1 s lease of a alive while that of b runs out.
    std::this_thread::sleep_for(200ms);
    // Compares the whole list, so losing a as well would not count as success.
    dropped = addrs() == std::vector<std::string>{"127.0.0.1:1001"};
  }
  EXPECT_TRUE(dropped) << fmt::format("{}", fmt::join(addrs(), ","));
  ASSERT_FALSE(r->Close());
}

TEST_F(EtcdRegistry, WatchResumesAfterEtcdRestart) {
  auto w = reg_->Watch(Background(), {registry::WatchDomain(domain_)});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_FALSE(reg_->RegisterService(Background(), *Record("greeter", "", "a", "127.0.0.1:1"), In()));
  // Takes the result for a before etcd goes down, so the watcher has already yielded it. If it
  // resumed too early, a would turn up again as the next result.
  auto a = NextWithin(*w);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->Service->Nodes[0]->ID, "a");
  ASSERT_FALSE(cluster_->Kill(0));
  ASSERT_FALSE(cluster_->Restart(0));
  Error last;
  // The restarted member may not serve requests at once, so the registration is retried. Once it
  // has succeeded, nothing is written again.
  ASSERT_TRUE(Eventually([&] {
    return !(last = reg_->RegisterService(Background(), *Record("greeter", "", "b", "127.0.0.1:2"), In()));
  })) << last.Text();
  // The next result is b's: a's is not repeated.
  auto b = NextWithin(*w);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ((*b)->Action, "create");
  EXPECT_EQ((*b)->Service->Nodes[0]->ID, "b");
}

TEST_F(EtcdRegistry, WatchEndsWithItsContextAndDisconnect) {
  auto [ctx, cancel] = WithCancel(Background());
  // w1 hangs on a context that can be cancelled and w2 on the background one, so cancel ends just
  // w1 and w2 is left for Disconnect.
  auto w1 = reg_->Watch(ctx, {registry::WatchDomain(domain_)});
  ASSERT_TRUE(w1.ok()) << w1.error().Text();
  auto w2 = reg_->Watch(Background(), {registry::WatchDomain(domain_)});
  ASSERT_TRUE(w2.ok()) << w2.error().Text();
  cancel();
  EXPECT_FALSE(NextWithin(*w1, 5s).ok());
  ASSERT_FALSE(reg_->Disconnect(Background()));
  auto r = NextWithin(*w2, 5s);
  ASSERT_FALSE(r.ok());
  // The text tells the watcher's own end from the timeout error of NextWithin.
  EXPECT_EQ(r.error().Text(), "watcher stopped");
  // A watcher dropped unstopped ends its thread (ASan/LSan would tell otherwise).
  ASSERT_FALSE(reg_->Connect(Background()));
  auto w3 = reg_->Watch(Background(), {registry::WatchDomain(domain_)});
  ASSERT_TRUE(w3.ok());
  // Overwriting the result releases the test's reference to the watcher without a call to Stop.
  w3 = Error::New("dropped");
}

TEST_F(EtcdRegistry, BadRecordsAreSkippedAndLoggedOnce) {
  auto w = reg_->Watch(Background(), {registry::WatchDomain(domain_)});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  const std::string garbage = internal::NodeKey(domain_, "greeter", "garbage");
  const std::string empty = internal::NodeKey(domain_, "greeter", "empty");
  // Both bad values are stored before the good record, so the watch has to get past them to reach
  // it. The first isn't JSON; the second is a valid record without nodes.
  Put(garbage, "{not json");
  Put(empty, R"({"name":"greeter","nodes":[]})");
  ASSERT_FALSE(reg_->RegisterService(Background(), *Record("greeter", "", "good", "127.0.0.1:1"), In()));
  // The watch passes over both and yields the good one.
  auto r = NextWithin(*w);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Action, "create");
  EXPECT_EQ((*r)->Service->Nodes[0]->ID, "good");
  // Lookups too, however often they run.
  for (int i = 0; i < 3; ++i) {
    auto found = reg_->LookupService(Background(), "greeter", {registry::LookupDomain(domain_)});
    ASSERT_TRUE(found.ok()) << found.error().Text();
    ASSERT_EQ(found->size(), 1u);
    ASSERT_EQ((*found)[0]->Nodes.size(), 1u);
    EXPECT_EQ((*found)[0]->Nodes[0]->ID, "good");
  }
  // The watch and three lookups all came across both bad values, yet one line for each is allowed.
  // The space after the key in the search keeps it from matching a longer key.
  int garbage_lines = 0, empty_lines = 0;
  for (const auto& rec : log_->Records()) {
    if (rec.message.find(garbage + " ") != std::string::npos) ++garbage_lines;
    if (rec.message.find(empty + " ") != std::string::npos) ++empty_lines;
  }
  EXPECT_EQ(garbage_lines, 1);
  EXPECT_EQ(empty_lines, 1);
}

// A registry made before the program set its logger (as one from the environment at start-up)
// logs through the logger set later.
TEST_F(EtcdRegistry, LogsThroughTheDefaultLoggerOfTheMoment) {
  // The order matters: this registry is built without a Logger option and before the default
  // changes. A logger fixed at construction would miss the message.
  auto reg = NewRegister({registry::Addrs(cluster_->ClientAddrs())});
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  const auto before = logger::DefaultLogger();
  logger::SetDefaultLogger(rec);
  const std::string bad = internal::NodeKey(domain_, "greeter", "bad");
  Put(bad, "nope");
  auto found = reg->LookupService(Background(), "greeter", {registry::LookupDomain(domain_)});
  // Restored before the assertions, since a fatal one returns at once and would leave the recorder
  // as the default for later cases.
  logger::SetDefaultLogger(before);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(found->empty());
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_NE(rec->Records()[0].message.find(bad), std::string::npos) << rec->Records()[0].message;
}

TEST_F(EtcdRegistry, RefusesWhatItCannotHonour) {
  // A TLS setting a client cannot honour (the TLS cases against etcd are in tls_test.cc).
  auto server_side = std::make_shared<net::TLSConfig>();
  // Asks a server to demand client certificates, which has no meaning for the connecting side.
  server_side->require_client_cert = true;
  auto tls = NewRegister({registry::TLSConfig(server_side)});
  Error err = tls->Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "etcd: tls: require_client_cert is a server setting");
  EXPECT_TRUE(tls->Connect(Background()));
  EXPECT_TRUE(tls->RegisterService(Background(), *Record("s", "", "n", "h:1")));
  // Connect doesn't contact etcd, so this error comes from checking the address itself.
  EXPECT_TRUE(NewRegister({registry::Addrs({"no-port"})})->Connect(Background()));

  // Records that cannot be stored are refused before etcd is asked.
  registry::Service nameless;
  // The fixture's registry is connected to a running etcd, so these errors come from the record:
  // no name, then a node without an address, then no nodes.
  EXPECT_TRUE(reg_->RegisterService(Background(), nameless));
  auto no_address = Record("s", "", "n", "");
  EXPECT_TRUE(reg_->RegisterService(Background(), *no_address));
  registry::Service no_nodes;
  no_nodes.Name = "s";
  EXPECT_TRUE(reg_->RegisterService(Background(), no_nodes));
}

// Has its own cluster because it needs a majority to survive: with three members, two are enough
// for etcd to go on. The cluster is new, so the default domain can be used.
TEST(EtcdCluster, MemberKilled) {
  auto c = Cluster::Start(3);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // A reference into the object that c owns, valid as long as c is.
  auto& cluster = **c;
  auto reg = NewRegister({registry::Addrs(cluster.ClientAddrs()), registry::Timeout(2s)});
  ASSERT_FALSE(reg->Connect(Background()));
  const std::vector<registry::RegisterOption> in = {registry::RegisterTTL(10s)};
  auto a = Record("greeter", "", "greeter-a", "127.0.0.1:1001");
  ASSERT_FALSE(reg->RegisterService(Background(), *a, in));
  // Opened after a was registered, so a is not reported and the first result expected is the one
  // for b.
  auto w = reg->Watch(Background(), {registry::WatchService("greeter")});
  ASSERT_TRUE(w.ok()) << w.error().Text();

  // The member that answered so far (the first) goes: refreshes, writes and the watch go on.
  ASSERT_FALSE(cluster.Kill(0));
  ASSERT_FALSE(reg->RegisterService(Background(), *a, in));
  auto b = Record("greeter", "", "greeter-b", "127.0.0.1:1002");
  ASSERT_FALSE(reg->RegisterService(Background(), *b, in));
  auto r = NextWithin(*w);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Action, "create");
  EXPECT_EQ((*r)->Service->Nodes[0]->ID, "greeter-b");
  auto found = reg->LookupService(Background(), "greeter");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->Nodes.size(), 2u);

  // Another member goes, the first comes back: the watch resumes where it was, nothing lost or
  // repeated.
  ASSERT_FALSE(cluster.Restart(0));
  ASSERT_FALSE(cluster.Kill(1));
  ASSERT_FALSE(reg->Deregister(Background(), *a));
  ASSERT_FALSE(reg->Deregister(Background(), *b));
  // The deletes must arrive in the order of the Deregister calls. A repeated create of b would
  // show up here as a wrong action.
  for (const char* id : {"greeter-a", "greeter-b"}) {
    auto d = NextWithin(*w);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ((*d)->Action, "delete");
    EXPECT_EQ((*d)->Service->Nodes[0]->ID, id);
  }
  ASSERT_FALSE(reg->RegisterService(Background(), *a, in));
  auto again = NextWithin(*w);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The same record counts as a create, not an update or a mere renewal, because its key and lease
  // were removed above.
  EXPECT_EQ((*again)->Action, "create");
  EXPECT_EQ((*again)->Service->Nodes[0]->ID, "greeter-a");
}

}  // namespace
}  // namespace orvex::etcd
