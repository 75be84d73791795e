// The module over our Jaeger tracer, with spans read back from a test agent.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/metadata/metadata.h"
#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/jaeger/propagation.h"
#include "framework/voduz/jaeger/test_agent.h"
#include "modules/opentracing/ottracer.h"

namespace orvex::ottracer {
namespace {

using namespace std::chrono_literals;
namespace jaeger = voduz::jaeger;

constexpr auto kWait = 20s;

class OtJaeger : public ::testing::Test {
 protected:
  // The agent has to start first, because its UDP port and sampling URL go into the tracer's
  // configuration. A failed ASSERT returns from SetUp at once, so TearDown can run with jt_ still
  // null.
  void SetUp() override {
    agent_ = jaeger::TestAgent::Start();
    ASSERT_TRUE(agent_);
    jaeger::Config cfg{.Service = "api", .AgentHost = "127.0.0.1", .AgentPort = std::to_string(agent_->UdpPort())};
    jaeger::Options opts;
    opts.BufferFlushInterval = 5ms;
    opts.SamplingServerURL = agent_->SamplingURL();
    auto r = jaeger::NewTracer(&cfg, opts);
    ASSERT_TRUE(r.ok());
    jt_ = r->tracer;
    tracer_ = NewTracer({Tracer(jt_)});
    ASSERT_FALSE(tracer_->Init());
  }
  void TearDown() override {
    // After Flushed this is a further Close on the same tracer, so Close has to stay harmless when
    // repeated. The null check covers a SetUp that stopped before the tracer existed.
    if (jt_) jt_->Close();
  }
  // Closes the tracer (flushing it) and returns what the agent received.
  std::vector<jaeger::TestAgent::ReceivedSpan> Flushed(size_t want) {
    jt_->Close();
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value. After a timeout the caller still gets whatever arrived and can check its
    // size.
    EXPECT_TRUE(agent_->WaitForSpans(want, kWait));
    return agent_->Spans();
  }
  // Gives the first span with that operation name, or null. The pointer refers into `spans`, so
  // the vector must outlive it, and tests give their spans distinct names.
  static const jaeger::TestAgent::ReceivedSpan* Named(const std::vector<jaeger::TestAgent::ReceivedSpan>& spans,
                                                      const std::string& name) {
    for (const auto& s : spans) {
      if (s.operation == name) return &s;
    }
    return nullptr;
  }

  // Declared first and therefore destroyed last, so the agent is still there while the tracers
  // that report to it go away.
  std::unique_ptr<jaeger::TestAgent> agent_;
  std::shared_ptr<jaeger::Tracer> jt_;
  std::shared_ptr<OtTracer> tracer_;
};

TEST_F(OtJaeger, FinishedSpanArrivesWithNameTagsAndService) {
  auto [ctx, span] = tracer_->Start(Background(), "/pkg.Svc/Do rpc-server",
                                    {tracer::WithSpanKind(tracer::SpanKindServer),
                                     tracer::WithSpanLabels({"endpoint", "/pkg.Svc/Do", "method", 5, "span.kind",
                                                             "server", "x-request-id", "r-1"})});
  span->SetStatus(tracer::SpanStatusError, "boom");
  EXPECT_FALSE(span->TraceID().empty());
  span->Finish();
  auto spans = Flushed(1);
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.operation, "/pkg.Svc/Do rpc-server");
  EXPECT_EQ(s.service, "api");
  EXPECT_EQ(s.tags.at("method"), "5");
  EXPECT_EQ(s.tags.at("span.kind"), "server");
  EXPECT_EQ(s.tags.at("x-request-id"), "r-1");
  EXPECT_EQ(s.tags.at("error"), "true");
  // The span has no parent, so it carries the sampler's tags; the test of child spans below
  // expects them absent.
  EXPECT_EQ(s.tags.at("sampler.type"), "probabilistic");
  // "endpoint" is the one label here that becomes a log instead of a tag; the status text follows
  // as the second log.
  ASSERT_EQ(s.logs.size(), 2u);
  EXPECT_EQ(s.logs[0].at("endpoint"), "/pkg.Svc/Do");
  EXPECT_EQ(s.logs[1].at("error"), "boom");
  EXPECT_EQ(jaeger::SpanIdText(s.span_id), span->SpanID());
  EXPECT_EQ(jaeger::TraceIdText({s.trace_high, s.trace_low, 0, 0, 0}), span->TraceID());
}

TEST_F(OtJaeger, CallersTraceHeaderMakesTheServerSpanItsChild) {
  // Keys as a peer may send them: canonical (as the framework's maps hold them) or lower case.
  for (std::string key : {"Uber-Trace-Id", "uber-trace-id"}) {
    SCOPED_TRACE(key);
    metadata::Metadata md = metadata::New();
    // The fields are trace, span, parent and flags in hex. The caller's own span, b2, must
    // therefore become the new span's parent within trace 5a1, while the 0 is the caller's parent
    // and plays no part.
    md.Raw()[key] = "5a1:b2:0:1";
    md.Raw()["Uberctx-Tenant"] = "t9";
    auto [ctx, span] = tracer_->Start(metadata::NewIncomingContext(Background(), md), key,
                                      {tracer::WithSpanKind(tracer::SpanKindServer)});
    auto [in, ok] = metadata::FromIncomingContext(ctx);
    ASSERT_TRUE(ok);
    // The copy holds the new span's header once; the handler's own calls continue from it.
    auto ids = jaeger::ParseTraceHeader(in.Raw().at("uber-trace-id"));
    ASSERT_TRUE(ids);
    // If the canonical spelling stayed beside the tracer's lower-case key, the copy would hold two
    // headers naming different spans.
    EXPECT_EQ(in.Raw().count("Uber-Trace-Id"), 0u);
    EXPECT_EQ(ids->trace_low, 0x5a1u);
    EXPECT_EQ(ids->parent_id, 0xb2u);
    EXPECT_EQ(jaeger::SpanIdText(ids->span_id), span->SpanID());
    EXPECT_EQ(in.Raw().at("uberctx-tenant"), "t9");
    // The two spellings are counted together because each round sets just one of them. A sum of 2
    // would mean that Start had written its own header into the caller's map.
    EXPECT_EQ(md.Raw().count("uber-trace-id") + md.Raw().count("Uber-Trace-Id"), 1u) << "caller's map unchanged";

    // Starting from `ctx` rather than from Background is what makes the server span the parent. A
    // client span's header goes into the outgoing metadata, so it is read from there.
    auto [cctx, client] = tracer_->Start(ctx, key + " client", {tracer::WithSpanKind(tracer::SpanKindClient)});
    auto [out, has_out] = metadata::FromOutgoingContext(cctx);
    ASSERT_TRUE(has_out);
    auto out_ids = jaeger::ParseTraceHeader(out.Raw().at("uber-trace-id"));
    ASSERT_TRUE(out_ids);
    EXPECT_EQ(out_ids->parent_id, ids->span_id);
    client->Finish();
    span->Finish();
  }
  // Two spellings, each with a server and a client span, make four.
  auto spans = Flushed(4);
  for (std::string key : {"Uber-Trace-Id", "uber-trace-id"}) {
    auto* server = Named(spans, key);
    auto* client = Named(spans, key + " client");
    ASSERT_TRUE(server && client) << key;
    EXPECT_EQ(server->trace_low, 0x5a1u);
    EXPECT_EQ(server->parent_id, 0xb2u);
    EXPECT_EQ(server->tags.count("sampler.type"), 0u) << "not a root span";
    EXPECT_EQ(client->trace_low, 0x5a1u);
    EXPECT_EQ(client->parent_id, server->span_id);
  }
}

TEST_F(OtJaeger, MalformedTraceHeaderStartsANewTrace) {
  // Besides plain garbage, the cases are: too few or too many fields, a digit that is not hex, a
  // zero trace or span id, flags of 0x100 that do not fit in a byte, a trace id of 33 hex digits
  // where 128 bits allow 32, and an empty span field.
  const char* cases[] = {"", "garbage", "5a1:b2:0", "5a1:b2:0:1:9", "zz:b2:0:1", "0:b2:0:1", "5a1:0:0:1",
                         "5a1:b2:0:100", "123456789012345678901234567890123:b2:0:1", "5a1::0:1"};
  for (const char* c : cases) {
    metadata::Metadata md = metadata::New();
    md.Set("uber-trace-id", c);
    auto [ctx, span] = tracer_->Start(metadata::NewIncomingContext(Background(), md), std::string("bad ") + c,
                                      {tracer::WithSpanKind(tracer::SpanKindServer)});
    auto [in, ok] = metadata::FromIncomingContext(ctx);
    ASSERT_TRUE(ok);
    auto ids = jaeger::ParseTraceHeader(in.Raw().at("uber-trace-id"));
    ASSERT_TRUE(ids) << c;
    // The metadata must hold a fresh, parseable header in place of the bad one, so the header
    // found here describes the new root span.
    EXPECT_EQ(ids->parent_id, 0u) << c;
    span->Finish();
  }
  auto spans = Flushed(std::size(cases));
  for (const char* c : cases) {
    auto* s = Named(spans, std::string("bad ") + c);
    ASSERT_TRUE(s) << c;
    EXPECT_EQ(s->parent_id, 0u) << c;
    EXPECT_NE(s->trace_low, 0x5a1u) << c;
    // A root span shares its id with the low half of its trace id, which shows that nothing was
    // taken over from the header.
    EXPECT_EQ(s->trace_low, s->span_id) << c;
    EXPECT_EQ(s->tags.at("sampler.type"), "probabilistic") << c;
  }
}

TEST_F(OtJaeger, ConcurrentRequestsKeepTheirOwnParents) {
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique for each request, as i stays below 1000, and at least 1, since a zero id would
        // make the header malformed. Thread 7 in round 39 gives 7040.
        uint64_t caller = static_cast<uint64_t>(w) * 1000 + static_cast<uint64_t>(i) + 1;
        metadata::Metadata md = metadata::New();
        // The same number serves as trace id and span id, so the one in the operation name is
        // enough to work out both expected values later.
        md.Set("uber-trace-id", jaeger::FormatTraceHeader({0, caller, caller, 0, 1}));
        auto [ctx, server] = tracer_->Start(metadata::NewIncomingContext(Background(), md),
                                            "srv " + std::to_string(caller),
                                            {tracer::WithSpanKind(tracer::SpanKindServer),
                                             tracer::WithSpanLabels({"endpoint", "e"})});
        auto [cctx, client] = tracer_->Start(ctx, "cli " + std::to_string(caller),
                                             {tracer::WithSpanKind(tracer::SpanKindClient)});
        client->Finish();
        server->Finish();
      }
    });
  }
  for (auto& t : threads) t.join();
  jt_->Close();
  const auto st = jt_->Stats();
  const size_t total = 2 * kThreads * kPerThread;
  // A full queue may drop spans, so the test does not demand that all 640 arrive, only that each
  // is counted as queued or dropped. The counters are read after Close, when no more spans are
  // coming.
  EXPECT_EQ(st.SpansQueued + st.DroppedQueueFull, total);
  auto spans = Flushed(st.SpansSent);
  std::map<std::string, const jaeger::TestAgent::ReceivedSpan*> by_name;
  for (const auto& s : spans) by_name[s.operation] = &s;
  for (const auto& [name, s] : by_name) {
    // Both prefixes, "srv " and "cli ", are four characters long, so "srv 7040" yields 7040.
    uint64_t caller = std::stoull(name.substr(4));
    EXPECT_EQ(s->trace_low, caller) << name;
    if (name.rfind("srv ", 0) == 0) {
      EXPECT_EQ(s->parent_id, caller) << name;
    } else if (auto it = by_name.find("srv " + std::to_string(caller)); it != by_name.end()) {
      // A client span can arrive although its server span was dropped; its parent is then unknown
      // here and goes unchecked.
      EXPECT_EQ(s->parent_id, it->second->span_id) << name;
    }
  }
}

}  // namespace
}  // namespace orvex::ottracer
