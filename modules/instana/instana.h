// The Instana tracer: tracer::Tracer and tracer::Span on top of the module's own sensor, which
// continues traces through the framework's metadata in the Instana headers and reports finished
// spans to the local Instana agent.
//
//   auto t = instanatracer::NewTracer({instanatracer::ServiceName("billing")});
//   t->Init();                                    // the agent from INSTANA_AGENT_HOST/PORT
//   auto [ctx2, span] = t->Start(ctx, "/pkg.Svc/Call rpc-server",
//                                {tracer::WithSpanKind(tracer::SpanKindServer)});
//   span->Finish();                               // queued for the agent; never blocks
//
// Spans live in the sensor's own context slot (SensorSpanFromContext), not in the framework's
// span slot: tracer::SpanFromContext does not find them. A span started under a parent in that
// slot is its child, and the metadata it writes holds only the trace headers; without a parent
// it continues the caller's trace from the incoming (server, consumer) or outgoing (client,
// producer) metadata, written back into a canonicalised copy of that metadata with its own
// headers.
//
// Concurrency: a Tracer is shared by all threads (Start, Flush, Name, Options at once); Init is
// for start-up, before the tracer is shared. A span belongs to the thread that started it, but
// its state is guarded so another thread may inspect it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tracer/tracer.h"
#include "modules/instana/sensor.h"

namespace orvex::instanatracer {

// Keys in tracer::Options::Context: the service name (a std::string) and the sensor's own
// options (a std::shared_ptr<SensorOptions>).
struct ServiceNameKey {};
struct TracerOptionsKey {};

// The service name reported with every span (an empty name keeps the sensor's default, the
// process's name).
tracer::Option ServiceName(std::string name);
// The sensor's options to start from instead of DefaultSensorOptions() (a null one is ignored).
tracer::Option SensorOptionsOption(std::shared_ptr<SensorOptions> opts);

// The sensor span a context holds; nullptr when none (or the context is absent).
std::shared_ptr<SensorSpan> SensorSpanFromContext(const orvex::Context& ctx);
// A child of `ctx` (Background() when absent) holding `span` in the sensor span slot.
orvex::Context ContextWithSensorSpan(const orvex::Context& ctx, std::shared_ptr<SensorSpan> span);

class Tracer final : public tracer::Tracer, public std::enable_shared_from_this<Tracer> {
 public:
  Tracer(tracer::Options opts, std::shared_ptr<Sensor> sensor)
      : opts_(std::move(opts)), sensor_(std::move(sensor)) {}

  // Sends the spans finished so far, waiting until they are sent or dropped, at most until the
  // context's deadline or the sensor's FlushTimeout, whichever is earlier. Always succeeds: what
  // could not be sent in time is counted in the sensor's Stats.
  orvex::Error Flush(const orvex::Context& ctx) override;
  // Applies `opts`, then makes the sensor: from the options under TracerOptionsKey when given,
  // else DefaultSensorOptions(), with the service name under ServiceNameKey when not empty.
  // Fails only when the sensor's thread cannot be started.
  orvex::Error Init(const std::vector<tracer::Option>& opts = {}) override;
  std::string Name() const override;
  tracer::Options Options() const override;
  std::string String() const override { return "instana"; }
  // The span is an entry (server, consumer), exit (client, producer) or intermediate (internal,
  // unspecified) span. Kinds outside these, or a tracer not yet initialised, give a span with
  // no sensor span behind it (nothing reported, its operations do nothing much) and `ctx`.
  std::pair<orvex::Context, std::shared_ptr<tracer::Span>> Start(
      const orvex::Context& ctx, std::string_view name,
      const std::vector<tracer::SpanOption>& opts = {}) override;

  // The sensor made by Init (null before).
  std::shared_ptr<Sensor> sensor() const;

 private:
  struct Started {
    orvex::Context ctx;
    std::shared_ptr<SensorSpan> span;
  };
  Started FromContext(Sensor& s, const orvex::Context& ctx, std::string name, SpanType t);
  Started FromIncoming(Sensor& s, const orvex::Context& ctx, std::string name, SpanType t);
  Started FromOutgoing(Sensor& s, const orvex::Context& ctx, std::string name, SpanType t);
  Started FromAny(Sensor& s, const orvex::Context& ctx, std::string name, SpanType t);

  mutable std::mutex mu_;
  tracer::Options opts_;
  std::shared_ptr<Sensor> sensor_;
};

// A span of the Instana tracer.
class OtSpan final : public tracer::Span {
 public:
  OtSpan(std::shared_ptr<SensorSpan> span, std::shared_ptr<Sensor> sensor,
         tracer::SpanOptions opts);

  // Logs one record "event" = name.
  void AddEvent(std::string_view name, const std::vector<tracer::EventOption>& opts = {}) override;
  void AddLabels(std::vector<tracer::Value> labels) override;
  // A background context holding the sensor span in the sensor span slot.
  orvex::Context Context() const override;
  // Logs all labels, in order, as one record (when there are any) and reports the span once.
  void Finish(const std::vector<tracer::SpanOption>& opts = {}) override;
  tracer::SpanKind Kind() const override { return kind_; }
  void SetName(std::string_view name) override;
  // An error status tags the span error = true at once; the message stays here.
  void SetStatus(tracer::SpanStatus status, std::string_view msg) override;
  // 16 hex digits; empty for a span with no ids (suppressed, or no sensor span).
  std::string SpanID() const override;
  std::pair<tracer::SpanStatus, std::string> Status() const override;
  // 16 or 32 hex digits; empty as SpanID.
  std::string TraceID() const override;
  // A new tracer around this span's sensor, with empty options.
  std::shared_ptr<tracer::Tracer> Tracer() const override;

  // Not part of tracer::Span.
  void SetLabels(std::vector<tracer::Value> labels);
  std::vector<tracer::Value> Labels() const;
  const std::shared_ptr<SensorSpan>& sensor_span() const { return span_; }

 private:
  const std::shared_ptr<SensorSpan> span_;
  const std::shared_ptr<Sensor> sensor_;
  const tracer::Options topts_;
  const tracer::SpanKind kind_;
  mutable std::mutex mu_;
  tracer::SpanOptions opts_;
  tracer::SpanStatus status_ = tracer::SpanStatusUnset;
  std::string status_msg_;
};

// A new tracer with tracer::NewOptions(opts) and no sensor until Init.
std::shared_ptr<Tracer> NewTracer(const std::vector<tracer::Option>& opts = {});

}  // namespace orvex::instanatracer
