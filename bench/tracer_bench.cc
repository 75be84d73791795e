// The OpenTracing tracer over our Jaeger client on the gRPC server's per-request span pattern.
//
// One request: a server span started from incoming metadata that carries a caller's
// uber-trace-id (the parent is extracted, the metadata copied and the new context injected),
// labelled with the endpoint; a client span inside it (outgoing metadata copied and injected);
// both finished (labels turned into log records, spans queued for the reporter, which sends them
// to a test agent on 127.0.0.1). Against the do-nothing tracer measured in the same run:
//   - ns per request on one thread and on several threads at once;
//   - heap allocations per request;
//   - what the reporter did with the spans (sent, dropped because the queue of 100 was full).
//
//   tracer_bench [--requests N] [--threads T]
// Build without sanitizers for meaningful figures (allocation counting is off under them).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "framework/metadata/metadata.h"
#include "framework/tracer/tracer.h"
#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/jaeger/test_agent.h"
#include "modules/opentracing/ottracer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tracer = orvex::tracer;
namespace metadata = orvex::metadata;

const std::string kMethod = "/bench.Framework/Hello";

inline void Request(tracer::Tracer& t, const metadata::Metadata::Map& headers) {
  metadata::Metadata md(headers);
  auto ctx = metadata::NewIncomingContext(orvex::Background(), md);
  auto [sctx, server] = t.Start(ctx, kMethod + " rpc-server",
                                {tracer::WithSpanKind(tracer::SpanKindServer), tracer::WithSpanLabels({"endpoint", kMethod})});
  auto [cctx, client] = t.Start(sctx, "/bench.Other/Call rpc-client", {tracer::WithSpanKind(tracer::SpanKindClient)});
  client->Finish();
  server->Finish();
}

double NsPerRequest(tracer::Tracer& t, int threads, int requests, const metadata::Metadata::Map& headers) {
  std::latch go(threads + 1);
  std::vector<double> ns(threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      const auto start = Clock::now();
      for (int r = 0; r < requests; ++r) Request(t, headers);
      ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / requests;
    });
  }
  go.arrive_and_wait();
  for (auto& th : ts) th.join();
  return *std::max_element(ns.begin(), ns.end());  // the slowest thread
}

double AllocsPerRequest(tracer::Tracer& t, int requests, const metadata::Metadata::Map& headers) {
  Request(t, headers);
  const uint64_t before = bench_dispatch::AllocCount();
  for (int i = 0; i < requests; ++i) Request(t, headers);
  return static_cast<double>(bench_dispatch::AllocCount() - before) / requests;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 100000;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--requests") requests = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
  }
  auto agent = orvex::voduz::jaeger::TestAgent::Start();
  if (!agent) {
    fmt::print(stderr, "tracer_bench: no test agent\n");
    return 1;
  }
  orvex::voduz::jaeger::Config cfg{.Service = "bench", .AgentHost = "127.0.0.1",
                                   .AgentPort = std::to_string(agent->UdpPort())};
  orvex::voduz::jaeger::Options opts;
  opts.SamplingServerURL = agent->SamplingURL();
  auto jt = orvex::voduz::jaeger::NewTracer(&cfg, opts);
  if (!jt.ok()) {
    fmt::print(stderr, "tracer_bench: {}\n", jt.error().Text());
    return 1;
  }
  auto ot = orvex::ottracer::NewTracer({orvex::ottracer::Tracer(jt->tracer)});
  if (auto err = ot->Init()) {
    fmt::print(stderr, "tracer_bench: {}\n", err.Text());
    return 1;
  }
  auto noop = tracer::NewTracer();
  const metadata::Metadata::Map headers = {{"Uber-Trace-Id", "5a1f00d:b2c3:0:1"},
                                           {"X-Request-Id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                           {"Content-Type", "application/grpc"},
                                           {"User-Agent", "grpc-c++/1.51.1"}};

  const bool counting = bench_dispatch::AllocCountAvailable();
  if (counting) bench_dispatch::EnableAllocCount();
  fmt::print("tracer_bench: {} requests per thread, a server and a client span per request\n\n", requests);
  fmt::print("{:<26} {:>14} {:>12} {:>8}\n", "ns per request", "ot + jaeger", "noop", "ratio");
  for (int n : {1, threads}) {
    const double o = NsPerRequest(*ot, n, requests, headers);
    const double p = NsPerRequest(*noop, n, requests, headers);
    fmt::print("{:<26} {:>14.1f} {:>12.1f} {:>8.2f}\n", fmt::format("{} thread(s)", n), o, p, o / p);
  }
  fmt::print("\nallocations per request\n");
  if (counting) {
    fmt::print("  {:<24} {:>8.2f}\n", "ot + jaeger", AllocsPerRequest(*ot, 10000, headers));
    fmt::print("  {:<24} {:>8.2f}\n", "noop", AllocsPerRequest(*noop, 10000, headers));
  } else {
    fmt::print("  not counted: a sanitizer build\n");
  }
  jt->tracer->Close();
  const auto s = jt->tracer->Stats();
  fmt::print("\nreporter: {} spans queued, {} sent in {} datagrams, {} dropped (queue full), {} failed\n",
             s.SpansQueued, s.SpansSent, s.BatchesSent, s.DroppedQueueFull, s.FailedToEmit);
  return 0;
}
