/*
 * Turns a service name into routes through DNS and holds the option handling around that. Lookup
 * builds its query with NewQuery and tries to split the service text: with a port, the host is
 * resolved to addresses; without one, SRV records are requested. Each option function returns a
 * closure that NewOptions, NewQuery or Init applies in list order, so a later option overrides an
 * earlier one. NewRouter goes through NewDNSRouter, and one process-wide slot builds the default
 * router the same way.
 */
#include "framework/router/router.h"
#include "framework/base/default_slot.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "framework/util/id/id.h"

namespace orvex::router {

const Error& ErrRouteNotFound() {
  static const Error e = Error::New("route not found");
  return e;
}

Options NewOptions(const std::vector<Option>& opts) {
  router::Options o;
  o.Logger = logger::DefaultLogger();
  o.Context = orvex::Background();
  o.Register = registry::DefaultRegister();
  o.Network = std::string(DefaultNetwork);
  o.ID = id::Must();
  for (const auto& opt : opts) {
    // An empty std::function is skipped, since calling it would throw.
    if (opt) opt(o);
  }
  return o;
}

QueryOptions NewQuery(const std::vector<QueryOption>& opts) {
  // Filled by position, so the values must follow the member order of QueryOptions, with Link
  // last.
  QueryOptions q{"*", "*", "*", "*", "*", std::string(DefaultLink)};
  for (const auto& opt : opts) {
    if (opt) opt(q);
  }
  return q;
}

// The closure copies its captured value on each call, so one option can be applied to several
// routers. The functions below work alike.
Option Name(std::string name) {
  return [v = std::move(name)](router::Options& o) { o.Name = v; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [v = std::move(l)](router::Options& o) { o.Logger = v; };
}
Option Context(orvex::Context ctx) {
  return [v = std::move(ctx)](router::Options& o) { o.Context = v; };
}
Option Register(std::shared_ptr<registry::Register> r) {
  return [v = std::move(r)](router::Options& o) { o.Register = v; };
}
Option Gateway(std::string gateway) {
  return [v = std::move(gateway)](router::Options& o) { o.Gateway = v; };
}
Option Network(std::string network) {
  return [v = std::move(network)](router::Options& o) { o.Network = v; };
}
Option Id(std::string id) {
  return [v = std::move(id)](router::Options& o) { o.ID = v; };
}
Option Address(std::string address) {
  return [v = std::move(address)](router::Options& o) { o.Address = v; };
}
Option Precache(bool b) {
  return [b](router::Options& o) { o.Precache = b; };
}

QueryOption QueryService(std::string name) {
  return [v = std::move(name)](QueryOptions& q) { q.Service = v; };
}
QueryOption QueryAddress(std::string address) {
  return [v = std::move(address)](QueryOptions& q) { q.Address = v; };
}
QueryOption QueryGateway(std::string gateway) {
  return [v = std::move(gateway)](QueryOptions& q) { q.Gateway = v; };
}
QueryOption QueryNetwork(std::string network) {
  return [v = std::move(network)](QueryOptions& q) { q.Network = v; };
}
QueryOption QueryRouter(std::string router) {
  return [v = std::move(router)](QueryOptions& q) { q.Router = v; };
}
QueryOption QueryLink(std::string link) {
  return [v = std::move(link)](QueryOptions& q) { q.Link = v; };
}

WatchOption WatchService(std::string name) {
  return [v = std::move(name)](WatchOptions& w) { w.Service = v; };
}

uint64_t Hash(const Route& r) {
  uint64_t h = 14695981039346656037ULL;
  for (const std::string* part : {&r.Service, &r.Address, &r.Gateway, &r.Network, &r.Router,
                                  &r.Link}) {
    // Bytes are taken unsigned; a signed char of 0x80 or more would sign-extend and flip the upper
    // bits of h.
    for (unsigned char c : *part) {
      h *= 1099511628211ULL;
      h ^= c;
    }
  }
  return h;
}

// For "[::1]:53" the last colon is at 5 and the bracket closes at 4, so the host is "::1" and the
// port "53". The port text is not checked: "h:" gives an empty one.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) -> Error {
    return hp.empty() ? Error::New(std::string(why)) : Errorf("address {}: {}", hp, why);
  };
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The port's colon must follow the bracket directly: "[::1]x:1" counts as lacking a port,
    // "[::1]:5:3" as having too many colons.
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets accepted above. Without brackets both are 0, the whole text is
  // searched, and "a[b:1" fails here.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair(std::string(host), std::string(hp.substr(i + 1)));
}

namespace {

// A decimal integer with an optional sign; 0 when the text is not one (a named port).
int64_t PortNumber(std::string_view s) {
  bool negative = false;
  // from_chars accepts no '+', so the sign is handled here, and the digit check below then rejects
  // a second one: "+7" is 7, "-7" is -7, "--7" is 0.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return negative ? -v : v;
}

// Keeps no routes between calls: each Lookup asks the resolver afresh. After construction,
// options_ is written by Init alone.
class DNSRouter final : public Router {
 public:
  DNSRouter(std::shared_ptr<Resolver> resolver, router::Options opts)
      : resolver_(std::move(resolver)), options_(std::move(opts)) {}

  Error Close() override { return {}; }

  // Applies the options on top of the current ones, not the defaults, so a second Init keeps what
  // it does not set.
  Error Init(const std::vector<Option>& opts) override {
    for (const auto& opt : opts) {
      if (opt) opt(options_);
    }
    return {};
  }

  Result<std::vector<Route>> Lookup(const std::vector<QueryOption>& opts) override {
    const QueryOptions q = NewQuery(opts);
    std::vector<Route> routes;
    auto hp = SplitHostPort(q.Service);
    if (hp.ok()) {
      auto addrs = resolver_->LookupHost(hp->first);
      if (!addrs.ok()) return addrs.error();
      const int64_t port = PortNumber(hp->second);
      for (const auto& a : *addrs) {
        Route r;
        r.Service = q.Service;
        r.Address = fmt::format("{}:{}", a, port);
        routes.push_back(std::move(r));
      }
      return routes;
    }
    // The network comes from the router's options, not from the query, so QueryNetwork has no
    // effect here: "greeter" in "voduz" asks for "_greeter._tcp.voduz".
    auto records = resolver_->LookupSRV(q.Service, "tcp", options_.Network);
    if (!records.ok()) return records.error();
    for (const auto& srv : *records) {
      Route r;
      r.Service = q.Service;
      r.Address = fmt::format("{}:{}", srv.Target, srv.Port);
      r.Network = options_.Network;
      routes.push_back(std::move(r));
    }
    return routes;
  }

  std::string Name() const override { return options_.Name; }
  router::Options Options() const override { return options_; }
  std::string String() const override { return "dns"; }
  std::shared_ptr<router::Table> Table() override { return nullptr; }
  Result<std::shared_ptr<Watcher>> Watch(const std::vector<WatchOption>&) override {
    return std::shared_ptr<Watcher>();
  }

 private:
  std::shared_ptr<Resolver> resolver_;
  router::Options options_;
};

orvex::DefaultSlot<Router>& Slot() {
  // A lambda, because a pointer to NewRouter would not carry its default argument.
  static orvex::DefaultSlot<Router> slot([]() -> std::shared_ptr<Router> { return NewRouter(); });
  return slot;
}

}  // namespace

std::shared_ptr<Router> NewDNSRouter(std::shared_ptr<Resolver> resolver,
                                     const std::vector<Option>& opts) {
  if (!resolver) resolver = SystemResolver();
  return std::make_shared<DNSRouter>(std::move(resolver), NewOptions(opts));
}

std::shared_ptr<Router> NewRouter(const std::vector<Option>& opts) {
  return NewDNSRouter(nullptr, opts);
}

std::shared_ptr<Router> DefaultRouter() {
  return Slot().Get();
}

void SetDefaultRouter(std::shared_ptr<Router> r) {
  Slot().Set(std::move(r));
}

}  // namespace orvex::router
