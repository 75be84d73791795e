/*
 * Exercises the tracer API mostly through the do-nothing tracer, whose spans keep what they are
 * given so that it can be read back. Start takes a context and returns a new context together with
 * the span; the tests find the span again with SpanFromContext and cast it with AsNoop to see its
 * name, labels, logs and events. Most tests build their own tracer and stay independent. The log
 * attribute registration and the default tracer are process-wide, so those two tests depend on
 * what has already run in the process.
 */
#include "framework/tracer/tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "framework/logger/logger_test_util.h"
#include "framework/util/id/id.h"

namespace orvex::tracer {
namespace {

using Values = std::vector<Value>;

// A span of another type gives null, which is why the template test asserts on the result before
// it reads names and labels through it.
std::shared_ptr<NoopSpan> AsNoop(const std::shared_ptr<Span>& s) {
  return std::dynamic_pointer_cast<NoopSpan>(s);
}

TEST(TracerSpanKindAndStatus, Texts) {
  // Each number is turned into both a kind and a status. The ranges differ in length: 3 is still
  // the kind "client" but no longer a known status, so it reads "Unset". 9 and -1 lie outside both
  // and fall back to the texts of 0.
  const struct {
    int v;
    std::string_view kind, status;
  } cases[] = {{0, "unspecified", "Unset"}, {1, "internal", "Error"}, {2, "server", "OK"},
               {3, "client", "Unset"},      {4, "producer", "Unset"}, {5, "consumer", "Unset"},
               {9, "unspecified", "Unset"}, {-1, "unspecified", "Unset"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SpanKind(c.v).String(), c.kind) << c.v;
    EXPECT_EQ(SpanStatus(c.v).String(), c.status) << c.v;
  }
  // Formatting must work through a const reference as well as for the constant itself.
  const SpanKind& k = SpanKindServer;
  EXPECT_EQ(fmt::format("{} {}", k, SpanStatusOK), "server OK");
}

TEST(TracerOptions, Defaults) {
  Options o = NewOptions();
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Name, "");

  SpanOptions so = NewSpanOptions();
  EXPECT_EQ(so.Kind, SpanKindInternal);
  EXPECT_TRUE(so.Record);
  EXPECT_EQ(so.Status, SpanStatusUnset);
  EXPECT_EQ(so.StatusMsg, "");
  EXPECT_TRUE(so.Labels.empty());
  EXPECT_TRUE(NewEventOptions().Labels.empty());
}

TEST(TracerOptions, SpanLabelsAppendAndKindSets) {
  // Labels are one flat list of alternating keys and values. Repeated label options append to it
  // in the order given, and the kind option between them leaves it alone: {"a", 1} then {"b", 2}
  // gives four values.
  SpanOptions so = NewSpanOptions(
      {WithSpanLabels({"a", 1}), WithSpanKind(SpanKindClient), WithSpanLabels({"b", 2})});
  EXPECT_EQ(so.Labels, (Values{"a", 1, "b", 2}));
  EXPECT_EQ(so.Kind, SpanKindClient);
  EXPECT_EQ(NewEventOptions({WithEventLabels({"e", 1}), WithEventLabels({"f", 2})}).Labels,
            (Values{"e", 1, "f", 2}));
}

// Serves purely as a template argument: the type itself is the key, so no object of it is needed.
struct ModuleKey {};

TEST(TracerOptions, SetOptionStoresUnderKeyEvenFromAbsentContext) {
  Options o = NewOptions({SetOption<ModuleKey>(std::string("settings"))});
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  ASSERT_NE((o.Context.Value<ModuleKey, std::string>()), nullptr);
  EXPECT_EQ((*o.Context.Value<ModuleKey, std::string>()), "settings");

  Options bare;
  // NewOptions would supply a present context, so the absent one is assigned by hand and the
  // option is applied directly. The option has to create a usable context before it can store the
  // value.
  bare.Context = orvex::Context();
  SetOption<ModuleKey>(7)(bare);
  ASSERT_FALSE(bare.Context.IsAbsent());
  EXPECT_EQ((*bare.Context.Value<ModuleKey, int>()), 7);
}

TEST(NoopTracer, StartPutsSpanInReturnedContextOnly) {
  auto t = NewTracer();
  auto base = Background();
  auto [ctx, span] = t->Start(base, "outer", {WithSpanKind(SpanKindServer),
                                              WithSpanLabels({"endpoint", "/S/M"})});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(SpanFromContext(ctx), span);
  // Start derives a new context and leaves the one passed in untouched, so the caller's base still
  // has no span.
  EXPECT_EQ(SpanFromContext(base), nullptr);
  EXPECT_EQ(SpanFromContext(orvex::Context()), nullptr);
  EXPECT_EQ(span->Kind(), SpanKindServer);
  EXPECT_EQ(AsNoop(span)->Labels(), (Values{"endpoint", "/S/M"}));
  EXPECT_EQ(AsNoop(span)->Name(), "outer");
  EXPECT_EQ(span->Tracer(), t);
  EXPECT_EQ(span->Status(), std::make_pair(SpanStatusUnset, std::string()));

  auto [inner_ctx, inner] = t->Start(ctx, "inner");
  EXPECT_EQ(SpanFromContext(inner_ctx), inner);
  EXPECT_EQ(SpanFromContext(ctx), span);
  EXPECT_EQ(SpanFromContext(inner->Context()), span);  // started with the outer context
  EXPECT_EQ(inner->Kind(), SpanKindInternal);
  EXPECT_NE(inner->TraceID(), span->TraceID());  // the parent's trace is not continued
  EXPECT_NE(inner->SpanID(), span->SpanID());
}

// A span started from a template is the span Start gives for the same name and options, on the
// do-nothing tracer and, through the default StartFromTemplate, on any other tracer; changing
// it leaves the template and the other spans made from it alone.
TEST(TracerTemplate, StartsTheSpanStartWouldAndChangesStayWithTheSpan) {
  // Overrides Start but not StartFromTemplate, so a template start runs the base class default,
  // which has to come back through Start. The names list proves that it did, and forwarding to a
  // NoopTracer yields spans that AsNoop can read.
  class Recording final : public Tracer {
   public:
    orvex::Error Flush(const orvex::Context&) override { return {}; }
    orvex::Error Init(const std::vector<Option>&) override { return {}; }
    std::string Name() const override { return "rec"; }
    // The return type is qualified because the member function Options hides the type of the same
    // name inside the class.
    tracer::Options Options() const override { return {}; }
    std::string String() const override { return "rec"; }
    std::pair<orvex::Context, std::shared_ptr<Span>> Start(const orvex::Context& ctx, std::string_view name,
                                                           const std::vector<SpanOption>& opts) override {
      names.emplace_back(name);
      return inner->Start(ctx, name, opts);
    }
    std::shared_ptr<NoopTracer> inner = NewTracer();
    std::vector<std::string> names;
  };
  auto tmpl = NewSpanTemplate("/p.S/M rpc-server", {WithSpanKind(SpanKindServer), WithSpanLabels({"endpoint", "/p.S/M"})});
  auto noop = NewTracer();
  auto rec = std::make_shared<Recording>();
  // The element type is spelled out because the two get() calls return different pointer types,
  // from which no common list type could be deduced.
  for (Tracer* t : std::initializer_list<Tracer*>{noop.get(), rec.get()}) {
    auto [ctx, span] = t->StartFromTemplate(Background(), tmpl);
    // Started in the first span's context, so its own Context() must lead back to that span,
    // although the two trace ids differ.
    auto [ctx2, other] = t->StartFromTemplate(ctx, tmpl);
    ASSERT_NE(AsNoop(span), nullptr);
    EXPECT_EQ(SpanFromContext(ctx), span);
    EXPECT_EQ(SpanFromContext(other->Context()), span);
    EXPECT_EQ(span->Kind(), SpanKindServer);
    EXPECT_EQ(AsNoop(span)->Name(), "/p.S/M rpc-server");
    EXPECT_EQ(AsNoop(span)->Labels(), (Values{"endpoint", "/p.S/M"}));
    EXPECT_NE(span->TraceID(), other->TraceID());
    // Changes just the first span. If labels or name were shared with the template, the change
    // would show up in the other span or in the template check after the loop.
    span->SetName("renamed");
    span->AddLabels({"k", 1});
    EXPECT_EQ(AsNoop(span)->Name(), "renamed");
    EXPECT_EQ(AsNoop(span)->Labels(), (Values{"endpoint", "/p.S/M", "k", 1}));
    EXPECT_EQ(AsNoop(other)->Name(), "/p.S/M rpc-server");
    EXPECT_EQ(AsNoop(other)->Labels(), (Values{"endpoint", "/p.S/M"}));
  }
  EXPECT_EQ(tmpl->options.Labels, (Values{"endpoint", "/p.S/M"}));
  // Two spans, not four: the second pass goes to the separate tracer inside Recording.
  EXPECT_EQ(noop->Spans().size(), 2U);
  EXPECT_EQ(rec->names, (std::vector<std::string>{"/p.S/M rpc-server", "/p.S/M rpc-server"}));
}

TEST(NoopTracer, IdsAreFreshIdentifiers) {
  auto t = NewTracer();
  auto [ctx, span] = t->Start(Background(), "s");
  for (const std::string& s : {span->SpanID(), span->TraceID()}) {
    // The default alphabet is ASCII, so the byte count equals the number of characters drawn.
    EXPECT_EQ(s.size(), static_cast<size_t>(id::DefaultSize));
    EXPECT_EQ(s.find_first_not_of(id::DefaultAlphabet), std::string::npos) << s;
  }
  EXPECT_NE(span->SpanID(), span->TraceID());
}

TEST(NoopTracer, AbsentContextGivesUsableBackground) {
  auto t = NewTracer();
  auto [ctx, span] = t->Start(orvex::Context(), "s");
  EXPECT_FALSE(ctx.IsAbsent());
  EXPECT_EQ(SpanFromContext(ctx), span);
  // This is the context the span was started with, not the one returned. The absent input has been
  // replaced by a present one with no deadline, and it does not contain the span itself.
  orvex::Context started = span->Context();
  EXPECT_FALSE(started.IsAbsent());
  EXPECT_FALSE(started.IsDone());
  EXPECT_FALSE(started.Deadline().has_value());
  EXPECT_EQ(SpanFromContext(started), nullptr);
}

TEST(NoopSpan, KeepsWhatItIsGiven) {
  auto t = NewTracer();
  auto [ctx, span] = t->Start(Background(), "first", {WithSpanLabels({"a", 1})});
  span->AddLabels({"b", 2});
  span->AddEvent("ev", {WithEventLabels({"k", "v"})});
  span->SetName("second");
  span->SetStatus(SpanStatusError, "boom");
  span->Finish();
  auto noop = AsNoop(span);
  ASSERT_NE(noop, nullptr);
  // Comes after Finish on purpose: finishing does not freeze a NoopSpan, and the logs are still
  // stored.
  noop->AddLogs({"log", 3});
  EXPECT_EQ(noop->Name(), "second");
  EXPECT_EQ(noop->Labels(), (Values{"a", 1, "b", 2}));
  EXPECT_EQ(noop->Logs(), (Values{"log", 3}));
  ASSERT_EQ(noop->Events().size(), 1u);
  EXPECT_EQ(noop->Events()[0].name, "ev");
  EXPECT_EQ(noop->Events()[0].labels, (Values{"k", "v"}));
  EXPECT_EQ(span->Status(), std::make_pair(SpanStatusError, std::string("boom")));
}

TEST(NoopSpan, IdsGivenAreKeptWhateverTheirLength) {
  // Lengths run from empty through 16 and 17 to 200, so storage that cut or padded ids to a fixed
  // size would fail. The trace id is always two characters longer than the span id.
  for (const std::string& id : {std::string(), std::string("abc"), std::string(16, 'x'),
                                std::string(17, 'y'), std::string(200, 'z')}) {
    NoopSpan span(Background(), {}, "n", SpanKindServer, {}, id, id + "-t");
    EXPECT_EQ(span.SpanID(), id);
    EXPECT_EQ(span.TraceID(), id + "-t");
  }
}

TEST(NoopTracer, SpansInStartOrderAndBounded) {
  constexpr size_t kMax = NoopTracer::kMaxKeptSpans;
  // Below the bound, at it, past it, and past it more than once (the oldest kept moves on).
  for (const size_t n : {kMax - 1, kMax, kMax + 5, 2 * kMax + 3}) {
    auto t = NewTracer();
    std::vector<std::shared_ptr<Span>> started;
    // Holding every span here keeps the dropped ones alive, so no address is reused and comparing
    // pointers identifies each span exactly.
    for (size_t i = 0; i < n; ++i) started.push_back(t->Start(Background(), "s").second);
    const std::vector<std::shared_ptr<Span>> kept = t->Spans();
    // The newest kMax spans survive. For n = kMax + 5 the first 5 are gone and the kept list must
    // match started from index 5 on.
    const size_t dropped = n > kMax ? n - kMax : 0;
    ASSERT_EQ(kept.size(), n - dropped) << n;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), started.begin() + static_cast<std::ptrdiff_t>(dropped))) << n;
  }
}

TEST(NoopTracer, ConcurrentStarts) {
  auto t = NewTracer();
  // The 8 * 100 = 800 spans must not exceed kMaxKeptSpans, or the oldest would be dropped and the
  // final count would fall short.
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        auto [ctx, span] = t->Start(Background(), "s");
        span->SetStatus(SpanStatusOK, "");
        span->Finish();
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(t->Spans().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NoopTracer, InitFlushNameAndSpanOutlivingTracer) {
  auto t = NewTracer({WithName("a")});
  EXPECT_EQ(t->String(), "noop");
  EXPECT_EQ(t->Name(), "a");
  // An Error tests true when it holds a failure, so false means success. Init on a live tracer
  // replaces the name it was built with.
  EXPECT_FALSE(t->Init({WithName("b")}));
  EXPECT_EQ(t->Name(), "b");
  EXPECT_EQ(t->Options().Name, "b");
  EXPECT_FALSE(t->Flush(Background()));

  std::shared_ptr<Span> span = t->Start(Background(), "s").second;
  // Drops the last owner of the tracer. The tracer keeps its spans, so a span that owned its
  // tracer would form a cycle; instead Tracer() turns null and the span's ids stay readable.
  t.reset();
  EXPECT_EQ(span->Tracer(), nullptr);
  EXPECT_FALSE(span->TraceID().empty());
}

TEST(TracerLogAttributes, TraceAndSpanIdsOfTheContextsSpan) {
  auto t = NewTracer();
  auto [ctx, span] = t->Start(Background(), "s");
  EXPECT_EQ(LogAttributes(ctx), (Values{"trace-id", span->TraceID(), "span-id", span->SpanID()}));
  EXPECT_TRUE(LogAttributes(Background()).empty());
  EXPECT_TRUE(LogAttributes(orvex::Context()).empty());
}

TEST(TracerLogAttributes, RegisteredOnceAndReachLoggersBuiltAfterwards) {
  // The list is process-wide and may already hold other functions, so growth is measured. The
  // exact + 1 needs this test to make the first registration in the process.
  const size_t before = logger::DefaultContextAttrFuncs().size();
  RegisterLogAttributes();
  RegisterLogAttributes();
  EXPECT_EQ(logger::DefaultContextAttrFuncs().size(), before + 1);

  // Created after the registration, the order this test covers.
  auto rec = logger::NewRecordingLogger();
  auto t = NewTracer();
  auto [ctx, span] = t->Start(Background(), "s");
  rec->Info(ctx, "with span");
  rec->Info(Background(), "without span");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_NE(records[0].Field("trace-id"), nullptr);
  ASSERT_NE(records[0].Field("span-id"), nullptr);
  EXPECT_EQ(*records[0].Field("trace-id"), Value(span->TraceID()));
  EXPECT_EQ(*records[0].Field("span-id"), Value(span->SpanID()));
  EXPECT_EQ(records[1].Field("trace-id"), nullptr);
}

TEST(DefaultTracer, NoopUntilReplaced) {
  // Kept so the last line can put it back for later tests. The "noop" check below needs that no
  // earlier test left another default in place.
  auto d = DefaultTracer();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, DefaultTracer());
  EXPECT_EQ(d->String(), "noop");
  auto [ctx, span] = d->Start(Background(), "s");
  EXPECT_FALSE(span->TraceID().empty());

  auto other = NewTracer({WithName("other")});
  SetDefaultTracer(other);
  EXPECT_EQ(DefaultTracer(), other);
  // Null does not clear the default: a do-nothing tracer takes its place, so callers can use the
  // result without a null check.
  SetDefaultTracer(nullptr);
  EXPECT_EQ(DefaultTracer()->String(), "noop");
  SetDefaultTracer(d);
}

TEST(TracerSpanContext, NewSpanContextFromAbsent) {
  auto t = NewTracer();
  // The context from Start is discarded, so the span can only be found through the one
  // NewSpanContext makes.
  auto span = t->Start(Background(), "s").second;
  auto ctx = NewSpanContext(orvex::Context(), span);
  EXPECT_FALSE(ctx.IsAbsent());
  EXPECT_EQ(SpanFromContext(ctx), span);
}

}  // namespace
}  // namespace orvex::tracer
