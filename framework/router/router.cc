/*
 * Turns service names into routes through DNS, with a cache in front. Lookup folds its query
 * options over the defaults, then SplitHostPort picks the path: a name with a port yields address
 * routes, and any other text is sent as an SRV query in the router's own network. mu_ guards only
 * cache_ and is not held during a resolver call, so parallel misses on one name may each reach the
 * resolver. Options are closures run in list order, first over the defaults in NewOptions and
 * later, through Init, over the current values.
 */
#include "framework/router/router.h"
#include "framework/base/default_slot.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "framework/base/deadline.h"

#include "framework/util/id/id.h"

namespace orvex::router {

// Built on the first call, so it does not depend on the order in which files initialise their
// statics; callers share one object.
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
    // Calling an empty std::function throws, so empty options are skipped.
    if (opt) opt(o);
  }
  return o;
}

QueryOptions NewQuery(const std::vector<QueryOption>& opts) {
  // The values follow the field order of QueryOptions, so a reordered struct would need this list
  // reordered too.
  QueryOptions q{"*", "*", "*", "*", "*", std::string(DefaultLink)};
  for (const auto& opt : opts) {
    if (opt) opt(q);
  }
  return q;
}

Option Name(std::string name) {
  // The closure copies v instead of moving it out, so one Option can be applied to several
  // routers. The setters below do the same.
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
    for (unsigned char c : *part) {
      // Multiplying before the xor is what makes this FNV-1; the reverse order is FNV-1a and gives
      // other values. Nothing separates the fields, so text moved from the end of one to the start
      // of the next hashes the same.
      h *= 1099511628211ULL;
      h ^= c;
    }
  }
  return h;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) -> Error {
    return hp.empty() ? Error::New(std::string(why)) : Errorf("address {}: {}", hp, why);
  };
  // The last colon is taken as the port separator. In "[::1]:53" i is 5 and the bracket closes at
  // 4, so the test end + 1 == i holds below.
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // A colon was found, so hp is not empty and hp[0] exists.
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // Text stands between the bracket and the last colon: "[::1]x:1" reports a missing port,
    // "[a]:1:2" too many colons.
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An unbracketed host may not hold a colon: "::1" splits into ":" and "1" and is refused here.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k step past the brackets already matched, so only stray ones are found; without brackets
  // both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair(std::string(host), std::string(hp.substr(i + 1)));
}

namespace {

// A decimal integer with an optional sign; 0 when the text is not one (a named port).
int64_t PortNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this digit check "+-7" would pass as -7.
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text ("80x") and values too large for int64_t both give 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return negative ? -v : v;
}

// A literal IPv4 or IPv6 address (no zone), which needs no resolver.
bool IsIPLiteral(const std::string& host) {
  // Sized for the larger IPv6 form; the bytes are discarded and only the parse result counts.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Has no table, watch or background thread, so Close has nothing to stop; expired entries go when
// a later call touches the cache.
class DNSRouter final : public Router {
 public:
  DNSRouter(std::shared_ptr<Resolver> resolver, router::Options opts)
      : resolver_(std::move(resolver)), options_(std::move(opts)) {}

  Error Close() override { return {}; }

  Error Init(const std::vector<Option>& opts) override {
    // Options not named in opts keep their current values.
    for (const auto& opt : opts) {
      if (opt) opt(options_);
    }
    std::lock_guard lk(mu_);
    // Routes found under the old options are dropped, so the next Lookup asks the resolver again.
    cache_.clear();
    return {};
  }

  Result<std::vector<Route>> Lookup(const std::vector<QueryOption>& opts) override {
    // Of the query only Service is used; without QueryService it is "*", which has no port and
    // goes to SRV.
    const QueryOptions q = NewQuery(opts);
    auto hp = SplitHostPort(q.Service);
    if (hp.ok()) {
      const int64_t port = PortNumber(hp->second);
      if (IsIPLiteral(hp->first)) return HostRoutes(q.Service, {hp->first}, port);
      // The prefix keeps host and SRV entries apart. The key holds the port too, so "a:1" and
      // "a:2" are resolved and cached separately.
      const std::string key = "h\x1f" + q.Service;
      if (auto hit = Cached(key)) return std::move(*hit);
      auto addrs = resolver_->LookupHost(hp->first);
      if (!addrs.ok()) return addrs.error();
      std::vector<Route> routes = HostRoutes(q.Service, *addrs, port);
      Store(key, routes, kDNSCacheTTL);
      return routes;
    }
    // The network is part of the key because it is part of the name queried.
    const std::string key = "s\x1f" + q.Service + "\x1f" + options_.Network;
    if (auto hit = Cached(key)) return std::move(*hit);
    auto records = resolver_->LookupSRV(q.Service, "tcp", options_.Network);
    if (!records.ok()) return records.error();
    std::vector<Route> routes;
    // Applies only when no record states a TTL. The first stated one replaces it, even if longer,
    // and later ones can only lower it: TTLs 30, -1 and 10 give 10 seconds.
    std::chrono::seconds ttl = kDNSCacheTTL;
    bool known = false;
    for (const auto& srv : *records) {
      Route r;
      r.Service = q.Service;
      r.Address = fmt::format("{}:{}", srv.Target, srv.Port);
      r.Network = options_.Network;
      routes.push_back(std::move(r));
      if (srv.TTL >= 0) {
        const std::chrono::seconds t(srv.TTL);
        ttl = known ? std::min(ttl, t) : t;
        known = true;
      }
    }
    // An answer without records is stored as well and yields an empty list, not an error.
    Store(key, routes, ttl);
    return routes;
  }

  std::string Name() const override { return options_.Name; }
  // Inside the class, Options names this method, so the struct has to be written router::Options.
  router::Options Options() const override { return options_; }
  std::string String() const override { return "dns"; }
  std::shared_ptr<router::Table> Table() override { return nullptr; }
  Result<std::shared_ptr<Watcher>> Watch(const std::vector<WatchOption>&) override {
    return std::shared_ptr<Watcher>();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxCached = 1024;
  struct Entry {
    std::vector<Route> routes;
    Clock::time_point expires;
  };

  static std::vector<Route> HostRoutes(const std::string& service, const std::vector<std::string>& addrs,
                                       int64_t port) {
    std::vector<Route> routes;
    routes.reserve(addrs.size());
    for (const auto& a : addrs) {
      Route r;
      r.Service = service;
      r.Address = fmt::format("{}:{}", a, port);
      routes.push_back(std::move(r));
    }
    return routes;
  }

  std::optional<std::vector<Route>> Cached(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (Clock::now() >= it->second.expires) {
      cache_.erase(it);
      return std::nullopt;
    }
    // Returns a copy made under the lock, so the caller may move from it while other threads
    // change the cache.
    return it->second.routes;
  }

  void Store(const std::string& key, const std::vector<Route>& routes, std::chrono::seconds ttl) {
    // A TTL of 0 would expire at once, so it takes no slot.
    if (ttl <= std::chrono::seconds::zero()) return;
    const Clock::time_point now = Clock::now();
    std::lock_guard lk(mu_);
    // At the limit expired entries go first; if all 1024 are still live, the whole cache is
    // emptied, so the insert below never exceeds the limit.
    if (cache_.size() >= kMaxCached) {
      std::erase_if(cache_, [&](const auto& kv) { return now >= kv.second.expires; });
      if (cache_.size() >= kMaxCached) cache_.clear();
    }
    // The TTL is a 64-bit count of seconds, and a plain sum in clock ticks could overflow for a
    // huge one.
    cache_[key] = Entry{routes, SaturatingAdd<Clock>(now, ttl)};
  }

  std::shared_ptr<Resolver> resolver_;
  router::Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
};

orvex::DefaultSlot<Router>& Slot() {
  // A function-local static is initialised once even when several threads arrive together.
  static orvex::DefaultSlot<Router> slot([]() -> std::shared_ptr<Router> { return NewRouter(); });
  return slot;
}

}  // namespace

std::shared_ptr<Router> NewDNSRouter(std::shared_ptr<Resolver> resolver,
                                     const std::vector<Option>& opts) {
  // NewRouter relies on this by passing a null resolver.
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
