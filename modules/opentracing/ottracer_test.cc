/*
 * Checks the tracer adapter against OpenTracing's in-memory mock tracer, whose recorder shows
 * exactly what each finished span reported. The fixture wires recorder, mock tracer and adapter
 * together; tests start spans through the adapter, finish them, and then read the recorded data by
 * name or from the top. Caller contexts are made by injecting a mock span into metadata, so
 * parents and written headers can be compared by value. Spans have to be finished before the
 * recorder is consulted, since it holds finished ones only.
 */
#include "modules/opentracing/ottracer.h"

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include <map>

#include "framework/metadata/metadata.h"

namespace orvex::ottracer {
namespace {

namespace ot = opentracing;
namespace mock = opentracing::mocktracer;

// The key under which the mock tracer injects a span's context, in its own lower-case spelling.
// Metadata's canonical spelling of it is X-Ot-Span-Context.
constexpr std::string_view kMockKey = "x-ot-span-context";

class OtTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rec = std::make_unique<mock::InMemoryRecorder>();
    // The raw pointer has to be taken before the recorder is moved into the options, because `rec`
    // is null afterwards.
    recorder_ = rec.get();
    mock::MockTracerOptions o;
    o.recorder = std::move(rec);
    mock_ = std::make_shared<mock::MockTracer>(std::move(o));
    tracer_ = NewTracer({Tracer(mock_), tracer::WithName("ot")});
    ASSERT_FALSE(tracer_->Init());
  }

  // The text-map form of `span`'s context, as a peer would send it.
  std::map<std::string, std::string> Injected(const ot::Span& span) {
    // Set is const in the OpenTracing interface, so the writer reaches its map through a pointer;
    // a map held by value could not be changed there.
    struct W : ot::TextMapWriter {
      std::map<std::string, std::string>* m;
      ot::expected<void> Set(ot::string_view k, ot::string_view v) const override {
        (*m)[std::string(k)] = std::string(v);
        return {};
      }
    } w;
    std::map<std::string, std::string> out;
    w.m = &out;
    EXPECT_TRUE(mock_->Inject(span.context(), w));
    return out;
  }
  metadata::Metadata WithContextOf(const ot::Span& span, metadata::Metadata::Map extra = {}) {
    // The injected entries are written last and replace any entry of the same key in `extra`.
    for (auto& [k, v] : Injected(span)) extra[k] = v;
    return metadata::Metadata(std::move(extra));
  }
  // The context gives its id as decimal text, while recorded references hold a number; this makes
  // the two comparable.
  static uint64_t SpanIdOf(const ot::Span& s) { return std::stoull(s.context().ToSpanID()); }
  // Returns a copy of the first finished span with that name. When there is none, the test is
  // marked failed but goes on with an empty SpanData, so callers that index into it use at() or
  // check sizes first.
  mock::SpanData Finished(const std::string& name) {
    for (const auto& s : recorder_->spans()) {
      if (s.operation_name == name) return s;
    }
    ADD_FAILURE() << "no finished span " << name;
    return {};
  }

  // Owned by the mock tracer, so valid only as long as mock_ lives.
  mock::InMemoryRecorder* recorder_ = nullptr;
  std::shared_ptr<mock::MockTracer> mock_;
  std::shared_ptr<OtTracer> tracer_;
};

// A null tracer counts as a missing one. Start nevertheless hands out a usable span and puts it in
// the context: its "err" label still becomes an error status on Finish, but its span id is empty
// as there is no OpenTracing span behind it.
TEST(OtTracerInit, WithoutTheTracerOptionFailsAndStartStillWorks) {
  auto t = NewTracer();
  EXPECT_EQ(t->Init().Text(), "Tracer option missing");
  EXPECT_EQ(NewTracer({Tracer(nullptr)})->Init().Text(), "Tracer option missing");
  auto [ctx, span] = t->Start(Background(), "op", {tracer::WithSpanLabels({"err", "boom"})});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(tracer::SpanFromContext(ctx), span);
  span->Finish();
  EXPECT_EQ(span->Status().first, tracer::SpanStatusError);
  EXPECT_EQ(span->SpanID(), "");
  EXPECT_NE(span->Tracer(), nullptr);
}

TEST_F(OtTracerTest, KindChoosesWhereTheParentComesFromAndWhereTheContextGoes) {
  auto caller = mock_->StartSpan("caller");
  struct Case {
    tracer::SpanKind kind;
    // Which metadata the context carries before Start; whatever is present holds the caller's span
    // context.
    bool incoming_md, outgoing_md;
    bool want_span, want_parent, want_in_incoming, want_in_outgoing;
  };
  // Server and consumer spans work on the incoming metadata, client and producer spans on the
  // outgoing, internal spans on neither. An unspecified kind takes the incoming metadata if
  // present, else the outgoing, else starts a root span. An unknown kind such as 7 gets a
  // framework span with no OpenTracing span inside.
  const Case cases[] = {
      {tracer::SpanKindServer, true, true, true, true, true, false},
      {tracer::SpanKindConsumer, true, false, true, true, true, false},
      {tracer::SpanKindClient, true, true, true, true, false, true},
      {tracer::SpanKindProducer, false, true, true, true, false, true},
      {tracer::SpanKindInternal, true, true, true, false, false, false},
      {tracer::SpanKindUnspecified, true, true, true, true, true, false},
      {tracer::SpanKindUnspecified, false, true, true, true, false, true},
      {tracer::SpanKindUnspecified, false, false, true, false, false, false},
      {tracer::SpanKind(7), true, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind.value << " in " << c.incoming_md << " out "
                                      << c.outgoing_md);
    Context ctx = Background();
    if (c.incoming_md) ctx = metadata::NewIncomingContext(ctx, WithContextOf(*caller));
    if (c.outgoing_md) ctx = metadata::NewOutgoingContext(ctx, WithContextOf(*caller));
    auto [got, span] = tracer_->Start(ctx, "op", {tracer::WithSpanKind(c.kind)});
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(tracer::SpanFromContext(got), span);
    EXPECT_EQ(span->Kind(), c.kind);
    auto* os = dynamic_cast<OtSpan*>(span.get());
    ASSERT_NE(os, nullptr);
    ASSERT_EQ(os->OpenTracingSpan() != nullptr, c.want_span);
    span->Finish();
    if (!c.want_span) {
      // The unqualified SpanFromContext looks up the OpenTracing span, unlike
      // tracer::SpanFromContext above, which finds the framework's span even in this case.
      EXPECT_EQ(SpanFromContext(got), nullptr);
      continue;
    }
    EXPECT_EQ(SpanFromContext(got), os->OpenTracingSpan());
    // The latest recorded span is the one just finished, because `caller` stays unfinished for the
    // whole loop.
    auto data = recorder_->top();
    ASSERT_EQ(!data.references.empty(), c.want_parent);
    if (c.want_parent) {
      EXPECT_EQ(data.references[0].span_id, SpanIdOf(*caller));
    }
    auto mine = Injected(*os->OpenTracingSpan()).at(std::string(kMockKey));
    auto [in, has_in] = metadata::FromIncomingContext(got);
    auto [out, has_out] = metadata::FromOutgoingContext(got);
    // The value is compared and not just the key's presence, since the metadata may still hold the
    // caller's context under the same key.
    EXPECT_EQ(has_in && in.Raw().count(std::string(kMockKey)) && in.Raw().at(std::string(kMockKey)) == mine,
              c.want_in_incoming);
    EXPECT_EQ(has_out && out.Raw().count(std::string(kMockKey)) && out.Raw().at(std::string(kMockKey)) == mine,
              c.want_in_outgoing);
  }
}

TEST_F(OtTracerTest, ServerSpanWritesItsContextIntoACanonicalCopy) {
  auto caller = mock_->StartSpan("caller");
  metadata::Metadata md = WithContextOf(*caller, {{"x-request-id", "r1"}});
  // `auto` makes this a copy of the map, so a later change through `md` would show up in the
  // comparison.
  const auto before = md.Raw();
  Context ctx = metadata::NewIncomingContext(Background(), md);
  auto [got, span] = tracer_->Start(ctx, "server", {tracer::WithSpanKind(tracer::SpanKindServer)});
  auto [copy, ok] = metadata::FromIncomingContext(got);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(copy.SameMap(md));
  EXPECT_EQ(md.Raw(), before) << "the map passed in is unchanged";
  EXPECT_EQ(copy.Raw().at("X-Request-Id"), "r1");
  // The tracer's own key once, as the tracer names it, holding the new span's context.
  auto* os = dynamic_cast<OtSpan*>(span.get());
  EXPECT_EQ(copy.Raw().at(std::string(kMockKey)), Injected(*os->OpenTracingSpan()).at(std::string(kMockKey)));
  EXPECT_EQ(copy.Raw().count("X-Ot-Span-Context"), 0u);
  // One entry for the request id and one for the tracer's key. The caller's context, had it been
  // kept under its canonical spelling, would make three.
  EXPECT_EQ(copy.Len(), 2u);
  EXPECT_FALSE(span->SpanID().empty());
  EXPECT_EQ(span->TraceID(), caller->context().ToTraceID());
}

TEST_F(OtTracerTest, ClientSpanInsideAServerSpanIsItsChild) {
  auto other = mock_->StartSpan("other");
  auto [sctx, server] = tracer_->Start(Background(), "server", {tracer::WithSpanKind(tracer::SpanKindServer)});
  // The outgoing metadata names another span on purpose: the server span already in the context
  // has to win over it as the parent.
  Context ctx = metadata::NewOutgoingContext(sctx, WithContextOf(*other));
  auto [cctx, client] = tracer_->Start(ctx, "client", {tracer::WithSpanKind(tracer::SpanKindClient)});
  client->Finish();
  server->Finish();
  auto data = Finished("client");
  ASSERT_EQ(data.references.size(), 1u);
  EXPECT_EQ(std::to_string(data.references[0].span_id), server->SpanID());
  EXPECT_EQ(client->TraceID(), server->TraceID());

  // A span from the OpenTracing slot alone is a parent too.
  auto slot = mock_->StartSpan("slot");
  std::shared_ptr<ot::Span> shared(std::move(slot));
  // ContextWithSpan fills only the OpenTracing slot, so no framework span is there to supply the
  // parent.
  auto [ictx, inner] = tracer_->Start(ContextWithSpan(Background(), shared), "inner");
  inner->Finish();
  EXPECT_EQ(Finished("inner").references.at(0).span_id, SpanIdOf(*shared));
}

TEST_F(OtTracerTest, FinishTurnsLabelsIntoTagsAndLogs) {
  using Fields = std::vector<std::pair<std::string, ot::Value>>;
  struct Case {
    std::string name;
    std::vector<tracer::Value> labels;
    std::map<std::string, ot::Value> tags;
    std::vector<Fields> logs;
  };
  // Labels are a flat list of keys and values, so in "odd" the trailing "b" has no value and is
  // dropped. Method, span.kind, db.query and rpc.call become tags holding text; the request id's
  // key is lowered but its value keeps its type, so 7 stays an integer. "err" yields both an error
  // tag and a log, "error" yields nothing, and the other keys become log fields.
  const Case cases[] = {
      {"method", {"method", 5}, {{"method", std::string("5")}}, {}},
      {"tag keys", {"span.kind", "server", "db.query", true, "rpc.call", 1.5},
       {{"span.kind", std::string("server")}, {"db.query", std::string("true")}, {"rpc.call", std::string("1.5")}},
       {}},
      {"endpoint", {"endpoint", "/a.B/C"}, {}, {{{"endpoint", std::string("/a.B/C")}}}},
      {"odd", {"a", 1, "b"}, {}, {{{"a", int64_t{1}}}}},
      {"request id", {"X-Request-Id", "r1"}, {{"x-request-id", std::string("r1")}}, {}},
      {"request id kept as is", {"x-request-id", 7}, {{"x-request-id", int64_t{7}}}, {}},
      {"error ignored", {"error", "x"}, {}, {}},
      {"key not a string", {3, "v"}, {}, {{{"3", std::string("v")}}}},
      {"err", {"err", orvex::Error::New("boom")}, {{"error", true}}, {{{"error", std::string("boom")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, span] = tracer_->Start(Background(), c.name, {tracer::WithSpanLabels(c.labels)});
    span->Finish();
    auto data = Finished(c.name);
    EXPECT_EQ(data.tags, c.tags);
    // These size checks stop the test before the loops index past the recorded logs or fields.
    ASSERT_EQ(data.logs.size(), c.logs.size());
    for (size_t i = 0; i < c.logs.size(); ++i) {
      ASSERT_EQ(data.logs[i].fields.size(), c.logs[i].size());
      for (size_t j = 0; j < c.logs[i].size(); ++j) {
        EXPECT_EQ(data.logs[i].fields[j].first, c.logs[i][j].first);
        EXPECT_EQ(data.logs[i].fields[j].second, c.logs[i][j].second);
      }
    }
  }
  auto [ctx, span] = tracer_->Start(Background(), "status", {tracer::WithSpanLabels({"err", "boom"})});
  span->Finish();
  // The label also sets the span's own status, which stays readable after Finish.
  EXPECT_EQ(span->Status(), std::make_pair(tracer::SpanStatusError, std::string("boom")));

  // A status set by the caller marks the span the same way.
  auto [ctx2, failed] = tracer_->Start(Background(), "failed");
  failed->SetStatus(tracer::SpanStatusError, "bad");
  failed->AddLabels({"method", "m"});
  failed->Finish();
  auto data = Finished("failed");
  EXPECT_EQ(data.tags.at("error"), ot::Value(true));
  EXPECT_EQ(data.tags.at("method"), ot::Value(std::string("m")));
  // The single log is the status text; "method" went to the tags.
  EXPECT_EQ(data.logs.size(), 1u);

  // Finishing again records nothing more.
  const size_t finished = recorder_->size();
  failed->Finish();
  EXPECT_EQ(recorder_->size(), finished);
}

TEST_F(OtTracerTest, SpanOperations) {
  auto [ctx, span] = tracer_->Start(Background(), "before");
  span->SetName("after");
  span->AddEvent("ping");
  auto* os = dynamic_cast<OtSpan*>(span.get());
  // The span's own Context carries the OpenTracing span but not the framework span. Code that
  // needs the latter must use the context returned by Start, as the child below does.
  EXPECT_EQ(SpanFromContext(span->Context()), os->OpenTracingSpan());
  EXPECT_EQ(tracer::SpanFromContext(span->Context()), nullptr);
  os->SetLabels({"endpoint", "e"});
  auto t = span->Tracer();
  auto [ctx2, child] = t->Start(ctx, "child");
  child->Finish();
  span->Finish();
  auto data = Finished("after");
  // The event is logged when it is added, the labels only on Finish, hence this order.
  ASSERT_EQ(data.logs.size(), 2u);
  EXPECT_EQ(data.logs[0].fields.at(0).first, "event");
  EXPECT_EQ(data.logs[0].fields.at(0).second, ot::Value(std::string("ping")));
  EXPECT_EQ(data.logs[1].fields.at(0).first, "endpoint");
  EXPECT_EQ(Finished("child").references.at(0).span_id, std::stoull(span->SpanID()));
  EXPECT_EQ(tracer_->Name(), "ot");
  EXPECT_FALSE(tracer_->Flush(Background()));
}

}  // namespace
}  // namespace orvex::ottracer
