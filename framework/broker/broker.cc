/*
 * Supplies the option builders and the do-nothing broker that stands in until a real one is set.
 * The New...Options functions fill in defaults and then run the given option closures, so a later
 * option overrides an earlier one. NoopBroker sends its public operations through four function
 * slots: ResetSlots points them at the fn... methods, and Init wraps them with the hooks found in
 * the options. Publishing succeeds without touching the message, and subscribing returns a
 * NoopSubscriber that only remembers what it was given. The process-wide default lives in one
 * lazily filled slot.
 */
#include "framework/broker/broker.h"
#include "framework/base/default_slot.h"

#include <any>
#include <mutex>
#include <utility>

namespace orvex::broker {

// An empty batch acknowledges successfully, because the loop body never runs and the empty error
// is returned.
orvex::Error Events::Ack() const {
  for (const auto& e : *this) {
    // An Error tests true when it holds a failure, so this leaves the loop at the first event that
    // refuses. Events before it have already been acknowledged and are not rolled back.
    if (orvex::Error err = e->Ack()) return err;
  }
  return {};
}

void Events::SetError(const orvex::Error& err) const {
  for (const auto& e : *this) e->SetError(err);
}

// The defaults are read at the moment of the call and stored as shared pointers. Replacing a
// package default later does not change options that were already built.
Options NewOptions(const std::vector<Option>& opts) {
  broker::Options o;
  o.Tracer = tracer::DefaultTracer();
  o.Register = registry::DefaultRegister();
  o.Codec = codec::DefaultCodec();
  o.Logger = logger::DefaultLogger();
  o.Meter = meter::DefaultMeter();
  o.Context = orvex::Background();
  o.GracefulTimeout = DefaultGracefulTimeout;
  for (const auto& opt : opts) {
    // An empty std::function throws std::bad_function_call when called, so empty entries in the
    // list are skipped. The other two builders and Init do the same.
    if (opt) opt(o);
  }
  return o;
}

SubscribeOptions NewSubscribeOptions(const std::vector<SubscribeOption>& opts) {
  SubscribeOptions o;
  // The context an operation is called with does not end up here; only SubscribeContext replaces
  // this background context.
  o.Context = orvex::Background();
  o.AutoAck = true;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

PublishOptions NewPublishOptions(const std::vector<PublishOption>& opts) {
  PublishOptions o;
  o.Context = orvex::Background();
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

// The closures below keep their value and copy it into the options instead of moving it out, so
// one Option can be applied to several brokers or in several Init calls. The parameter type is
// spelled orvex::Context because plain Context names this function inside the namespace.
Option Context(orvex::Context ctx) {
  return [ctx = std::move(ctx)](broker::Options& o) { o.Context = ctx; };
}
Option Name(std::string name) {
  return [name = std::move(name)](broker::Options& o) { o.Name = name; };
}
Option Addrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](broker::Options& o) { o.Addrs = addrs; };
}
Option Codec(std::shared_ptr<codec::Codec> c) {
  return [c = std::move(c)](broker::Options& o) { o.Codec = c; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](broker::Options& o) { o.Logger = l; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](broker::Options& o) { o.Meter = m; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](broker::Options& o) { o.Tracer = t; };
}
Option Register(std::shared_ptr<registry::Register> r) {
  return [r = std::move(r)](broker::Options& o) { o.Register = r; };
}
Option ErrorHandler(Handler h) {
  return [h = std::move(h)](broker::Options& o) { o.ErrorHandler = h; };
}
Option BatchErrorHandler(BatchHandler h) {
  return [h = std::move(h)](broker::Options& o) { o.BatchErrorHandler = h; };
}
Option GracefulTimeout(std::chrono::nanoseconds d) {
  return [d](broker::Options& o) { o.GracefulTimeout = d; };
}
// Appends where the other options overwrite. Two Hooks options therefore add up: {A} followed by
// {B} leaves the list A, B.
Option Hooks(std::vector<options::HookFor<broker::Options>> hooks) {
  return [hooks = std::move(hooks)](broker::Options& o) {
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}

SubscribeOption SubscribeContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](SubscribeOptions& o) { o.Context = ctx; };
}
SubscribeOption SubscribeAutoAck(bool b) {
  return [b](SubscribeOptions& o) { o.AutoAck = b; };
}
SubscribeOption SubscribeBodyOnly(bool b) {
  return [b](SubscribeOptions& o) { o.BodyOnly = b; };
}
SubscribeOption SubscribeGroup(std::string name) {
  return [name = std::move(name)](SubscribeOptions& o) { o.Group = name; };
}
SubscribeOption SubscribeErrorHandler(Handler h) {
  return [h = std::move(h)](SubscribeOptions& o) { o.ErrorHandler = h; };
}
SubscribeOption SubscribeBatchErrorHandler(BatchHandler h) {
  return [h = std::move(h)](SubscribeOptions& o) { o.BatchErrorHandler = h; };
}
SubscribeOption SubscribeBatchSize(int n) {
  return [n](SubscribeOptions& o) { o.BatchSize = n; };
}
SubscribeOption SubscribeBatchWait(std::chrono::nanoseconds d) {
  return [d](SubscribeOptions& o) { o.BatchWait = d; };
}

PublishOption PublishContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](PublishOptions& o) { o.Context = ctx; };
}
PublishOption PublishBodyOnly(bool b) {
  return [b](PublishOptions& o) { o.BodyOnly = b; };
}

NoopSubscriber::NoopSubscriber(orvex::Context ctx, std::string topic, Handler handler,
                               BatchHandler batch_handler, SubscribeOptions opts)
    : ctx_(std::move(ctx)),
      topic_(std::move(topic)),
      handler_(std::move(handler)),
      batchHandler_(std::move(batch_handler)),
      opts_(std::move(opts)) {}

// The slots have to be filled here, since a broker may be used without Init and calling an empty
// slot would throw.
NoopBroker::NoopBroker(broker::Options opts) : opts_(std::move(opts)) { ResetSlots(); }

// Each closure captures this, so the slots are only valid while the broker stays at its address.
// That is why the class cannot be copied. Any wrapping present in the slots is discarded here.
void NoopBroker::ResetSlots() {
  funcPublish_ = [this](const orvex::Context& ctx, const std::string& topic, Message* msg,
                        const std::vector<PublishOption>& opts) {
    return fnPublish(ctx, topic, msg, opts);
  };
  funcBatchPublish_ = [this](const orvex::Context& ctx, const std::vector<Message*>& msgs,
                             const std::vector<PublishOption>& opts) {
    return fnBatchPublish(ctx, msgs, opts);
  };
  funcSubscribe_ = [this](const orvex::Context& ctx, const std::string& topic,
                          const Handler& handler, const std::vector<SubscribeOption>& opts) {
    return fnSubscribe(ctx, topic, handler, opts);
  };
  funcBatchSubscribe_ = [this](const orvex::Context& ctx, const std::string& topic,
                               const BatchHandler& handler,
                               const std::vector<SubscribeOption>& opts) {
    return fnBatchSubscribe(ctx, topic, handler, opts);
  };
}

// Options are applied on top of the current ones, not on fresh defaults, so a name set by the
// constructor survives an Init that does not mention it. They must run before the wrapping below,
// because a Hooks option changes the very list that ApplyHooks reads.
orvex::Error NoopBroker::Init(const std::vector<Option>& opts) {
  for (const auto& opt : opts) {
    if (opt) opt(opts_);
  }
  // Drops only the wrapping, not the hook list. After Init with hook A and a second Init with hook
  // B, the list holds both, and each wraps the fresh base operation once.
  ResetSlots();
  funcPublish_ = options::ApplyHooks<HookPublish>(opts_.Hooks, std::move(funcPublish_));
  funcBatchPublish_ =
      options::ApplyHooks<HookBatchPublish>(opts_.Hooks, std::move(funcBatchPublish_));
  funcSubscribe_ = options::ApplyHooks<HookSubscribe>(opts_.Hooks, std::move(funcSubscribe_));
  funcBatchSubscribe_ =
      options::ApplyHooks<HookBatchSubscribe>(opts_.Hooks, std::move(funcBatchSubscribe_));
  return {};
}

// Joins the addresses with commas and no spaces: {"a:1", "b:2"} gives "a:1,b:2", one address gives
// just itself, and no addresses give an empty string.
std::string NoopBroker::Address() const {
  std::string out;
  for (size_t i = 0; i < opts_.Addrs.size(); ++i) {
    if (i > 0) out += ',';
    out += opts_.Addrs[i];
  }
  return out;
}

orvex::Error NoopBroker::Connect(const orvex::Context&) { return {}; }
orvex::Error NoopBroker::Disconnect(const orvex::Context&) { return {}; }
std::string NoopBroker::Name() const { return opts_.Name; }
broker::Options NoopBroker::Options() const { return opts_; }
std::string NoopBroker::String() const { return "noop"; }

orvex::Error NoopBroker::Publish(const orvex::Context& ctx, const std::string& topic, Message* msg,
                                 const std::vector<PublishOption>& opts) {
  return funcPublish_(ctx, topic, msg, opts);
}

orvex::Error NoopBroker::BatchPublish(const orvex::Context& ctx, const std::vector<Message*>& msgs,
                                      const std::vector<PublishOption>& opts) {
  return funcBatchPublish_(ctx, msgs, opts);
}

orvex::Result<std::shared_ptr<Subscriber>> NoopBroker::Subscribe(
    const orvex::Context& ctx, const std::string& topic, Handler handler,
    const std::vector<SubscribeOption>& opts) {
  return funcSubscribe_(ctx, topic, handler, opts);
}

orvex::Result<std::shared_ptr<Subscriber>> NoopBroker::BatchSubscribe(
    const orvex::Context& ctx, const std::string& topic, BatchHandler handler,
    const std::vector<SubscribeOption>& opts) {
  return funcBatchSubscribe_(ctx, topic, handler, opts);
}

// Reads none of its arguments, so a null message or an empty topic is accepted as well.
orvex::Error NoopBroker::fnPublish(const orvex::Context&, const std::string&, Message*,
                                   const std::vector<PublishOption>&) {
  return {};
}

orvex::Error NoopBroker::fnBatchPublish(const orvex::Context&, const std::vector<Message*>&,
                                        const std::vector<PublishOption>&) {
  return {};
}

// The call's context is kept by the subscription apart from its options, whose context comes from
// NewSubscribeOptions. The nullptr becomes an empty batch handler; fnBatchSubscribe mirrors this
// with an empty single-event handler.
orvex::Result<std::shared_ptr<Subscriber>> NoopBroker::fnSubscribe(
    const orvex::Context& ctx, const std::string& topic, const Handler& handler,
    const std::vector<SubscribeOption>& opts) {
  return std::shared_ptr<Subscriber>(
      std::make_shared<NoopSubscriber>(ctx, topic, handler, nullptr, NewSubscribeOptions(opts)));
}

orvex::Result<std::shared_ptr<Subscriber>> NoopBroker::fnBatchSubscribe(
    const orvex::Context& ctx, const std::string& topic, const BatchHandler& handler,
    const std::vector<SubscribeOption>& opts) {
  return std::shared_ptr<Subscriber>(
      std::make_shared<NoopSubscriber>(ctx, topic, nullptr, handler, NewSubscribeOptions(opts)));
}

std::shared_ptr<NoopBroker> NewBroker(const std::vector<Option>& opts) {
  return std::make_shared<NoopBroker>(NewOptions(opts));
}

namespace {
// A function-local static is constructed on first use, so code running during static
// initialisation can already ask for the default broker, whatever the order in which source files
// are initialised.
orvex::DefaultSlot<Broker>& Slot() {
  static orvex::DefaultSlot<Broker> slot([]() -> std::shared_ptr<Broker> { return NewBroker(); });
  return slot;
}
}  // namespace

std::shared_ptr<Broker> DefaultBroker() {
  return Slot().Get();
}

void SetDefaultBroker(std::shared_ptr<Broker> b) {
  Slot().Set(std::move(b));
}

}  // namespace orvex::broker
