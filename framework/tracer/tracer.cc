/*
 * Evaluates option lists, carries the current span in a context, and implements the tracer and
 * span that send nothing. A started span gets two new ids, is placed in a context derived from the
 * caller's, and is also kept in a bounded ring for inspection. Start evaluates its options for
 * each span and stores a pointer in the context, while StartFromTemplate borrows evaluated options
 * and builds the span inside the context, so lookup handles both forms. Tracer and span each guard
 * their changing state with their own mutex.
 */
#include "framework/tracer/tracer.h"
#include "framework/base/default_slot.h"

#include "framework/util/id/id.h"

#include <algorithm>

namespace orvex::tracer {
namespace {

// Context key for both storage forms of a span. Its unnamed namespace keeps other files from
// naming it, so they go through NewSpanContext and SpanFromContext.
struct SpanKey {};

std::shared_ptr<Tracer> MakeDefault();

// A function-local static is built on the first call, so the slot also works when static
// initialisers of other files use it.
orvex::DefaultSlot<Tracer>& Slot() {
  static orvex::DefaultSlot<Tracer> slot(MakeDefault);
  return slot;
}

NoopSpan::IdText NewID() {
  return NoopSpan::IdText::Filled(
      [](std::span<char, NoopSpan::IdText::kInline> out) { return id::NewDefaultInto(out); });
}

}  // namespace

// The default logger is set before the loop, so a WithLogger option can replace it. Empty options
// are skipped, and the last one to set a field wins.
Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Logger = logger::DefaultLogger();
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

// The captured name is copied, not moved, on each call, because one Option may be applied to
// several Options.
Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option WithLogger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}

SpanOptions NewSpanOptions(const std::vector<SpanOption>& opts) {
  SpanOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}
SpanOption WithSpanKind(SpanKind kind) {
  return [kind](SpanOptions& o) { o.Kind = kind; };
}
// Labels accumulate: {"a", "1"} followed by {"b", "2"} gives a, 1, b, 2. The captured values are
// copied so that the option can be run again.
SpanOption WithSpanLabels(std::vector<Value> labels) {
  return [labels = std::move(labels)](SpanOptions& o) {
    o.Labels.insert(o.Labels.end(), labels.begin(), labels.end());
  };
}

std::shared_ptr<const SpanTemplate> NewSpanTemplate(std::string name, std::vector<SpanOption> opts) {
  auto t = std::make_shared<SpanTemplate>();
  t->name = std::move(name);
  // Must come before opts is moved from. Both forms are kept: the evaluated one for NoopTracer,
  // the list for tracers that inherit the default StartFromTemplate.
  t->options = NewSpanOptions(opts);
  t->opts = std::move(opts);
  return t;
}

EventOptions NewEventOptions(const std::vector<EventOption>& opts) {
  EventOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}
EventOption WithEventLabels(std::vector<Value> labels) {
  return [labels = std::move(labels)](EventOptions& o) {
    o.Labels.insert(o.Labels.end(), labels.begin(), labels.end());
  };
}

// The value is stored as shared_ptr<Span>, whatever the span's concrete type, because
// SpanFromContext asks for exactly that type.
orvex::Context NewSpanContext(const orvex::Context& ctx, std::shared_ptr<Span> span) {
  return WithValue<SpanKey>(ctx, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  if (const auto* s = ctx.Value<SpanKey, std::shared_ptr<Span>>()) return *s;
  // A do-nothing span kept in its context's own storage (NoopTracer::StartFromTemplate).
  return std::const_pointer_cast<NoopSpan>(ctx.SharedValue<SpanKey, NoopSpan>());
}

std::vector<Value> LogAttributes(const orvex::Context& ctx) {
  std::shared_ptr<Span> span = SpanFromContext(ctx);
  if (!span) return {};
  return {TraceIDKey, span->TraceID(), SpanIDKey, span->SpanID()};
}

void RegisterLogAttributes() {
  static std::once_flag once;
  // Concurrent first callers wait here until the registration has finished.
  std::call_once(once, [] { logger::RegisterContextAttrFunc(LogAttributes); });
}

// NoopTracer

orvex::Error NoopTracer::Flush(const orvex::Context&) { return {}; }

// Options apply on top of the current ones, so fields they don't touch keep their values. They run
// with mu_ held, so an option must not call back into this tracer.
orvex::Error NoopTracer::Init(const std::vector<Option>& opts) {
  std::lock_guard lk(mu_);
  for (const auto& opt : opts) {
    if (opt) opt(opts_);
  }
  return {};
}

std::string NoopTracer::Name() const {
  std::lock_guard lk(mu_);
  return opts_.Name;
}

Options NoopTracer::Options() const {
  std::lock_guard lk(mu_);
  return opts_;
}

std::pair<orvex::Context, std::shared_ptr<Span>> NoopTracer::Start(
    const orvex::Context& ctx, std::string_view name, const std::vector<SpanOption>& opts) {
  SpanOptions so = NewSpanOptions(opts);
  const orvex::Context parent = ctx.IsAbsent() ? Background() : ctx;
  // The span holds the parent context, not the derived one: the derived context owns the span, and
  // holding it would make a cycle. weak_from_this gives a usable owner when a shared_ptr manages
  // the tracer, as NewTracer arranges.
  auto span = std::make_shared<NoopSpan>(parent, weak_from_this(), std::string(name), so.Kind,
                                         std::move(so.Labels), NewID(), NewID());
  Keep(span);
  return {NewSpanContext(parent, span), span};
}

std::pair<orvex::Context, std::shared_ptr<Span>> NoopTracer::StartFromTemplate(
    const orvex::Context& ctx, const std::shared_ptr<const SpanTemplate>& t) {
  const orvex::Context& parent = ctx.IsAbsent() ? Background() : ctx;
  // The span lives in the context that holds it: one allocation for both.
  orvex::Context sctx = WithValueInPlace<SpanKey, NoopSpan>(parent, parent, weak_from_this(), t, NewID(), NewID());
  // Must be read before sctx is moved into the result. The cast drops const because callers go on
  // to change the span.
  std::shared_ptr<Span> span = std::const_pointer_cast<NoopSpan>(sctx.SharedValue<SpanKey, NoopSpan>());
  Keep(span);
  return {std::move(sctx), std::move(span)};
}

// Until the ring is full, next_ stays 0 and spans are appended. The 1025th span then replaces slot
// 0 and next_ becomes 1; after slot 1023 it wraps to 0. Since span is a parameter, it outlives the
// local lock.
void NoopTracer::Keep(std::shared_ptr<Span> span) {
  std::lock_guard lk(mu_);
  if (spans_.size() < kMaxKeptSpans) {
    if (spans_.capacity() == 0) spans_.reserve(kMaxKeptSpans);
    spans_.push_back(std::move(span));
    return;
  }
  // `span` leaves with the oldest one, which is freed after the lock is released.
  spans_[next_].swap(span);
  next_ = (next_ + 1) % kMaxKeptSpans;
}

// Copies from next_ to the end, then the start up to next_. After 1026 spans next_ is 2, so slots
// 2 to 1023 come first, then 0 and 1. Before the ring is full the second part is empty.
std::vector<std::shared_ptr<Span>> NoopTracer::Spans() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Span>> out;
  out.reserve(spans_.size());
  out.insert(out.end(), spans_.begin() + static_cast<std::ptrdiff_t>(next_), spans_.end());
  out.insert(out.end(), spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

// NoopSpan

NoopSpan::IdText::IdText(std::string text) {
  if (text.size() <= kInline) {
    std::copy(text.begin(), text.end(), buf_.begin());
    len_ = text.size();
  } else {
    long_ = std::move(text);
  }
}

// A text of 17 or more characters is in long_, so an empty long_ means the text, possibly empty,
// is in buf_.
std::string NoopSpan::IdText::String() const {
  return long_.empty() ? std::string(buf_.data(), len_) : long_;
}

NoopSpan::NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner, std::string name,
                   SpanKind kind, std::vector<Value> labels, std::string span_id,
                   std::string trace_id)
    : NoopSpan(std::move(ctx), std::move(owner), std::move(name), kind, std::move(labels),
               IdText(std::move(span_id)), IdText(std::move(trace_id))) {}

NoopSpan::NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner, std::string name,
                   SpanKind kind, std::vector<Value> labels, IdText span_id, IdText trace_id)
    : ctx_(std::move(ctx)),
      tracer_(std::move(owner)),
      kind_(kind),
      span_id_(std::move(span_id)),
      trace_id_(std::move(trace_id)),
      name_(std::move(name)),
      labels_(std::move(labels)) {}

// The template must not be null. Members are initialised in declaration order, so kind_ reads from
// before from_ takes it over. The two false flags send Name and Labels to the template.
NoopSpan::NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner,
                   std::shared_ptr<const SpanTemplate> from, IdText span_id, IdText trace_id)
    : ctx_(std::move(ctx)),
      tracer_(std::move(owner)),
      kind_(from->options.Kind),
      span_id_(std::move(span_id)),
      trace_id_(std::move(trace_id)),
      from_(std::move(from)),
      own_name_(false),
      own_labels_(false) {}

// The event is built before locking, so the options run outside the mutex.
void NoopSpan::AddEvent(std::string_view name, const std::vector<EventOption>& opts) {
  Event e{std::string(name), NewEventOptions(opts).Labels};
  std::lock_guard lk(mu_);
  events_.push_back(std::move(e));
}

void NoopSpan::AddLabels(std::vector<Value> labels) {
  std::lock_guard lk(mu_);
  // Copy on first write: the template is shared with other spans, so its labels are copied here
  // and the new ones appended to the copy.
  if (!own_labels_) {
    labels_ = from_->options.Labels;
    own_labels_ = true;
  }
  labels_.insert(labels_.end(), std::make_move_iterator(labels.begin()),
                 std::make_move_iterator(labels.end()));
}

// Nothing to hand over: the tracer kept the span when it started, so Spans lists unfinished spans
// too.
void NoopSpan::Finish(const std::vector<SpanOption>&) {}

// The template's name is not copied first, since it is replaced whole. Text and flag change under
// one lock, so Name cannot see one without the other.
void NoopSpan::SetName(std::string_view name) {
  std::lock_guard lk(mu_);
  name_ = std::string(name);
  own_name_ = true;
}

void NoopSpan::SetStatus(SpanStatus status, std::string_view msg) {
  std::lock_guard lk(mu_);
  status_ = status;
  status_msg_ = std::string(msg);
}

// Reads both under one lock, so the message belongs to the status returned with it.
std::pair<SpanStatus, std::string> NoopSpan::Status() const {
  std::lock_guard lk(mu_);
  return {status_, status_msg_};
}

void NoopSpan::AddLogs(std::vector<Value> logs) {
  std::lock_guard lk(mu_);
  logs_.insert(logs_.end(), std::make_move_iterator(logs.begin()),
               std::make_move_iterator(logs.end()));
}

std::string NoopSpan::Name() const {
  std::lock_guard lk(mu_);
  return own_name_ ? name_ : from_->name;
}

std::vector<Value> NoopSpan::Labels() const {
  std::lock_guard lk(mu_);
  return own_labels_ ? labels_ : from_->options.Labels;
}

std::vector<Value> NoopSpan::Logs() const {
  std::lock_guard lk(mu_);
  return logs_;
}

std::vector<NoopSpan::Event> NoopSpan::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::shared_ptr<NoopTracer> NewTracer(const std::vector<Option>& opts) {
  return std::make_shared<NoopTracer>(NewOptions(opts));
}

namespace {
// Defined here, after NewTracer, and declared near the top because Slot passes it to the slot as
// the factory.
std::shared_ptr<Tracer> MakeDefault() { return NewTracer(); }
}  // namespace

std::shared_ptr<Tracer> DefaultTracer() {
  return Slot().Get();
}

void SetDefaultTracer(std::shared_ptr<Tracer> t) {
  Slot().Set(std::move(t));
}

}  // namespace orvex::tracer
