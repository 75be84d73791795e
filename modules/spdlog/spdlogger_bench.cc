// spdlogger_bench: the cost of one record, per line form, against spdlog writing a line that is
// already built (the baseline, measured in the same run), and the cost of the per-request clone.
// Everything goes to a sink that drops it, so only the logger's own work is measured.
//
//   build/modules/spdlog/spdlogger_bench [iterations]
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "modules/spdlog/spdlogger.h"

namespace {

using namespace orvex;

// The best of three runs of `n` calls, in nanoseconds per call.
double NsPerCall(long n, const std::function<void(long)>& body) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) body(i);
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count() / static_cast<double>(n));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  const Context ctx = Background();
  auto attrs = [](const Context&) { return std::vector<logger::Value>{"x-request-id", "4a1c"}; };

  spdlog::logger raw("raw", sink);
  const std::string line =
      "timestamp=2026-12-20T16:31:53.123Z level=info msg=\"served 12345\" method=/a.B/C";
  auto text = spdlogger::NewLogger({spdlogger::WithSink(sink)});
  auto json = spdlogger::NewLogger({spdlogger::WithSink(sink),
                                    spdlogger::WithFormat(spdlogger::Format::kJSON)});
  auto fields = text->Clone({logger::WithContextAttrFuncs({attrs}),
                             logger::WithFields({"service", "greeter", "node", "n1",
                                                 "version", "1.2.3", "shard", 7})});
  const logger::Value id_map(logger::Value::Map{{"x-request-id", logger::Value("4a1c")}});

  const double base = NsPerCall(n, [&](long) { raw.log(spdlog::level::info, line); });
  struct Case {
    const char* name;
    std::function<void(long)> body;
  } cases[] = {
      {"text record", [&](long i) { text->Infof(ctx, "served {}", i); }},
      {"json record", [&](long i) { json->Infof(ctx, "served {}", i); }},
      {"text, 4 fields + 1 context pair", [&](long i) { fields->Infof(ctx, "served {}", i); }},
      {"plain form with an error",
       [&](long) { text->Error(ctx, "register failed", Error::New("no route")); }},
      {"disabled record (debug on info)", [&](long i) { text->Debugf(ctx, "served {}", i); }},
      {"request clone, nothing to change", [&](long) { (void)text->Clone(); }},
      {"request clone with the id field",
       [&](long) { (void)text->Clone({logger::WithFields({id_map})}); }},
      {"access line", [&](long) {
         spdlogger::LogAccess(text, ctx, {"/greeter.Greeter/Hello", "OK",
                                          std::chrono::microseconds(1500), "4a1c"});
       }},
  };
  std::printf("%-36s %10s %8s\n", "case", "ns/call", "x base");
  std::printf("%-36s %10.1f %8.2f\n", "spdlog, line built (baseline)", base, 1.0);
  for (const Case& c : cases) {
    double ns = NsPerCall(n, c.body);
    std::printf("%-36s %10.1f %8.2f\n", c.name, ns, ns / base);
  }
  return 0;
}
