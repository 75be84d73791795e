// The service registry contract (package `register`, namespace `registry`: `register` is a C++
// keyword): the Register interface through which servers announce themselves and clients look
// services up, the records that describe a registered service, watch results, the options of
// every registry operation with their option functions, and the do-nothing default registry.
//
// Threads: Init writes a registry's options without a lock and is called before anything else
// uses the registry (the service initialises registries first). Every other operation may be
// called from any thread at any time.
//
// The records serialise to JSON (nlohmann::json) with the keys "name", "version", "metadata",
// "endpoints", "nodes" (Service), "metadata", "id", "address" (Node) and "request", "response",
// "metadata", "name" (Endpoint); an absent metadata map is null.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::registry {

// What a service offers: for RPC endpoints Name is the type name, a dot and the method name.
struct Endpoint {
  std::string Request;
  std::string Response;
  metadata::Metadata Metadata;
  std::string Name;
};

// One running instance; Address is host and port.
struct Node {
  metadata::Metadata Metadata;
  std::string ID;
  std::string Address;
};

struct Service {
  std::string Name;
  std::string Version;
  metadata::Metadata Metadata;
  std::vector<std::shared_ptr<Endpoint>> Endpoints;
  std::vector<std::shared_ptr<Node>> Nodes;
};

// One watch event.
struct Result {
  std::shared_ptr<registry::Service> Service;
  std::string Action;
};

void to_json(nlohmann::json& j, const Endpoint& e);
void from_json(const nlohmann::json& j, Endpoint& e);
void to_json(nlohmann::json& j, const Node& n);
void from_json(const nlohmann::json& j, Node& n);
void to_json(nlohmann::json& j, const Service& s);
void from_json(const nlohmann::json& j, Service& s);

// The default domain of watches (and of the other operation options here). Constant-initialised;
// replaceable during start-up only, with a text that lives for the whole process.
inline constinit std::string_view DefaultDomain = "voduz";

struct Options {
  std::shared_ptr<tracer::Tracer> Tracer;
  orvex::Context Context;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  std::string Name;
  std::vector<std::string> Addrs;
  std::chrono::nanoseconds Timeout{0};
};
using Option = std::function<void(Options&)>;

struct RegisterOptions {
  orvex::Context Context;
  std::string Domain;
  std::chrono::nanoseconds TTL{0};
  int Attempts = 0;
};
struct DeregisterOptions {
  orvex::Context Context;
  std::string Domain;
  int Attempts = 0;
};
struct ListOptions {
  orvex::Context Context;
  std::string Domain;
};
struct LookupOptions {
  orvex::Context Context;
  std::string Domain;
};
struct WatchOptions {
  std::string Service;
  orvex::Context Context;
  std::string Domain;
};
using RegisterOption = std::function<void(RegisterOptions&)>;
using DeregisterOption = std::function<void(DeregisterOptions&)>;
using ListOption = std::function<void(ListOptions&)>;
using LookupOption = std::function<void(LookupOptions&)>;
using WatchOption = std::function<void(WatchOptions&)>;

// The defaults (default logger, meter and tracer as they are now, a background context,
// everything else empty or zero), then each option in list order.
Options NewOptions(const std::vector<Option>& opts = {});
// Defaults for each operation: a background context and DefaultDomain, everything else empty or
// zero; then the options in list order.
RegisterOptions NewRegisterOptions(const std::vector<RegisterOption>& opts = {});
DeregisterOptions NewDeregisterOptions(const std::vector<DeregisterOption>& opts = {});
ListOptions NewListOptions(const std::vector<ListOption>& opts = {});
LookupOptions NewLookupOptions(const std::vector<LookupOption>& opts = {});
WatchOptions NewWatchOptions(const std::vector<WatchOption>& opts = {});

// Registry options. Context is what the service's Init passes to every registry.
Option Context(orvex::Context ctx);
Option Name(std::string name);
Option Addrs(std::vector<std::string> addrs);
Option Timeout(std::chrono::nanoseconds d);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option TLSConfig(std::shared_ptr<const net::TLSConfig> c);

// Operation options; servers pass RegisterTTL and RegisterDomain when registering and
// DeregisterDomain when deregistering.
RegisterOption RegisterContext(orvex::Context ctx);
RegisterOption RegisterDomain(std::string domain);
RegisterOption RegisterTTL(std::chrono::nanoseconds ttl);
RegisterOption RegisterAttempts(int n);
DeregisterOption DeregisterContext(orvex::Context ctx);
DeregisterOption DeregisterDomain(std::string domain);
DeregisterOption DeregisterAttempts(int n);
ListOption ListContext(orvex::Context ctx);
ListOption ListDomain(std::string domain);
LookupOption LookupContext(orvex::Context ctx);
LookupOption LookupDomain(std::string domain);
WatchOption WatchService(std::string name);
WatchOption WatchContext(orvex::Context ctx);
WatchOption WatchDomain(std::string domain);

using Services = std::vector<std::shared_ptr<Service>>;

// A stream of watch events. Next and Stop may be called from different threads.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; a null result with no error when there is none.
  virtual orvex::Result<std::shared_ptr<registry::Result>> Next() = 0;
  virtual void Stop() = 0;
};

class Register {
 public:
  virtual ~Register() = default;

  virtual orvex::Error Connect(const orvex::Context& ctx) = 0;
  virtual orvex::Error Deregister(const orvex::Context& ctx, const Service& svc,
                                  const std::vector<DeregisterOption>& opts = {}) = 0;
  virtual orvex::Error Disconnect(const orvex::Context& ctx) = 0;
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual orvex::Result<Services> ListServices(const orvex::Context& ctx,
                                               const std::vector<ListOption>& opts = {}) = 0;
  virtual orvex::Result<Services> LookupService(const orvex::Context& ctx, const std::string& name,
                                                const std::vector<LookupOption>& opts = {}) = 0;
  // The Name option.
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual registry::Options Options() const = 0;
  // Registers `svc` (the operation that other languages call Register: a member cannot carry
  // its class's name in C++). The registry copies what it keeps.
  virtual orvex::Error RegisterService(const orvex::Context& ctx, const Service& svc,
                                       const std::vector<RegisterOption>& opts = {}) = 0;
  // The registry kind ("noop" for the default one); servers write it into node metadata.
  virtual std::string String() const = 0;
  virtual orvex::Result<std::shared_ptr<Watcher>> Watch(
      const orvex::Context& ctx, const std::vector<WatchOption>& opts = {}) = 0;
};

// The default registry's watcher: Next returns no result and no error at once, every time; Stop
// does nothing.
class NoopWatcher final : public Watcher {
 public:
  explicit NoopWatcher(WatchOptions wo) : wo_(std::move(wo)) {}
  orvex::Result<std::shared_ptr<registry::Result>> Next() override {
    return std::shared_ptr<registry::Result>();
  }
  void Stop() override {}
  // The options it was made with.
  const WatchOptions& Options() const { return wo_; }

 private:
  WatchOptions wo_;
};

// A new default registry with NewOptions(opts): it accepts every call and stores nothing;
// lookups and lists are empty; Watch returns a watcher whose Next has nothing at once.
std::shared_ptr<Register> NewRegister(const std::vector<Option>& opts = {});

// The process-wide default registry: built on first use with NewRegister(), thread-safe.
std::shared_ptr<Register> DefaultRegister();
// Replaces it (start-up only; safe against concurrent DefaultRegister calls).
void SetDefaultRegister(std::shared_ptr<Register> r);

}  // namespace orvex::registry
