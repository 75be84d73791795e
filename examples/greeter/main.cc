// greeter_server: serves greeter.Greeter through the framework's dispatch of handler objects.
//
//   greeter_server [--address HOST:PORT]          (default 127.0.0.1:50051; port 0 picks a free one)
//                  [--log-level LEVEL]            (trace, debug, info (default), warn, error, fatal)
//                  [--log-format text|json|stdlog]
//                  [--metrics-address HOST:PORT]  (serves the metrics at /metrics; off by default)
//                  [--tls-cert FILE --tls-key FILE]   (TLS; the files are re-read when renewed)
//                  [--tls-client-ca FILE]             (mutual TLS: client certificates required)
//                  [--tokens FILE]                    (bearer tokens required; needs TLS)
//                  [--broker nats://HOST:PORT]    (publishes one event per Hello; see events.h)
//                  [--max-connection-idle MS]         (closes connections idle that long; default
//                                                      5 min, 0 never)
//                  [--memory-quota BYTES]             (the gRPC library's memory quota; default
//                                                      half the soft memory limit)
//                  [--registry etcd://HOST:PORT[,HOST:PORT...]] [--advertise HOST:PORT]
//                  [--register-ttl MS] [--register-interval MS]  (default 30000 and 2000)
//
// With --registry it registers as "greeter" in that etcd with its bound address (or --advertise)
// and logs its node id; on SIGTERM it leaves the registry before its drain. REGISTRY=etcd and
// REGISTRY_ADDRS do the same from the environment.
//
// Once it serves it prints "listening on HOST:PORT" with the bound address on standard output,
// then, with --metrics-address, "metrics on HOST:PORT". Logs go to standard error: one access
// line per call ("request" with method, code, latency and request id) at info level.
// SIGINT or SIGTERM stop it gracefully; it then exits 0. Bad arguments exit 2, a failure to
// start exits 1.
#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "examples/greeter/events.h"
#include "examples/greeter/greeter.h"
#include "examples/greeter/security.h"
#include "framework/base/signals.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/options.h"
#include "framework/register/register.h"
#include "framework/server/server.h"
#include "framework/util/id/id.h"
#include "framework/voduz/service/access.h"
#include "framework/voduz/service/registry.h"
#include "framework/voduz/service/serve.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/server.h"
#include "modules/prometheus/metrics_server.h"
#include "modules/spdlog/spdlogger.h"

namespace {

struct Flags {
  std::string address = "127.0.0.1:50051";
  std::string log_level = "info";
  std::string log_format = "text";
  std::string metrics_address;
  greeter::ServerSecurity security;
  std::string broker;
  std::string max_connection_idle;
  std::string memory_quota;
  std::string registry;
  std::string advertise;
  std::string register_ttl;
  std::string register_interval;
};

// The flags, each "--NAME VALUE" or "--NAME=VALUE"; none may be empty.
constexpr struct {
  std::string_view name;
  std::string Flags::*value;
} kFlags[] = {
    {"--address", &Flags::address},
    {"--log-level", &Flags::log_level},
    {"--log-format", &Flags::log_format},
    {"--metrics-address", &Flags::metrics_address},
    {"--broker", &Flags::broker},
    {"--max-connection-idle", &Flags::max_connection_idle},
    {"--memory-quota", &Flags::memory_quota},
    {"--registry", &Flags::registry},
    {"--advertise", &Flags::advertise},
    {"--register-ttl", &Flags::register_ttl},
    {"--register-interval", &Flags::register_interval},
};

// A flag's whole decimal value, at least 0; nullopt when it is not one. An absent flag is 0.
std::optional<int64_t> Count(const std::string& text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// A positive number of milliseconds, or nullopt.
std::optional<std::chrono::milliseconds> Millis(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(v);
}

// nullopt for arguments it does not understand.
std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool known = false;
    for (const auto& f : kFlags) {
      if (arg == f.name && i + 1 < argc) {
        flags.*f.value = argv[++i];
      } else if (arg.starts_with(f.name) && arg.substr(f.name.size()).starts_with('=')) {
        flags.*f.value = arg.substr(f.name.size() + 1);
      } else {
        continue;
      }
      if ((flags.*f.value).empty()) return std::nullopt;
      known = true;
      break;
    }
    for (const auto& f : greeter::kServerSecurityFlags) {
      if (known) break;
      const std::string_view name = f.name;
      std::string& value = flags.security.*f.value;
      if (arg == name && i + 1 < argc) {
        value = argv[++i];
      } else if (arg.starts_with(name) && arg.substr(name.size()).starts_with('=')) {
        value = arg.substr(name.size() + 1);
      } else {
        continue;
      }
      if (value.empty()) return std::nullopt;
      known = true;
    }
    if (!known) return std::nullopt;
  }
  return flags;
}

// One whole line on standard output, unbuffered, so a reader of a pipe sees it at once.
void Println(const std::string& line) {
  const std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The host of `address` (HOST:PORT) with `port` in place of its port.
std::string WithPort(const std::string& address, int port) {
  const size_t colon = address.rfind(':');
  return fmt::format("{}:{}", colon == std::string::npos ? address : address.substr(0, colon), port);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Flags> flags = ParseFlags(argc, argv);
  auto level = flags ? orvex::logger::ParseLevel(flags->log_level) : orvex::Result<orvex::logger::Level>(orvex::Error::New(""));
  auto format = flags ? orvex::spdlogger::ParseFormat(flags->log_format)
                      : orvex::Result<orvex::spdlogger::Format>(orvex::Error::New(""));
  const std::string security_fault = flags ? greeter::CheckServerSecurity(flags->security) : std::string();
  const std::optional<int64_t> idle_ms = flags ? Count(flags->max_connection_idle) : std::nullopt;
  const std::optional<int64_t> quota = flags ? Count(flags->memory_quota) : std::nullopt;
  if (!flags || !level.ok() || !format.ok() || !security_fault.empty() || !idle_ms || !quota) {
    if (!security_fault.empty()) fmt::print(stderr, "greeter_server: {}\n", security_fault);
    fmt::print(stderr,
               "usage: greeter_server [--address HOST:PORT] [--log-level LEVEL] [--log-format text|json|stdlog] "
               "[--metrics-address HOST:PORT] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] "
               "[--tokens FILE] [--broker nats://HOST:PORT] [--max-connection-idle MS] [--memory-quota BYTES]\n"
               "                      [--registry etcd://HOST:PORT[,...]] [--advertise HOST:PORT]\n"
               "                      [--register-ttl MS] [--register-interval MS]\n");
    return 2;
  }
  // Before any thread starts (the metrics endpoint's): only Serve's watcher takes the signals.
  orvex::signals::BlockTermination();
  // The logger first, so that every line of the log is its record, the start-up's own lines
  // and the libraries' (which the presets route to it) included; then the presets' defaults,
  // whose context attributes (the span and request ids) the logger takes up afterwards.
  auto log = orvex::spdlogger::NewLogger({orvex::logger::WithLevel(*level), orvex::spdlogger::WithFormat(*format)});
  orvex::logger::SetDefaultLogger(log);
  orvex::voduz::Startup();
  (void)log->Init({orvex::logger::WithContextAttrFuncs(orvex::logger::DefaultContextAttrFuncs())});

  std::optional<orvex::prometheusmeter::MetricsServer> metrics;
  if (!flags->metrics_address.empty()) {
    metrics.emplace(orvex::meter::DefaultMeter(), flags->metrics_address);
    if (orvex::Error err = metrics->Start(); err) {
      fmt::print(stderr, "greeter_server: metrics: {}\n", err);
      return 1;
    }
  }

  orvex::voduz::ServeOptions opts;
  opts.Config = {.Name = "greeter", .Addr = flags->address};
  // The metrics endpoint stops after the service, within the same graceful timeout that bounds
  // the gRPC server's stop, counted from the moment the stop began: a slow scrape cannot hold
  // the exit past it. The hook may run on more than one stopping thread; the first one counts.
  struct StopClock {
    std::once_flag once;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  auto stop_clock = std::make_shared<StopClock>();
  opts.ServiceOptions.push_back([stop_clock](orvex::Options& o) -> orvex::Error {
    o.BeforeStop.push_back([stop_clock](const orvex::Context&) -> orvex::Error {
      std::call_once(stop_clock->once, [&] {
        stop_clock->deadline = std::chrono::steady_clock::now() + orvex::server::DefaultGracefulTimeout;
      });
      return {};
    });
    return {};
  });
  // TLS and the bearer hook; Serve adds the access line outside them, so a call the bearer check
  // refuses still gets its line.
  auto security = greeter::ServerSecurityOptions(flags->security);
  if (!security.ok()) {
    fmt::print(stderr, "greeter_server: tokens: {}\n", security.error());
    return 1;
  }
  opts.ServerOptions.insert(opts.ServerOptions.end(), security->begin(), security->end());
  if (!flags->registry.empty()) {
    auto reg = orvex::voduz::RegistryFromURL(flags->registry);
    if (!reg.ok()) {
      fmt::print(stderr, "greeter_server: --registry: {}\n", reg.error().Text());
      return 2;
    }
    orvex::voduz::UseRegistry(*reg);
  }
  if (orvex::registry::DefaultRegister()->String() != "noop") {
    // The id known here, so that the log names the node before it registers.
    auto id = orvex::id::NewUUID();
    if (!id.ok()) {
      fmt::print(stderr, "greeter_server: node id: {}\n", id.error().Text());
      return 1;
    }
    opts.Config.ID = *id;
    orvex::logger::DefaultLogger()->Infof(orvex::Background(), "registry {}: node greeter-{}",
                                          orvex::registry::DefaultRegister()->String(), *id);
  }
  if (!flags->advertise.empty()) opts.ServerOptions.push_back(orvex::server::Advertise(flags->advertise));
  for (auto [text, set] : {std::pair{&flags->register_ttl, &orvex::server::RegisterTTL},
                           std::pair{&flags->register_interval, &orvex::server::RegisterInterval}}) {
    if (text->empty()) continue;
    auto ms = Millis(*text);
    if (!ms) {
      fmt::print(stderr, "greeter_server: {}: want a positive number of milliseconds\n", *text);
      return 2;
    }
    opts.ServerOptions.push_back(set(*ms));
  }
  if (!flags->broker.empty()) {
    // The service connects and disconnects it; the hook publishes through it.
    auto events = greeter::NewEventBroker(flags->broker);
    opts.ServerOptions.push_back(orvex::server::Broker(events));
    opts.ServerOptions.push_back(orvex::server::Hooks({greeter::HelloEvents(events)}));
    opts.ServiceOptions.push_back([events](orvex::Options& o) {
      o.Brokers = {events};
      return orvex::Error();
    });
  }
  if (!flags->max_connection_idle.empty()) {
    opts.ServerOptions.push_back(orvex::grpcserver::MaxConnectionIdle(std::chrono::milliseconds(*idle_ms)));
  }
  if (*quota > 0) opts.ServerOptions.push_back(orvex::grpcserver::MemoryQuota(*quota));
  opts.OnListening = [&](const std::string& address) {
    Println("listening on " + address);
    if (metrics) Println("metrics on " + WithPort(flags->metrics_address, metrics->Port()));
  };
  const int rc = orvex::voduz::Serve(opts, std::make_shared<greeter::Greeter>());
  // After the service's stop, so a scrape sees it to the end. Serve has returned: no stop hook
  // writes the deadline any more.
  if (metrics) {
    metrics->Stop(stop_clock->deadline.value_or(std::chrono::steady_clock::now() +
                                                orvex::server::DefaultGracefulTimeout));
  }
  return rc;
}
