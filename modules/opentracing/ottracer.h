// The framework's tracer contract on any OpenTracing tracer. Traces continue across processes
// through the request metadata: a server (consumer) span takes its parent from the incoming
// metadata, a client (producer) span from the outgoing one, and the new span's context is
// written, in text-map form, into a copy of that metadata carried by the returned context.
//
//   auto t = ottracer::NewTracer({ottracer::Tracer(opentracing_tracer)});
//   if (auto err = t->Init()) ...;                    // "Tracer option missing" without it
//   auto [ctx2, span] = t->Start(ctx, "op", {tracer::WithSpanKind(tracer::SpanKindServer)});
//
// Concurrency: Start runs concurrently from any thread once Init has returned (Init runs once,
// at start-up, before the tracer is shared). A span belongs to the thread that started it; its
// state is nevertheless guarded, so it may be inspected from another.
#pragma once

#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/tracer/tracer.h"

namespace orvex::ottracer {

// The option that hands the OpenTracing tracer to Init.
tracer::Option Tracer(std::shared_ptr<opentracing::Tracer> t);

// The OpenTracing span slot of a context (apart from the framework's span slot).
orvex::Context ContextWithSpan(const orvex::Context& ctx, std::shared_ptr<opentracing::Span> span);
std::shared_ptr<opentracing::Span> SpanFromContext(const orvex::Context& ctx);

class OtTracer;

class OtSpan final : public tracer::Span {
 public:
  // `span` may be null (no OpenTracing tracer, or a kind outside 0-5): the span then records
  // labels and status only and every other operation does nothing.
  OtSpan(std::shared_ptr<opentracing::Span> span, std::shared_ptr<opentracing::Tracer> ot,
         tracer::SpanOptions opts);

  // Logs the field "event" = name.
  void AddEvent(std::string_view name, const std::vector<tracer::EventOption>& opts = {}) override;
  void AddLabels(std::vector<tracer::Value> labels) override;
  // A background context holding the OpenTracing span in its OpenTracing slot.
  orvex::Context Context() const override;
  // Turns the labels into tags and log records (see ottracer.cc), marks an error status, and
  // finishes the OpenTracing span. The options are not used; a second Finish does nothing.
  void Finish(const std::vector<tracer::SpanOption>& opts = {}) override;
  tracer::SpanKind Kind() const override { return opts_.Kind; }
  void SetName(std::string_view name) override;
  void SetStatus(tracer::SpanStatus status, std::string_view msg) override;
  // The OpenTracing span context's ids as text (ToSpanID/ToTraceID); empty when it has none.
  std::string SpanID() const override;
  std::pair<tracer::SpanStatus, std::string> Status() const override;
  std::string TraceID() const override;
  // A new tracer around the OpenTracing tracer that started this span.
  std::shared_ptr<tracer::Tracer> Tracer() const override;

  // Not part of tracer::Span.
  void SetLabels(std::vector<tracer::Value> labels);
  std::vector<tracer::Value> Labels() const;
  const std::shared_ptr<opentracing::Span>& OpenTracingSpan() const { return span_; }

 private:
  const std::shared_ptr<opentracing::Span> span_;
  const std::shared_ptr<opentracing::Tracer> ot_;
  mutable std::mutex mu_;
  tracer::SpanOptions opts_;
  tracer::SpanStatus status_ = tracer::SpanStatusUnset;
  std::string status_msg_;
  bool finished_ = false;
};

class OtTracer final : public tracer::Tracer {
 public:
  using Started = std::pair<orvex::Context, std::shared_ptr<opentracing::Span>>;

  explicit OtTracer(tracer::Options opts) : opts_(std::move(opts)) {}

  // Does nothing: spans are flushed by the OpenTracing tracer's own closer.
  orvex::Error Flush(const orvex::Context& ctx) override;
  // Applies `opts`, then takes the tracer of the Tracer option; "Tracer option missing" when
  // there is none.
  orvex::Error Init(const std::vector<tracer::Option>& opts = {}) override;
  std::string Name() const override;
  tracer::Options Options() const override;
  std::string String() const override { return "opentracing"; }
  // By kind: unspecified from any source, internal from the context, server and consumer from
  // the incoming metadata, client and producer from the outgoing metadata; any other kind (or
  // no tracer) starts no OpenTracing span. The returned context holds the span.
  std::pair<orvex::Context, std::shared_ptr<tracer::Span>> Start(
      const orvex::Context& ctx, std::string_view name,
      const std::vector<tracer::SpanOption>& opts = {}) override;

  // The starting procedures. The parent is the context's framework span when it is an OtSpan
  // with an OpenTracing span, else the span of the context's OpenTracing slot. Each returns
  // `ctx` with the new span in the OpenTracing slot (plus, for the metadata forms, the copy that
  // carries the new span's context); the span is null when there is no tracer.
  Started StartSpanFromContext(const orvex::Context& ctx, std::string_view name,
                               opentracing::StartSpanOptions options = {}) const;
  // Without a parent in the context, the parent is extracted from the incoming (outgoing)
  // metadata; an extraction error starts a new trace.
  Started StartSpanFromIncomingContext(const orvex::Context& ctx, std::string_view name,
                                       opentracing::StartSpanOptions options = {}) const;
  Started StartSpanFromOutgoingContext(const orvex::Context& ctx, std::string_view name,
                                       opentracing::StartSpanOptions options = {}) const;
  // With no span of any kind in the context: from the incoming metadata when there is some, else
  // from the outgoing metadata when there is some; otherwise (and with a span) from the context.
  Started StartSpanFromAny(const orvex::Context& ctx, std::string_view name,
                           opentracing::StartSpanOptions options = {}) const;

  std::shared_ptr<opentracing::Tracer> OpenTracingTracer() const { return ot_; }

 private:
  Started StartFromMetadata(const orvex::Context& ctx, std::string_view name, opentracing::StartSpanOptions options,
                            bool incoming) const;

  tracer::Options opts_;
  std::shared_ptr<opentracing::Tracer> ot_;
};

// A tracer with tracer::NewOptions(opts); it takes its OpenTracing tracer in Init.
std::shared_ptr<OtTracer> NewTracer(const std::vector<tracer::Option>& opts = {});

}  // namespace orvex::ottracer
