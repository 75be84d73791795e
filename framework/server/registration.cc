/*
 * Keeps a server listed in a service registry and drops its broker subscriptions when it leaves.
 * AtStart, Cycle and AtStop cover the start, each tick and the end of a server's life; they log
 * errors rather than return them, and do their work through Register and Deregister. The
 * registered flag, cached record, handlers and subscribers sit in one shared state guarded by its
 * mutex. Registry calls run with that lock released, so retries don't hold up readers, while
 * unsubscribing runs with it held for writing. A Dialect supplies the log texts and a few switches
 * in behaviour.
 */
#include "framework/server/internal/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::server {

// The delay is floor(k^e) steps of 100 ms, with k counting failures from 1. For k = 2, 2^e is
// about 6.58, so 6 steps make 600 ms; k = 13 gives 106.6 s.
std::chrono::nanoseconds RetryDelay(int64_t k) {
  using std::chrono::milliseconds;
  // Zero and negative k count as the first failure; pow of a negative base with a fractional
  // exponent would be NaN, which has no valid integer value.
  if (k < 1) k = 1;
  // At k = 14 the formula would already pass 130 s, so the delay stays flat from here on, and a
  // huge k never reaches the integer cast.
  if (k > 13) return std::chrono::seconds(120);
  const auto steps = static_cast<int64_t>(std::floor(std::pow(static_cast<double>(k), std::numbers::e)));
  return milliseconds(100) * steps;
}

void RealSleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

namespace {

// Runs `attempt` 1 + max(attempts, 0) times until it succeeds, sleeping after every failure.
template <typename F>
Error WithRetries(int64_t attempts, F&& attempt) {
  Error last;
  // With attempts = 2 this runs for i = 0, 1 and 2, sleeping 100, 600 and 1900 ms if each try
  // fails. A negative count is raised to 0, which leaves a single try.
  for (int64_t i = 0; i <= std::max<int64_t>(attempts, 0); ++i) {
    last = attempt();
    if (!last) return {};
    RetrySleep(RetryDelay(i + 1));
  }
  return last;
}

// A null logger counts as disabled, so opts.Logger may be dereferenced once this has returned
// true.
bool Enabled(const Options& o, logger::Level level) { return o.Logger && o.Logger->V(level); }

}  // namespace

// Blocks through all tries and sleeps, so it must not be called with the state lock held. The
// option list is built once and reused by each try.
Error RegisterWithRetries(const std::shared_ptr<registry::Service>& service, const Options& opts) {
  const std::vector<registry::RegisterOption> ro = {registry::RegisterTTL(opts.RegisterTTL),
                                                    registry::RegisterDomain(opts.Namespace)};
  return WithRetries(opts.RegisterAttempts,
                     [&] { return opts.Register->RegisterService(opts.Context, *service, ro); });
}

Error DeregisterWithRetries(const std::shared_ptr<registry::Service>& service, const Options& opts) {
  const std::vector<registry::DeregisterOption> dro = {registry::DeregisterDomain(opts.Namespace)};
  return WithRetries(opts.DeregisterAttempts,
                     [&] { return opts.Register->Deregister(opts.Context, *service, dro); });
}

// The static is built on first use, once even with several threads, and the reference stays valid
// afterwards. Texts with {} are parsed only at run time, so their placeholders must fit the
// arguments at the place of use: registering takes the registry text, then the node ID.
const Dialect& Dialect::Default() {
  static const Dialect d = [] {
    Dialect x;
    x.protocol = "noop";
    x.cache_record = false;
    x.unsubscribe_with_subscriber_context = true;
    x.registering = "register [{}] Registering node: {}";
    x.deregistering = "deregistering node: {}";
    x.unsubscribing = "unsubscribing from topic: {}";
    x.start_check_error = "server {}-{} register check error";
    x.start_register_error = "server register error";
    x.tick_check_error_registered = "server {}-{} register check error, deregister it";
    x.tick_deregister_error = "server {}-{} deregister error";
    x.tick_check_error = "server {}-{} register check error";
    x.tick_register_error = "server {}-{} register error";
    x.stop_deregister_error = "server deregister error";
    x.stop_deregister_error_inline = false;
    return x;
  }();
  return d;
}

const Dialect& Dialect::Grpc() {
  static const Dialect d = [] {
    Dialect x;
    x.protocol = "grpc";
    x.cache_record = true;
    x.unsubscribe_with_subscriber_context = false;
    x.registering = "Register [{}] Registering node: {}";
    x.deregistering = "Deregistering node: {}";
    x.unsubscribing = "Unsubscribing from topic: {}";
    x.start_check_error = "Server {}-{} register check error";
    x.start_register_error = "Server register error";
    x.tick_check_error_registered = "Server {}-{} register check error, deregister it";
    x.tick_deregister_error = "Server {}-{} deregister error";
    x.tick_check_error = "Server {}-{} register check error";
    x.tick_register_error = "Server {}-{} register error";
    // The placeholder and the inline flag below belong together: AtStop formats the error into
    // this text only when the flag is set, and otherwise passes the text through unformatted.
    x.stop_deregister_error = "Server deregister error: {}";
    x.stop_deregister_error_inline = true;
    return x;
  }();
  return d;
}

// The state is held by reference and must outlive this object; that is also how the const methods
// can change it.
Registration::Registration(const Server& server, RegistrationState& state, Dialect dialect)
    : server_(server), s_(state), dialect_(std::move(dialect)) {}

// Takes the shared lock itself, so a thread that already holds s_.mu must not call it.
Options Registration::CopyOptions() const {
  std::shared_lock lk(s_.mu);
  return s_.opts;
}

bool Registration::Registered() const {
  std::shared_lock lk(s_.mu);
  return s_.registered;
}

Error Registration::Register() const {
  Options opts;
  std::shared_ptr<registry::Service> cached;
  {
    std::shared_lock lk(s_.mu);
    opts = s_.opts;
    if (dialect_.cache_record) cached = s_.record;
  }
  // A cached record is re-registered unchanged: no log line, no new endpoints.
  if (cached) return DefaultRegisterFunc(cached, opts);

  // An address that can't be turned into a node ends the call here, before the registry or the
  // state is touched.
  auto built = NewRegisterService(server_);
  if (!built.ok()) return built.error();
  std::shared_ptr<registry::Service> service = std::move(built).value();

  std::vector<std::shared_ptr<registry::Endpoint>> endpoints;
  {
    std::shared_lock lk(s_.mu);
    std::vector<std::string> names;
    names.reserve(s_.handlers.size());
    for (const auto& [name, h] : s_.handlers) names.push_back(name);
    // Sorting makes the endpoint order independent of the containers: handlers A and B with topics
    // alpha and gamma give A, B, gamma, alpha.
    std::sort(names.begin(), names.end());
    std::vector<std::shared_ptr<Subscriber>> subs;
    subs.reserve(s_.subscribers.size());
    for (const auto& [sub, subscriptions] : s_.subscribers) subs.push_back(sub);
    std::stable_sort(subs.begin(), subs.end(),
                     [](const auto& a, const auto& b) { return a->Topic() > b->Topic(); });
    for (const auto& name : names) {
      for (auto& e : s_.handlers.at(name)->Endpoints()) endpoints.push_back(std::move(e));
    }
    for (const auto& sub : subs) {
      for (auto& e : sub->Endpoints()) endpoints.push_back(std::move(e));
    }
  }
  // This is a reference into the first node's metadata, so the writes below land in the service
  // that is sent. The node list must not be empty.
  auto& node_md = service->Nodes.front()->Metadata.Raw();
  node_md["protocol"] = dialect_.protocol;
  node_md["transport"] = dialect_.protocol;
  service->Endpoints = std::move(endpoints);

  const bool was_registered = Registered();
  if (!was_registered && Enabled(opts, logger::InfoLevel)) {
    opts.Logger->Infof(opts.Context, fmt::runtime(dialect_.registering),
                       opts.Register ? opts.Register->String() : std::string(),
                       service->Nodes.front()->ID);
  }
  if (Error err = DefaultRegisterFunc(service, opts)) return err;
  // A repeat registration changes no state, so it needs no write lock.
  if (was_registered) return {};

  std::unique_lock lk(s_.mu);
  // Flag and record are set only after the registry has accepted the service, so a failure leaves
  // both as they were.
  s_.registered = true;
  if (dialect_.cache_record) s_.record = service;
  return {};
}

Error Registration::Deregister() const {
  // The copy outlives the unsubscribe tasks below, which log through it.
  const Options opts = CopyOptions();
  auto built = NewRegisterService(server_);
  if (!built.ok()) return built.error();
  const std::shared_ptr<registry::Service>& service = *built;

  if (Enabled(opts, logger::InfoLevel)) {
    opts.Logger->Infof(opts.Context, fmt::runtime(dialect_.deregistering), service->Nodes.front()->ID);
  }
  // Returning here keeps the flag, record and subscriptions, so a later call can try again.
  if (Error err = DefaultDeregisterFunc(service, opts)) return err;

  std::unique_lock lk(s_.mu);
  // The record goes even if the flag is off, which makes the next Register build a new one.
  s_.record.reset();
  if (!s_.registered) return {};
  s_.registered = false;

  DropSubscriptions(opts);
  return {};
}

// Every subscription is dropped on a thread of its own; all of them finish before the write
// lock (held by the caller) is released.
void Registration::DropSubscriptions(const Options& opts) const {
  std::vector<std::thread> tasks;
  orvex::Context ctx = opts.Context;
  for (auto& [sub, subscriptions] : s_.subscribers) {
    if (dialect_.unsubscribe_with_subscriber_context) {
      orvex::Context own = sub->Options().Context;
      if (!own.IsAbsent()) ctx = own;
    }
    for (const auto& subscription : subscriptions) {
      // The subscription and ctx are captured by copy because the list is cleared and ctx may be
      // reassigned while the thread runs. The references last until the join below. A task must
      // not lock s_.mu: the caller holds it while waiting, so both would hang.
      tasks.emplace_back([this, &opts, subscription, ctx] {
        const std::string text = fmt::format(fmt::runtime(dialect_.unsubscribing), subscription->Topic());
        if (Enabled(opts, logger::InfoLevel)) opts.Logger->Info(opts.Context, text);
        if (Error err = subscription->Unsubscribe(ctx); err && Enabled(opts, logger::ErrorLevel)) {
          opts.Logger->Error(opts.Context, text, err);
        }
      });
    }
    // The subscriber keys stay; with the lists empty, a second call has nothing left to drop.
    subscriptions.clear();
  }
  for (auto& t : tasks) t.join();
}

// The options passed in drive the check and the logging, while Register works from its own copy of
// the state's options.
void Registration::AtStart(const Options& opts) const {
  Error err = opts.RegisterCheck ? opts.RegisterCheck(opts.Context) : Error();
  if (err) {
    if (Enabled(opts, logger::ErrorLevel)) {
      opts.Logger->Error(opts.Context,
                         fmt::format(fmt::runtime(dialect_.start_check_error), opts.Name, opts.Id), err);
    }
    return;
  }
  if (Error rerr = Register(); rerr && Enabled(opts, logger::ErrorLevel)) {
    opts.Logger->Error(opts.Context, dialect_.start_register_error, rerr);
  }
}

void Registration::Cycle(const Options& opts) const {
  const bool registered = Registered();
  Error err = opts.RegisterCheck ? opts.RegisterCheck(opts.Context) : Error();
  const bool log_errors = Enabled(opts, logger::ErrorLevel);
  if (err && registered) {
    if (log_errors) {
      opts.Logger->Error(
          opts.Context,
          fmt::format(fmt::runtime(dialect_.tick_check_error_registered), opts.Name, opts.Id), err);
    }
    // A failure is only logged; the flag then stays set and the Register below acts as a repeat
    // registration.
    if (Error derr = Deregister(); derr && log_errors) {
      opts.Logger->Error(opts.Context,
                         fmt::format(fmt::runtime(dialect_.tick_deregister_error), opts.Name, opts.Id),
                         derr);
    }
    // Registers again below, in the same tick.
  } else if (err) {
    if (log_errors) {
      opts.Logger->Error(opts.Context,
                         fmt::format(fmt::runtime(dialect_.tick_check_error), opts.Name, opts.Id), err);
    }
    return;
  }
  if (Error rerr = Register(); rerr && log_errors) {
    opts.Logger->Error(opts.Context,
                       fmt::format(fmt::runtime(dialect_.tick_register_error), opts.Name, opts.Id), rerr);
  }
}

// Uses the logger and broker without a null test, so both must be set in the options.
void DisconnectBroker(const Options& opts) {
  const Context& ctx = opts.Context;
  const auto& log = opts.Logger;
  const auto& b = opts.Broker;
  if (log->V(logger::InfoLevel)) log->Infof(ctx, "broker [{}] Disconnected from {}", b->String(), b->Address());
  if (Error err = b->Disconnect(ctx); err && log->V(logger::ErrorLevel)) {
    log->Error(ctx, fmt::format("broker [{}] disconnect error", b->String()), err);
  }
}

void Registration::AtStop(const Options& opts) const {
  Error err = Deregister();
  if (err && Enabled(opts, logger::ErrorLevel)) {
    if (dialect_.stop_deregister_error_inline) {
      opts.Logger->Error(opts.Context, fmt::format(fmt::runtime(dialect_.stop_deregister_error), err));
    } else {
      opts.Logger->Error(opts.Context, dialect_.stop_deregister_error, err);
    }
  }
  // A stopped server receives nothing, whether or not it was registered: Deregister keeps the
  // subscriptions of a server that never registered or whose deregistration failed.
  const Options copy = CopyOptions();
  // The options are copied before this line because CopyOptions locks the same mutex. After a
  // successful Deregister of a registered server the lists are already empty.
  std::unique_lock lk(s_.mu);
  DropSubscriptions(copy);
}

}  // namespace orvex::server
