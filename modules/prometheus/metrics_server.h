// An opt-in HTTP endpoint for a meter: GET on its path answers the meter's Write output with the
// content type "text/plain; version=0.0.4; charset=utf-8"; every other path answers 404. Nothing
// listens until Start. Served by civetweb, the HTTP server prometheus-cpp's pull exposer runs on.
//
//   prometheusmeter::MetricsServer metrics("127.0.0.1:0");  // the default meter at each scrape
//   if (auto err = metrics.Start()) ...;
//   int port = metrics.Port();
//
// What peers can hold: each connection has Limits::RequestTimeout to send its whole request head
// (an idle or trickling peer is then answered 408 and closed); Limits::Threads connections are
// served at once and Limits::Queued more wait for a thread; further ones wait in the listen
// backlog without a descriptor of ours. Connections are closed after each reply (no
// keep-alive). More idle peers than Threads delay scrapes by up to RequestTimeout per round of
// them; a reader that keeps taking its reply slowly keeps its thread until the reply is written
// (civetweb's write timeout counts from the last progress) or the endpoint stops.
//
// Concurrency: Start, Stop, Port and the destructor may be called from any thread. Stop lets the
// scrapes in progress finish until its deadline (requests arriving meanwhile get 503), then cuts
// what is left and stops listening; it and the destructor return once nothing is served any
// more. A slow reader therefore holds a stop for no longer than the deadline. The meter is shared
// and must be safe for concurrent Write calls (every meter::Meter is); a Write that blocks (a
// gauge's value function that never returns) is the one thing Stop cannot cut.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "framework/base/error.h"
#include "framework/meter/meter.h"

class CivetServer;

namespace orvex::prometheusmeter {

// What one metrics endpoint gives its peers.
struct EndpointLimits {
  // Connections served at once, each on a thread of its own; far more than a handful of idle
  // peers, so that scrapes still get through while those wait out RequestTimeout.
  int Threads = 64;
  // Accepted connections that wait for a thread; beyond Threads + Queued nothing is accepted.
  int Queued = 64;
  // The time a connection has to send its request line and headers, and the longest a reply
  // write may wait without progress.
  std::chrono::milliseconds RequestTimeout{3000};
};

class MetricsServer {
 public:
  using Limits = EndpointLimits;
  // How long Stop() lets scrapes in progress finish: the gRPC server's default graceful timeout.
  static constexpr std::chrono::seconds kDefaultStopTimeout{5};

  // `m` null (or the constructor without a meter): each scrape writes meter::DefaultMeter() as
  // it is at that moment, so the endpoint may be made before the presets install their meter.
  // `address` is HOST:PORT with HOST an IPv4 address, "localhost", empty (all IPv4 interfaces)
  // or, where civetweb was built with IPv6 (Debian 12's is not), a bracketed IPv6 address; port 0
  // picks a free port. `path` must start with '/'.
  MetricsServer(std::shared_ptr<meter::Meter> m, std::string address, std::string path = "/metrics",
                Limits limits = {});
  explicit MetricsServer(std::string address, std::string path = "/metrics", Limits limits = {})
      : MetricsServer(nullptr, std::move(address), std::move(path), limits) {}
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and starts serving. Fails on a malformed address or path, limits that are not positive,
  // a port that cannot be bound, or a server already started.
  [[nodiscard]] orvex::Error Start();
  // Stops serving: new requests get 503, scrapes in progress may finish until `deadline`, then
  // the connections left are cut. Returns within about two seconds after the deadline (civetweb
  // notices its stop on a two-second beat). Does nothing when not started.
  void Stop(std::chrono::steady_clock::time_point deadline);
  // Stop with the deadline kDefaultStopTimeout from now.
  void Stop();
  // The bound port while serving, else 0.
  int Port() const { return port_.load(std::memory_order_acquire); }

 private:
  class Handler;

  const std::shared_ptr<meter::Meter> meter_;
  const std::string address_;
  const std::string path_;
  const Limits limits_;
  std::mutex mu_;  // serialises Start and Stop
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<CivetServer> server_;  // declared after handler_: stops before it goes
  std::string wake_host_;                // where Stop connects to wake the accept loop
  std::atomic<int> port_{0};
};

}  // namespace orvex::prometheusmeter
