// A broker::Broker on the NATS C client (libnats): publishing to subjects, subscriptions with
// queue groups, and JetStream streams with durable consumers and explicit acknowledgements.
//
//   auto b = nats::NewBroker({broker::Addrs({"nats://127.0.0.1:4222"}),
//                             nats::JetStream({.Stream = {.Name = "ORDERS", .Subjects = {"orders.>"}}})});
//   b->Init(); b->Connect(ctx);
//   b->Publish(ctx, "orders.created", &msg);                   // waits for the stream's ack
//   auto sub = b->Subscribe(ctx, "orders.created", handler, {broker::SubscribeGroup("billing")});
//
// Delivery: each subscription's handler runs on the client's delivery thread of that
// subscription, one message at a time; an event may be acknowledged later from any thread. The
// message's NATS headers arrive as its Header, with canonical keys ("x-request-id" ->
// "X-Request-Id"), and the same map is the incoming metadata of the event's Context.
// Publishing sends the message's Header as NATS headers (BodyOnly: none); a key or value that
// cannot be a header line fails the publish. Spans: with a tracer other than the do-nothing one,
// a producer span per publish (its trace context travels in the headers) and a consumer span per
// delivery that continues it.
// Without JetStream a handler's error (or SetError) hands the event to the ErrorHandler at once;
// with JetStream the event is not acknowledged and the server redelivers it after AckWait, up to
// MaxDeliver deliveries, after which it goes to the ErrorHandler and is given up (terminated).
//
// Connect makes one attempt in the foreground: a server that refuses the broker (its TLS, on
// either side) fails Connect with the reason; a server not reachable yet is weather, and the
// broker connects in the background (publishes are buffered within ReconnectBufSize meanwhile).
//
// Threads: Init must finish before other calls (the broker contract); every other operation may
// be called from any thread. Connect and Disconnect may be called any number of times, in any
// order, also at once. A subscription lasts until its Unsubscribe (which drains it within the
// GracefulTimeout) or the broker's Disconnect; dropping the Subscriber does not end it, so what
// its handler uses must outlive one of those. The broker may be destroyed while subscriptions it
// made are still held: they stop receiving when it disconnects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/broker/broker.h"
#include "framework/util/net/net.h"

namespace orvex::nats {

// The NATS address used when Addrs is empty.
inline constexpr const char* kDefaultURL = "nats://127.0.0.1:4222";

// A JetStream stream the broker creates when it does not exist (any stream that exists under
// that name is used as it is).
struct StreamConfig {
  std::string Name{};                  // empty: create none, use the streams that exist
  std::vector<std::string> Subjects{};  // the subjects it stores, wildcards allowed
  bool MemoryStorage = false;          // file storage by default
  int64_t MaxMsgs = -1;                // -1: unlimited
  int64_t MaxBytes = -1;               // -1: unlimited
  std::chrono::nanoseconds MaxAge{0};  // 0: unlimited
};

struct JetStreamConfig {
  StreamConfig Stream{};
  // How long the server waits for an acknowledgement before it redelivers.
  std::chrono::nanoseconds AckWait = std::chrono::seconds(30);
  // Deliveries of one message at most (the first one included); at least 1.
  int MaxDeliver = 5;
  // How long a publish waits for the stream's acknowledgement.
  std::chrono::nanoseconds PublishTimeout = std::chrono::seconds(5);
};

// Turns JetStream on: publishes wait for the stream's acknowledgement (and fail when no stream
// covers the topic); subscriptions are JetStream consumers. Without this option the broker uses
// JetStream only where the server offers it and a stream covers the topic (with the defaults of
// JetStreamConfig), and core NATS elsewhere.
broker::Option JetStream(JetStreamConfig cfg);
// Core NATS only, even where a stream covers the topic.
broker::Option CoreOnly();
// Bytes of publishes kept while the connection is re-established; a publish past it fails.
// Default 8 MiB.
broker::Option ReconnectBufSize(int64_t bytes);
// Messages and bytes a subscription may hold undelivered; past them the client drops messages,
// and the broker logs the slow consumer and counts the drops. Defaults 65536 and 64 MiB.
broker::Option PendingLimits(int msgs, int64_t bytes);
// The pause between reconnect attempts (default 250 ms) and the time a first connect waits for
// the server (default 2 s; the broker keeps retrying in the background after it).
broker::Option ReconnectWait(std::chrono::nanoseconds d);

// The client's TLS (sets broker::Options::TLSConfig). TLS is on when a config is given or an
// address is "tls://...": the server's certificate is checked against `ca_file`/`root_certs` (the
// NATS client trusts these in addition to the system's store, and the system's store alone
// when neither is set) and must name `server_name`, else the host dialled; `cert_file`/
// `key_file` (or `cert_chain`/`private_key`) are shown to a server that asks for a client
// certificate. Server settings (`client_ca`, `require_client_cert`) and the other faults that
// net::CheckTLS names fail Init and Connect. Files are read at each Connect: a renewed
// certificate is used from the next Connect on (`refresh_interval` is not used; the connection
// keeps its certificate across reconnects). A broker with TLS never falls back to plain text, and
// a server that requires TLS is refused to a broker whose certificate checks fail.
broker::Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg);

// Metric names (counters with the label "topic": the topic a publish or subscription names).
inline constexpr const char* kPublishedMetric = "broker_messages_published_total";
inline constexpr const char* kDeliveredMetric = "broker_messages_delivered_total";
inline constexpr const char* kFailedMetric = "broker_messages_failed_total";
inline constexpr const char* kDroppedMetric = "broker_messages_dropped_total";

class Broker : public broker::Broker {
 public:
  // Delivers lists of up to BatchSize events (default 64), waiting at most BatchWait after the
  // first one of a list (0: what has arrived). The handler runs on a thread of the subscription.
  virtual Result<std::shared_ptr<broker::Subscriber>> BatchSubscribe(
      const orvex::Context& ctx, const std::string& topic, broker::BatchHandler handler,
      const std::vector<broker::SubscribeOption>& opts = {}) = 0;
};

// A broker with broker::NewOptions(opts); hooks are applied by Init. String() is "nats".
std::shared_ptr<Broker> NewBroker(const std::vector<broker::Option>& opts = {});

// "a.b-c" -> "a_b-c": a topic or group as a consumer name (only [A-Za-z0-9_-] kept).
std::string ConsumerName(const std::string& topic, const std::string& group);

}  // namespace orvex::nats
