#include "framework/server/noop_server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/base/deadline.h"
#include "framework/errors/errors.h"
#include "framework/base/chan.h"
#include "framework/server/handler.h"
#include "framework/server/internal/registration.h"
#include "framework/server/internal/stop.h"
#include "framework/server/subscriber.h"
#include "framework/util/addr/addr.h"
#include "framework/util/rand/rand.h"

namespace orvex::server {

// One Start..Stop run: its loop thread, and how later Stop calls learn that the first one is done.
struct NoopServer::Run {
  StopRun stop;  // Claim under the server's lock
  std::thread loop;
};

// Its lock guards the rest too; its handlers stay empty: this server advertises no handler.
struct NoopServer::State {
  explicit State(const NoopServer& owner) : reg(owner, shared, Dialect::Default()) {}

  RegistrationState shared;
  std::shared_ptr<server::Handler> h;
  Chan<StopRun::Request> exit;
  bool started = false;
  std::shared_ptr<Run> run;  // the current or last run; guarded by shared.mu
  Registration reg;
};

NoopServer::NoopServer(const std::vector<Option>& opts) : s_(std::make_unique<State>(*this)) {
  s_->shared.opts = NewOptions(opts);
}

std::string NoopServer::Name() const { return s_->shared.opts.Name; }
server::Options NoopServer::Options() const { return s_->shared.opts; }
void NoopServer::Lock() { s_->shared.mu.lock(); }
void NoopServer::Unlock() { s_->shared.mu.unlock(); }
void NoopServer::RLock() { s_->shared.mu.lock_shared(); }
void NoopServer::RUnlock() { s_->shared.mu.unlock_shared(); }
bool NoopServer::TryLock() { return s_->shared.mu.try_lock(); }
bool NoopServer::TryRLock() { return s_->shared.mu.try_lock_shared(); }
orvex::ReadLocker NoopServer::RLocker() { return orvex::ReadLocker(&s_->shared.mu); }

NoopServer::~NoopServer() {
  (void)Stop();  // a destructor has no one to report a failed stop to
  std::shared_ptr<Run> run;
  {
    std::unique_lock lk(s_->shared.mu);
    run = s_->run;
  }
  if (run && run->loop.joinable()) run->loop.join();
}

Error NoopServer::Init(const std::vector<Option>& opts) {
  for (const auto& o : opts) {
    if (o) o(s_->shared.opts);
  }
  return {};
}

Error NoopServer::Handle(std::shared_ptr<server::Handler> h) {
  std::unique_lock lk(s_->shared.mu);
  s_->h = std::move(h);
  return {};
}

std::shared_ptr<server::Handler> NoopServer::LastHandler() const {
  std::shared_lock lk(s_->shared.mu);
  return s_->h;
}

std::shared_ptr<server::Handler> NoopServer::NewHandler(std::any handler,
                                                        const std::vector<HandlerOption>& opts) {
  return server::NewHandler(std::move(handler), opts);
}

std::shared_ptr<server::Subscriber> NoopServer::NewSubscriber(
    const std::string& topic, std::any subscriber, const std::vector<SubscriberOption>& opts) {
  return server::NewSubscriber(topic, std::move(subscriber), opts);
}

Error NoopServer::Subscribe(std::shared_ptr<server::Subscriber> s) {
  if (Error err = CheckSubscriber(s, KeyStyle::kCanonical)) return err;
  std::unique_lock lk(s_->shared.mu);
  if (s_->shared.subscribers.count(s) > 0) {
    return Errorf("subscriber &{{topic:{}}} already exists", s->Topic());
  }
  s_->shared.subscribers.emplace(std::move(s), std::vector<std::shared_ptr<broker::Subscriber>>{});
  return {};
}

Error NoopServer::Register() { return s_->reg.Register(); }
Error NoopServer::Deregister() { return s_->reg.Deregister(); }

Error NoopServer::Start() {
  auto config = std::make_shared<server::Options>();
  std::shared_ptr<Run> previous;
  {
    std::shared_lock lk(s_->shared.mu);
    if (s_->started) return {};
    *config = s_->shared.opts;
    previous = s_->run;
  }
  // The previous run's loop thread ends right after its Stop; collect it before starting anew.
  if (previous && previous->loop.joinable()) previous->loop.join();

  const Context& ctx = config->Context;
  const auto& log = config->Logger;

  // A display address only: nothing listens on it, and the registry record is built from the
  // server's own options, not from this copy.
  auto host = addr::Extract("127.0.0.1");
  if (!host.ok()) return host.error();
  const int64_t port = 10000 + rand::Rand().Intn(20000);
  config->Address = net::HostPort(*host, port);
  if (log->V(logger::InfoLevel)) log->Info(ctx, "server [noop] Listening on " + config->Address);
  if (config->Advertise.empty()) config->Advertise = config->Address;

  bool has_subscribers = false;
  {
    std::shared_lock lk(s_->shared.mu);
    has_subscribers = !s_->shared.subscribers.empty();
  }
  const auto& b = config->Broker;
  if (has_subscribers) {
    if (Error err = b->Connect(ctx)) {
      if (log->V(logger::ErrorLevel)) {
        log->Error(ctx, fmt::format("broker [{}] connect error", b->String()), err);
      }
      return err;
    }
    if (log->V(logger::InfoLevel)) log->Infof(ctx, "broker [{}] Connected to {}", b->String(), b->Address());
  }

  s_->reg.AtStart(*config);

  // A registration made above stays in the registry when subscribing fails.
  if (Error err = SubscribeAll(*config)) return err;

  auto run = std::make_shared<Run>();
  run->loop = std::thread([this, config] { Loop(config); });
  std::unique_lock lk(s_->shared.mu);
  s_->run = std::move(run);
  s_->started = true;
  return {};
}

void NoopServer::Loop(std::shared_ptr<const server::Options> config) {
  using Clock = std::chrono::steady_clock;
  const auto interval = config->RegisterInterval;
  const bool ticking = interval > std::chrono::nanoseconds::zero();
  // Ticks saturate at the clock's end: an interval as long as "never" waits for Stop alone.
  auto next = ticking ? DeadlineAfter(interval) : Clock::time_point::max();
  std::optional<StopRun::Request> req;
  for (;;) {
    req = s_->exit.RecvUntil(next);
    if (req) break;
    s_->reg.Cycle(*config);
    next = SaturatingAdd<Clock>(next, interval);
    // A cycle that overran its period (retry sleeps) is not followed by a burst of catch-up ticks.
    if (const auto now = Clock::now(); next < now) next = DeadlineAfter(interval, now);
  }

  s_->reg.AtStop(*config);
  (*req)->Send(Error());

  // From here on only the copy is used: Stop may already have returned.
  DisconnectBroker(*config);
}

Error NoopServer::Stop() {
  std::shared_ptr<Run> run;
  bool first;
  {
    std::unique_lock lk(s_->shared.mu);
    if (!s_->started) return {};
    run = s_->run;
    first = run->stop.Claim();
  }
  if (!first) return run->stop.WaitStopped();  // another Stop of this run is under way
  Error err = StopRun::Ask(s_->exit);
  {
    std::unique_lock lk(s_->shared.mu);
    s_->started = false;
  }
  run->stop.MarkStopped();
  return err;
}

namespace {

// Drops `subscriptions` with `ctx`, each on a thread of its own, and waits for all of them;
// failures are only logged.
void Unsubscribe(const std::vector<std::shared_ptr<broker::Subscriber>>& subscriptions,
                 const server::Options& config, const Context& ctx) {
  std::vector<std::thread> tasks;
  for (const auto& subscription : subscriptions) {
    tasks.emplace_back([&config, &ctx, subscription] {
      const std::string text = "unsubscribing from topic: " + subscription->Topic();
      if (config.Logger->V(logger::InfoLevel)) config.Logger->Info(config.Context, text);
      if (Error err = subscription->Unsubscribe(ctx); err && config.Logger->V(logger::ErrorLevel)) {
        config.Logger->Error(config.Context, text, err);
      }
    });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace

Error NoopServer::SubscribeAll(const server::Options& config) {
  auto shared_config = std::make_shared<const server::Options>(config);
  // A subscription still held from an earlier run is dropped first, so a restart never leaves a
  // second live subscription that nothing can drop.
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<std::shared_ptr<broker::Subscriber>> stale;
  {
    std::unique_lock lk(s_->shared.mu);
    for (auto& [sub, subscriptions] : s_->shared.subscribers) {
      subs.push_back(sub);
      stale.insert(stale.end(), subscriptions.begin(), subscriptions.end());
      subscriptions.clear();
    }
  }
  Unsubscribe(stale, config, config.Context);

  // The broker is called without the lock: it may deliver at once, to a handler that asks the
  // server for its options.
  orvex::Context sub_ctx = config.Context;
  std::vector<std::pair<std::shared_ptr<Subscriber>, std::shared_ptr<broker::Subscriber>>> made;
  for (const auto& sub : subs) {
    const SubscriberOptions so = sub->Options();
    if (!so.Context.IsAbsent()) sub_ctx = so.Context;
    std::vector<broker::SubscribeOption> bopts = {broker::SubscribeContext(sub_ctx),
                                                  broker::SubscribeAutoAck(so.AutoAck),
                                                  broker::SubscribeBodyOnly(so.BodyOnly)};
    if (!so.Queue.empty()) bopts.push_back(broker::SubscribeGroup(so.Queue));
    if (config.Logger->V(logger::InfoLevel)) {
      config.Logger->Info(config.Context, "subscribing to topic: " + sub->Topic());
    }
    auto subscription =
        config.Broker->Subscribe(sub_ctx, sub->Topic(), DeliveryHandler(sub, shared_config), bopts);
    if (!subscription.ok()) {
      // The server does not start, so it receives nothing: what this call made is dropped.
      std::vector<std::shared_ptr<broker::Subscriber>> undo;
      for (auto& m : made) undo.push_back(std::move(m.second));
      Unsubscribe(undo, config, config.Context);
      return subscription.error();
    }
    made.emplace_back(sub, std::move(subscription).value());
  }
  std::unique_lock lk(s_->shared.mu);
  for (auto& [sub, subscription] : made) s_->shared.subscribers[sub] = {std::move(subscription)};
  return {};
}

broker::Handler NoopServer::DeliveryHandler(std::shared_ptr<const Subscriber> sub,
                                            std::shared_ptr<const server::Options> config) {
  DeliveryRules rules;
  rules.default_content_type = "application/json";
  rules.keys = KeyStyle::kCanonical;
  // The full content type, first in the options' codecs, then in the process-wide ones.
  rules.codec_for = [config](const std::string& ct) -> std::shared_ptr<codec::Codec> {
    if (auto it = config->Codecs.find(ct); it != config->Codecs.end()) return it->second;
    const CodecMap defaults = DefaultCodecs();
    if (auto it = defaults.find(ct); it != defaults.end()) return it->second;
    return nullptr;
  };
  rules.decode = DeliveryRules::Decode::kReadBody;
  return NewDeliveryHandler(std::dynamic_pointer_cast<const RpcSubscriber>(std::move(sub)),
                            std::move(config), std::move(rules));
}

}  // namespace orvex::server
