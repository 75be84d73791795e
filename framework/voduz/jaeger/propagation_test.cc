/*
 * Checks the header and escaping functions directly, then the tracer's injection and extraction on
 * top of them. The first tests feed text to the pure functions and compare the results. The
 * Propagation fixture starts a local test agent and a tracer pointed at it; its tests inject a
 * span's context into a MapCarrier or a stream, extract it again and start child spans from the
 * result. Extraction has three outcomes that the tests keep apart: a context, a null context when
 * no trace header is present, and an error when the header is malformed.
 */
#include "framework/voduz/jaeger/propagation.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/jaeger/test_agent.h"

namespace orvex::voduz::jaeger {
namespace {

namespace ot = opentracing;

TEST(TraceHeader, ParsesValidHeaders) {
  struct Case {
    std::string text;
    TraceIds want;
  };
  const Case cases[] = {
      {"abc:def:0:1", {0, 0xabc, 0xdef, 0, 1}},
      {"ABC:DEF:12:3", {0, 0xabc, 0xdef, 0x12, 3}},
      {"463ac35c9f6413ad48485a3953bb6124:a2fb4a1d1a96d312:0:1",
       {0x463ac35c9f6413adULL, 0x48485a3953bb6124ULL, 0xa2fb4a1d1a96d312ULL, 0, 1}},
      {"1ffffffffffffffff:1:0:ff", {1, 0xffffffffffffffffULL, 1, 0, 0xff}},
      {"0000000000000000000000000000000a:b:c:0", {0, 0xa, 0xb, 0xc, 0}},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceHeader(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // Compares ids and not text, because formatting does not restore upper case or leading zeros:
    // "ABC:DEF:12:3" comes back as "abc:def:12:3".
    EXPECT_EQ(ParseTraceHeader(FormatTraceHeader(*got)), got) << c.text;
  }
  EXPECT_EQ(FormatTraceHeader({0, 0xabc, 0xdef, 0, 1}), "abc:def:0:1");
  // The low half 2 is padded to 16 digits behind the high half 1; without the padding the two
  // would run together as "12", a different id.
  EXPECT_EQ(FormatTraceHeader({1, 2, 3, 4, 1}), "10000000000000002:3:4:1");
}

TEST(TraceHeader, RejectsMalformedHeaders) {
  const char* cases[] = {
      "",                                           // empty
      "abc",                                        // one field
      "abc:def:0",                                  // three fields
      "abc:def:0:1:2",                              // five fields
      ":def:0:1",                                   // empty trace id
      "abc::0:1",                                   // empty span id
      "abc:def::1",                                 // empty parent id
      "abc:def:0:",                                 // empty flags
      "xyz:def:0:1",                                // not hex
      "abc:def:0:1 ",                               // trailing blank
      " abc:def:0:1",                               // leading blank
      "0xabc:def:0:1",                              // prefix
      "-1:def:0:1",                                 // sign
      "0:def:0:1",                                  // zero trace id
      "abc:0:0:1",                                  // zero span id
      "123456789012345678901234567890123:1:0:1",    // 33-digit trace id
      "abc:12345678901234567:0:1",                  // 17-digit span id
      "abc:def:12345678901234567:1",                // 17-digit parent id
      "abc:def:0:100",                              // 3-digit flags
      "abc%3Adef%3A0%3A1",                          // still escaped
  };
  for (const char* c : cases) EXPECT_FALSE(ParseTraceHeader(c).has_value()) << '"' << c << '"';
}

TEST(UrlEscaping, RoundTripsAndRejectsBrokenEscapes) {
  // The last letter is two bytes in UTF-8, C3 and A9, and each byte gets its own escape.
  EXPECT_EQ(UrlEscape("a b:c/é"), "a%20b%3Ac%2F%C3%A9");
  // The input differs from what UrlEscape writes: it has a lower-case escape digit and a plus sign
  // for a space, and both must be accepted.
  EXPECT_EQ(UrlUnescape("a%20b%3ac+d"), "a b:c d");
  for (const char* bad : {"%", "%4", "%zz", "ab%g0"}) EXPECT_FALSE(UrlUnescape(bad).has_value()) << bad;
}

// A text map that records what a tracer writes, and that can be read back.
class MapCarrier : public ot::HTTPHeadersReader, public ot::HTTPHeadersWriter {
 public:
  std::map<std::string, std::string> m;
  // One override serves both writer kinds, since the HTTP writer interface derives from the text
  // map one. The static type passed to Inject picks the format, which is why the tests cast the
  // carrier.
  ot::expected<void> Set(ot::string_view k, ot::string_view v) const override {
    // The interface declares Set const although it has to store. Casting const away is defined
    // here because the carriers that get written are non-const locals.
    const_cast<MapCarrier*>(this)->m[std::string(k)] = std::string(v);
    return {};
  }
  ot::expected<void> ForeachKey(
      std::function<ot::expected<void>(ot::string_view, ot::string_view)> f) const override {
    for (const auto& [k, v] : m) {
      // Stops at the first error from the callback and hands it to the caller, so a reader can end
      // the walk early.
      if (auto r = f(k, v); !r) return r;
    }
    return {};
  }
};

class Propagation : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = TestAgent::Start();
    ASSERT_TRUE(agent_);
    // The agent has to be running first, because its UDP port and sampling URL go into the
    // tracer's settings.
    Config cfg{.Service = "prop", .AgentHost = "127.0.0.1", .AgentPort = std::to_string(agent_->UdpPort())};
    Options opts;
    opts.SamplingServerURL = agent_->SamplingURL();
    auto r = NewTracer(&cfg, opts);
    ASSERT_TRUE(r.ok());
    tracer_ = r->tracer;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the tracer may still be
    // null here. Closing it now happens while agent_ is still alive.
    if (tracer_) tracer_->Close();
  }
  std::unique_ptr<TestAgent> agent_;
  std::shared_ptr<jaeger::Tracer> tracer_;
};

TEST_F(Propagation, TextMapAndHeadersCarryIdsAndBaggage) {
  auto span = tracer_->StartSpan("root");
  span->SetBaggageItem("user", "a b:c");

  // Text map: values as they are; HTTP headers: values percent-encoded.
  MapCarrier text;
  // The cast selects the overload that writes values unescaped; the same carrier type passed as an
  // HTTP writer gives the encoded form below.
  ASSERT_TRUE(tracer_->Inject(span->context(), static_cast<const ot::TextMapWriter&>(text)));
  EXPECT_EQ(text.m.at("uberctx-user"), "a b:c");
  auto ids = ParseTraceHeader(text.m.at("uber-trace-id"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(SpanIdText(ids->span_id), span->context().ToSpanID());
  EXPECT_EQ(TraceIdText(*ids), span->context().ToTraceID());
  EXPECT_TRUE(ids->Sampled());

  MapCarrier http;
  ASSERT_TRUE(tracer_->Inject(span->context(), static_cast<const ot::HTTPHeadersWriter&>(http)));
  EXPECT_EQ(http.m.at("uberctx-user"), "a%20b%3Ac");
  // Both carriers must name the same span, so the unescaped HTTP value has to equal the text map
  // value exactly.
  EXPECT_EQ(UrlUnescape(http.m.at("uber-trace-id")), text.m.at("uber-trace-id"));

  for (const MapCarrier* c : {&text, &http}) {
    auto got = c == &text ? tracer_->Extract(static_cast<const ot::TextMapReader&>(*c))
                          : tracer_->Extract(static_cast<const ot::HTTPHeadersReader&>(*c));
    // Two checks: the first is for an error, the second for a null context, which Extract returns
    // when it finds no trace header.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->ToSpanID(), span->context().ToSpanID());
    // ChildOf takes a raw pointer, so got must stay alive until StartSpan has returned.
    auto child = tracer_->StartSpan("child", {ot::ChildOf(got->get())});
    EXPECT_EQ(child->BaggageItem("user"), "a b:c");
    EXPECT_EQ(child->context().ToTraceID(), span->context().ToTraceID());
  }

  // Binary form round trip.
  std::stringstream bin;
  ASSERT_TRUE(tracer_->Inject(span->context(), bin));
  auto got = tracer_->Extract(bin);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ToSpanID(), span->context().ToSpanID());
  // str() returns the whole buffer whatever has already been read from it, so the cut copy starts
  // at the first byte. A form that ends early must give an error, not a context with some fields
  // left at zero.
  std::stringstream cut(bin.str().substr(0, 20));
  EXPECT_FALSE(tracer_->Extract(cut));
}

TEST_F(Propagation, KeysMatchInAnyCaseAndBadHeadersAreCorrupted) {
  MapCarrier c;
  // Header names may change case on the way, so the lookup must ignore it. The baggage key is then
  // found in lower case, as "tenant".
  c.m["Uber-Trace-Id"] = "abc:def:0:1";
  c.m["Uberctx-Tenant"] = "t1";
  auto got = tracer_->Extract(static_cast<const ot::TextMapReader&>(c));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ToTraceID(), "abc");
  auto child = tracer_->StartSpan("c", {ot::ChildOf(got->get())});
  EXPECT_EQ(child->BaggageItem("tenant"), "t1");

  // A percent-encoded header in a text map, as peers that use the header form send it.
  MapCarrier escaped;
  // ParseTraceHeader rejects this text as it stands, because it contains no colon; Extract has to
  // unescape it first to get "abc:def:0:1".
  escaped.m["uber-trace-id"] = "abc%3Adef%3A0%3A1";
  auto unescaped = tracer_->Extract(static_cast<const ot::TextMapReader&>(escaped));
  ASSERT_TRUE(unescaped && *unescaped);
  EXPECT_EQ((*unescaped)->ToSpanID(), "def");

  MapCarrier none;
  none.m["x-other"] = "1";
  auto nothing = tracer_->Extract(static_cast<const ot::TextMapReader&>(none));
  // A carrier without a trace header is a success with a null context, so a caller can start a new
  // trace without handling an error.
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, nullptr);

  MapCarrier bad;
  // Three fields instead of four, so parsing fails before any digit is looked at.
  bad.m["uber-trace-id"] = "not:a:trace";
  auto corrupted = tracer_->Extract(static_cast<const ot::TextMapReader&>(bad));
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error(), ot::span_context_corrupted_error);
}

}  // namespace
}  // namespace orvex::voduz::jaeger
