// The Prometheus meter under the gRPC server's per-request metric pattern, and its Write.
//
// Each request looks its metrics up by name and labels, as the server does for a call: the
// in-flight counter (Inc), the latency summary, the duration histogram, the in-flight counter
// again (Dec) and the finished-requests counter, all through a clone labelled type=grpc. Cases:
//   - CPU ns per lookup (the slowest thread's CPU time, best of three rounds) on one thread and
//     on several threads at once (1 and 64 endpoints), against the do-nothing meter measured in
//     the same run, and beside them the same updates through metrics looked up once ("held":
//     the cost of the updates alone, per lookup they replace);
//   - heap allocations per request after the first one for the same name and labels, with the
//     label lists prepared once (the meter's own cost) and built per call (the caller's too);
//   - Write of 10,000 series (2,500 endpoints x counter, counter, histogram, summary).
// Goals: 0 allocations per repeated request in the meter, <= 300 ns per lookup (shown for one
// thread and for several threads at once; on a busy machine the latter mostly shows the machine,
// which the do-nothing meter's figure beside it tells apart).
//
//   meter_bench [--requests N] [--threads T]
// Build without sanitizers for meaningful figures (allocation counting is off under them).
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "framework/meter/meter.h"
#include "framework/semconv/semconv.h"
#include "modules/prometheus/prometheus.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvex::meter::Meter;
namespace semconv = orvex::semconv;

constexpr int kLookupsPerRequest = 5;
constexpr int kAllocRequests = 10000;

struct Labels {
  std::vector<std::string> endpoint;
  std::vector<std::string> success;
};

Labels LabelsFor(const std::string& ep) {
  return {{"endpoint", ep}, {"endpoint", ep, "status", "success", "code", "0"}};
}

// One request's metric calls with the label lists given.
inline void Request(Meter& m, const Labels& l, double seconds) {
  m.Counter(semconv::ServerRequestInflight, l.endpoint)->Inc();
  m.Summary(semconv::ServerRequestLatencyMicroseconds, l.endpoint)->Update(seconds);
  m.Histogram(semconv::ServerRequestDurationSeconds, l.endpoint)->Update(seconds);
  m.Counter(semconv::ServerRequestInflight, l.endpoint)->Dec();
  m.Counter(semconv::ServerRequestTotal, l.success)->Inc();
}

// The same with the label lists built per call, as code that does not keep them would.
inline void RequestBuildingLabels(Meter& m, const std::string& ep, double seconds) {
  m.Counter(semconv::ServerRequestInflight, {"endpoint", ep})->Inc();
  m.Summary(semconv::ServerRequestLatencyMicroseconds, {"endpoint", ep})->Update(seconds);
  m.Histogram(semconv::ServerRequestDurationSeconds, {"endpoint", ep})->Update(seconds);
  m.Counter(semconv::ServerRequestInflight, {"endpoint", ep})->Dec();
  m.Counter(semconv::ServerRequestTotal, {"endpoint", ep, "status", "success", "code", "0"})->Inc();
}

// A request's updates through metrics looked up once (what a caller that keeps them pays).
struct Held {
  std::shared_ptr<orvex::meter::Counter> inflight, total;
  std::shared_ptr<orvex::meter::Summary> latency;
  std::shared_ptr<orvex::meter::Histogram> duration;
};

inline void RequestHeld(const Held& h, double seconds) {
  h.inflight->Inc();
  h.latency->Update(seconds);
  h.duration->Update(seconds);
  h.inflight->Dec();
  h.total->Inc();
}

std::vector<Labels> Endpoints(int n) {
  std::vector<Labels> out;
  for (int i = 0; i < n; ++i) out.push_back(LabelsFor(fmt::format("/bench.Framework/Method{}", i)));
  return out;
}

// CPU time of the calling thread: steadier than wall time on a busy machine.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// CPU ns per lookup with `threads` threads each making `requests` requests over `endpoints`;
// with `held`, per request's update through metrics looked up beforehand.
double NsPerLookupOnce(const std::shared_ptr<Meter>& base, int threads, int requests, int endpoints,
                       bool held = false) {
  const auto eps = Endpoints(endpoints);
  auto m = base->Clone({orvex::meter::Labels("type", "grpc")});
  for (const auto& l : eps) Request(*m, l, 0.001);  // first requests create the metrics
  std::vector<Held> hs;
  for (const auto& l : eps) {
    hs.push_back({m->Counter(semconv::ServerRequestInflight, l.endpoint),
                  m->Counter(semconv::ServerRequestTotal, l.success),
                  m->Summary(semconv::ServerRequestLatencyMicroseconds, l.endpoint),
                  m->Histogram(semconv::ServerRequestDurationSeconds, l.endpoint)});
  }
  std::latch go(threads + 1);
  std::vector<double> ns(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      const auto start = ThreadCpu();
      for (int r = 0; r < requests; ++r) {
        const size_t i = static_cast<size_t>(r + t) % eps.size();
        if (held) {
          RequestHeld(hs[i], 0.001);
        } else {
          Request(*m, eps[i], 0.001);
        }
      }
      ns[t] = std::chrono::duration<double, std::nano>(ThreadCpu() - start).count() /
              (static_cast<double>(requests) * kLookupsPerRequest);
    });
  }
  go.arrive_and_wait();
  for (auto& t : ts) t.join();
  return *std::max_element(ns.begin(), ns.end());  // the slowest thread
}

// The best of three rounds: what the code costs, less what a busy machine adds.
double NsPerLookup(const std::shared_ptr<Meter>& base, int threads, int requests, int endpoints,
                   bool held = false) {
  double best = NsPerLookupOnce(base, threads, requests, endpoints, held);
  for (int round = 1; round < 3; ++round) {
    best = std::min(best, NsPerLookupOnce(base, threads, requests, endpoints, held));
  }
  return best;
}

// Allocations per request over `requests` requests after the first (which creates).
template <typename F>
double AllocsPerRequest(int requests, F&& request) {
  request();
  const uint64_t before = bench_dispatch::AllocCount();
  for (int i = 0; i < requests; ++i) request();
  return static_cast<double>(bench_dispatch::AllocCount() - before) / requests;
}

const char* Met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  int requests = 200000;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--requests") requests = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
  }
  const bool counting = bench_dispatch::AllocCountAvailable();
  if (counting) bench_dispatch::EnableAllocCount();

  fmt::print("meter_bench: {} requests per thread, {} lookups per request\n\n", requests, kLookupsPerRequest);
  fmt::print("{:<34} {:>12} {:>12} {:>8} {:>14}\n", "CPU ns per lookup", "prometheus", "noop", "ratio",
             "held metrics");
  double worst_single = 0, worst_multi = 0, noop_multi = 0;
  struct Case {
    int threads, endpoints;
  };
  for (const Case c : {Case{1, 1}, Case{1, 64}, Case{threads, 1}, Case{threads, 64}}) {
    const double p = NsPerLookup(orvex::prometheusmeter::NewMeter(), c.threads, requests, c.endpoints);
    const double n = NsPerLookup(orvex::meter::NewMeter(), c.threads, requests, c.endpoints);
    const double h = NsPerLookup(orvex::prometheusmeter::NewMeter(), c.threads, requests, c.endpoints, true);
    if (c.threads == 1) {
      worst_single = std::max(worst_single, p);
    } else if (p > worst_multi) {
      worst_multi = p;
      noop_multi = n;
    }
    fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f} {:>14.1f}\n",
               fmt::format("{} thread(s), {} endpoint(s)", c.threads, c.endpoints), p, n, p / n, h);
  }

  fmt::print("\nallocations per request after the first\n");
  double meter_allocs = -1;
  if (counting) {
    auto m = orvex::prometheusmeter::NewMeter()->Clone({orvex::meter::Labels("type", "grpc")});
    const Labels l = LabelsFor("/bench.Framework/Hello");
    meter_allocs = AllocsPerRequest(kAllocRequests, [&] { Request(*m, l, 0.001); });
    const std::string ep = "/bench.Framework/Hello";
    const double built = AllocsPerRequest(kAllocRequests, [&] { RequestBuildingLabels(*m, ep, 0.001); });
    auto noop = orvex::meter::NewMeter();
    const double noop_allocs = AllocsPerRequest(kAllocRequests, [&] { Request(*noop, l, 0.001); });
    fmt::print("  {:<44} {:>8.4f}\n", "prometheus, label lists kept by the caller", meter_allocs);
    fmt::print("  {:<44} {:>8.2f}\n", "prometheus, label lists built per call", built);
    fmt::print("  {:<44} {:>8.2f}\n", "noop, label lists kept by the caller", noop_allocs);
  } else {
    fmt::print("  not counted: a sanitizer build\n");
  }

  {
    auto m = orvex::prometheusmeter::NewMeter()->Clone({orvex::meter::Labels("type", "grpc")});
    for (const auto& l : Endpoints(2500)) Request(*m, l, 0.02);
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < 7; ++i) {
      std::ostringstream out;
      const auto start = Clock::now();
      (void)m->Write(out);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      bytes = out.str().size();
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("\nWrite of 10,000 series: median {:.2f} ms (min {:.2f}, max {:.2f}), {} bytes\n", ms[ms.size() / 2],
               ms.front(), ms.back(), bytes);
  }

  fmt::print("\ngoals\n");
  fmt::print("  <= 300 ns per lookup on one thread (slowest one-thread case {:.1f} ns): {}\n", worst_single,
             Met(worst_single <= 300));
  fmt::print("  <= 300 ns per lookup on {} threads at once (slowest case {:.1f} ns; noop {:.1f} ns): {}\n", threads,
             worst_multi, noop_multi, Met(worst_multi <= 300));
  if (counting) {
    fmt::print("  0 allocations per repeated request in the meter ({:.0f} in {} requests): {}\n",
               meter_allocs * kAllocRequests, kAllocRequests, Met(meter_allocs == 0));
  } else {
    fmt::print("  0 allocations per repeated request: not measured (sanitizer build)\n");
  }
  return 0;
}
