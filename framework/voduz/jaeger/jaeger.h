// A Jaeger client tracer behind the OpenTracing API: native propagation (uber-trace-id and
// uberctx- baggage), a remote sampler fed by the agent's sampling endpoint, and a reporter that
// sends finished spans to the agent over UDP as Thrift compact Agent.emitBatch.
//
//   voduz::jaeger::Config cfg{.Service = "orders", .AgentHost = "127.0.0.1"};
//   auto t = voduz::jaeger::NewTracer(&cfg);       // also the process-wide OpenTracing tracer
//   ...
//   t->tracer->Close();                            // flushes queued spans, stops its threads
//
// Concurrency: the tracer and its spans may be used from any thread. Finishing a span never
// waits for the network: it queues the span (at most QueueSize; beyond that the span is dropped
// and counted). Two background threads per tracer send batches and fetch the sampling strategy.
#pragma once

#include <opentracing/tracer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "framework/base/error.h"
#include "framework/base/result.h"

namespace orvex::voduz::jaeger {

// The set-up record.
struct Config {
  // Reported with every span; when empty, APP_NAME's value (written back here).
  std::string Service{};
  // Collector endpoint, used only when AgentHost is empty (see Tracer::CollectorEndpoint).
  std::string Collector{};
  std::string AgentHost{};
  // UDP port of the agent; "6831" when empty.
  std::string AgentPort{};
  // Tags added to the process of every span.
  std::map<std::string, std::string> Metadata{};
};

// The client's own settings, which the set-up record leaves at their defaults; tests shorten
// the intervals and point the sampler at a test agent.
struct Options {
  size_t QueueSize = 100;
  // How often queued spans are sent; also as soon as half the queue is waiting, unless
  // FlushWhenHalfFull is off (then only at the interval and at Close).
  std::chrono::milliseconds BufferFlushInterval{1000};
  bool FlushWhenHalfFull = true;
  std::chrono::milliseconds SamplingRefreshInterval{std::chrono::minutes(1)};
  // Bounds one strategy fetch, connection included.
  std::chrono::milliseconds SamplingTimeout{2000};
  // The probability used until a strategy has been fetched.
  double InitialSamplingRate = 1.0;
  // Largest datagram sent; a batch is split to stay at or under it.
  size_t MaxPacketSize = 65000;
  // Bounds one POST to a collector.
  std::chrono::milliseconds CollectorTimeout{5000};
  // Replaces the strategy URL derived from the agent host ("http://HOST:5778/sampling").
  std::string SamplingServerURL;
};

// Counters since the tracer was made. Monotonic; read at any time from any thread.
struct Stats {
  uint64_t SpansQueued = 0;       // finished sampled spans accepted by the reporter
  uint64_t SpansSent = 0;         // spans in datagrams the socket accepted (or POSTs accepted)
  uint64_t BatchesSent = 0;       // datagrams the socket accepted (or POSTs accepted)
  uint64_t DroppedQueueFull = 0;  // finished while QueueSize spans were waiting
  uint64_t DroppedTooLarge = 0;   // alone larger than a datagram may be
  uint64_t FailedToEmit = 0;      // in datagrams the socket refused, or with no agent address
  uint64_t DroppedClosed = 0;     // finished after Close
  uint64_t StrategiesFetched = 0; // valid strategies taken from the sampling endpoint
  uint64_t StrategyFailures = 0;  // fetches that failed or answered something unusable
};

// The tracer. Close() (also reached through opentracing::Tracer::Close) flushes queued spans
// and stops both threads, within about SamplingTimeout plus one send; it is idempotent, and
// the tracer keeps starting spans afterwards but reports none of them.
class Tracer : public opentracing::Tracer {
 public:
  virtual jaeger::Stats Stats() const = 0;
  virtual std::string ServiceName() const = 0;
  // "HOST:PORT" the reporter sends to (brackets around an IPv6 host); empty with a collector.
  virtual std::string AgentAddress() const = 0;
  // The collector endpoint when no agent host was given, else empty. Spans then go to it as
  // HTTP POSTs of a Thrift binary Batch (Content-Type application/x-thrift), each bounded by
  // CollectorTimeout; a failed POST counts its spans as FailedToEmit.
  virtual std::string CollectorEndpoint() const = 0;
  // The strategy URL derived from the agent host, without its query
  // ("http://HOST:5778/sampling"); Options::SamplingServerURL, when set, is fetched instead.
  virtual std::string SamplingURL() const = 0;
  // The sampler's current type and parameter, as put on root spans.
  virtual std::pair<std::string, double> Sampler() const = 0;
};

struct TracerAndCloser {
  std::shared_ptr<jaeger::Tracer> tracer;
  // Closes the tracer (the same as tracer->Close()).
  std::function<Error()> closer;
};

// A tracer for `config` (APP_NAME fills an empty Service in place), registered as the
// process-wide OpenTracing tracer (opentracing::Tracer::InitGlobal). Fails, registering
// nothing, with "no service name provided" when no name is known, or with "invalid agent port
// ..." when AgentPort is not a number from 1 to 65535.
Result<TracerAndCloser> NewTracer(Config* config, const Options& opts = {});

}  // namespace orvex::voduz::jaeger
