// The message broker contract: publishing messages to topics and subscribing handlers to topics,
// the message, event and subscription interfaces, the option records with their option functions,
// the hook kinds that wrap publishing and subscribing, and the do-nothing default broker.
//
// Threads: Init writes a broker's options and hook-wrapped operations without a lock and must
// finish before other threads use the broker (the service initialises brokers before starting
// anything). Every other operation may be called from any thread at any time.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/options/hooks.h"
#include "framework/register/register.h"
#include "framework/sync/sync.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::broker {

// One message: headers and a body of raw bytes.
struct Message {
  metadata::Metadata Header;
  codec::RawMessage Body;
};

// One delivered message. A broker's events may be acknowledged from any thread.
class Event {
 public:
  virtual ~Event() = default;
  virtual orvex::Error Ack() = 0;
  virtual orvex::Context Context() const = 0;
  virtual orvex::Error Error() const = 0;
  // The message; owned by the event, valid as long as the event.
  virtual broker::Message* Message() = 0;
  virtual void SetError(orvex::Error err) = 0;
  virtual std::string Topic() const = 0;
};

// A batch of delivered events.
class Events : public std::vector<std::shared_ptr<Event>> {
 public:
  using std::vector<std::shared_ptr<Event>>::vector;

  // Acknowledges the events in list order and stops at the first failure, returning its error;
  // the events after it stay unacknowledged.
  orvex::Error Ack() const;
  // Hands the same error to every event, in list order.
  void SetError(const orvex::Error& err) const;
};

using Handler = std::function<orvex::Error(const std::shared_ptr<Event>&)>;
using BatchHandler = std::function<orvex::Error(const Events&)>;

struct SubscribeOptions {
  orvex::Context Context;
  Handler ErrorHandler;
  BatchHandler BatchErrorHandler;
  // The consumer group or queue to join; empty for none.
  std::string Group;
  bool AutoAck = true;
  bool BodyOnly = false;
  int BatchSize = 0;
  std::chrono::nanoseconds BatchWait{0};
};
using SubscribeOption = std::function<void(SubscribeOptions&)>;

struct PublishOptions {
  orvex::Context Context;
  bool BodyOnly = false;
};
using PublishOption = std::function<void(PublishOptions&)>;

// One subscription. Its operations may be called from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual SubscribeOptions Options() const = 0;
  virtual std::string Topic() const = 0;
  virtual orvex::Error Unsubscribe(const orvex::Context& ctx) = 0;
};

// Messages are passed by pointer (null for a missing message); they need to stay valid only
// until the call returns, so a broker that sends later copies them.
using FuncPublish = std::function<orvex::Error(const orvex::Context& ctx, const std::string& topic,
                                               Message* msg,
                                               const std::vector<PublishOption>& opts)>;
using FuncBatchPublish = std::function<orvex::Error(
    const orvex::Context& ctx, const std::vector<Message*>& msgs,
    const std::vector<PublishOption>& opts)>;
using FuncSubscribe = std::function<orvex::Result<std::shared_ptr<Subscriber>>(
    const orvex::Context& ctx, const std::string& topic, const Handler& handler,
    const std::vector<SubscribeOption>& opts)>;
using FuncBatchSubscribe = std::function<orvex::Result<std::shared_ptr<Subscriber>>(
    const orvex::Context& ctx, const std::string& topic, const BatchHandler& handler,
    const std::vector<SubscribeOption>& opts)>;

// Hooks: each wraps the operation of the same name. Put them into Options::Hooks; Init applies
// them in list order, so the hook listed last runs outermost.
using HookPublish = std::function<FuncPublish(FuncPublish)>;
using HookBatchPublish = std::function<FuncBatchPublish(FuncBatchPublish)>;
using HookSubscribe = std::function<FuncSubscribe(FuncSubscribe)>;
using HookBatchSubscribe = std::function<FuncBatchSubscribe(FuncBatchSubscribe)>;

struct Options;
}  // namespace orvex::broker

// The broker's hook types: the only entries its Hooks option takes.
template <>
struct orvex::options::HookTraits<orvex::broker::HookPublish>
    : orvex::options::HookOfComponent<orvex::broker::Options> {};
template <>
struct orvex::options::HookTraits<orvex::broker::HookBatchPublish>
    : orvex::options::HookOfComponent<orvex::broker::Options> {};
template <>
struct orvex::options::HookTraits<orvex::broker::HookSubscribe>
    : orvex::options::HookOfComponent<orvex::broker::Options> {};
template <>
struct orvex::options::HookTraits<orvex::broker::HookBatchSubscribe>
    : orvex::options::HookOfComponent<orvex::broker::Options> {};

namespace orvex::broker {

// Package-level default read by NewOptions; replaceable during start-up only.
inline constinit std::chrono::nanoseconds DefaultGracefulTimeout = std::chrono::seconds(5);

struct Options {
  std::shared_ptr<tracer::Tracer> Tracer;
  std::shared_ptr<registry::Register> Register;
  std::shared_ptr<codec::Codec> Codec;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<meter::Meter> Meter;
  orvex::Context Context;
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  Handler ErrorHandler;
  BatchHandler BatchErrorHandler;
  std::string Name;
  std::vector<std::string> Addrs;
  // A counter of in-flight work that a broker may keep up to date; none by default. Not used by
  // the default broker.
  std::shared_ptr<sync::PlatformWaitGroup> Wait;
  std::chrono::nanoseconds GracefulTimeout{0};
  options::Hooks Hooks;
};
using Option = std::function<void(Options&)>;

// The defaults (default tracer, registry, codec, logger and meter as they are now, a background
// context, DefaultGracefulTimeout, everything else empty), then each option in list order.
Options NewOptions(const std::vector<Option>& opts = {});
// Defaults: a background context, AutoAck true, everything else empty or zero.
SubscribeOptions NewSubscribeOptions(const std::vector<SubscribeOption>& opts = {});
// Defaults: a background context, BodyOnly false.
PublishOptions NewPublishOptions(const std::vector<PublishOption>& opts = {});

// Broker options. Context is what the service's Init passes to every broker.
Option Context(orvex::Context ctx);
Option Name(std::string name);
Option Addrs(std::vector<std::string> addrs);
Option Codec(std::shared_ptr<codec::Codec> c);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Register(std::shared_ptr<registry::Register> r);
Option ErrorHandler(Handler h);
Option BatchErrorHandler(BatchHandler h);
Option GracefulTimeout(std::chrono::nanoseconds d);
// Appends broker hooks (HookPublish, HookBatchPublish, HookSubscribe, HookBatchSubscribe values)
// to Options::Hooks, in order; any other entry does not compile.
Option Hooks(std::vector<options::HookFor<Options>> hooks);

SubscribeOption SubscribeContext(orvex::Context ctx);
SubscribeOption SubscribeAutoAck(bool b);
SubscribeOption SubscribeBodyOnly(bool b);
SubscribeOption SubscribeGroup(std::string name);
SubscribeOption SubscribeErrorHandler(Handler h);
SubscribeOption SubscribeBatchErrorHandler(BatchHandler h);
SubscribeOption SubscribeBatchSize(int n);
SubscribeOption SubscribeBatchWait(std::chrono::nanoseconds d);

PublishOption PublishContext(orvex::Context ctx);
PublishOption PublishBodyOnly(bool b);

class Broker {
 public:
  virtual ~Broker() = default;

  // The broker's addresses.
  virtual std::string Address() const = 0;
  virtual orvex::Error BatchPublish(const orvex::Context& ctx, const std::vector<Message*>& msgs,
                                    const std::vector<PublishOption>& opts = {}) = 0;
  virtual orvex::Error Connect(const orvex::Context& ctx) = 0;
  virtual orvex::Error Disconnect(const orvex::Context& ctx) = 0;
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  // The Name option.
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual broker::Options Options() const = 0;
  virtual orvex::Error Publish(const orvex::Context& ctx, const std::string& topic, Message* msg,
                               const std::vector<PublishOption>& opts = {}) = 0;
  // The broker kind ("noop" for the default one).
  virtual std::string String() const = 0;
  virtual orvex::Result<std::shared_ptr<Subscriber>> Subscribe(
      const orvex::Context& ctx, const std::string& topic, Handler handler,
      const std::vector<SubscribeOption>& opts = {}) = 0;
};

// The default broker: accepts every call and delivers nothing. Connect and Disconnect may be
// called in any order and any number of times. Publish, BatchPublish, Subscribe and
// BatchSubscribe forward to their (possibly hook-wrapped) slots, which change only in Init.
class NoopBroker : public Broker {
 public:
  explicit NoopBroker(broker::Options opts);
  NoopBroker(const NoopBroker&) = delete;
  NoopBroker& operator=(const NoopBroker&) = delete;

  std::string Address() const override;
  orvex::Error BatchPublish(const orvex::Context& ctx, const std::vector<Message*>& msgs,
                            const std::vector<PublishOption>& opts = {}) override;
  orvex::Error Connect(const orvex::Context& ctx) override;
  orvex::Error Disconnect(const orvex::Context& ctx) override;
  // Applies the options in order, resets the four slots to the base operations (so wrapping
  // from an earlier Init is dropped), then wraps each slot with the hooks of its kind in
  // Options::Hooks, in list order. Always succeeds.
  orvex::Error Init(const std::vector<Option>& opts = {}) override;
  std::string Name() const override;
  broker::Options Options() const override;
  orvex::Error Publish(const orvex::Context& ctx, const std::string& topic, Message* msg,
                       const std::vector<PublishOption>& opts = {}) override;
  std::string String() const override;
  orvex::Result<std::shared_ptr<Subscriber>> Subscribe(
      const orvex::Context& ctx, const std::string& topic, Handler handler,
      const std::vector<SubscribeOption>& opts = {}) override;
  // Not part of Broker.
  orvex::Result<std::shared_ptr<Subscriber>> BatchSubscribe(
      const orvex::Context& ctx, const std::string& topic, BatchHandler handler,
      const std::vector<SubscribeOption>& opts = {});

 private:
  void ResetSlots();
  orvex::Error fnPublish(const orvex::Context& ctx, const std::string& topic, Message* msg,
                         const std::vector<PublishOption>& opts);
  orvex::Error fnBatchPublish(const orvex::Context& ctx, const std::vector<Message*>& msgs,
                              const std::vector<PublishOption>& opts);
  orvex::Result<std::shared_ptr<Subscriber>> fnSubscribe(const orvex::Context& ctx,
                                                         const std::string& topic,
                                                         const Handler& handler,
                                                         const std::vector<SubscribeOption>& opts);
  orvex::Result<std::shared_ptr<Subscriber>> fnBatchSubscribe(
      const orvex::Context& ctx, const std::string& topic, const BatchHandler& handler,
      const std::vector<SubscribeOption>& opts);

  FuncPublish funcPublish_;
  FuncBatchPublish funcBatchPublish_;
  FuncSubscribe funcSubscribe_;
  FuncBatchSubscribe funcBatchSubscribe_;
  broker::Options opts_;
};

// A subscription of the default broker: it never calls its handler.
class NoopSubscriber : public Subscriber {
 public:
  NoopSubscriber(orvex::Context ctx, std::string topic, Handler handler, BatchHandler batch_handler,
                 SubscribeOptions opts);

  SubscribeOptions Options() const override { return opts_; }
  std::string Topic() const override { return topic_; }
  // Succeeds and does nothing.
  orvex::Error Unsubscribe(const orvex::Context& ctx) override { return {}; }

 private:
  orvex::Context ctx_;
  std::string topic_;
  Handler handler_;
  BatchHandler batchHandler_;
  SubscribeOptions opts_;
};

// A new default broker with NewOptions(opts); hooks are applied only by Init.
std::shared_ptr<NoopBroker> NewBroker(const std::vector<Option>& opts = {});

// The process-wide default broker: built on first use with NewBroker(), thread-safe.
std::shared_ptr<Broker> DefaultBroker();
// Replaces it (start-up only; safe against concurrent DefaultBroker calls).
void SetDefaultBroker(std::shared_ptr<Broker> b);

}  // namespace orvex::broker
