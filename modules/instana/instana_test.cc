/*
 * Runs the tracer against a local TestAgent and compares the JSON that the agent received with
 * what the span reported about itself. Finish only hands a span to the sensor's queue, so a test
 * flushes the tracer before it reads the agent's spans. Propagation is checked separately, on the
 * metadata in the context that Start returns. The fixture holds the agent, and each test makes its
 * own tracer from it.
 */
#include "modules/instana/instana.h"

#include <functional>
#include <map>
#include <set>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/metadata/metadata.h"
#include "modules/instana/testing/test_agent.h"

namespace orvex::instanatracer {
namespace {

using testing::TestAgent;
using namespace std::chrono_literals;

// Sixteen lower-case hex digits, the form in which ids are written out, so tests can compare them
// as text with reported ids.
const std::string kCallerTrace = "00000000000004d2";
const std::string kCallerSpan = "000000000000162e";

// Key type for a context value of the test's own; finding the value again shows that Start derives
// its context from the one it was given.
struct Marker {};

// A tracer initialised against a recording test agent.
class InstanaTracerTest : public ::testing::Test {
 protected:
  // Sets a name in the sensor options and another through ServiceName, so a report that carries
  // `service` also shows that the option wins.
  std::shared_ptr<Tracer> MakeTracer(std::string service = "orders") {
    auto so = std::make_shared<SensorOptions>();
    so->Service = "from-sensor-options";
    so->AgentHost = "127.0.0.1";
    so->AgentPort = agent_.port();
    // Far longer than a test runs, so the periodic send plays no part and Flush decides when spans
    // go out.
    so->FlushInterval = std::chrono::hours(1);
    auto t = NewTracer({SensorOptionsOption(so), ServiceName(std::move(service))});
    // Init and Flush return an error value that tests false on success, hence EXPECT_FALSE
    // throughout.
    EXPECT_FALSE(t->Init());
    return t;
  }
  // Flushes and returns the one span the agent holds.
  nlohmann::json OnlySpan(Tracer& t) {
    // Must precede Spans(): until the sensor's thread has handled the queue, the agent may not
    // have the span yet.
    EXPECT_FALSE(t.Flush(Background()));
    auto spans = agent_.Spans();
    EXPECT_EQ(spans.size(), 1u);
    // A null JSON value lets the caller's checks fail in the ordinary way instead of indexing an
    // empty list.
    return spans.empty() ? nlohmann::json() : spans[0];
  }

  // Outlives the tracers, which are local to the test bodies, so the agent is still there while a
  // sensor closes.
  TestAgent agent_;
};

TEST_F(InstanaTracerTest, ServiceNameOptionAndItsDefault) {
  auto t = NewTracer({ServiceName("billing")});
  // The option is kept in the options' context under its key type and can be read before Init.
  const std::string* stored = t->Options().Context.Value<ServiceNameKey, std::string>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, "billing");

  struct Case {
    std::string given;
    std::string reported;
  };
  // An empty name keeps the sensor's own (here: the one in its options).
  for (const Case& c : {Case{"billing", "billing"}, Case{"", "from-sensor-options"}}) {
    // A new agent for each case keeps the expected span count at one.
    TestAgent agent;
    auto so = std::make_shared<SensorOptions>();
    so->Service = "from-sensor-options";
    so->AgentHost = "127.0.0.1";
    so->AgentPort = agent.port();
    auto tr = NewTracer({SensorOptionsOption(so)});
    // Here the name goes to Init rather than NewTracer, so options that arrive late are covered
    // too.
    ASSERT_FALSE(tr->Init({ServiceName(c.given)}));
    tr->Start(Background(), "op").second->Finish();
    ASSERT_FALSE(tr->Flush(Background()));
    ASSERT_EQ(agent.Spans().size(), 1u);
    EXPECT_EQ(agent.Spans()[0]["data"]["service"], c.reported) << "given '" << c.given << "'";
  }
  // Without sensor options or a name, the process's name is reported.
  auto plain = NewTracer();
  ASSERT_FALSE(plain->Init());
  // This is the name of the test executable; renaming the build target means changing this text.
  EXPECT_EQ(plain->sensor()->Service(), "instanatracer_test");
}

// What the gRPC server does for each call: a server span with the method's labels, an error
// status when the call fails.
TEST_F(InstanaTracerTest, FinishedServerSpanReachesTheAgent) {
  auto t = MakeTracer();
  auto [ctx, span] =
      t->Start(Background(), "/pkg.Svc/Call rpc-server",
               {tracer::WithSpanKind(tracer::SpanKindServer),
                tracer::WithSpanLabels({"endpoint", "Svc.Call", "method", "/pkg.Svc/Call"})});
  span->SetStatus(tracer::SpanStatusError, "boom");
  span->Finish();
  const nlohmann::json j = OnlySpan(*t);
  EXPECT_EQ(j["type"], "ENTRY");
  EXPECT_EQ(j["traceId"], span->TraceID());
  EXPECT_EQ(j["spanId"], span->SpanID());
  EXPECT_FALSE(j.contains("parentId"));
  EXPECT_EQ(j["name"], "/pkg.Svc/Call rpc-server");
  EXPECT_EQ(j["error"], true);
  // The service, the error tag and the one log record of the labels.
  ASSERT_EQ(j["data"].size(), 4u) << j.dump();
  // The four entries are the service, the tag and one logs entry for each of the two labels.
  EXPECT_EQ(j["data"]["service"], "orders");
  // The tag is set as a boolean but arrives as text, because data is a map of strings.
  EXPECT_EQ(j["data"]["tags.error"], "true");
  std::map<std::string, std::string> logged;
  for (const auto& [k, v] : j["data"].items()) {
    // A log key holds the time of logging, which the test cannot know, so only the part after the
    // last dot is kept: logs.1000.endpoint gives endpoint.
    if (k.rfind("logs.", 0) == 0) logged[k.substr(k.rfind('.') + 1)] = v.get<std::string>();
  }
  EXPECT_EQ(logged, (std::map<std::string, std::string>{{"endpoint", "Svc.Call"}, {"method", "/pkg.Svc/Call"}}));
}

TEST_F(InstanaTracerTest, IncomingHeadersMakeTheServerSpanTheCallersChild) {
  auto t = MakeTracer();
  // Keys as a peer might have sent them; the map passed in stays as it is.
  metadata::Metadata in(metadata::Metadata::Map{
      {"x-instana-t", kCallerTrace}, {"x-instana-s", kCallerSpan}, {"x-request-id", "r1"}});
  // A snapshot from before Start, to show that the caller's map is not rewritten in place.
  const auto before = in.Raw();
  auto [ctx, span] = t->Start(metadata::NewIncomingContext(Background(), in), "serve",
                              {tracer::WithSpanKind(tracer::SpanKindServer)});
  EXPECT_EQ(in.Raw(), before);
  EXPECT_EQ(span->TraceID(), kCallerTrace);
  EXPECT_NE(span->SpanID(), kCallerSpan);
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(md.SameMap(in));
  // Keys come back in canonical case, X-Instana-S now names the new span rather than the caller's,
  // and unrelated headers survive.
  EXPECT_EQ(md.Raw(), (metadata::Metadata::Map{{"X-Instana-T", kCallerTrace},
                                               {"X-Instana-S", span->SpanID()},
                                               {"X-Instana-L", "1"},
                                               {"X-Request-Id", "r1"}}));
  span->Finish();
  const nlohmann::json j = OnlySpan(*t);
  EXPECT_EQ(j["traceId"], kCallerTrace);
  EXPECT_EQ(j["parentId"], kCallerSpan);
  EXPECT_EQ(j["spanId"], span->SpanID());
}

TEST_F(InstanaTracerTest, MalformedIncomingHeadersStartANewTrace) {
  auto t = MakeTracer();
  // In order: no span id, a trace id that is too short, sixteen characters that are not hex, and a
  // level that is neither 0 nor 1 beside two good ids.
  const metadata::Metadata::Map cases[] = {
      {{"X-Instana-T", kCallerTrace}},
      {{"X-Instana-T", "4d2"}, {"X-Instana-S", kCallerSpan}},
      {{"X-Instana-T", kCallerTrace}, {"X-Instana-S", "not-hex-at-all!!"}},
      {{"X-Instana-T", kCallerTrace}, {"X-Instana-S", kCallerSpan}, {"X-Instana-L", "x"}},
  };
  for (const auto& headers : cases) {
    auto [ctx, span] =
        t->Start(metadata::NewIncomingContext(Background(), metadata::Metadata(headers)), "serve",
                 {tracer::WithSpanKind(tracer::SpanKindServer)});
    EXPECT_NE(span->TraceID(), kCallerTrace);
    EXPECT_EQ(span->TraceID(), span->SpanID()) << "a root span";
    auto [md, ok] = metadata::FromIncomingContext(ctx);
    // The unusable headers are replaced, so whatever reads this context next sees the new trace.
    EXPECT_EQ(md.Get("X-Instana-T").first, span->TraceID());
    EXPECT_EQ(md.Get("X-Instana-L").first, "1");
    span->Finish();
  }
  ASSERT_FALSE(t->Flush(Background()));
  // A bad header costs the link to the caller, not the span itself.
  ASSERT_EQ(agent_.Spans().size(), std::size(cases));
  for (const auto& j : agent_.Spans()) {
    EXPECT_FALSE(j.contains("parentId"));
    EXPECT_EQ(j["traceId"], j["spanId"]);
  }
}

TEST_F(InstanaTracerTest, ClientSpanUnderAParentCarriesOnlyTheTraceHeaders) {
  auto t = MakeTracer();
  auto [server_ctx, server] =
      t->Start(Background(), "serve", {tracer::WithSpanKind(tracer::SpanKindServer)});
  auto out = metadata::New();
  // These ids compete with the server span in the context, and X-Request-Id shows what becomes of
  // other outgoing keys.
  out.Set("X-Request-Id", "r1", "X-Instana-T", "1111111111111111", "X-Instana-S",
          "2222222222222222");
  auto [ctx, client] = t->Start(metadata::NewOutgoingContext(server_ctx, out), "call",
                                {tracer::WithSpanKind(tracer::SpanKindClient)});
  EXPECT_EQ(client->TraceID(), server->TraceID()) << "the parent in the context wins";
  auto [md, ok] = metadata::FromOutgoingContext(ctx);
  ASSERT_TRUE(ok);
  // An exact match: the old ids are replaced and X-Request-Id is not carried along.
  EXPECT_EQ(md.Raw(), (metadata::Metadata::Map{{"X-Instana-T", server->TraceID()},
                                               {"X-Instana-S", client->SpanID()},
                                               {"X-Instana-L", "1"}}));
  // The caller's own metadata still has its three entries.
  EXPECT_EQ(out.Len(), 3u);
  client->Finish();
  ASSERT_FALSE(t->Flush(Background()));
  // The server span is never finished, so the client span is the only one reported.
  ASSERT_EQ(agent_.Spans().size(), 1u);
  EXPECT_EQ(agent_.Spans()[0]["type"], "EXIT");
  EXPECT_EQ(agent_.Spans()[0]["parentId"], server->SpanID());
}

// Each kind: the span type reported and where the headers are written.
TEST_F(InstanaTracerTest, KindChoosesTypeAndMetadata) {
  auto t = MakeTracer();
  struct Case {
    tracer::SpanKind kind;
    const char* type;
    bool incoming, outgoing;
  };
  const Case cases[] = {
      {tracer::SpanKindServer, "ENTRY", true, false},
      {tracer::SpanKindConsumer, "ENTRY", true, false},
      {tracer::SpanKindClient, "EXIT", false, true},
      {tracer::SpanKindProducer, "EXIT", false, true},
      {tracer::SpanKindInternal, "INTERMEDIATE", false, false},
      {tracer::SpanKindUnspecified, "INTERMEDIATE", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.String()));
    auto [ctx, span] = t->Start(Background(), c.kind.String(), {tracer::WithSpanKind(c.kind)});
    EXPECT_EQ(span->Kind(), c.kind);
    // The span sits in the sensor's own context slot; the framework's slot stays empty, as the
    // next check shows.
    EXPECT_EQ(SensorSpanFromContext(ctx), static_cast<OtSpan&>(*span).sensor_span());
    EXPECT_EQ(tracer::SpanFromContext(ctx), nullptr);
    // Background holds no metadata, so metadata found here was put there by Start.
    EXPECT_EQ(metadata::FromIncomingContext(ctx).second, c.incoming);
    EXPECT_EQ(metadata::FromOutgoingContext(ctx).second, c.outgoing);
    span->Finish();
  }
  ASSERT_FALSE(t->Flush(Background()));
  auto spans = agent_.Spans();
  ASSERT_EQ(spans.size(), std::size(cases));
  // Comparing by index relies on the sensor's queue keeping the order in which spans finished.
  for (size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i]["type"], cases[i].type) << i;
}

TEST_F(InstanaTracerTest, UnspecifiedKindFollowsWhatTheContextHolds) {
  auto t = MakeTracer();
  auto in = metadata::New();
  in.Set("X-Instana-T", kCallerTrace, "X-Instana-S", kCallerSpan);
  auto [ctx, span] = t->Start(metadata::NewIncomingContext(Background(), in), "any",
                              {tracer::WithSpanKind(tracer::SpanKindUnspecified)});
  // With no span in the context, the incoming headers are used as they would be for a server span.
  EXPECT_EQ(span->TraceID(), kCallerTrace);
  EXPECT_EQ(metadata::FromIncomingContext(ctx).first.Get("X-Instana-S").first, span->SpanID());
  // With a span in the sensor slot, a plain child: no metadata written.
  auto [ctx2, child] = t->Start(ctx, "inner", {tracer::WithSpanKind(tracer::SpanKindUnspecified)});
  EXPECT_EQ(child->TraceID(), kCallerTrace);
  // Still the outer span's id: starting the child left the headers alone.
  EXPECT_EQ(metadata::FromIncomingContext(ctx2).first.Get("X-Instana-S").first, span->SpanID());
}

TEST_F(InstanaTracerTest, SuppressedCallerIsNotReportedAndStaysSuppressed) {
  auto t = MakeTracer();
  auto in = metadata::New();
  // Valid ids are sent along on purpose; level 0 has to win over them.
  in.Set("X-Instana-L", "0", "X-Instana-T", kCallerTrace, "X-Instana-S", kCallerSpan);
  auto [ctx, server] = t->Start(metadata::NewIncomingContext(Background(), in), "serve",
                                {tracer::WithSpanKind(tracer::SpanKindServer)});
  EXPECT_EQ(server->TraceID(), "");
  // The ids are removed, leaving only the level for the next hop.
  EXPECT_EQ(metadata::FromIncomingContext(ctx).first.Raw(),
            (metadata::Metadata::Map{{"X-Instana-L", "0"}}));
  auto [cctx, client] = t->Start(ctx, "call", {tracer::WithSpanKind(tracer::SpanKindClient)});
  // The client learns of the suppression from the context, not from headers of its own.
  EXPECT_EQ(metadata::FromOutgoingContext(cctx).first.Raw(),
            (metadata::Metadata::Map{{"X-Instana-L", "0"}}));
  client->Finish();
  server->Finish();
  // An ordinary span proves that reporting works, so the single span below means that the two
  // others were held back.
  t->Start(Background(), "traced").second->Finish();
  ASSERT_FALSE(t->Flush(Background()));
  ASSERT_EQ(agent_.Spans().size(), 1u);
  EXPECT_EQ(agent_.Spans()[0]["name"], "traced");
}

TEST_F(InstanaTracerTest, CorrelatedRequestStartsATraceThatRecordsIt) {
  auto t = MakeTracer();
  auto in = metadata::New();
  in.Set("X-Instana-T", kCallerTrace, "X-Instana-S", kCallerSpan, "X-Instana-L",
         "1,correlationType=web;correlationId=abc");
  auto [ctx, span] = t->Start(metadata::NewIncomingContext(Background(), in), "serve",
                              {tracer::WithSpanKind(tracer::SpanKindServer)});
  EXPECT_NE(span->TraceID(), kCallerTrace);
  // The correlation is recorded on this span and not passed on; the level is a plain 1 again.
  EXPECT_EQ(metadata::FromIncomingContext(ctx).first.Get("X-Instana-L").first, "1");
  span->Finish();
  const nlohmann::json j = OnlySpan(*t);
  EXPECT_FALSE(j.contains("parentId"));
  EXPECT_EQ(j["data"]["correlationType"], "web");
  EXPECT_EQ(j["data"]["correlationId"], "abc");
}

TEST_F(InstanaTracerTest, SpanOperations) {
  auto t = MakeTracer();
  auto [ctx, span] = t->Start(Background(), "op", {tracer::WithSpanLabels({"a", 1})});
  auto& ot = static_cast<OtSpan&>(*span);
  span->SetStatus(tracer::SpanStatusError, "boom");
  EXPECT_EQ(ot.sensor_span()->Tags(),
            (std::vector<std::pair<std::string, logger::Value>>{{"error", true}}))
      << "tagged at once, before Finish";
  EXPECT_EQ(span->Status(),
            (std::pair<tracer::SpanStatus, std::string>{tracer::SpanStatusError, "boom"}));
  // A key without a value; it is reported as <nil> below.
  span->AddLabels({"b"});
  span->SetName("renamed");
  EXPECT_EQ(SensorSpanFromContext(span->Context()), ot.sensor_span());
  EXPECT_EQ(span->Tracer()->String(), "instana");
  span->Finish();
  // The second call must neither log the labels again nor report the span twice.
  span->Finish();
  EXPECT_EQ(ot.sensor_span()->Logs().size(), 1u) << "labels logged once";
  const nlohmann::json j = OnlySpan(*t);
  EXPECT_EQ(j["name"], "renamed");
  std::map<std::string, std::string> logged;
  std::set<std::string> stamps;
  for (const auto& [k, v] : j["data"].items()) {
    if (k.rfind("logs.", 0) != 0) continue;
    // Takes the time between "logs." (five characters) and the last dot: for logs.17.a that is
    // substr(5, 2), or 17.
    stamps.insert(k.substr(5, k.rfind('.') - 5));
    logged[k.substr(k.rfind('.') + 1)] = v.get<std::string>();
  }
  EXPECT_EQ(stamps.size(), 1u) << "one record";
  EXPECT_EQ(logged, (std::map<std::string, std::string>{{"a", "1"}, {"b", "<nil>"}}));
}

TEST_F(InstanaTracerTest, KindOutsideTheKnownOnesOrNoInitStartsNothing) {
  auto t = MakeTracer();
  const orvex::Context given = WithValue<Marker>(Background(), 1);
  // For a kind outside the known ones, the span returned has empty ids and accepts calls without
  // effect.
  auto [ctx, span] = t->Start(given, "odd", {tracer::WithSpanKind(tracer::SpanKind(7))});
  const int* marker = ctx.Value<Marker, int>();
  EXPECT_NE(marker, nullptr);
  EXPECT_EQ(SensorSpanFromContext(ctx), nullptr);
  span->SetStatus(tracer::SpanStatusError, "x");
  span->AddEvent("e");
  span->SetName("n");
  span->Finish();
  EXPECT_EQ(span->SpanID(), "");
  EXPECT_EQ(span->TraceID(), "");
  EXPECT_FALSE(span->Context().IsAbsent());

  auto uninit = NewTracer();
  // Even an absent context comes back as a usable one.
  auto [ctx2, span2] = uninit->Start(orvex::Context(), "no sensor");
  EXPECT_FALSE(ctx2.IsAbsent());
  span2->Finish();
  EXPECT_FALSE(uninit->Flush(Background()));
  // Nothing reached the sensor's Report, so even its count of finished spans is zero.
  EXPECT_EQ(t->sensor()->Stats().Finished, 0u);
}

TEST_F(InstanaTracerTest, FlushIsBoundedByTheContextDeadline) {
  agent_.SetMode(TestAgent::Mode::kHang);
  auto t = MakeTracer();
  t->Start(Background(), "op").second->Finish();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  // Running out of time is not reported as an error; Flush simply returns.
  EXPECT_FALSE(t->Flush(ctx));
  cancel();
  EXPECT_EQ(t->sensor()->Stats().Sent, 0u);
  // The request is still in flight; Close abandons it after 10 ms and counts its span as dropped
  // by closing.
  t->sensor()->Close(10ms);
  EXPECT_EQ(t->sensor()->Stats().DroppedClosed, 1u);
}

}  // namespace
}  // namespace orvex::instanatracer
