#include "modules/etcd/etcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "framework/base/context.h"
#include "framework/util/net/net.h"
#include "modules/grpc/credentials.h"
#include "modules/etcd/internal/keys.h"
#include "modules/etcd/internal/kv.h"

namespace orvex::etcd {
namespace {

using internal::Client;
using Services = registry::Services;

constexpr std::string_view kDefaultAddr = "127.0.0.1:2379";
constexpr std::chrono::seconds kDefaultTimeout{5};
// Watch results queued for a reader that is behind; beyond it the stream is read no further
// until there is room (etcd's flow control then holds the rest).
constexpr size_t kWatchQueue = 1024;
// Bad records remembered so that each is logged once; past this many the memory starts afresh.
constexpr size_t kBadRecordsRemembered = 4096;
// How long a watch waits for a member's connection before it tries the next member.
constexpr std::chrono::milliseconds kConnectWait{500};

// Whether `addr` starts with `scheme` ("https://"), in any case.
bool HasScheme(std::string_view addr, std::string_view scheme) {
  if (addr.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(addr[i])) != scheme[i]) return false;
  }
  return true;
}

std::string DomainOf(const std::string& d) { return d.empty() ? std::string(registry::DefaultDomain) : d; }

// The logger the registry writes to: the Logger option when one other than the default was given,
// else the process's default logger of the moment, so that a registry made at start-up (from the
// environment, before the program set its logger) logs through the one the program set.
// Thread-safe.
class LogSource {
 public:
  explicit LogSource(const std::shared_ptr<logger::Logger>& option)
      : chosen_(option == logger::DefaultLogger() ? nullptr : option) {}
  std::shared_ptr<logger::Logger> Get() const { return chosen_ ? chosen_ : logger::DefaultLogger(); }

 private:
  const std::shared_ptr<logger::Logger> chosen_;
};

// Logs each bad record (key and revision) once. Thread-safe.
class BadRecords {
 public:
  void Report(const std::shared_ptr<logger::Logger>& log, std::string_view key, int64_t revision,
              const Error& why) {
    {
      std::lock_guard lk(mu_);
      if (seen_.size() >= kBadRecordsRemembered) seen_.clear();
      if (!seen_.insert(fmt::format("{}@{}", key, revision)).second) return;
    }
    if (log && log->V(logger::ErrorLevel)) {
      log->Error(Background(), fmt::format("etcd: skipping the record at {} (revision {})", key, revision), why);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

// The record stored at `kv`, checked against its key; nullptr (logged once) when it is bad.
std::shared_ptr<registry::Service> ReadRecord(const mvccpb::KeyValue& kv, BadRecords& bad,
                                              const std::shared_ptr<logger::Logger>& log) {
  auto parts = internal::ParseKey(kv.key());
  if (!parts) {
    bad.Report(log, kv.key(), kv.mod_revision(), Error::New("not a node key"));
    return nullptr;
  }
  auto rec = internal::DecodeRecord(kv.value());
  if (!rec.ok()) {
    bad.Report(log, kv.key(), kv.mod_revision(), rec.error());
    return nullptr;
  }
  if ((*rec)->Name != parts->service) {
    bad.Report(log, kv.key(), kv.mod_revision(), Errorf("the record names the service {:?}", (*rec)->Name));
    return nullptr;
  }
  return std::move(rec).value();
}

// Records of the same name and version merged into one, nodes in key order.
Services Merge(const std::vector<std::shared_ptr<registry::Service>>& records) {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<registry::Service>> by;
  for (const auto& r : records) {
    auto& slot = by[{r->Name, r->Version}];
    if (!slot) {
      slot = std::make_shared<registry::Service>(*r);
      continue;
    }
    slot->Nodes.insert(slot->Nodes.end(), r->Nodes.begin(), r->Nodes.end());
  }
  Services out;
  out.reserve(by.size());
  for (auto& [k, s] : by) out.push_back(std::move(s));
  return out;
}

etcdserverpb::RangeRequest PrefixRange(const std::string& prefix) {
  etcdserverpb::RangeRequest req;
  req.set_key(prefix);
  req.set_range_end(internal::PrefixEnd(prefix));
  return req;
}

// ---- the watcher ----

// What a watcher and its thread share: the thread follows etcd and queues results, Next takes
// them, Stop (from any thread) ends both.
class WatchState final {
 public:
  WatchState(std::shared_ptr<Client> client, std::string prefix, std::shared_ptr<BadRecords> bad,
             std::shared_ptr<const LogSource> log)
      : client_(std::move(client)), prefix_(std::move(prefix)), bad_(std::move(bad)), log_(std::move(log)) {}

  // Lists the prefix: the state the events start from. Before Run, on the caller's thread.
  Error List(const Context& ctx) {
    auto listed = client_->Range(ctx, PrefixRange(prefix_));
    if (!listed.ok()) return listed.error();
    for (const auto& kv : listed->kvs()) {
      if (auto rec = ReadRecord(kv, *bad_, log_->Get())) known_[kv.key()] = std::move(rec);
    }
    revision_ = listed->header().revision();
    return {};
  }

  Result<std::shared_ptr<registry::Result>> Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return Error::New("watcher stopped");
    auto r = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return r;
  }

  void Stop() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (call_) call_->TryCancel();
    cv_.notify_all();
  }

  // Follows the prefix until stopped, one member at a time (see the header); nothing it meets
  // escapes the thread. Then Next ends too.
  void Run();

 private:
  bool Stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  // Queues one result, waiting for room; false once stopped.
  bool Push(std::shared_ptr<registry::Result> r) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || queue_.size() < kWatchQueue; });
    if (stopped_) return false;
    queue_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }

  // Waits `d` or until stopped; false once stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return stopped_; });
  }

  static std::shared_ptr<registry::Result> Made(std::string action, std::shared_ptr<registry::Service> svc) {
    auto r = std::make_shared<registry::Result>();
    r->Action = std::move(action);
    r->Service = std::move(svc);
    return r;
  }

  // The record a delete of `key` removes: the last one seen, else the previous value etcd sent,
  // else the name and node id of the key.
  std::shared_ptr<registry::Service> Removed(const std::string& key, const mvccpb::Event& ev) {
    if (auto it = known_.find(key); it != known_.end()) {
      auto svc = std::move(it->second);
      known_.erase(it);
      return svc;
    }
    if (ev.has_prev_kv()) {
      if (auto rec = internal::DecodeRecord(ev.prev_kv().value()); rec.ok()) return std::move(rec).value();
    }
    auto parts = internal::ParseKey(key);
    if (!parts) return nullptr;
    auto svc = std::make_shared<registry::Service>();
    svc->Name = parts->service;
    auto node = std::make_shared<registry::Node>();
    node->ID = parts->node;
    svc->Nodes.push_back(std::move(node));
    return svc;
  }

  // The results of one etcd event; false once stopped.
  bool Apply(const mvccpb::Event& ev) {
    const std::string& key = ev.kv().key();
    if (ev.type() == mvccpb::Event::DELETE) {
      auto svc = Removed(key, ev);
      return !svc || Push(Made("delete", std::move(svc)));
    }
    auto rec = ReadRecord(ev.kv(), *bad_, log_->Get());
    auto it = known_.find(key);
    if (!rec) {
      // A record replaced by one that names no node: its node is gone as far as anyone can tell.
      if (it == known_.end()) return true;
      auto svc = std::move(it->second);
      known_.erase(it);
      return Push(Made("delete", std::move(svc)));
    }
    const bool existed = it != known_.end();
    known_[key] = rec;
    return Push(Made(existed ? "update" : "create", std::move(rec)));
  }

  // After a compaction: lists the prefix again and yields what changed since the state known.
  bool Resync() {
    auto listed = client_->Range(Background(), PrefixRange(prefix_));
    if (!listed.ok()) return true;  // tried again on the next round
    std::map<std::string, std::shared_ptr<registry::Service>> now;
    for (const auto& kv : listed->kvs()) {
      if (auto rec = ReadRecord(kv, *bad_, log_->Get())) now[kv.key()] = std::move(rec);
    }
    for (auto it = known_.begin(); it != known_.end();) {
      if (now.contains(it->first)) {
        ++it;
        continue;
      }
      if (!Push(Made("delete", it->second))) return false;
      it = known_.erase(it);
    }
    for (auto& [key, rec] : now) {
      auto it = known_.find(key);
      const bool existed = it != known_.end();
      if (existed && SameRecord(*it->second, *rec)) continue;
      known_[key] = rec;
      if (!Push(Made(existed ? "update" : "create", rec))) return false;
    }
    revision_ = listed->header().revision();
    return true;
  }

  void Follow();

  static bool SameRecord(const registry::Service& a, const registry::Service& b) {
    if (a.Nodes.empty() || b.Nodes.empty()) return false;
    return internal::EncodeRecord(a, *a.Nodes[0]) == internal::EncodeRecord(b, *b.Nodes[0]);
  }

  const std::shared_ptr<Client> client_;
  const std::string prefix_;
  const std::shared_ptr<BadRecords> bad_;
  const std::shared_ptr<const LogSource> log_;

  // The watch thread's own state.
  std::map<std::string, std::shared_ptr<registry::Service>> known_;
  int64_t revision_ = 0;  // the last revision yielded (or listed)

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  ::grpc::ClientContext* call_ = nullptr;  // the stream under way, cancelled by Stop
  std::deque<std::shared_ptr<registry::Result>> queue_;
};

void WatchState::Run() {
  std::string why;
  try {
    Follow();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  if (!why.empty()) {
    const auto log = log_->Get();
    if (log->V(logger::ErrorLevel)) log->Error(Background(), fmt::format("etcd watch of {} ended: {}", prefix_, why));
  }
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void WatchState::Follow() {
  size_t member = 0;
  std::chrono::milliseconds backoff{100};
  while (!Stopped()) {
    const internal::Member& m = client_->Pick(member);
    bool compacted = false;
    bool healthy = false;
    // A stream on a channel that is not connected fails at once, and the library notices a
    // member that came back only while something waits for the connection: wait for it here.
    if (m.channel->WaitForConnected(std::chrono::system_clock::now() + kConnectWait)) {
      ::grpc::ClientContext cc;
      {
        std::lock_guard lk(mu_);
        if (stopped_) break;
        call_ = &cc;
      }
      // Stop never reaches `cc` once it is gone, however this block is left.
      struct Unpublish {
        WatchState* w;
        ~Unpublish() {
          std::lock_guard lk(w->mu_);
          w->call_ = nullptr;
        }
      } unpublish{this};
      auto stream = m.watch->Watch(&cc);
      etcdserverpb::WatchRequest req;
      auto* create = req.mutable_create_request();
      create->set_key(prefix_);
      create->set_range_end(internal::PrefixEnd(prefix_));
      create->set_start_revision(revision_ + 1);
      create->set_prev_kv(true);
      create->set_progress_notify(true);
      etcdserverpb::WatchResponse rsp;
      if (stream->Write(req)) {
        while (stream->Read(&rsp)) {
          if (rsp.compact_revision() > 0) {
            compacted = true;
            break;
          }
          if (rsp.canceled()) break;
          if (rsp.created()) {
            healthy = true;
            client_->Prefer(m);
            // A store whose revision went back is another one (a cluster restored or made
            // anew): the revisions known mean nothing there, so list it again.
            if (rsp.header().revision() < revision_) {
              compacted = true;
              break;
            }
          }
          bool go_on = true;
          for (const auto& ev : rsp.events()) {
            if (ev.kv().mod_revision() <= revision_) continue;  // seen before a reconnect
            if (!Apply(ev)) {
              go_on = false;
              break;
            }
            revision_ = ev.kv().mod_revision();
          }
          if (!go_on) break;
        }
      }
      cc.TryCancel();
      while (stream->Read(&rsp)) continue;  // drained, so that Finish returns
      (void)stream->Finish();
    }
    if (compacted) {
      if (!Resync()) break;
      continue;
    }
    if (healthy) {
      backoff = std::chrono::milliseconds(100);
    } else {
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
    // The next member: after a stream that broke, the one after the preferred (that broke);
    // after a failed try, the one after that.
    member = healthy ? 1 : member + 1;
    if (!Pause(backoff)) break;
  }
}

// The watcher handed out: owns the thread, which it stops and joins when destroyed.
class EtcdWatcher final : public registry::Watcher {
 public:
  explicit EtcdWatcher(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  ~EtcdWatcher() override {
    state_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  Error Start(const Context& ctx, const Context& watch_ctx) {
    if (Error err = state_->List(ctx)) return err;
    try {
      thread_ = std::thread([s = state_] { s->Run(); });
    } catch (const std::system_error& e) {
      return Errorf("etcd watch: cannot start its thread: {}", e.what());
    }
    for (const Context* c : {&ctx, &watch_ctx}) {
      if (c->IsAbsent()) continue;
      stop_on_done_.push_back(c->OnDone([w = std::weak_ptr<WatchState>(state_)] {
        if (auto s = w.lock()) s->Stop();
      }));
    }
    return {};
  }

  Result<std::shared_ptr<registry::Result>> Next() override { return state_->Next(); }
  void Stop() override { state_->Stop(); }

 private:
  const std::shared_ptr<WatchState> state_;
  std::thread thread_;
  std::vector<DoneRegistration> stop_on_done_;  // before thread_ goes: declared after it
};

// ---- the registry ----

struct Lease {
  int64_t id = 0;  // 0: the key has no lease
  int64_t ttl = 0;
  std::string value;
};

class EtcdRegister final : public registry::Register {
 public:
  explicit EtcdRegister(registry::Options opts)
      : opts_(std::move(opts)), log_(std::make_shared<LogSource>(opts_.Logger)) {}

  ~EtcdRegister() override { StopWatchers(); }

  Error Connect(const Context&) override {
    auto c = GetClient();
    return c.ok() ? Error() : c.error();
  }

  Error Disconnect(const Context&) override {
    StopWatchers();
    std::lock_guard lk(mu_);
    client_.reset();
    return {};
  }

  Error Init(const std::vector<registry::Option>& opts) override {
    for (const auto& o : opts) {
      if (o) o(opts_);
    }
    log_ = std::make_shared<LogSource>(opts_.Logger);
    std::lock_guard lk(mu_);
    client_.reset();  // the members or the timeout may have changed
    return Check();
  }

  std::string Name() const override { return opts_.Name; }
  registry::Options Options() const override { return opts_; }
  std::string String() const override { return "etcd"; }

  Error RegisterService(const Context& ctx, const registry::Service& svc,
                        const std::vector<registry::RegisterOption>& opts) override {
    const registry::RegisterOptions ro = registry::NewRegisterOptions(opts);
    if (Error err = CheckRecord(svc)) return err;
    auto client = GetClient();
    if (!client.ok()) return client.error();
    const std::string domain = DomainOf(ro.Domain);
    int64_t ttl = 0;
    if (ro.TTL > std::chrono::nanoseconds::zero()) {
      ttl = std::chrono::ceil<std::chrono::seconds>(ro.TTL).count();
    }
    std::lock_guard lk(reg_mu_);
    for (const auto& node : svc.Nodes) {
      const std::string key = internal::NodeKey(domain, svc.Name, node->ID);
      if (Error err = RegisterNode(ctx, **client, key, internal::EncodeRecord(svc, *node), ttl)) return err;
    }
    return {};
  }

  Error Deregister(const Context& ctx, const registry::Service& svc,
                   const std::vector<registry::DeregisterOption>& opts) override {
    const registry::DeregisterOptions o = registry::NewDeregisterOptions(opts);
    if (svc.Name.empty()) return Error::New("etcd deregister: a service without a name");
    auto client = GetClient();
    if (!client.ok()) return client.error();
    const std::string domain = DomainOf(o.Domain);
    std::lock_guard lk(reg_mu_);
    for (const auto& node : svc.Nodes) {
      if (!node || node->ID.empty()) continue;
      const std::string key = internal::NodeKey(domain, svc.Name, node->ID);
      etcdserverpb::DeleteRangeRequest del;
      del.set_key(key);
      auto deleted = (*client)->DeleteRange(ctx, del);
      if (!deleted.ok()) return deleted.error();
      auto it = leases_.find(key);
      if (it == leases_.end()) continue;
      const int64_t lease = it->second.id;
      leases_.erase(it);
      if (lease == 0) continue;
      etcdserverpb::LeaseRevokeRequest revoke;
      revoke.set_id(lease);
      // The key is gone already; a lease left behind ends by its TTL.
      if (auto r = (*client)->LeaseRevoke(ctx, revoke); !r.ok()) {
        const auto log = log_->Get();
        if (log->V(logger::InfoLevel)) log->Info(ctx, "etcd: lease of " + key + " not revoked", r.error());
      }
    }
    return {};
  }

  Result<Services> LookupService(const Context& ctx, const std::string& name,
                                 const std::vector<registry::LookupOption>& opts) override {
    const registry::LookupOptions o = registry::NewLookupOptions(opts);
    if (name.empty()) return Services{};
    return List(ctx, internal::ServicePrefix(DomainOf(o.Domain), name));
  }

  Result<Services> ListServices(const Context& ctx, const std::vector<registry::ListOption>& opts) override {
    const registry::ListOptions o = registry::NewListOptions(opts);
    return List(ctx, internal::DomainPrefix(DomainOf(o.Domain)));
  }

  Result<std::shared_ptr<registry::Watcher>> Watch(const Context& ctx,
                                                   const std::vector<registry::WatchOption>& opts) override {
    const registry::WatchOptions wo = registry::NewWatchOptions(opts);
    auto client = GetClient();
    if (!client.ok()) return client.error();
    const std::string domain = DomainOf(wo.Domain);
    std::string prefix = wo.Service.empty() ? internal::DomainPrefix(domain) : internal::ServicePrefix(domain, wo.Service);
    auto state = std::make_shared<WatchState>(*client, std::move(prefix), bad_, log_);
    auto w = std::make_shared<EtcdWatcher>(state);
    if (Error err = w->Start(ctx, wo.Context)) return err;
    {
      std::lock_guard lk(mu_);
      std::erase_if(watchers_, [](const std::weak_ptr<WatchState>& x) { return x.expired(); });
      watchers_.push_back(state);
    }
    return std::shared_ptr<registry::Watcher>(std::move(w));
  }

 private:
  // The settings' faults, or none.
  Error Check() const {
    if (opts_.TLSConfig) {
      if (Error err = net::CheckTLS(*opts_.TLSConfig, net::TLSEnd::kClient)) return Errorf("etcd: {}", err.Text());
    }
    return {};
  }

  // Whether members are reached over TLS: a TLSConfig or any "https://" member asks for it, and
  // then every member is (never plain text beside it).
  bool Secure() const {
    if (opts_.TLSConfig) return true;
    return std::any_of(opts_.Addrs.begin(), opts_.Addrs.end(), [](const std::string& a) { return HasScheme(a, "https://"); });
  }

  static Error CheckRecord(const registry::Service& svc) {
    if (svc.Name.empty()) return Error::New("etcd register: a service without a name");
    if (svc.Nodes.empty()) return Error::New("etcd register: a service without nodes");
    for (const auto& n : svc.Nodes) {
      if (!n || n->ID.empty()) return Error::New("etcd register: a node without an id");
      if (n->Address.empty()) return Errorf("etcd register: node {} without an address", n->ID);
    }
    return {};
  }

  // The client, made on first use after Connect, Init or Disconnect.
  Result<std::shared_ptr<Client>> GetClient() {
    std::lock_guard lk(mu_);
    if (client_) return client_;
    if (Error err = Check()) return err;
    std::vector<std::string> addrs;
    for (const auto& a : opts_.Addrs) {
      std::string_view v = a;
      for (std::string_view scheme : {"http://", "https://"}) {
        if (HasScheme(v, scheme)) v.remove_prefix(scheme.size());
      }
      if (v.empty()) continue;
      auto hp = net::SplitHostPort(v);
      if (!hp.ok()) return Errorf("etcd: address {:?}: {}", a, hp.error().Text());
      addrs.emplace_back(v);
    }
    if (addrs.empty()) addrs.emplace_back(kDefaultAddr);
    const auto timeout = opts_.Timeout > std::chrono::nanoseconds::zero()
                             ? opts_.Timeout
                             : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultTimeout);
    std::shared_ptr<::grpc::ChannelCredentials> creds;
    if (Secure()) {
      // An https:// member without a TLSConfig: the system's roots, no client certificate.
      static const net::TLSConfig kSystemRoots;
      const net::TLSConfig* tls = opts_.TLSConfig ? opts_.TLSConfig.get() : &kSystemRoots;
      auto made = grpcserver::ChannelCredentialsFor(tls);
      if (!made.ok()) return Errorf("etcd: {}", made.error().Text());
      creds = *made;
    }
    client_ = std::make_shared<internal::Client>(addrs, timeout, std::move(creds), opts_.TLSConfig.get());
    return client_;
  }

  // One node's key (under reg_mu_): renews its lease when the value is unchanged, else writes it.
  Error RegisterNode(const Context& ctx, internal::Client& client, const std::string& key, std::string value,
                     int64_t ttl) {
    auto it = leases_.find(key);
    if (it != leases_.end() && it->second.ttl == ttl) {
      Lease& l = it->second;
      if (l.id != 0) {
        auto alive = client.KeepAliveOnce(ctx, l.id);
        if (!alive.ok()) return alive.error();
        if (alive->ttl() <= 0) {
          // Expired while etcd was away (or etcd lost it): the key went with it.
          if (const auto log = log_->Get(); log->V(logger::InfoLevel)) {
            log->Infof(ctx, "etcd: the lease of {} expired; registering again", key);
          }
          l.id = 0;
          return Write(ctx, client, key, std::move(value), ttl, /*lease=*/0);
        }
        if (l.value == value) return {};
        return Write(ctx, client, key, std::move(value), ttl, l.id);
      }
      if (l.value == value) return {};
      return Write(ctx, client, key, std::move(value), ttl, 0);
    }
    const int64_t old = it != leases_.end() ? it->second.id : 0;
    if (Error err = Write(ctx, client, key, std::move(value), ttl, 0)) return err;
    if (old != 0) {
      etcdserverpb::LeaseRevokeRequest revoke;
      revoke.set_id(old);
      (void)client.LeaseRevoke(ctx, revoke);  // best effort: it ends by its TTL otherwise
    }
    return {};
  }

  // Writes the key on `lease`, or on a new lease of `ttl` when `lease` is 0 and `ttl` is not.
  Error Write(const Context& ctx, internal::Client& client, const std::string& key, std::string value, int64_t ttl,
              int64_t lease) {
    if (lease == 0 && ttl > 0) {
      etcdserverpb::LeaseGrantRequest grant;
      grant.set_ttl(ttl);
      auto granted = client.LeaseGrant(ctx, grant);
      if (!granted.ok()) return granted.error();
      lease = granted->id();
    }
    etcdserverpb::PutRequest put;
    put.set_key(key);
    put.set_value(value);
    put.set_lease(lease);
    auto written = client.Put(ctx, put);
    if (!written.ok()) {
      leases_.erase(key);  // nothing known to be stored: the next call starts afresh
      return written.error();
    }
    leases_[key] = Lease{lease, ttl, std::move(value)};
    return {};
  }

  Result<Services> List(const Context& ctx, const std::string& prefix) {
    auto client = GetClient();
    if (!client.ok()) return client.error();
    auto listed = (*client)->Range(ctx, PrefixRange(prefix));
    if (!listed.ok()) return listed.error();
    std::vector<std::shared_ptr<registry::Service>> records;
    records.reserve(listed->kvs_size());
    for (const auto& kv : listed->kvs()) {
      if (auto rec = ReadRecord(kv, *bad_, log_->Get())) records.push_back(std::move(rec));
    }
    return Merge(records);
  }

  void StopWatchers() {
    std::vector<std::weak_ptr<WatchState>> ws;
    {
      std::lock_guard lk(mu_);
      ws.swap(watchers_);
    }
    for (auto& w : ws) {
      if (auto s = w.lock()) s->Stop();
    }
  }

  registry::Options opts_;
  std::shared_ptr<const LogSource> log_;  // written by Init only
  const std::shared_ptr<BadRecords> bad_ = std::make_shared<BadRecords>();

  std::mutex mu_;  // client_ and watchers_
  std::shared_ptr<internal::Client> client_;
  std::vector<std::weak_ptr<WatchState>> watchers_;

  std::mutex reg_mu_;  // one registration change at a time; guards leases_
  std::map<std::string, Lease> leases_;
};

}  // namespace

std::shared_ptr<registry::Register> NewRegister(const std::vector<registry::Option>& opts) {
  return std::make_shared<EtcdRegister>(registry::NewOptions(opts));
}

Result<std::vector<std::string>> ParseAddrs(std::string_view list) {
  if (list.starts_with("etcd://")) list.remove_prefix(7);
  std::vector<std::string> out;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view one = list.substr(0, comma);
    auto hp = net::SplitHostPort(one);
    if (!hp.ok() || hp->host.empty() || hp->port.empty()) {
      return Errorf("etcd address {:?}: want HOST:PORT", one);
    }
    out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace orvex::etcd
