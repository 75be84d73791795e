/*
 * Holds the registry's JSON encoding, the building of its option records, and a register that does
 * no work. nlohmann::json finds the to_json and from_json functions by argument-dependent lookup,
 * so encoding a Service also encodes the endpoints and nodes in its lists. Options are closures
 * that each set one field; the New...Options functions fill in defaults first and then run the
 * closures in list order, so the last one to set a field wins. The process-wide slot is given a
 * factory that builds the no-op register with such defaults.
 */
#include "framework/register/register.h"
#include "framework/base/default_slot.h"
#include "framework/codec/json.h"

#include <mutex>
#include <utility>

namespace orvex::registry {
namespace {

// Keeps absent and empty metadata apart: absent becomes null, empty becomes {}.
nlohmann::json MetadataToJSON(const metadata::Metadata& md) {
  if (md.IsAbsent()) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : md) j[k] = v;
  return j;
}

metadata::Metadata MetadataFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return {};
  // The conversion throws when j is not an object or one of its values is not a string.
  return metadata::Metadata(j.get<metadata::Metadata::Map>());
}

// Absent keys leave the field as it is; a key of the wrong kind throws.
template <typename T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Unlike ReadKey, this acts on an explicit null: "metadata": null overwrites out with a default
// Metadata, while a missing key leaves it alone.
void ReadMetadata(const nlohmann::json& j, metadata::Metadata& out) {
  if (auto it = j.find("metadata"); it != j.end()) out = MetadataFromJSON(*it);
}

template <typename T>
nlohmann::json ListToJSON(const std::vector<std::shared_ptr<T>>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : list) {
    // A null entry is written as null and not dropped, so length and positions survive: {a, null,
    // b} gives three elements, and ReadList restores the null in the middle.
    if (e) {
      arr.push_back(*e);
    } else {
      arr.push_back(nullptr);
    }
  }
  return arr;
}

template <typename T>
void ReadList(const nlohmann::json& j, const char* key, std::vector<std::shared_ptr<T>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Reached only when the key holds a value, so a missing or null key keeps the old list while []
  // empties it. Without the clear, decoding into a filled record would append.
  out.clear();
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.push_back(nullptr);
    } else {
      // Each element is decoded into a new T, so keys it lacks take T's defaults and nothing
      // carries over from the entries just cleared.
      out.push_back(std::make_shared<T>(e.get<T>()));
    }
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Endpoint& e) {
  j = nlohmann::json{{"request", e.Request},
                     {"response", e.Response},
                     {"metadata", MetadataToJSON(e.Metadata)},
                     {"name", e.Name}};
}
void from_json(const nlohmann::json& j, Endpoint& e) {
  ReadKey(j, "request", e.Request);
  ReadKey(j, "response", e.Response);
  ReadMetadata(j, e.Metadata);
  ReadKey(j, "name", e.Name);
}

void to_json(nlohmann::json& j, const Node& n) {
  j = nlohmann::json{
      {"metadata", MetadataToJSON(n.Metadata)}, {"id", n.ID}, {"address", n.Address}};
}
void from_json(const nlohmann::json& j, Node& n) {
  ReadMetadata(j, n.Metadata);
  ReadKey(j, "id", n.ID);
  ReadKey(j, "address", n.Address);
}

void to_json(nlohmann::json& j, const Service& s) {
  j = nlohmann::json{{"name", s.Name},
                     {"version", s.Version},
                     {"metadata", MetadataToJSON(s.Metadata)},
                     {"endpoints", ListToJSON(s.Endpoints)},
                     {"nodes", ListToJSON(s.Nodes)}};
}
// Fields are assigned one after another, so a throw part way leaves the earlier ones changed: a
// "version" of the wrong kind throws after Name has been set.
void from_json(const nlohmann::json& j, Service& s) {
  ReadKey(j, "name", s.Name);
  ReadKey(j, "version", s.Version);
  ReadMetadata(j, s.Metadata);
  ReadList(j, "endpoints", s.Endpoints);
  ReadList(j, "nodes", s.Nodes);
}

// The component defaults are fetched at the time of the call and stored in the record. Options run
// afterwards and may replace them, also with null.
Options NewOptions(const std::vector<Option>& opts) {
  registry::Options o;
  o.Logger = logger::DefaultLogger();
  o.Meter = meter::DefaultMeter();
  o.Tracer = tracer::DefaultTracer();
  o.Context = orvex::Background();
  for (const auto& opt : opts) {
    // Calling an empty std::function throws std::bad_function_call, so empty options are skipped.
    if (opt) opt(o);
  }
  return o;
}

namespace {
// Shared by the five per-call records, so each of them must have Context and Domain. Other fields,
// such as TTL or Attempts, start from the record's own initial values.
template <typename O, typename F>
O Build(const std::vector<F>& opts) {
  O o;
  o.Context = orvex::Background();
  o.Domain = std::string(DefaultDomain);
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}
}  // namespace

RegisterOptions NewRegisterOptions(const std::vector<RegisterOption>& opts) {
  return Build<RegisterOptions>(opts);
}
DeregisterOptions NewDeregisterOptions(const std::vector<DeregisterOption>& opts) {
  return Build<DeregisterOptions>(opts);
}
ListOptions NewListOptions(const std::vector<ListOption>& opts) {
  return Build<ListOptions>(opts);
}
LookupOptions NewLookupOptions(const std::vector<LookupOption>& opts) {
  return Build<LookupOptions>(opts);
}
WatchOptions NewWatchOptions(const std::vector<WatchOption>& opts) {
  return Build<WatchOptions>(opts);
}

// In this namespace the name Context means this function, so the type has to be written
// orvex::Context.
Option Context(orvex::Context ctx) {
  // The closure copies its captured value into the record and does not move it out, so one option
  // can be applied to several records or again through Init.
  return [ctx = std::move(ctx)](registry::Options& o) { o.Context = ctx; };
}
Option Name(std::string name) {
  return [name = std::move(name)](registry::Options& o) { o.Name = name; };
}
Option Addrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](registry::Options& o) { o.Addrs = addrs; };
}
Option Timeout(std::chrono::nanoseconds d) {
  return [d](registry::Options& o) { o.Timeout = d; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](registry::Options& o) { o.Logger = l; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](registry::Options& o) { o.Meter = m; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](registry::Options& o) { o.Tracer = t; };
}
Option TLSConfig(std::shared_ptr<const net::TLSConfig> c) {
  return [c = std::move(c)](registry::Options& o) { o.TLSConfig = c; };
}

RegisterOption RegisterContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](RegisterOptions& o) { o.Context = ctx; };
}
RegisterOption RegisterDomain(std::string domain) {
  return [domain = std::move(domain)](RegisterOptions& o) { o.Domain = domain; };
}
RegisterOption RegisterTTL(std::chrono::nanoseconds ttl) {
  return [ttl](RegisterOptions& o) { o.TTL = ttl; };
}
RegisterOption RegisterAttempts(int n) {
  return [n](RegisterOptions& o) { o.Attempts = n; };
}
DeregisterOption DeregisterContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](DeregisterOptions& o) { o.Context = ctx; };
}
DeregisterOption DeregisterDomain(std::string domain) {
  return [domain = std::move(domain)](DeregisterOptions& o) { o.Domain = domain; };
}
DeregisterOption DeregisterAttempts(int n) {
  return [n](DeregisterOptions& o) { o.Attempts = n; };
}
ListOption ListContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](ListOptions& o) { o.Context = ctx; };
}
ListOption ListDomain(std::string domain) {
  return [domain = std::move(domain)](ListOptions& o) { o.Domain = domain; };
}
LookupOption LookupContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](LookupOptions& o) { o.Context = ctx; };
}
LookupOption LookupDomain(std::string domain) {
  return [domain = std::move(domain)](LookupOptions& o) { o.Domain = domain; };
}
WatchOption WatchService(std::string name) {
  return [name = std::move(name)](WatchOptions& o) { o.Service = name; };
}
WatchOption WatchContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](WatchOptions& o) { o.Context = ctx; };
}
WatchOption WatchDomain(std::string domain) {
  return [domain = std::move(domain)](WatchOptions& o) { o.Domain = domain; };
}

namespace {

// Every operation succeeds without effect apart from Init, which edits the options; they are the
// object's only state.
class NoopRegister final : public Register {
 public:
  // Inside this class the name Options finds the member function, so the record type needs the
  // registry:: qualifier.
  explicit NoopRegister(registry::Options opts) : opts_(std::move(opts)) {}

  orvex::Error Connect(const orvex::Context&) override { return {}; }
  orvex::Error Deregister(const orvex::Context&, const Service&,
                          const std::vector<DeregisterOption>&) override {
    return {};
  }
  orvex::Error Disconnect(const orvex::Context&) override { return {}; }
  orvex::Error Init(const std::vector<Option>& opts) override {
    // Applied on top of the current options without going back to the defaults: a register built
    // with Name("a") and then given Init({Timeout(d)}) is still named "a".
    for (const auto& opt : opts) {
      if (opt) opt(opts_);
    }
    return {};
  }
  orvex::Result<Services> ListServices(const orvex::Context&,
                                       const std::vector<ListOption>&) override {
    // An empty list is a success, not an error, and stays empty after RegisterService because that
    // call stores nothing.
    return Services();
  }
  orvex::Result<Services> LookupService(const orvex::Context&, const std::string&,
                                        const std::vector<LookupOption>&) override {
    // An unknown name is not reported as an error either; callers have to test for an empty list.
    return Services();
  }
  std::string Name() const override { return opts_.Name; }
  registry::Options Options() const override { return opts_; }
  orvex::Error RegisterService(const orvex::Context&, const Service&,
                               const std::vector<RegisterOption>&) override {
    return {};
  }
  std::string String() const override { return "noop"; }
  orvex::Result<std::shared_ptr<Watcher>> Watch(const orvex::Context&,
                                                const std::vector<WatchOption>& opts) override {
    // Going through NewWatchOptions gives the watcher the default domain and background context
    // unless opts set others. The context argument of Watch itself is not used.
    return std::shared_ptr<Watcher>(std::make_shared<NoopWatcher>(NewWatchOptions(opts)));
  }

 private:
  registry::Options opts_;
};

// A function-local static is built on first use, so code running during static initialisation can
// call this, and the language makes concurrent first calls build it once.
orvex::DefaultSlot<Register>& Slot() {
  // The lambda is needed because NewRegister takes a defaulted parameter, which a plain pointer to
  // it could not supply.
  static orvex::DefaultSlot<Register> slot([]() -> std::shared_ptr<Register> { return NewRegister(); });
  return slot;
}

}  // namespace

std::shared_ptr<Register> NewRegister(const std::vector<Option>& opts) {
  return std::make_shared<NoopRegister>(NewOptions(opts));
}

std::shared_ptr<Register> DefaultRegister() {
  return Slot().Get();
}

// Writes to the same slot that DefaultRegister reads.
void SetDefaultRegister(std::shared_ptr<Register> r) {
  Slot().Set(std::move(r));
}

}  // namespace orvex::registry
