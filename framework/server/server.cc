/*
 * Builds the option records a server starts from, holds the process-wide default codecs and
 * default server, and turns a server's options into a registry record. Each option function only
 * captures its arguments in a closure; nothing changes until NewOptions, or another caller holding
 * an Options, runs that closure on the record. NewServer hands the option list to the noop server,
 * and the default server is made the same way with an empty list. One mutex guards both default
 * slots. NewRegisterService works in the other direction, reading a finished server through its
 * Options() copy.
 */
#include "framework/server/server.h"

#include <mutex>
#include <utility>

#include "framework/server/noop_server.h"
#include "framework/util/addr/addr.h"
#include "framework/util/id/id.h"

namespace orvex::server {

Error AlwaysRegister(const orvex::Context&) { return {}; }

namespace {

std::mutex& DefaultsMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by DefaultsMutex(); built on first use.
CodecMap& CodecsSlot() {
  static CodecMap codecs;
  return codecs;
}
// Kept apart from the map because an empty map is a valid setting: after SetDefaultCodecs({}) the
// flag is true, so DefaultCodecs returns the empty map instead of putting the built-in entry back.
bool& CodecsBuilt() {
  static bool built = false;
  return built;
}
// Guarded by the same mutex as the codecs. Null means that no default server has been built or set
// yet.
std::shared_ptr<Server>& ServerSlot() {
  static std::shared_ptr<Server> s;
  return s;
}

}  // namespace

CodecMap DefaultCodecs() {
  std::lock_guard lk(DefaultsMutex());
  if (!CodecsBuilt()) {
    CodecsSlot() = {{"application/octet-stream", codec::NewCodec()}};
    CodecsBuilt() = true;
  }
  // The map is copied before the lock is released, so callers may edit their copy freely; the
  // codec objects in it are still shared.
  return CodecsSlot();
}

void SetDefaultCodecs(CodecMap codecs) {
  std::lock_guard lk(DefaultsMutex());
  CodecsSlot() = std::move(codecs);
  CodecsBuilt() = true;
}

std::shared_ptr<Server> DefaultServer() {
  std::lock_guard lk(DefaultsMutex());
  // Construction runs with the lock held, so two first callers get one server. The mutex is not
  // recursive: nothing run by NewServer() here may call back into the default codec or default
  // server functions.
  if (!ServerSlot()) ServerSlot() = NewServer();
  return ServerSlot();
}

void SetDefaultServer(std::shared_ptr<Server> s) {
  // The replacement is built before the lock is taken, which keeps construction out of the locked
  // section.
  if (!s) s = NewServer();
  std::lock_guard lk(DefaultsMutex());
  ServerSlot() = std::move(s);
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Context = orvex::Background();
  o.Broker = broker::DefaultBroker();
  o.Register = registry::DefaultRegister();
  o.Tracer = tracer::DefaultTracer();
  o.Logger = logger::DefaultLogger();
  o.Meter = meter::DefaultMeter();
  o.Transport = transport::DefaultTransport();
  o.Metadata = metadata::New();
  o.RegisterCheck = DefaultRegisterCheck;
  o.Id = id::Must();
  o.Namespace = DefaultNamespace;
  o.Name = DefaultName;
  o.Address = DefaultAddress;
  o.Version = DefaultVersion;
  o.RegisterInterval = DefaultRegisterInterval;
  o.RegisterTTL = DefaultRegisterTTL;
  o.GracefulTimeout = DefaultGracefulTimeout;
  // Runs after the defaults so that options see a filled record and override it. Later entries
  // win: {Name("a"), Name("b")} leaves "b". Empty functions are skipped, since calling one would
  // throw.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

HandlerOptions NewHandlerOptions(const std::vector<HandlerOption>& opts) {
  HandlerOptions o;
  o.Context = orvex::Background();
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

SubscriberOptions NewSubscriberOptions(const std::vector<SubscriberOption>& opts) {
  SubscriberOptions o;
  o.Context = orvex::Background();
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

Option Name(std::string name) {
  // Copies from the capture rather than moving, so one Option can be applied to several records.
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Version(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}
Option Address(std::string address) {
  return [address = std::move(address)](Options& o) { o.Address = address; };
}
Option Advertise(std::string address) {
  return [address = std::move(address)](Options& o) { o.Advertise = address; };
}
Option Id(std::string id) {
  return [id = std::move(id)](Options& o) { o.Id = id; };
}
Option RegisterTTL(std::chrono::nanoseconds ttl) {
  return [ttl](Options& o) { o.RegisterTTL = ttl; };
}
Option RegisterInterval(std::chrono::nanoseconds interval) {
  return [interval](Options& o) { o.RegisterInterval = interval; };
}
Option Broker(std::shared_ptr<broker::Broker> b) {
  return [b = std::move(b)](Options& o) { o.Broker = b; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Codec(std::string content_type, std::shared_ptr<codec::Codec> c) {
  return [content_type = std::move(content_type), c = std::move(c)](Options& o) {
    o.Codecs[content_type] = c;
  };
}
Option Hooks(std::vector<options::HookFor<server::Options>> hooks) {
  return [hooks = std::move(hooks)](Options& o) {
    // Adds to the list instead of replacing it, so applying the same option twice registers its
    // hooks twice.
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}
Option WrapHandler(HandlerWrapper w) {
  return [w = std::move(w)](Options& o) { o.HdlrWrappers.push_back(w); };
}
Option WrapSubscriber(SubscriberWrapper w) {
  return [w = std::move(w)](Options& o) { o.SubWrappers.push_back(w); };
}
Option Wait(std::shared_ptr<sync::PlatformWaitGroup> wg) {
  return [wg = std::move(wg)](Options& o) {
    // The captured pointer stays null when none was given, so each record gets its own new group,
    // while a supplied group is shared by every record the option is applied to.
    o.Wait = sync::WrapWaitGroup(wg ? wg : std::make_shared<sync::PlatformWaitGroup>());
  };
}
Option MaxWait(std::chrono::nanoseconds d) {
  return [d](Options& o) { o.MaxWait = d; };
}

namespace {
// A copy of the options' TLS settings (fresh ones when there are none), edited by `edit`: the
// settings are shared read-only, so an option never changes one another server holds.
template <typename F>
void EditTLS(Options& o, F&& edit) {
  auto cfg = o.TLSConfig ? std::make_shared<net::TLSConfig>(*o.TLSConfig) : std::make_shared<net::TLSConfig>();
  edit(*cfg);
  o.TLSConfig = std::move(cfg);
}
}  // namespace

Option TLS(std::string cert_chain_file, std::string key_file) {
  return [cert = std::move(cert_chain_file), key = std::move(key_file)](Options& o) {
    EditTLS(o, [&](net::TLSConfig& c) {
      c.cert_file = cert;
      c.key_file = key;
    });
  };
}

Option ClientCA(std::string ca_file, ClientAuth mode) {
  return [ca = std::move(ca_file), mode](Options& o) {
    EditTLS(o, [&](net::TLSConfig& c) {
      // With "ca.pem", kRequired stores the file and sets the flag, kRequested stores the file
      // with the flag false, and kOff empties the file name and client_ca and leaves the flag
      // false.
      c.ca_file = mode == ClientAuth::kOff ? std::string() : ca;
      if (mode == ClientAuth::kOff) c.client_ca.clear();
      c.require_client_cert = mode == ClientAuth::kRequired;
    });
  };
}

Option TLSRefreshInterval(std::chrono::seconds interval) {
  return [interval](Options& o) { EditTLS(o, [&](net::TLSConfig& c) { c.refresh_interval = interval; }); };
}

Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  // Order matters when combined with the TLS options above: edits made earlier in the list are
  // lost, while later ones work on a copy of this configuration.
  return [cfg = std::move(cfg)](Options& o) { o.TLSConfig = cfg; };
}

std::shared_ptr<Server> NewServer(const std::vector<Option>& opts) {
  return std::make_shared<NoopServer>(opts);
}

Result<std::shared_ptr<registry::Service>> NewRegisterService(const Server& s) {
  // One snapshot serves the whole record, so its fields agree even if the server's options change
  // meanwhile. The reference below points into it.
  const Options o = s.Options();
  const std::string& published = o.Advertise.empty() ? o.Address : o.Advertise;
  auto parts = net::SplitHostPort(published);
  if (!parts.ok()) return parts.error();
  std::string host = parts->host;
  if (auto extracted = addr::Extract(host); extracted.ok()) host = *extracted;

  auto node = std::make_shared<registry::Node>();
  node->ID = o.Name + "-" + o.Id;
  node->Address = net::JoinHostPort(host, parts->port);
  node->Metadata = metadata::Copy(o.Metadata);
  // Written directly: these keys are not canonicalised.
  auto& md = node->Metadata.Raw();
  // Written after the copy, so these values replace entries already stored under the same keys. A
  // null broker or registry still gets its key, with an empty value.
  md["server"] = s.String();
  md["broker"] = o.Broker ? o.Broker->String() : std::string();
  md["register"] = o.Register ? o.Register->String() : std::string();

  auto svc = std::make_shared<registry::Service>();
  svc->Name = o.Name;
  svc->Version = o.Version;
  svc->Metadata = metadata::New();
  svc->Nodes = {std::move(node)};
  return svc;
}

}  // namespace orvex::server
