// An opt-in HTTP endpoint for a meter: GET on its path answers the meter's Write output with the
// content type "text/plain; version=0.0.4; charset=utf-8"; every other path answers 404. Nothing
// listens until Start. Served by civetweb, the HTTP server prometheus-cpp's pull exposer runs on.
//
//   prometheusmeter::MetricsServer metrics(meter::DefaultMeter(), "127.0.0.1:0");
//   if (auto err = metrics.Start()) ...;
//   int port = metrics.Port();
//
// Concurrency: Start, Stop, Port and the destructor may be called from any thread. Stop lets the
// scrapes in progress finish (requests arriving meanwhile get 503), then stops listening; it and
// the destructor return once nothing is served any more. The
// meter is shared and must be safe for concurrent Write calls (every meter::Meter is).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "framework/base/error.h"
#include "framework/meter/meter.h"

class CivetServer;

namespace orvex::prometheusmeter {

class MetricsServer {
 public:
  // `address` is HOST:PORT with HOST an IPv4 address, "localhost", empty (all IPv4 interfaces)
  // or, where civetweb was built with IPv6 (Debian 12's is not), a bracketed IPv6 address; port 0
  // picks a free port. `path` must start with '/'.
  MetricsServer(std::shared_ptr<meter::Meter> m, std::string address, std::string path = "/metrics");
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and starts serving. Fails on a malformed address or path, a port that cannot be bound,
  // or a server already started.
  [[nodiscard]] orvex::Error Start();
  // Stops serving; waits for scrapes in progress. Does nothing when not started.
  void Stop();
  // The bound port while serving, else 0.
  int Port() const { return port_.load(std::memory_order_acquire); }

 private:
  class Handler;

  const std::shared_ptr<meter::Meter> meter_;
  const std::string address_;
  const std::string path_;
  std::mutex mu_;  // serialises Start and Stop
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<CivetServer> server_;  // declared after handler_: stops before it goes
  std::string wake_host_;                // where Stop connects to wake the accept loop
  std::atomic<int> port_{0};
};

}  // namespace orvex::prometheusmeter
