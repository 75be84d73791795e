// greeter_server: serves greeter.Greeter through the framework's dispatch of handler objects.
//
//   greeter_server [the common flags of voduz::App: --address HOST:PORT (default
//                   127.0.0.1:50051; port 0 picks a free one), --log-level, --log-format
//                   text|json|stdlog, --metrics-address HOST:PORT, --config FILE,
//                   --tls-cert FILE --tls-key FILE, --tls-client-ca FILE, --tokens FILE,
//                   --registry etcd://HOST:PORT[,...], --advertise HOST:PORT,
//                   --register-ttl MS, --register-interval MS (default 30000 and 2000)]
//                  [--broker nats://HOST:PORT]    (publishes one event per Hello; see events.h)
//                  [--max-connection-idle MS]     (closes connections idle that long; default
//                                                  5 min, 0 never)
//                  [--memory-quota BYTES]         (the gRPC library's memory quota; default
//                                                  half the soft memory limit)
//
// With --registry it registers as "greeter" in that etcd with its bound address (or --advertise)
// and logs its node id; on SIGTERM it leaves the registry before its drain. REGISTRY=etcd and
// REGISTRY_ADDRS do the same from the environment.
//
// --help lists them all. Once it serves it prints "listening on HOST:PORT" with the bound
// address on standard output, then, with --metrics-address, "metrics on HOST:PORT". Logs go to
// standard error: one access line per call ("request" with method, code, latency and request
// id) at info level. SIGINT or SIGTERM stop it gracefully; it then exits 0. Bad arguments exit
// 2, a failure to start exits 1.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "examples/greeter/events.h"
#include "examples/greeter/greeter.h"
#include "framework/voduz/service/app.h"
#include "modules/grpc/server.h"

int main(int argc, char** argv) {
  std::string broker;
  std::optional<int64_t> idle_ms;
  int64_t quota = 0;
  orvex::voduz::App app("greeter", argc, argv, [&](CLI::App& cli) {
    cli.add_option("--broker", broker, "nats://HOST:PORT: publish one event per Hello");
    cli.add_option("--max-connection-idle", idle_ms, "Close connections idle that long (ms; 0 never)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--memory-quota", quota, "The gRPC library's memory quota (bytes)")->check(CLI::NonNegativeNumber);
  });
  if (app.Exit()) return *app.Exit();
  auto& opts = app.Options();
  if (!broker.empty()) {
    // The service connects and disconnects it; the hook publishes through it.
    auto events = greeter::NewEventBroker(broker);
    opts.ServerOptions.push_back(orvex::server::Broker(events));
    opts.ServerOptions.push_back(orvex::server::Hooks({greeter::HelloEvents(events)}));
    opts.ServiceOptions.push_back([events](orvex::Options& o) {
      o.Brokers = {events};
      return orvex::Error();
    });
  }
  if (idle_ms) opts.ServerOptions.push_back(orvex::grpcserver::MaxConnectionIdle(std::chrono::milliseconds(*idle_ms)));
  if (quota > 0) opts.ServerOptions.push_back(orvex::grpcserver::MemoryQuota(quota));
  return app.Serve(std::make_shared<greeter::Greeter>());
}
