// Service discovery's costs and spread, against Debian's etcd started by the benchmark.
//
// 1. Route lookup: the registry router's Lookup, answered from the cache its watch keeps (three
//    nodes of one service in etcd), against the DNS router's Lookup of a literal address (no
//    resolver involved), the cheapest lookup a client had before: ns and heap allocations per
//    lookup, and the ratio. The registry's own LookupService (one etcd request) is shown too, as
//    what a lookup without the cache would cost.
// 2. Spread: 30,000 calls through the framework's gRPC client with the registry router and the
//    round-robin selector over 3 in-process greeter servers registered in etcd; the calls each
//    instance got, and whether each is within 5% of a third.
//
//   discovery_bench [--lookups N] [--calls N]
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_count.h"
#include "examples/greeter/greeter.grpc.pb.h"
#include "framework/router/router.h"
#include "framework/selector/roundrobin/roundrobin.h"
#include "modules/etcd/etcd.h"
#include "modules/etcd/testing/etcd_server.h"
#include "modules/grpc/client.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingGreeter final : public greeter::Greeter::Service {
 public:
  ::grpc::Status Hello(::grpc::ServerContext*, const greeter::HelloRequest* req, greeter::HelloReply* rsp) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    rsp->set_message("Hello " + req->name());
    return ::grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

struct Instance {
  CountingGreeter service;
  std::unique_ptr<::grpc::Server> server;
  std::string address;
};

struct PerOp {
  double ns = 0;
  double allocs = -1;  // -1: not counted in this build
};

template <typename Fn>
PerOp Measure(int n, Fn&& fn) {
  for (int i = 0; i < n / 10 + 1; ++i) fn();  // warm-up
  const uint64_t a0 = bench_dispatch::AllocCount();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  const auto t1 = Clock::now();
  const uint64_t a1 = bench_dispatch::AllocCount();
  PerOp p;
  p.ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  if (bench_dispatch::AllocCountAvailable()) p.allocs = static_cast<double>(a1 - a0) / n;
  return p;
}

std::string Allocs(const PerOp& p) { return p.allocs < 0 ? "n/a" : fmt::format("{:.1f}", p.allocs); }

int Fail(std::string_view step, const orvex::Error& err) {
  fmt::print(stderr, "discovery_bench: {}: {}\n", step, err.Text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int lookups = 200000;
  int calls = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--lookups") {
      lookups = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--calls") {
      calls = std::max(3, std::atoi(argv[i + 1]));
    } else {
      fmt::print(stderr, "usage: discovery_bench [--lookups N] [--calls N]\n");
      return 2;
    }
  }
  auto cluster = orvex::etcdtesting::Cluster::Start(1);
  if (!cluster.ok()) return Fail("etcd", cluster.error());
  auto reg = orvex::etcd::NewRegister({orvex::registry::Addrs((*cluster)->ClientAddrs())});
  if (orvex::Error err = reg->Connect(orvex::Background())) return Fail("connect", err);

  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < 3; ++i) {
    auto in = std::make_unique<Instance>();
    int port = 0;
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&in->service);
    in->server = b.BuildAndStart();
    if (!in->server || port == 0) return Fail("server", orvex::Error::New("cannot listen"));
    in->address = fmt::format("127.0.0.1:{}", port);
    orvex::registry::Service svc;
    svc.Name = "greeter";
    auto node = std::make_shared<orvex::registry::Node>();
    node->ID = fmt::format("greeter-{}", i);
    node->Address = in->address;
    svc.Nodes.push_back(node);
    if (orvex::Error err = reg->RegisterService(orvex::Background(), svc, {orvex::registry::RegisterTTL(std::chrono::seconds(60))})) {
      return Fail("register", err);
    }
    instances.push_back(std::move(in));
  }

  auto router = orvex::router::NewRegistryRouter({orvex::router::Register(reg), orvex::router::Precache(true)});
  if (orvex::Error err = router->Init()) return Fail("router", err);
  auto dns = orvex::router::NewRouter();
  const std::vector<orvex::router::QueryOption> by_name = {orvex::router::QueryService("greeter")};
  const std::vector<orvex::router::QueryOption> literal = {orvex::router::QueryService(instances[0]->address)};
  // The cache is in use once a lookup asks nothing of etcd; wait for the watch to be up.
  for (int i = 0; i < 200; ++i) {
    auto r = router->Lookup(by_name);
    if (r.ok() && r->size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bench_dispatch::EnableAllocCount();
  size_t sink = 0;
  const PerOp cached = Measure(lookups, [&] { sink += router->Lookup(by_name)->size(); });
  const PerOp dns_literal = Measure(lookups, [&] { sink += dns->Lookup(literal)->size(); });
  const PerOp registry = Measure(std::max(1, lookups / 200), [&] {
    sink += reg->LookupService(orvex::Background(), "greeter")->size();
  });
  fmt::print("route lookup ({} lookups; 3 nodes)\n", lookups);
  fmt::print("  {:<36} {:>12} {:>14}\n", "", "ns/lookup", "allocs/lookup");
  fmt::print("  {:<36} {:>12.0f} {:>14}\n", "registry router, from its cache", cached.ns, Allocs(cached));
  fmt::print("  {:<36} {:>12.0f} {:>14}\n", "dns router, literal address", dns_literal.ns, Allocs(dns_literal));
  fmt::print("  {:<36} {:>12.0f} {:>14}\n", "registry LookupService (etcd)", registry.ns, Allocs(registry));
  fmt::print("  cache / dns literal: {:.2f}x time", cached.ns / dns_literal.ns);
  if (cached.allocs >= 0 && dns_literal.allocs > 0) fmt::print(", {:.2f}x allocations", cached.allocs / dns_literal.allocs);
  fmt::print("; etcd request / cache: {:.0f}x time\n\n", registry.ns / cached.ns);

  auto client = orvex::grpcclient::NewClient(
      {orvex::client::Router(router), orvex::client::Selector(orvex::selector::roundrobin::NewSelector()),
       orvex::client::Retries(2), orvex::client::Retry(orvex::grpcclient::RetryOnUnavailable)});
  greeter::HelloRequest req;
  req.set_name("bench");
  int failed = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    greeter::HelloReply rsp;
    if (client->Call(orvex::Background(), client->NewRequest("greeter", "Greeter.Hello", req),
                     orvex::codec::AnyRef(rsp))) {
      ++failed;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("spread of {} calls over 3 instances, round robin ({:.0f} calls/s, {} failed)\n", calls,
             calls / secs, failed);
  bool all = failed == 0;
  for (size_t i = 0; i < instances.size(); ++i) {
    const int got = instances[i]->service.calls.load();
    const double share = static_cast<double>(got) / calls;
    const bool met = std::abs(share - 1.0 / 3) <= 0.05 / 3;
    all = all && met;
    fmt::print("  {:<18} {:>7} calls  {:>6.2f}%  {}\n", instances[i]->address, got, share * 100,
               met ? "within 5% of a third" : "NOT within 5% of a third");
  }
  fmt::print("spread: {}\n", all ? "met" : "NOT met");
  (void)router->Close();
  for (auto& in : instances) in->server->Shutdown();
  return sink == 0 ? 1 : 0;
}
