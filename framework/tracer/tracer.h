// The tracer contract: a Tracer starts Spans; the current span travels in a context; the
// process-wide default tracer does nothing but still gives every span random ids.
//
//   auto [ctx2, span] = t->Start(ctx, method + " rpc-server",
//                                {tracer::WithSpanKind(tracer::SpanKindServer),
//                                 tracer::WithSpanLabels({"endpoint", method})});
//   if (err) span->SetStatus(tracer::SpanStatusError, err.Text());
//   span->Finish();
//
// Concurrency: a Tracer is shared by all threads; Start may run concurrently. A Span belongs to
// the thread that started it (the do-nothing span is nevertheless safe to inspect from others).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/logger/logger.h"

namespace orvex::tracer {

using Value = logger::Value;

struct SpanKind {
  int value = 0;

  constexpr SpanKind() = default;
  constexpr explicit SpanKind(int v) : value(v) {}
  // "unspecified", "internal", "server", "client", "producer", "consumer"; any other value is
  // "unspecified".
  constexpr std::string_view String() const {
    switch (value) {
      case 1: return "internal";
      case 2: return "server";
      case 3: return "client";
      case 4: return "producer";
      case 5: return "consumer";
      default: return "unspecified";
    }
  }
  friend constexpr bool operator==(SpanKind a, SpanKind b) = default;
};

inline constexpr SpanKind SpanKindUnspecified{0};
inline constexpr SpanKind SpanKindInternal{1};
inline constexpr SpanKind SpanKindServer{2};
inline constexpr SpanKind SpanKindClient{3};
inline constexpr SpanKind SpanKindProducer{4};
inline constexpr SpanKind SpanKindConsumer{5};

struct SpanStatus {
  int value = 0;

  constexpr SpanStatus() = default;
  constexpr explicit SpanStatus(int v) : value(v) {}
  // "Unset", "Error", "OK"; any other value is "Unset".
  constexpr std::string_view String() const {
    switch (value) {
      case 1: return "Error";
      case 2: return "OK";
      default: return "Unset";
    }
  }
  friend constexpr bool operator==(SpanStatus a, SpanStatus b) = default;
};

inline constexpr SpanStatus SpanStatusUnset{0};
inline constexpr SpanStatus SpanStatusError{1};
inline constexpr SpanStatus SpanStatusOK{2};

// Log record keys of the trace and span ids.
inline constexpr std::string_view TraceIDKey = "trace-id";
inline constexpr std::string_view SpanIDKey = "span-id";

struct Options {
  // Carrier of implementation-specific settings (see SetOption).
  orvex::Context Context = orvex::Background();
  std::shared_ptr<logger::Logger> Logger;
  std::string Name;
};
using Option = std::function<void(Options&)>;

// The defaults (a background context, logger::DefaultLogger()), then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

// Stores `value` under the key type Key in Context, for a tracer module to read:
//   tracer::SetOption<tracerKey>(ot_tracer)
template <typename Key, typename V>
Option SetOption(V value) {
  return [value = std::move(value)](Options& o) { o.Context = WithValue<Key>(o.Context, value); };
}
Option WithName(std::string name);
Option WithLogger(std::shared_ptr<logger::Logger> l);

struct SpanOptions {
  std::string StatusMsg;
  // Key/value pairs to put on the span.
  std::vector<Value> Labels;
  SpanStatus Status = SpanStatusUnset;
  SpanKind Kind = SpanKindInternal;
  bool Record = true;
};
using SpanOption = std::function<void(SpanOptions&)>;

SpanOptions NewSpanOptions(const std::vector<SpanOption>& opts = {});
SpanOption WithSpanKind(SpanKind kind);
// Appends to Labels: WithSpanLabels({"endpoint", name}).
SpanOption WithSpanLabels(std::vector<Value> labels);

struct EventOptions {
  std::vector<Value> Labels;
};
using EventOption = std::function<void(EventOptions&)>;

EventOptions NewEventOptions(const std::vector<EventOption>& opts = {});
// Appends to Labels.
EventOption WithEventLabels(std::vector<Value> labels);

class Span;

// A span's name and options as a caller starts many spans with them (one per request of an
// endpoint), with the options evaluated once: NewSpanTemplate. Immutable; shared by threads.
struct SpanTemplate {
  std::string name;
  std::vector<SpanOption> opts;
  SpanOptions options;  // NewSpanOptions(opts)
};
std::shared_ptr<const SpanTemplate> NewSpanTemplate(std::string name, std::vector<SpanOption> opts);

class Tracer {
 public:
  virtual ~Tracer() = default;

  // Sends buffered spans out.
  virtual orvex::Error Flush(const orvex::Context& ctx) = 0;
  // Applies `opts` to the options in place and prepares the tracer (start-up only).
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual tracer::Options Options() const = 0;
  // The implementation's kind: "noop", ...
  virtual std::string String() const = 0;
  // Starts a span named `name`; returns a context derived from `ctx` (Background() when absent)
  // that holds the span, and the span. Never returns a null span.
  virtual std::pair<orvex::Context, std::shared_ptr<Span>> Start(
      const orvex::Context& ctx, std::string_view name,
      const std::vector<SpanOption>& opts = {}) = 0;
  // Starts a span as Start(ctx, t->name, t->opts) does; `t` must not be null. A tracer may
  // override it to use the evaluated options and spare the work per span.
  virtual std::pair<orvex::Context, std::shared_ptr<Span>> StartFromTemplate(
      const orvex::Context& ctx, const std::shared_ptr<const SpanTemplate>& t) {
    return Start(ctx, t->name, t->opts);
  }
};

class Span {
 public:
  virtual ~Span() = default;

  virtual void AddEvent(std::string_view name, const std::vector<EventOption>& opts = {}) = 0;
  // Alternating keys and values.
  virtual void AddLabels(std::vector<Value> labels) = 0;
  // The context the span was started with.
  virtual orvex::Context Context() const = 0;
  // Ends the span.
  virtual void Finish(const std::vector<SpanOption>& opts = {}) = 0;
  virtual SpanKind Kind() const = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetStatus(SpanStatus status, std::string_view msg) = 0;
  virtual std::string SpanID() const = 0;
  // The status and its message.
  virtual std::pair<SpanStatus, std::string> Status() const = 0;
  virtual std::string TraceID() const = 0;
  // The tracer that started the span; may be null once that tracer is gone.
  virtual std::shared_ptr<tracer::Tracer> Tracer() const = 0;
};

// A context derived from `ctx` (Background() when absent) holding `span` as the current span.
orvex::Context NewSpanContext(const orvex::Context& ctx, std::shared_ptr<Span> span);
// The span `ctx` holds; nullptr when the context is absent or holds none.
std::shared_ptr<Span> SpanFromContext(const orvex::Context& ctx);

// The log attributes of `ctx`: "trace-id", TraceID(), "span-id", SpanID() of its span, or
// nothing when it holds none.
std::vector<Value> LogAttributes(const orvex::Context& ctx);
// Registers LogAttributes with logger::RegisterContextAttrFunc. Part of the start-up sequence,
// after the logger package and before the request-id wrapper; later calls do nothing.
void RegisterLogAttributes();

// The do-nothing tracer. Start makes a NoopSpan with fresh random span and trace ids (id::New;
// empty on a generator error), so a child never continues its parent's trace. It keeps the most
// recent kMaxKeptSpans spans it started for inspection; older ones are dropped so that a long-
// running process does not grow without bound.
class NoopTracer final : public Tracer, public std::enable_shared_from_this<NoopTracer> {
 public:
  static constexpr size_t kMaxKeptSpans = 1024;

  explicit NoopTracer(tracer::Options opts) : opts_(std::move(opts)) {}

  orvex::Error Flush(const orvex::Context& ctx) override;
  orvex::Error Init(const std::vector<Option>& opts = {}) override;
  std::string Name() const override;
  tracer::Options Options() const override;
  std::string String() const override { return "noop"; }
  std::pair<orvex::Context, std::shared_ptr<Span>> Start(
      const orvex::Context& ctx, std::string_view name,
      const std::vector<SpanOption>& opts = {}) override;
  // As Start; the span shares the template's name and labels until it changes them.
  std::pair<orvex::Context, std::shared_ptr<Span>> StartFromTemplate(
      const orvex::Context& ctx, const std::shared_ptr<const SpanTemplate>& t) override;

  // The kept spans, oldest first. Thread-safe.
  std::vector<std::shared_ptr<Span>> Spans() const;

 private:
  mutable std::mutex mu_;
  tracer::Options opts_;
  // The kept spans as a ring: filled in start order up to kMaxKeptSpans, then the oldest is at
  // next_. A fixed ring costs no allocation per span, and a dropped span (with the context it
  // holds) is freed outside the lock.
  std::vector<std::shared_ptr<Span>> spans_;
  size_t next_ = 0;

  // Adds a started span to spans_, dropping the oldest beyond kMaxKeptSpans.
  void Keep(std::shared_ptr<Span> span);
};

// The do-nothing span: it keeps what it is given and sends nothing anywhere. Its state is
// guarded, so a test may inspect it while the owning thread works.
class NoopSpan final : public Span {
 public:
  struct Event {
    std::string name;
    std::vector<Value> labels;
  };

  NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner, std::string name,
           SpanKind kind, std::vector<Value> labels, std::string span_id, std::string trace_id);

  // An id text kept inline when short (the generated ids are), so a span costs no allocation
  // per id; SpanID and TraceID build the std::string when asked.
  class IdText {
   public:
    static constexpr size_t kInline = 16;
    IdText() = default;
    explicit IdText(std::string text);
    // Writes kInline characters with `fill` (an id::NewDefaultInto); empty when it fails.
    template <typename Fill>
    static IdText Filled(Fill&& fill) {
      IdText t;
      if (!fill(std::span<char, kInline>(t.buf_))) t.len_ = kInline;
      return t;
    }
    std::string String() const;

   private:
    std::array<char, kInline> buf_{};
    size_t len_ = 0;  // of buf_; long_ holds longer texts
    std::string long_;
  };

  // As above, with ids already in IdText form.
  NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner, std::string name,
           SpanKind kind, std::vector<Value> labels, IdText span_id, IdText trace_id);
  // Named and labelled as the template says (kind from its options), without copying them.
  NoopSpan(orvex::Context ctx, std::weak_ptr<tracer::Tracer> owner,
           std::shared_ptr<const SpanTemplate> from, IdText span_id, IdText trace_id);

  void AddEvent(std::string_view name, const std::vector<EventOption>& opts = {}) override;
  void AddLabels(std::vector<Value> labels) override;
  orvex::Context Context() const override { return ctx_; }
  void Finish(const std::vector<SpanOption>& opts = {}) override;
  SpanKind Kind() const override { return kind_; }
  void SetName(std::string_view name) override;
  void SetStatus(SpanStatus status, std::string_view msg) override;
  std::string SpanID() const override { return span_id_.String(); }
  std::pair<SpanStatus, std::string> Status() const override;
  std::string TraceID() const override { return trace_id_.String(); }
  std::shared_ptr<tracer::Tracer> Tracer() const override { return tracer_.lock(); }

  // Not part of Span: kept as given.
  void AddLogs(std::vector<Value> logs);
  std::string Name() const;
  std::vector<Value> Labels() const;
  std::vector<Value> Logs() const;
  std::vector<Event> Events() const;

 private:
  const orvex::Context ctx_;
  // Weak: the tracer keeps its spans, so a strong reference would be a cycle.
  const std::weak_ptr<tracer::Tracer> tracer_;
  const SpanKind kind_;
  const IdText span_id_;
  const IdText trace_id_;
  mutable std::mutex mu_;
  // The name and first labels come from here until SetName (name) or AddLabels (labels) copy
  // them into name_ and labels_.
  std::shared_ptr<const SpanTemplate> from_;
  bool own_name_ = true;
  bool own_labels_ = true;
  std::string name_;
  std::string status_msg_;
  std::vector<Event> events_;
  std::vector<Value> labels_;
  std::vector<Value> logs_;
  SpanStatus status_ = SpanStatusUnset;
};

// A do-nothing tracer with NewOptions(opts) and no spans.
std::shared_ptr<NoopTracer> NewTracer(const std::vector<Option>& opts = {});

// The process-wide tracer: a do-nothing tracer built on first use. Thread-safe.
std::shared_ptr<Tracer> DefaultTracer();
// Replaces the process-wide tracer (start-up only; safe against concurrent DefaultTracer calls).
// A null tracer restores a fresh do-nothing tracer. Components built earlier keep theirs.
void SetDefaultTracer(std::shared_ptr<Tracer> t);

}  // namespace orvex::tracer

template <>
struct fmt::formatter<orvex::tracer::SpanKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orvex::tracer::SpanKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};

template <>
struct fmt::formatter<orvex::tracer::SpanStatus> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orvex::tracer::SpanStatus s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.String(), ctx);
  }
};
