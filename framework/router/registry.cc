// The router over a registry, with its watch-fed cache.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "framework/router/router.h"

namespace orvex::router {
namespace {

using NodeRoutes = std::map<std::string, Route>;  // node id -> route

class RegistryRouter final : public Router {
 public:
  explicit RegistryRouter(router::Options opts) : options_(std::move(opts)) {}

  ~RegistryRouter() override { (void)Close(); }

  Error Close() override {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (watcher_) watcher_->Stop();
      cv_.notify_all();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    return {};
  }

  Error Init(const std::vector<Option>& opts) override {
    for (const auto& opt : opts) {
      if (opt) opt(options_);
    }
    if (!options_.Register) return Error::New("registry router: no registry");
    StartWatch();
    if (options_.Precache) return Precache();
    return {};
  }

  Result<std::vector<Route>> Lookup(const std::vector<QueryOption>& opts) override {
    const QueryOptions q = NewQuery(opts);
    if (q.Service.empty() || q.Service == "*") return ErrRouteNotFound();
    if (!options_.Register) return ErrRouteNotFound();
    const bool own_network = q.Network == "*" || q.Network == options_.Network;
    const std::string domain = own_network ? options_.Network : q.Network;
    uint64_t generation = 0;
    if (own_network) {
      StartWatch();
      std::shared_lock lk(cache_mu_);
      if (watching_) {
        if (auto it = cache_.find(q.Service); it != cache_.end()) return Flatten(it->second);
      }
      generation = generation_;
    }
    auto services = options_.Register->LookupService(options_.Context, q.Service,
                                                     {registry::LookupDomain(domain)});
    if (!services.ok()) return services.error();
    NodeRoutes routes = RoutesOf(*services, q.Service);
    if (own_network) {
      std::unique_lock lk(cache_mu_);
      // Only when no event came in meanwhile: one that did may be newer than this answer.
      if (watching_ && generation_ == generation) cache_[q.Service] = routes;
    }
    return Flatten(routes);
  }

  std::string Name() const override { return options_.Name; }
  router::Options Options() const override { return options_; }
  std::string String() const override { return "registry"; }
  std::shared_ptr<router::Table> Table() override { return nullptr; }
  Result<std::shared_ptr<Watcher>> Watch(const std::vector<WatchOption>&) override {
    return std::shared_ptr<Watcher>();
  }

 private:
  Route RouteOf(const std::string& service, const registry::Node& node) const {
    Route r;
    r.Service = service;
    r.Address = node.Address;
    r.Metadata = node.Metadata;
    r.Network = options_.Network;
    return r;
  }

  NodeRoutes RoutesOf(const registry::Services& services, const std::string& name) const {
    NodeRoutes out;
    for (const auto& svc : services) {
      if (!svc || svc->Name != name) continue;
      for (const auto& n : svc->Nodes) {
        if (n && !n->ID.empty() && !n->Address.empty()) out[n->ID] = RouteOf(name, *n);
      }
    }
    return out;
  }

  static Result<std::vector<Route>> Flatten(const NodeRoutes& routes) {
    if (routes.empty()) return ErrRouteNotFound();
    std::vector<Route> out;
    out.reserve(routes.size());
    for (const auto& [id, r] : routes) out.push_back(r);
    return out;
  }

  // Starts the watch thread once (until Close); after that, one atomic load.
  void StartWatch() {
    if (started_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (started_.load(std::memory_order_relaxed) || closed_ || !options_.Register) return;
    try {
      thread_ = std::thread([this] { Run(); });
      started_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // No thread now (weather, not a fault): lookups ask the registry, a later one tries again.
    }
  }

  // Lists every service of the domain into the cache.
  Error Precache() {
    for (int tries = 0; tries < 3; ++tries) {
      uint64_t generation;
      {
        std::shared_lock lk(cache_mu_);
        generation = generation_;
      }
      auto all = options_.Register->ListServices(options_.Context, {registry::ListDomain(options_.Network)});
      if (!all.ok()) return all.error();
      std::map<std::string, NodeRoutes> fresh;
      for (const auto& svc : *all) {
        if (!svc) continue;
        auto& routes = fresh[svc->Name];
        for (const auto& n : svc->Nodes) {
          if (n && !n->ID.empty() && !n->Address.empty()) routes[n->ID] = RouteOf(svc->Name, *n);
        }
      }
      std::unique_lock lk(cache_mu_);
      if (generation_ != generation) continue;  // an event came in: list again
      precached_ = std::move(fresh);
      if (watching_) {
        for (auto& [name, routes] : precached_) cache_[name] = routes;
      }
      return {};
    }
    return {};
  }

  // Waits `d` or until closed; false once closed.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return closed_; });
  }

  // One result of the watch, applied to the cache.
  void Apply(const registry::Result& r) {
    if (!r.Service) return;
    const std::string& name = r.Service->Name;
    std::unique_lock lk(cache_mu_);
    ++generation_;
    auto it = cache_.find(name);
    if (it == cache_.end()) {
      if (!options_.Precache || r.Action == "delete") return;  // looked up afresh when asked for
      it = cache_.emplace(name, NodeRoutes{}).first;
    }
    for (const auto& n : r.Service->Nodes) {
      if (!n || n->ID.empty()) continue;
      if (r.Action == "delete") {
        it->second.erase(n->ID);
      } else if (!n->Address.empty()) {
        it->second[n->ID] = RouteOf(name, *n);
      }
    }
  }

  void SetWatching(bool on) {
    std::unique_lock lk(cache_mu_);
    watching_ = on;
    ++generation_;
    cache_.clear();  // nothing cached is trusted across a gap in the watch
    if (on) {
      for (auto& [name, routes] : precached_) cache_[name] = routes;
    }
    precached_.clear();
  }

  // The watch thread: keeps a watch open until Close, making it again when it fails. Nothing a
  // registry throws escapes the thread: the cache is then left off and lookups ask the registry.
  void Run() {
    try {
      Follow();
    } catch (...) {
      SetWatching(false);
    }
  }

  void Follow() {
    std::chrono::milliseconds backoff{100};
    const std::vector<registry::WatchOption> wopts = {registry::WatchDomain(options_.Network)};
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
      }
      auto w = options_.Register->Watch(options_.Context, wopts);
      if (!w.ok() || !*w) {
        if (!Pause(backoff)) return;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
        continue;
      }
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          (*w)->Stop();
          return;
        }
        watcher_ = *w;
      }
      SetWatching(true);
      if (options_.Precache) (void)Precache();
      bool lasting = false;
      for (;;) {
        auto r = (*w)->Next();
        if (!r.ok()) break;
        if (!*r) {
          // A registry that has no events (the default one): nothing to keep a cache with.
          SetWatching(false);
          std::unique_lock lk(mu_);
          watcher_.reset();
          cv_.wait(lk, [&] { return closed_; });
          return;
        }
        lasting = true;
        Apply(**r);
      }
      SetWatching(false);
      {
        std::lock_guard lk(mu_);
        watcher_.reset();
      }
      if (lasting) backoff = std::chrono::milliseconds(100);
      if (!Pause(backoff)) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
  }

  router::Options options_;

  std::mutex mu_;  // the thread, the watcher and closed_
  std::condition_variable cv_;
  std::atomic<bool> started_{false};
  bool closed_ = false;
  std::thread thread_;
  std::shared_ptr<registry::Watcher> watcher_;

  std::shared_mutex cache_mu_;
  bool watching_ = false;
  uint64_t generation_ = 0;  // counts events and watch changes
  std::map<std::string, NodeRoutes> cache_;
  std::map<std::string, NodeRoutes> precached_;  // a listing made before the watch ran
};

}  // namespace

std::shared_ptr<Router> NewRegistryRouter(const std::vector<Option>& opts) {
  return std::make_shared<RegistryRouter>(NewOptions(opts));
}

}  // namespace orvex::router
