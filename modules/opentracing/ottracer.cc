/*
 * Adapts an OpenTracing tracer to the framework's tracer contract. Start chooses by span kind
 * where the parent comes from, starts the OpenTracing span and wraps it in an OtSpan, which goes
 * into the framework's slot of the returned context. The metadata forms read a remote parent
 * through MetadataReader and write the new span's context through MetadataWriter. Labels and
 * status gather in the OtSpan and reach the OpenTracing span only at Finish. Until Init has stored
 * a tracer, spans are created without an OpenTracing span behind them.
 */
#include "modules/opentracing/ottracer.h"

#include <array>
#include <optional>
#include <string_view>

#include "framework/metadata/metadata.h"

namespace orvex::ottracer {
namespace ot = opentracing;
namespace {

// These empty types serve as keys by their type alone, which keeps the tracer option and the span
// slot apart.
struct tracerKey {};
struct otSpanKey {};

// Label keys whose pairs become tags with text values.
constexpr std::array<std::string_view, 11> kTagKeys = {
    "rpc.call", "rpc.call_type", "rpc.flavor", "span.kind", "sdk.database", "db.statement",
    "db.args",  "args",          "db.query",   "query",     "method"};

ot::Value ToOt(const tracer::Value& v) {
  using K = tracer::Value::Kind;
  // Each accessor's result is dereferenced only under its own kind. Errors become their text, maps
  // are converted recursively, and a kind without a case falls through to the text form at the
  // end.
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kBool: return *v.AsBool();
    case K::kInt: return *v.AsInt();
    case K::kUint: return *v.AsUint();
    case K::kDouble: return *v.AsDouble();
    case K::kString: return *v.AsString();
    case K::kError: return v.AsError()->Text();
    case K::kMap: {
      ot::Dictionary d;
      for (const auto& [k, e] : *v.AsMap()) d.emplace(k, ToOt(e));
      return d;
    }
  }
  return v.String();
}

// The metadata map as an OpenTracing text map. Reading walks the entries as stored, in either
// of the map's forms (a caller's flat map stays flat); writing replaces the key in both its
// given and canonical form, so the map holds the tracer's key once.
class MetadataReader final : public ot::TextMapReader {
 public:
  // Holds a reference, so the metadata must outlive the reader; the views that LookupKey returns
  // point into it as well.
  explicit MetadataReader(const metadata::Metadata& md) : md_(md) {}
  ot::expected<ot::string_view> LookupKey(ot::string_view key) const override {
    std::optional<std::string_view> v = md_.GetView(std::string_view(key.data(), key.size()));
    if (!v) return ot::make_unexpected(ot::key_not_found_error);
    return ot::string_view(v->data(), v->size());
  }
  ot::expected<void> ForeachKey(
      std::function<ot::expected<void>(ot::string_view key, ot::string_view value)> f) const override {
    ot::expected<void> result;
    md_.ForEach([&](std::string_view k, std::string_view v) {
      // Once f has failed, the remaining entries are passed over without calling it, so the first
      // error is the one returned.
      if (result) result = f(ot::string_view(k.data(), k.size()), ot::string_view(v.data(), v.size()));
    });
    return result;
  }

 private:
  const metadata::Metadata& md_;
};

class MetadataWriter final : public ot::TextMapWriter {
 public:
  explicit MetadataWriter(metadata::Metadata& md) : md_(md) {}
  ot::expected<void> Set(ot::string_view key, ot::string_view value) const override {
    std::string k(key.data(), key.size());
    md_.Del(k);
    md_.Raw()[std::move(k)] = std::string(value.data(), value.size());
    return {};
  }

 private:
  metadata::Metadata& md_;
};

}  // namespace

tracer::Option Tracer(std::shared_ptr<ot::Tracer> t) { return tracer::SetOption<tracerKey>(std::move(t)); }

orvex::Context ContextWithSpan(const orvex::Context& ctx, std::shared_ptr<ot::Span> span) {
  return WithValue<otSpanKey>(ctx, std::move(span));
}

std::shared_ptr<ot::Span> SpanFromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  auto* p = ctx.Value<otSpanKey, std::shared_ptr<ot::Span>>();
  // Copies the shared pointer, so the caller keeps the span alive independently of the context.
  return p ? *p : nullptr;
}

std::shared_ptr<OtTracer> NewTracer(const std::vector<tracer::Option>& opts) {
  return std::make_shared<OtTracer>(tracer::NewOptions(opts));
}

// --- OtTracer ---

orvex::Error OtTracer::Flush(const orvex::Context&) { return {}; }

orvex::Error OtTracer::Init(const std::vector<tracer::Option>& opts) {
  for (const auto& o : opts) o(opts_);
  // The tracer travels inside the options' context under tracerKey. A stored null pointer counts
  // as missing, just like no option at all, and ot_ then stays as it was.
  auto* t = opts_.Context.IsAbsent() ? nullptr : opts_.Context.Value<tracerKey, std::shared_ptr<ot::Tracer>>();
  if (t == nullptr || *t == nullptr) return orvex::Error::New("Tracer option missing");
  ot_ = *t;
  return {};
}

std::string OtTracer::Name() const { return opts_.Name; }

tracer::Options OtTracer::Options() const { return opts_; }

namespace {

// The parent: the OpenTracing span of the context's framework span when that is ours, else the
// span in the OpenTracing slot.
std::shared_ptr<ot::Span> Parent(const orvex::Context& ctx) {
  if (auto fs = tracer::SpanFromContext(ctx)) {
    // The cast gives null for a span of another tracer. Such a span, or an OtSpan with no
    // OpenTracing span, falls through to the OpenTracing slot.
    if (auto* os = dynamic_cast<OtSpan*>(fs.get()); os && os->OpenTracingSpan()) return os->OpenTracingSpan();
  }
  return SpanFromContext(ctx);
}

}  // namespace

OtTracer::Started OtTracer::StartSpanFromContext(const orvex::Context& ctx, std::string_view name,
                                                 ot::StartSpanOptions options) const {
  if (!ot_) return {ctx, nullptr};
  auto parent = Parent(ctx);
  // The reference stores a raw pointer to the parent's context, so the local parent must stay
  // alive until the span has started.
  if (parent) options.references.emplace_back(ot::SpanReferenceType::ChildOfRef, &parent->context());
  std::shared_ptr<ot::Span> span = ot_->StartSpanWithOptions(ot::string_view(name.data(), name.size()), options);
  if (!span) return {ctx, nullptr};
  return {ContextWithSpan(ctx, span), span};
}

// Shared by the incoming and outgoing forms; the flag picks which metadata is read and which is
// replaced in the returned context. A parent in the context wins, and the metadata is then not
// searched for one, though the new span's context is still written to the copy.
OtTracer::Started OtTracer::StartFromMetadata(const orvex::Context& ctx, std::string_view name,
                                              ot::StartSpanOptions options, bool incoming) const {
  if (!ot_) return {ctx, nullptr};
  auto parent = Parent(ctx);
  auto [md, has_md] = incoming ? metadata::FromIncomingContext(ctx) : metadata::FromOutgoingContext(ctx);
  // Declared outside the branch because options keeps only a raw pointer to it, which must be
  // valid when the span starts below.
  std::unique_ptr<ot::SpanContext> extracted;
  if (parent) {
    options.references.emplace_back(ot::SpanReferenceType::ChildOfRef, &parent->context());
  } else if (has_md) {
    auto r = ot_->Extract(MetadataReader(md));
    // Extraction can succeed with a null context when the metadata carries no trace. That case,
    // like an error, adds no reference, so the span begins a new trace.
    if (r && *r) {
      extracted = std::move(*r);
      options.references.emplace_back(ot::SpanReferenceType::ChildOfRef, extracted.get());
    }
  }
  // Injection writes to a copy, so the metadata held by the caller's context keeps its content.
  metadata::Metadata copy = metadata::Copy(md);
  std::shared_ptr<ot::Span> span = ot_->StartSpanWithOptions(ot::string_view(name.data(), name.size()), options);
  if (!span) return {ctx, nullptr};
  // A failed injection leaves the copy without the new span's context; the span still runs.
  (void)ot_->Inject(span->context(), MetadataWriter(copy));
  orvex::Context with_span = ContextWithSpan(ctx, span);
  return {incoming ? metadata::NewIncomingContext(with_span, std::move(copy))
                   : metadata::NewOutgoingContext(with_span, std::move(copy)),
          span};
}

OtTracer::Started OtTracer::StartSpanFromIncomingContext(const orvex::Context& ctx, std::string_view name,
                                                         ot::StartSpanOptions options) const {
  return StartFromMetadata(ctx, name, std::move(options), true);
}

OtTracer::Started OtTracer::StartSpanFromOutgoingContext(const orvex::Context& ctx, std::string_view name,
                                                         ot::StartSpanOptions options) const {
  return StartFromMetadata(ctx, name, std::move(options), false);
}

OtTracer::Started OtTracer::StartSpanFromAny(const orvex::Context& ctx, std::string_view name,
                                             ot::StartSpanOptions options) const {
  // Either slot counts. A framework span from another tracer therefore also rules out the
  // metadata, and if the OpenTracing slot is empty the new span starts without a parent.
  if (!tracer::SpanFromContext(ctx) && !SpanFromContext(ctx)) {
    // Incoming metadata is preferred when the context has both.
    if (metadata::FromIncomingContext(ctx).second) return StartSpanFromIncomingContext(ctx, name, std::move(options));
    if (metadata::FromOutgoingContext(ctx).second) return StartSpanFromOutgoingContext(ctx, name, std::move(options));
  }
  return StartSpanFromContext(ctx, name, std::move(options));
}

std::pair<orvex::Context, std::shared_ptr<tracer::Span>> OtTracer::Start(const orvex::Context& ctx,
                                                                         std::string_view name,
                                                                         const std::vector<tracer::SpanOption>& opts) {
  tracer::SpanOptions so = tracer::NewSpanOptions(opts);
  const orvex::Context base = ctx.IsAbsent() ? orvex::Background() : ctx;
  // The result for a kind with no case below: the base context unchanged and no OpenTracing span.
  Started started{base, nullptr};
  // 0 is the unspecified kind and 1 the internal one; 2 and 5 are the server and consumer side, 3
  // and 4 the client and producer side.
  switch (so.Kind.value) {
    case 0: started = StartSpanFromAny(base, name); break;
    case 1: started = StartSpanFromContext(base, name); break;
    case 2:
    case 5: started = StartSpanFromIncomingContext(base, name); break;
    case 3:
    case 4: started = StartSpanFromOutgoingContext(base, name); break;
    default: break;
  }
  // Built even when no OpenTracing span was started, so callers get a usable span in every case.
  // The options are moved only now, after the switch has read the kind.
  auto span = std::make_shared<OtSpan>(std::move(started.second), ot_, std::move(so));
  return {tracer::NewSpanContext(started.first, span), span};
}

// --- OtSpan ---

OtSpan::OtSpan(std::shared_ptr<ot::Span> span, std::shared_ptr<ot::Tracer> ot, tracer::SpanOptions opts)
    : span_(std::move(span)), ot_(std::move(ot)), opts_(std::move(opts)) {}

void OtSpan::AddEvent(std::string_view name, const std::vector<tracer::EventOption>&) {
  if (span_) span_->Log({{"event", std::string(name)}});
}

// Labels are a flat list of alternating keys and values, paired by position over the whole list.
// Adding {"a"} and then {"b", 1} pairs a with b and leaves 1 over, so each call should pass whole
// pairs.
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

orvex::Context OtSpan::Context() const {
  return span_ ? ContextWithSpan(orvex::Background(), span_) : orvex::Background();
}

void OtSpan::Finish(const std::vector<tracer::SpanOption>&) {
  tracer::SpanStatus status;
  std::string msg;
  {
    // Held throughout: the OpenTracing span never calls back into this one, and the labels are
    // read in place rather than copied.
    std::lock_guard lk(mu_);
    if (finished_) return;  // a second Finish would repeat every tag and log record
    finished_ = true;
    const std::vector<tracer::Value>& labels = opts_.Labels;
    // Five labels give 2 pairs: the loop visits indexes 0 and 2, and the value at index 4 is
    // ignored.
    const size_t pairs = labels.size() / 2;  // an odd last value is dropped
    for (size_t i = 0; i < 2 * pairs; i += 2) {
      const tracer::Value& key = labels[i];
      const tracer::Value& value = labels[i + 1];
      const std::string* k = key.AsString();
      if (k != nullptr && *k == "err") {
        // An "err" label overrides whatever SetStatus stored, and the last of several wins. This
        // comes before the null check on span_, so Status reports the error even without an
        // OpenTracing span.
        status_ = tracer::SpanStatusError;
        status_msg_ = value.String();
        continue;
      }
      // A label named "error" is dropped, because the tag and log field of that name are written
      // from the status below.
      if (!span_ || (k != nullptr && *k == "error")) continue;
      if (k != nullptr && (*k == "X-Request-Id" || *k == "x-request-id")) {
        // Both spellings end up under one lower-case tag, and the value keeps its type where ToOt
        // has a match for it.
        span_->SetTag("x-request-id", ToOt(value));
      } else if (k != nullptr && std::find(kTagKeys.begin(), kTagKeys.end(), *k) != kTagKeys.end()) {
        span_->SetTag(*k, value.String());
      } else {
        // The key may be of any kind, so its text form is used. The local string must live through
        // the call, as OpenTracing takes field names as views.
        std::string text = key.String();
        span_->Log({{text, ToOt(value)}});
      }
    }
    // Copied under the lock, so the closing calls on the OpenTracing span can run after it is
    // released.
    status = status_;
    msg = status_msg_;
  }
  if (!span_) return;
  if (status == tracer::SpanStatusError) {
    // An "err" label thus yields the tag error=true and a log field "error" holding its value's
    // text.
    span_->SetTag("error", true);
    span_->Log({{"error", msg}});
  }
  span_->Finish();
}

void OtSpan::SetName(std::string_view name) {
  if (span_) span_->SetOperationName(ot::string_view(name.data(), name.size()));
}

// Only stores the status; Finish writes it out, so a call after Finish changes what Status returns
// but not the OpenTracing span.
void OtSpan::SetStatus(tracer::SpanStatus status, std::string_view msg) {
  std::lock_guard lk(mu_);
  status_ = status;
  status_msg_ = std::string(msg);
}

std::pair<tracer::SpanStatus, std::string> OtSpan::Status() const {
  std::lock_guard lk(mu_);
  return {status_, status_msg_};
}

std::string OtSpan::SpanID() const { return span_ ? span_->context().ToSpanID() : std::string(); }

std::string OtSpan::TraceID() const { return span_ ? span_->context().ToTraceID() : std::string(); }

std::shared_ptr<tracer::Tracer> OtSpan::Tracer() const {
  auto t = std::make_shared<OtTracer>(tracer::Options{});
  // The function needs its namespace here, because the member of the same name hides it. Init's
  // result can be ignored, as its one error is a missing tracer and ot_ is set. Without ot_, the
  // returned tracer starts no OpenTracing spans.
  if (ot_) (void)t->Init({ottracer::Tracer(ot_)});
  return t;
}

}  // namespace orvex::ottracer
