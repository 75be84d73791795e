/*
 * Implements component lookup and the Init, Start, Stop and Run steps over the lists in opts_.
 * Init changes opts_ itself, so what its option functions set is what later steps see, while Start
 * and Stop each work on their own copy from Snapshot. Init, Start and Stop check for null
 * components first, then walk each list front to back and leave at the first error.
 */
#include "framework/service.h"

namespace orvex {
namespace {

// With components named a, b, b, the names {"b"} give index 1, while {"c"} and {"b", "a"} both
// give index 0.
template <typename T>
std::shared_ptr<T> Lookup(const std::vector<std::shared_ptr<T>>& list, const Names& names) {
  // Must come first: getNameIndex also returns 0 for an empty list, and list[0] would then be out
  // of range.
  if (list.empty()) return nullptr;
  size_t i = names.size() == 1 ? getNameIndex(names[0], list) : 0;
  return list[i];
}

// Runs hooks in list order; an empty one is skipped, because calling it would fail.
Error RunHooks(const std::vector<LifecycleHook>& hooks, const orvex::Context& ctx) {
  for (const auto& h : hooks) {
    if (!h) continue;
    if (Error err = h(ctx)) return err;
  }
  return {};
}

// Init and Start both skip a config for which this is false, so neither calls Load on it.
bool HasTarget(const std::shared_ptr<config::Config>& c) { return c && c->Options().Struct; }

}  // namespace

std::shared_ptr<Service> NewService(const std::vector<Option>& opts) {
  return std::make_shared<ServiceRecord>(NewOptions(opts));
}

std::shared_ptr<auth::Auth> ServiceRecord::Auth(const Names& n) const { return Lookup(opts_.Auths, n); }
std::shared_ptr<broker::Broker> ServiceRecord::Broker(const Names& n) const { return Lookup(opts_.Brokers, n); }
std::shared_ptr<client::Client> ServiceRecord::Client(const Names& n) const { return Lookup(opts_.Clients, n); }
std::shared_ptr<config::Config> ServiceRecord::Config(const Names& n) const { return Lookup(opts_.Configs, n); }
std::shared_ptr<logger::Logger> ServiceRecord::Logger(const Names& n) const { return Lookup(opts_.Loggers, n); }
std::shared_ptr<meter::Meter> ServiceRecord::Meter(const Names& n) const { return Lookup(opts_.Meters, n); }
std::shared_ptr<registry::Register> ServiceRecord::Register(const Names& n) const {
  return Lookup(opts_.Registers, n);
}
std::shared_ptr<router::Router> ServiceRecord::Router(const Names& n) const { return Lookup(opts_.Routers, n); }
std::shared_ptr<server::Server> ServiceRecord::Server(const Names& n) const { return Lookup(opts_.Servers, n); }
std::shared_ptr<store::Store> ServiceRecord::Store(const Names& n) const { return Lookup(opts_.Stores, n); }
std::shared_ptr<tracer::Tracer> ServiceRecord::Tracer(const Names& n) const { return Lookup(opts_.Tracers, n); }

orvex::Options ServiceRecord::Snapshot() const {
  // The lock is held only while copying, so hooks and components run unlocked and may take this
  // record's lock themselves.
  std::shared_lock lk(mu_);
  return opts_;
}

Error ServiceRecord::Init(const std::vector<Option>& opts) {
  for (const auto& opt : opts) {
    if (!opt) continue;
    // Writes straight into opts_; options that ran before a failing one stay applied.
    if (Error err = opt(opts_)) return err;
  }
  // Comes after the options because they may bring in a null, and the loops below dereference
  // without testing.
  if (Error err = CheckComponents(opts_)) return err;
  const orvex::Context& ctx = opts_.Context;
  for (const auto& c : opts_.Configs) {
    if (!HasTarget(c)) continue;
    if (Error err = c->Init({config::Context(ctx)})) return err;
    if (Error err = c->Load(ctx)) return err;
  }
  for (const auto& l : opts_.Loggers) {
    if (Error err = l->Init({logger::WithContext(ctx)})) return err;
  }
  for (const auto& r : opts_.Registers) {
    if (Error err = r->Init({registry::Context(ctx)})) return err;
  }
  for (const auto& b : opts_.Brokers) {
    if (Error err = b->Init({broker::Context(ctx)})) return err;
  }
  for (const auto& s : opts_.Stores) {
    if (Error err = s->Init({store::Context(ctx)})) return err;
  }
  for (const auto& s : opts_.Servers) {
    if (Error err = s->Init()) return err;
  }
  for (const auto& c : opts_.Clients) {
    if (Error err = c->Init()) return err;
  }
  return {};
}

Error ServiceRecord::Start() {
  const orvex::Options o = Snapshot();
  if (Error err = CheckComponents(o)) return err;
  const orvex::Context& ctx = o.Context;
  if (!o.Loggers.empty() && o.Loggers[0]->V(logger::InfoLevel)) {
    o.Loggers[0]->Infof(ctx, "starting [service] {}", o.Name);
  }
  if (Error err = RunHooks(o.BeforeStart, ctx)) return err;
  for (const auto& c : o.Configs) {
    if (!HasTarget(c)) continue;
    if (Error err = c->Load(ctx)) return err;
  }
  // Checked only here, so BeforeStart hooks and config loads have run, but nothing is connected
  // yet.
  if (o.Servers.empty()) return Error::New("cant start nil server");
  for (const auto& r : o.Registers) {
    if (Error err = r->Connect(ctx)) return err;
  }
  for (const auto& b : o.Brokers) {
    if (Error err = b->Connect(ctx)) return err;
  }
  for (const auto& s : o.Stores) {
    if (Error err = s->Connect(ctx)) return err;
  }
  // Servers start last, once registries, brokers and stores are connected.
  for (const auto& s : o.Servers) {
    if (Error err = s->Start()) return err;
  }
  return RunHooks(o.AfterStart, ctx);
}

Error ServiceRecord::Stop(const orvex::Context&) {
  const orvex::Options o = Snapshot();
  if (Error err = CheckComponents(o)) return err;
  const orvex::Context& ctx = o.Context;
  if (!o.Loggers.empty() && o.Loggers[0]->V(logger::InfoLevel)) {
    o.Loggers[0]->Infof(ctx, "stoppping [service] {}", o.Name);
  }
  if (Error err = RunHooks(o.BeforeStop, ctx)) return err;
  for (const auto& s : o.Servers) {
    // A failure here returns before the AfterStop hooks and before any Disconnect.
    if (Error err = s->Stop()) return err;
  }
  if (Error err = RunHooks(o.AfterStop, ctx)) return err;
  for (const auto& r : o.Registers) {
    if (Error err = r->Disconnect(ctx)) return err;
  }
  for (const auto& b : o.Brokers) {
    if (Error err = b->Disconnect(ctx)) return err;
  }
  for (const auto& s : o.Stores) {
    if (Error err = s->Disconnect(ctx)) return err;
  }
  return {};
}

Error ServiceRecord::Run() {
  if (Error err = Start()) return err;
  // Returns at once when the context has already ended, which gives a start followed directly by a
  // stop.
  Snapshot().Context.Wait();
  return Stop(opts_.Context);
}

}  // namespace orvex
