/*
 * Adapts the framework's tracer interface to the sensor. Options given to NewTracer or Init gather
 * in the tracer, and Init turns them into a sensor; until then Start returns spans with nothing
 * behind them. Start chooses a parent by span kind, from the context's sensor slot or its
 * metadata, starts a sensor span and wraps it in an OtSpan. That wrapper keeps labels and status
 * itself and hands the labels over when it finishes. Tracer and OtSpan each guard their changing
 * state with their own mutex.
 */
#include "modules/instana/instana.h"

#include <algorithm>
#include <exception>

#include "framework/base/deadline.h"
#include "framework/metadata/metadata.h"

namespace orvex::instanatracer {
namespace {

// The key type is local to this file, so other code can reach the slot only through
// SensorSpanFromContext and ContextWithSensorSpan.
struct SensorSpanKey {};

// Start calls this only for kinds 0 to 5, so the default case covers 0 and 1.
SpanType TypeOf(tracer::SpanKind k) {
  switch (k.value) {
    case 2:  // server
    case 5:  // consumer
      return SpanType::kEntry;
    case 3:  // client
    case 4:  // producer
      return SpanType::kExit;
    default: return SpanType::kIntermediate;
  }
}

}  // namespace

// Only stores the name in the options' context; Init reads it when it builds the sensor.
tracer::Option ServiceName(std::string name) {
  return tracer::SetOption<ServiceNameKey>(std::move(name));
}

tracer::Option SensorOptionsOption(std::shared_ptr<SensorOptions> opts) {
  return tracer::SetOption<TracerOptionsKey>(std::move(opts));
}

std::shared_ptr<SensorSpan> SensorSpanFromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  const auto* s = ctx.Value<SensorSpanKey, std::shared_ptr<SensorSpan>>();
  return s ? *s : nullptr;
}

orvex::Context ContextWithSensorSpan(const orvex::Context& ctx, std::shared_ptr<SensorSpan> span) {
  return WithValue<SensorSpanKey>(ctx, std::move(span));
}

// Tracer

orvex::Error Tracer::Flush(const orvex::Context& ctx) {
  // Takes its own reference and releases mu_ before the wait below, so a long flush does not hold
  // up Start in other threads.
  std::shared_ptr<Sensor> s = sensor();
  if (!s) return {};
  auto deadline = DeadlineAfter(s->Options().FlushTimeout);
  if (!ctx.IsAbsent()) {
    // The context can only shorten the wait: with a FlushTimeout of 30 s and a context deadline 2
    // s away, the flush gets 2 s.
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  }
  s->Flush(deadline);
  return {};
}

// Options pile up on those from NewTracer and any earlier Init. They run with mu_ held, and the
// mutex is not recursive, so an option must not call back into this tracer.
orvex::Error Tracer::Init(const std::vector<tracer::Option>& opts) {
  std::lock_guard lk(mu_);
  for (const auto& opt : opts) {
    if (opt) opt(opts_);
  }
  SensorOptions so = DefaultSensorOptions();
  if (const auto* given = opts_.Context.Value<TracerOptionsKey, std::shared_ptr<SensorOptions>>();
      given && *given) {
    // Copies the caller's struct, so setting the service name below leaves the shared one
    // unchanged.
    so = **given;
  }
  // Comes after the copy so that a name from ServiceName wins over the Service field of the given
  // options.
  if (const auto* name = opts_.Context.Value<ServiceNameKey, std::string>();
      name && !name->empty()) {
    so.Service = *name;
  }
  // Turns an exception into the returned error. If New throws, the assignment does not happen and
  // sensor_ keeps its earlier value.
  try {
    sensor_ = Sensor::New(std::move(so));
  } catch (const std::exception& e) {
    return Errorf("instana sensor: {}", e.what());
  }
  return {};
}

std::string Tracer::Name() const {
  std::lock_guard lk(mu_);
  return opts_.Name;
}

tracer::Options Tracer::Options() const {
  std::lock_guard lk(mu_);
  return opts_;
}

std::shared_ptr<Sensor> Tracer::sensor() const {
  std::lock_guard lk(mu_);
  return sensor_;
}

std::pair<orvex::Context, std::shared_ptr<tracer::Span>> Tracer::Start(
    const orvex::Context& ctx, std::string_view name, const std::vector<tracer::SpanOption>& opts) {
  tracer::SpanOptions so = tracer::NewSpanOptions(opts);
  const orvex::Context base = ctx.IsAbsent() ? Background() : ctx;
  std::shared_ptr<Sensor> s = sensor();
  const int kind = so.Kind.value;
  // An unknown kind still passes the sensor on, so the span's Tracer() remains usable.
  if (!s || kind < 0 || kind > 5) {
    return {base, std::make_shared<OtSpan>(nullptr, std::move(s), std::move(so))};
  }
  const SpanType type = TypeOf(so.Kind);
  Started st;
  // Kind 1 looks only at the sensor slot and ignores metadata, while kind 0 tries the slot first
  // and then either metadata.
  switch (kind) {
    case 0: st = FromAny(*s, base, std::string(name), type); break;
    case 1: st = FromContext(*s, base, std::string(name), type); break;
    case 2:
    case 5: st = FromIncoming(*s, base, std::string(name), type); break;
    default: st = FromOutgoing(*s, base, std::string(name), type); break;
  }
  return {std::move(st.ctx),
          std::make_shared<OtSpan>(std::move(st.span), std::move(s), std::move(so))};
}

Tracer::Started Tracer::FromContext(Sensor& s, const orvex::Context& ctx, std::string name,
                                    SpanType t) {
  std::shared_ptr<SensorSpan> parent = SensorSpanFromContext(ctx);
  auto span = s.StartSpan(std::move(name), t, parent ? &parent->Context() : nullptr);
  return {ContextWithSensorSpan(ctx, span), span};
}

namespace {

// The shared part of the incoming and outgoing procedures: the parent in the sensor slot wins
// and then nothing is copied; else the caller's context comes from the metadata, which is copied.
struct MetadataStart {
  metadata::Metadata copy;
  std::shared_ptr<SensorSpan> span;
};

// `from` selects which metadata to read. With a parent in the slot it is never called, so the copy
// starts empty.
MetadataStart StartFromMetadata(
    Sensor& s, const orvex::Context& ctx, std::string name, SpanType t,
    std::pair<metadata::Metadata, bool> (*from)(const orvex::Context&)) {
  std::shared_ptr<SensorSpan> parent = SensorSpanFromContext(ctx);
  metadata::Metadata to_copy;
  std::optional<SpanContext> ref;
  if (parent) {
    ref = parent->Context();
  } else if (auto [md, ok] = from(ctx); ok) {
    to_copy = md;
    // Metadata without a readable trace context leaves ref empty: the span starts without a
    // parent, yet the metadata is still copied.
    ref = Extract(md);
  }
  MetadataStart out{metadata::Copy(to_copy), nullptr};
  out.span = s.StartSpan(std::move(name), t, ref ? &*ref : nullptr);
  // Must follow StartSpan, because it writes the new span's context, not the parent's; whoever
  // reads the headers next continues from this span.
  Inject(out.span->Context(), out.copy);
  return out;
}

}  // namespace

Tracer::Started Tracer::FromIncoming(Sensor& s, const orvex::Context& ctx, std::string name,
                                     SpanType t) {
  MetadataStart m = StartFromMetadata(s, ctx, std::move(name), t, &metadata::FromIncomingContext);
  return {metadata::NewIncomingContext(ContextWithSensorSpan(ctx, m.span), std::move(m.copy)),
          m.span};
}

Tracer::Started Tracer::FromOutgoing(Sensor& s, const orvex::Context& ctx, std::string name,
                                     SpanType t) {
  MetadataStart m = StartFromMetadata(s, ctx, std::move(name), t, &metadata::FromOutgoingContext);
  return {metadata::NewOutgoingContext(ContextWithSensorSpan(ctx, m.span), std::move(m.copy)),
          m.span};
}

Tracer::Started Tracer::FromAny(Sensor& s, const orvex::Context& ctx, std::string name,
                                SpanType t) {
  // Incoming metadata is tried before outgoing, and its mere presence decides: if it holds no
  // trace headers, the outgoing metadata is still not consulted.
  if (!SensorSpanFromContext(ctx)) {
    if (metadata::FromIncomingContext(ctx).second) return FromIncoming(s, ctx, std::move(name), t);
    if (metadata::FromOutgoingContext(ctx).second) return FromOutgoing(s, ctx, std::move(name), t);
  }
  return FromContext(s, ctx, std::move(name), t);
}

// OtSpan

OtSpan::OtSpan(std::shared_ptr<SensorSpan> span, std::shared_ptr<Sensor> sensor,
               tracer::SpanOptions opts)
    : span_(std::move(span)),
      sensor_(std::move(sensor)),
      topts_{},
      kind_(opts.Kind),
      opts_(std::move(opts)) {}

// The event options are ignored; only the name is logged.
void OtSpan::AddEvent(std::string_view name, const std::vector<tracer::EventOption>&) {
  if (span_) span_->LogKV({"event", std::string(name)});
}

// Labels stay in this object until Finish, and repeated keys are kept as separate entries.
void OtSpan::AddLabels(std::vector<tracer::Value> labels) {
  std::lock_guard lk(mu_);
  opts_.Labels.insert(opts_.Labels.end(), std::make_move_iterator(labels.begin()),
                      std::make_move_iterator(labels.end()));
}

void OtSpan::SetLabels(std::vector<tracer::Value> labels) {
  std::lock_guard lk(mu_);
  opts_.Labels = std::move(labels);
}

std::vector<tracer::Value> OtSpan::Labels() const {
  std::lock_guard lk(mu_);
  return opts_.Labels;
}

// Built on Background(), so the deadline, metadata and other values of the context given to Start
// are not carried over.
orvex::Context OtSpan::Context() const {
  return span_ ? ContextWithSensorSpan(Background(), span_) : Background();
}

void OtSpan::Finish(const std::vector<tracer::SpanOption>&) {
  if (!span_) return;
  {
    // Held while logging: the sensor span never calls back into this one, so the labels are
    // read in place rather than copied.
    std::lock_guard lk(mu_);
    // The Finished() check keeps a later Finish call from logging the labels again once the span
    // is finished.
    if (!opts_.Labels.empty() && !span_->Finished()) span_->LogKV(opts_.Labels);
  }
  span_->Finish();
}

void OtSpan::SetName(std::string_view name) {
  if (span_) span_->SetOperationName(name);
}

// Each call replaces the stored pair, so Status() gives the latest one; only an error status
// reaches the sensor span.
void OtSpan::SetStatus(tracer::SpanStatus status, std::string_view msg) {
  if (status == tracer::SpanStatusError && span_) span_->SetTag("error", true);
  std::lock_guard lk(mu_);
  status_ = status;
  status_msg_ = std::string(msg);
}

std::pair<tracer::SpanStatus, std::string> OtSpan::Status() const {
  std::lock_guard lk(mu_);
  return {status_, status_msg_};
}

// A zero id means the span has none, so it gives an empty string rather than a text of zeros.
std::string OtSpan::SpanID() const {
  if (!span_ || span_->Context().span_id == 0) return {};
  return span_->Context().SpanIDText();
}

std::string OtSpan::TraceID() const {
  if (!span_ || span_->Context().trace_id == 0) return {};
  return span_->Context().TraceIDText();
}

// Each call makes a separate tracer object, but they share this span's sensor, so Start and Flush
// work on it without Init.
std::shared_ptr<tracer::Tracer> OtSpan::Tracer() const {
  return std::make_shared<instanatracer::Tracer>(topts_, sensor_);
}

std::shared_ptr<Tracer> NewTracer(const std::vector<tracer::Option>& opts) {
  return std::make_shared<Tracer>(tracer::NewOptions(opts), nullptr);
}

}  // namespace orvex::instanatracer
