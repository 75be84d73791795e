// instana_bench: the request thread's cost of one traced call (a server span continuing the
// caller's trace from the incoming headers, a client span inside it, labels, finish) with the
// Instana tracer reporting to a local test agent, against the do-nothing tracer doing the same
// in the same run. Prints ns per call for each and their ratio, for 1 and 4 threads, and the
// operator-new allocations per call on the calling thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "framework/metadata/metadata.h"
#include "framework/tracer/tracer.h"
#include "modules/instana/instana.h"
#include "modules/instana/testing/test_agent.h"

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

// Counts this thread's allocations through operator new (the sized and aligned forms end here
// or in the library's own; enough for the code under test, which allocates with plain new).
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacements pair up (new takes from malloc, delete gives back to free), but g++ 12 at -Os
// inlines this delete into the library's allocator code, where it still sees the block coming
// from operator new and warns of a mismatch (-Wmismatched-new-delete): a false positive here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace orvex;

void OneCall(tracer::Tracer& t, const metadata::Metadata& in);

double AllocsPerCall(tracer::Tracer& t) {
  auto in = metadata::New();
  in.Set("X-Instana-T", "00000000000004d2", "X-Instana-S", "000000000000162e", "X-Request-Id", "r");
  constexpr int kCalls = 1000;
  const uint64_t before = allocations;
  for (int c = 0; c < kCalls; ++c) OneCall(t, in);
  return double(allocations - before) / kCalls;
}

void OneCall(tracer::Tracer& t, const metadata::Metadata& in) {
  auto [ctx, server] =
      t.Start(metadata::NewIncomingContext(Background(), in), "/pkg.Svc/Call rpc-server",
              {tracer::WithSpanKind(tracer::SpanKindServer),
               tracer::WithSpanLabels({"endpoint", "Svc.Call"})});
  auto [cctx, client] =
      t.Start(ctx, "/pkg.Dep/Get rpc-client", {tracer::WithSpanKind(tracer::SpanKindClient)});
  client->Finish();
  server->Finish();
}

double NsPerCall(tracer::Tracer& t, int threads, int calls_per_thread) {
  auto in = metadata::New();
  in.Set("X-Instana-T", "00000000000004d2", "X-Instana-S", "000000000000162e", "X-Request-Id", "r");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      for (int c = 0; c < calls_per_thread; ++c) OneCall(t, in);
    });
  }
  for (auto& th : ts) th.join();
  const auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return ns.count() / (double(threads) * calls_per_thread);
}

}  // namespace

int main() {
  instanatracer::testing::TestAgent agent;
  auto so = std::make_shared<instanatracer::SensorOptions>();
  so->AgentHost = "127.0.0.1";
  so->AgentPort = agent.port();
  so->QueueSize = 100000;
  auto instana = instanatracer::NewTracer(
      {instanatracer::SensorOptionsOption(so), instanatracer::ServiceName("bench")});
  if (instana->Init()) return 1;
  auto noop = tracer::NewTracer();
  constexpr int kCalls = 20000;
  std::printf("%-8s %14s %14s %8s %10s\n", "threads", "noop ns/call", "instana ns/call", "ratio",
              "dropped");
  for (int threads : {1, 4}) {
    NsPerCall(*noop, threads, kCalls / 10);  // warm-up
    NsPerCall(*instana, threads, kCalls / 10);
    const double base = NsPerCall(*noop, threads, kCalls);
    const double ours = NsPerCall(*instana, threads, kCalls);
    if (instana->Flush(Background())) return 1;
    std::printf("%-8d %14.0f %14.0f %8.2f %10llu\n", threads, base, ours, ours / base,
                static_cast<unsigned long long>(instana->sensor()->Stats().Dropped()));
  }
  std::printf("allocations per call on the calling thread: noop %.1f, instana %.1f\n",
              AllocsPerCall(*noop), AllocsPerCall(*instana));
  return 0;
}
