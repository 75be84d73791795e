// The router contract: routes to services, route events, query options, the Router, Table and
// Watcher interfaces, and the default router, which resolves service names through DNS: a name
// with a port through address records, a name without a port through SRV records.
//
// Threads: Init writes a router's options without a lock and must finish before other threads
// use the router. Lookup and every other operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/base/chan.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/register/register.h"

namespace orvex::router {

// Where a service can be reached. Clients prefer lower Metric values.
struct Route {
  metadata::Metadata Metadata;
  std::string Service;
  std::string Gateway;
  std::string Network;
  std::string Router;
  std::string Link;
  // Host and port.
  std::string Address;
  int64_t Metric = 0;
};

// The kind of a route event: 0 create, 1 delete, 2 update.
struct EventType {
  int value = 0;

  constexpr EventType() = default;
  constexpr explicit EventType(int v) : value(v) {}
  // "create", "delete", "update"; "unknown" for any other value.
  constexpr std::string_view String() const {
    switch (value) {
      case 0: return "create";
      case 1: return "delete";
      case 2: return "update";
      default: return "unknown";
    }
  }
  friend constexpr bool operator==(EventType, EventType) = default;
};
inline constexpr EventType Create{0};
inline constexpr EventType Delete{1};
inline constexpr EventType Update{2};

struct Event {
  std::chrono::system_clock::time_point Timestamp;
  std::string ID;
  router::Route Route;
  EventType Type;
};

struct QueryOptions {
  std::string Service;
  std::string Address;
  std::string Gateway;
  std::string Network;
  std::string Router;
  std::string Link;
};
using QueryOption = std::function<void(QueryOptions&)>;

struct WatchOptions {
  std::string Service;
};
using WatchOption = std::function<void(WatchOptions&)>;

struct Options {
  std::shared_ptr<logger::Logger> Logger;
  orvex::Context Context;
  std::shared_ptr<registry::Register> Register;
  std::string Name;
  std::string Gateway;
  std::string Network;
  std::string ID;
  std::string Address;
  bool Precache = false;
};
using Option = std::function<void(Options&)>;

// Package-level defaults, constant-initialised; replaceable during start-up only, with texts
// that live for the whole process.
inline constinit std::string_view DefaultLink = "local";
inline constinit std::string_view DefaultNetwork = "voduz";

// "route not found".
const Error& ErrRouteNotFound();

// The defaults (default logger and registry as they are now, a background context,
// DefaultNetwork, a fresh id from id::Must(), everything else empty or false), then each option in
// list order.
Options NewOptions(const std::vector<Option>& opts = {});
// The defaults ("*" for Service, Address, Gateway, Network and Router; DefaultLink for Link),
// then each option in list order.
QueryOptions NewQuery(const std::vector<QueryOption>& opts = {});

Option Name(std::string name);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Context(orvex::Context ctx);
Option Register(std::shared_ptr<registry::Register> r);
Option Gateway(std::string gateway);
Option Network(std::string network);
Option Id(std::string id);
Option Address(std::string address);
Option Precache(bool b);

QueryOption QueryService(std::string name);
QueryOption QueryAddress(std::string address);
QueryOption QueryGateway(std::string gateway);
QueryOption QueryNetwork(std::string network);
QueryOption QueryRouter(std::string router);
QueryOption QueryLink(std::string link);

WatchOption WatchService(std::string name);

// 64-bit FNV-1 over Service, Address, Gateway, Network, Router and Link, concatenated in this
// order; Metadata and Metric do not count.
uint64_t Hash(const Route& r);

// A routing table. Its operations may be called from any thread.
class Table {
 public:
  virtual ~Table() = default;
  virtual Error Create(const Route& r) = 0;
  virtual Error Delete(const Route& r) = 0;
  virtual Result<std::vector<Route>> List() = 0;
  virtual Result<std::vector<Route>> Query(const std::vector<QueryOption>& opts = {}) = 0;
  virtual Error Update(const Route& r) = 0;
};

// A stream of route events. Next and Stop may be called from different threads.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual Result<std::shared_ptr<orvex::Chan<std::shared_ptr<Event>>>> Chan() = 0;
  virtual Result<std::shared_ptr<Event>> Next() = 0;
  virtual void Stop() = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Error Close() = 0;
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual Result<std::vector<Route>> Lookup(const std::vector<QueryOption>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  virtual router::Options Options() const = 0;
  virtual std::string String() const = 0;
  // The router's table; null when it has none.
  virtual std::shared_ptr<router::Table> Table() = 0;
  // A watcher; null with no error when the router has none.
  virtual Result<std::shared_ptr<Watcher>> Watch(const std::vector<WatchOption>& opts = {}) = 0;
};

// One SRV record.
struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  // The record's time to live in seconds; -1 when the resolver does not say.
  int64_t TTL = -1;
};

// The DNS lookups of the default router. Implementations may be called from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` as texts ("127.0.0.1", "::1"), in the resolver's order.
  virtual Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
  // The SRV records of "_<service>._<proto>.<name>", in the order the answer holds them.
  virtual Result<std::vector<SRV>> LookupSRV(const std::string& service, const std::string& proto,
                                             const std::string& name) = 0;
};

// The system's resolver: getaddrinfo for hosts and the system's DNS configuration for SRV.
std::shared_ptr<Resolver> SystemResolver();
// A resolver that sends SRV queries to the given servers ("127.0.0.1:5353", "[::1]:53") instead
// of the system's; hosts still go through getaddrinfo.
std::shared_ptr<Resolver> NewResolver(std::vector<std::string> dns_servers);

// How long the DNS router keeps an answer whose time to live it does not know: host lookups
// (getaddrinfo tells none) and SRV answers of a resolver that does not say.
inline constexpr std::chrono::seconds kDNSCacheTTL{5};

// A new DNS router ("dns") with NewOptions(opts) over `resolver` (SystemResolver() when null).
// It answers from a cache: SRV routes for the answer's time to live (the smallest of its
// records'; 0 is not cached), host routes for kDNSCacheTTL; errors are not cached. A host that is
// an IP address literal is not resolved at all. The cache holds at most 1024 names.
std::shared_ptr<Router> NewDNSRouter(std::shared_ptr<Resolver> resolver,
                                     const std::vector<Option>& opts = {});
// The same over the system's resolver.
std::shared_ptr<Router> NewRouter(const std::vector<Option>& opts = {});

// A router over the registry of its options ("registry"): Lookup returns one route per node of
// the service (Service, Address and the node's Metadata; Network the router's), in node-id order,
// or ErrRouteNotFound when the service has none; a registry error is passed through unchanged.
// The domain looked in is the Network option (DefaultNetwork "voduz", the servers' default
// namespace). Answers come from a cache that the registry's Watch keeps current: a node the
// watch reports deleted is gone from the next Lookup, a new one is there. A service looked up
// for the first time is asked of the registry once and cached from then on; with Precache, Init
// lists every service of the domain into the cache. While no watch runs (the registry cannot
// watch, or its watch failed and is being made again), every Lookup asks the registry. The watch
// starts at Init or at the first Lookup and ends with Close.
//
// Thread-safe: Lookup, Table, Watch and Close may be called from any thread at once; Init must
// finish before other threads use the router. The registry must outlive the router.
std::shared_ptr<Router> NewRegistryRouter(const std::vector<Option>& opts = {});

// The process-wide default router: built on first use with NewRouter(), thread-safe.
std::shared_ptr<Router> DefaultRouter();
// Replaces it (start-up only; safe against concurrent DefaultRouter calls).
void SetDefaultRouter(std::shared_ptr<Router> r);

// Splits "host:port" or "[host]:port" (brackets for hosts with colons) like the usual
// host-and-port rules; an error when there is no port or the brackets do not fit.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace orvex::router
