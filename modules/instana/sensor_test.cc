/*
 * Tests the Instana header parsing and writing, the agent settings and the sensor from StartSpan
 * to the JSON the agent takes. Tests that need an agent run a TestAgent, which records spans,
 * fails or hangs according to its mode, and compare its view with the sensor's own counters.
 * Reporting happens on the sensor's background thread, so a test calls Flush or Close before it
 * reads Sent or the agent's spans. Deadlines of 20 s are generous upper bounds for slow machines,
 * while those of 50 ms are meant to run out. The last two tests check the test agent itself, first
 * its format check and then its stand-alone program.
 */
#include "modules/instana/sensor.h"

#include <functional>
#include <map>
#include <set>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modules/instana/testing/test_agent.h"

namespace orvex::instanatracer {
namespace {

using testing::TestAgent;
using namespace std::chrono_literals;

// Leaves suppressed false and the correlation empty, so the result stands for an ordinary caller.
// A zero `hi` makes it a 64-bit trace.
SpanContext Ids(uint64_t hi, uint64_t trace, uint64_t span) {
  SpanContext sc;
  sc.trace_id_hi = hi;
  sc.trace_id = trace;
  sc.span_id = span;
  return sc;
}

// The ids stay 0, as the header requires of a suppressed context.
SpanContext Suppressed() {
  SpanContext sc;
  sc.suppressed = true;
  return sc;
}

// Keeps the keys exactly as written, so a test can hand Extract spellings that are not canonical.
metadata::Metadata Raw(metadata::Metadata::Map m) { return metadata::Metadata(std::move(m)); }

// Options for an agent on the loopback address. The service name is fixed because the JSON test
// compares data.service with it. With the one-hour interval a partial batch waits for Flush or
// Close, which keeps the counts of a test independent of timing.
SensorOptions AgentAt(uint16_t port) {
  SensorOptions o;
  o.Service = "sensor-test";
  o.AgentHost = "127.0.0.1";
  o.AgentPort = port;
  // Nothing is sent on a timer in these tests unless a batch fills or a flush asks.
  o.FlushInterval = std::chrono::hours(1);
  return o;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  // The zeroed address asks bind for port 0, so the kernel picks a free port and getsockname reads
  // it back. There is no listen call and the socket is closed before returning, so a connection to
  // the port is refused at once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(InstanaExtract, WellFormedContexts) {
  struct Case {
    const char* name;
    metadata::Metadata::Map headers;
    uint64_t hi, trace, span;
  };
  // Ids are hex, so "4d2" is 1234 and not a decimal text. In the last row the 32 digits split in
  // the middle: the first 16 become trace_id_hi and the last 16 trace_id. The first row has no
  // level header and must still count as traced.
  const Case cases[] = {
      {"canonical keys",
       {{"X-Instana-T", "00000000000004d2"}, {"X-Instana-S", "000000000000162e"}},
       0,
       0x4d2,
       0x162e},
      {"keys as sent on the wire",
       {{"x-instana-t", "a1b2c3d4e5f60718"},
        {"X-INSTANA-S", "1122334455667788"},
        {"x-instana-l", "1"}},
       0,
       0xa1b2c3d4e5f60718,
       0x1122334455667788},
      {"128-bit trace id, upper-case hex, blanks around values",
       {{"X-Instana-T", " 0123456789ABCDEFfedcba9876543210 "},
        {"X-Instana-S", "\t00000000000000ff"},
        {"X-Instana-L", " 1 "}},
       0x0123456789abcdef,
       0xfedcba9876543210,
       0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As given, and as the flat map a copy makes (canonical keys), read in that form.
    for (const metadata::Metadata& md : {Raw(c.headers), metadata::Copy(Raw(c.headers))}) {
      // The map is read twice because lookup must work both for keys in the sender's spelling and
      // for keys already made canonical.
      auto sc = Extract(md);
      ASSERT_TRUE(sc.has_value());
      EXPECT_FALSE(sc->suppressed);
      EXPECT_EQ(sc->trace_id_hi, c.hi);
      EXPECT_EQ(sc->trace_id, c.trace);
      EXPECT_EQ(sc->span_id, c.span);
    }
  }
}

TEST(InstanaExtract, MalformedContextsStartANewTrace) {
  // Both ids are valid by themselves, so a row that uses them fails for the one reason its name
  // gives.
  const std::string t = "0123456789abcdef", s = "fedcba9876543210";
  struct Case {
    const char* name;
    metadata::Metadata::Map headers;
  };
  // Lengths are built from the 16-digit `t`: 15 is t.substr(1), 31 is 16 + 15 and 33 is 16 + 16 +
  // 1. The signed id is 16 characters long, so a length check alone would pass it, and number
  // parsers such as strtoull accept a leading sign. "10" guards against looking just at the first
  // character of the level.
  const Case cases[] = {
      {"no headers", {}},
      {"trace id only", {{"X-Instana-T", t}}},
      {"span id only", {{"X-Instana-S", s}}},
      {"trace id of 15 digits", {{"X-Instana-T", t.substr(1)}, {"X-Instana-S", s}}},
      {"trace id of 17 digits", {{"X-Instana-T", t + "0"}, {"X-Instana-S", s}}},
      {"trace id of 31 digits", {{"X-Instana-T", t + t.substr(1)}, {"X-Instana-S", s}}},
      {"trace id of 33 digits", {{"X-Instana-T", t + t + "0"}, {"X-Instana-S", s}}},
      {"trace id not hex", {{"X-Instana-T", "0123456789abcdeg"}, {"X-Instana-S", s}}},
      {"trace id with a sign", {{"X-Instana-T", "+123456789abcdef"}, {"X-Instana-S", s}}},
      {"zero trace id", {{"X-Instana-T", "0000000000000000"}, {"X-Instana-S", s}}},
      {"128-bit id with zero lower half",
       {{"X-Instana-T", t + "0000000000000000"}, {"X-Instana-S", s}}},
      {"span id of 32 digits", {{"X-Instana-T", t}, {"X-Instana-S", s + s}}},
      {"span id of 8 digits", {{"X-Instana-T", t}, {"X-Instana-S", "89abcdef"}}},
      {"zero span id", {{"X-Instana-T", t}, {"X-Instana-S", "0000000000000000"}}},
      {"empty values", {{"X-Instana-T", ""}, {"X-Instana-S", ""}}},
      {"level 2", {{"X-Instana-T", t}, {"X-Instana-S", s}, {"X-Instana-L", "2"}}},
      {"empty level", {{"X-Instana-T", t}, {"X-Instana-S", s}, {"X-Instana-L", ""}}},
      {"level as a word", {{"X-Instana-T", t}, {"X-Instana-S", s}, {"X-Instana-L", "yes"}}},
      {"level 10", {{"X-Instana-T", t}, {"X-Instana-S", s}, {"X-Instana-L", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Extract(Raw(c.headers)).has_value());
  }
  // A default-constructed Metadata, unlike the empty map of the first row, must also be read
  // without failing.
  EXPECT_FALSE(Extract(metadata::Metadata()).has_value());
}

TEST(InstanaExtract, LevelZeroSuppressesAndCorrelationStartsATraceOfItsOwn) {
  auto off = Extract(Raw({{"X-Instana-L", "0"}}));
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->suppressed);
  // Level 0 wins before the ids matter: "zz" would otherwise make the context malformed, and the
  // correlation after the comma does not disturb the level.
  auto off_with_ids =
      Extract(Raw({{"X-Instana-T", "zz"}, {"X-Instana-L", "0,correlationType=web"}}));
  ASSERT_TRUE(off_with_ids.has_value());
  EXPECT_TRUE(off_with_ids->suppressed);

  // Both ids are valid here, yet the correlation takes precedence and they come back as 0, which
  // makes StartSpan open a new trace. The blanks after the comma and after "web" are trimmed from
  // the parts.
  auto web = Extract(Raw({{"X-Instana-T", "0123456789abcdef"},
                          {"X-Instana-S", "0123456789abcdef"},
                          {"X-Instana-L", "1, correlationType=web ;correlationId=eum-42"}}));
  ASSERT_TRUE(web.has_value());
  EXPECT_FALSE(web->suppressed);
  EXPECT_EQ(web->trace_id, 0u);
  EXPECT_EQ(web->span_id, 0u);
  EXPECT_EQ(web->correlation_type, "web");
  EXPECT_EQ(web->correlation_id, "eum-42");
}

TEST(InstanaInject, WritesCanonicalHeadersAndSuppressionAlone) {
  // Inject needs a present map, which New supplies.
  auto md = metadata::New();
  SpanContext sc = Ids(0, 0xabc, 0x1f);
  Inject(sc, md);
  // 0xabc is padded to 16 digits. Since the upper half is 0, no 32-digit form is written.
  EXPECT_EQ(md.Raw(), (metadata::Metadata::Map{{"X-Instana-T", "0000000000000abc"},
                                               {"X-Instana-S", "000000000000001f"},
                                               {"X-Instana-L", "1"}}));
  // Setting the upper half switches the text to 32 digits, upper half first. Injecting into the
  // same map also shows that an earlier trace id is replaced.
  sc.trace_id_hi = 0x1;
  Inject(sc, md);
  EXPECT_EQ(md.Get("X-Instana-T").first, "00000000000000010000000000000abc");
  // What is injected is extracted again unchanged.
  auto back = Extract(md);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->trace_id_hi, 1u);
  EXPECT_EQ(back->trace_id, 0xabcu);
  EXPECT_EQ(back->span_id, 0x1fu);

  // `md` still holds the ids of the previous Inject, so comparing the whole map proves that they
  // are removed and not merely left unwritten.
  Inject(Suppressed(), md);
  EXPECT_EQ(md.Raw(), (metadata::Metadata::Map{{"X-Instana-L", "0"}}));
}

TEST(InstanaSensorOptions, AgentAddressFromTheEnvironment) {
  struct Case {
    const char* host;  // nullptr: unset
    const char* port;
    std::string want_host;
    uint16_t want_port;
  };
  // Blanks around a port are accepted, but trailing letters are not, so "12ab" does not become 12.
  // 65536 is one past the largest uint16_t and would wrap to 0 if it were narrowed without a range
  // check.
  const Case cases[] = {
      {nullptr, nullptr, "localhost", 42699},
      {"agent.local", "4242", "agent.local", 4242},
      {"", "", "localhost", 42699},
      {"h", " 1234 ", "h", 1234},
      {"h", "0", "h", 42699},
      {"h", "65536", "h", 42699},
      {"h", "12ab", "h", 42699},
      {"h", "-1", "h", 42699},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(unset)") + " " + (c.port ? c.port : "(unset)"));
    // Each row sets or unsets both variables, so nothing carries over from the row before. The
    // final argument 1 makes setenv overwrite an existing value.
    c.host ? ::setenv("INSTANA_AGENT_HOST", c.host, 1) : ::unsetenv("INSTANA_AGENT_HOST");
    c.port ? ::setenv("INSTANA_AGENT_PORT", c.port, 1) : ::unsetenv("INSTANA_AGENT_PORT");
    SensorOptions o = DefaultSensorOptions();
    EXPECT_EQ(o.AgentHost, c.want_host);
    EXPECT_EQ(o.AgentPort, c.want_port);
  }
  ::unsetenv("INSTANA_AGENT_HOST");
  ::unsetenv("INSTANA_AGENT_PORT");
}

TEST(InstanaSensor, URLOfTheAgent) {
  struct Case {
    std::string host;
    std::string url;
  };
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's, and one that
  // already has them must not get a second pair. A slash would end the host early and "@" would
  // turn the text before it into user information.
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:7/com.instana.plugin.generic.trace"},
      {"::1", "http://[::1]:7/com.instana.plugin.generic.trace"},
      {"[::1]", "http://[::1]:7/com.instana.plugin.generic.trace"},
      // Hosts that would change the URL's meaning fall back to the default host.
      {"evil/path", "http://localhost:7/com.instana.plugin.generic.trace"},
      {"user@h", "http://localhost:7/com.instana.plugin.generic.trace"},
      {"h x", "http://localhost:7/com.instana.plugin.generic.trace"},
  };
  for (const auto& c : cases) {
    SensorOptions o;
    o.AgentHost = c.host;
    o.AgentPort = 7;
    // The temporary sensor lives until the comparison is done, so the reference from URL() stays
    // valid. Nothing was queued, so its destruction has nothing to send.
    EXPECT_EQ(Sensor::New(o)->URL(), c.url) << c.host;
  }
}

TEST(InstanaSensor, ChildJoinsTheParentsTraceAndARootIsItsOwnTrace) {
  // No agent is needed, as the test looks at the identities of spans and finishes just the
  // suppressed ones.
  auto sensor = Sensor::New(AgentAt(ClosedPort()));
  auto root = sensor->StartSpan("root", SpanType::kEntry);
  EXPECT_NE(root->Context().trace_id, 0u);
  // A root uses one number as both trace id and span id. Its parent id of 0 stands for having no
  // parent.
  EXPECT_EQ(root->Context().span_id, root->Context().trace_id);
  EXPECT_EQ(root->ParentID(), 0u);
  auto child = sensor->StartSpan("child", SpanType::kExit, &root->Context());
  EXPECT_EQ(child->Context().trace_id, root->Context().trace_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
  EXPECT_EQ(child->ParentID(), root->Context().span_id);

  SpanContext off = Suppressed();
  // Suppression passes from the context to the span and on to that span's child, so a whole call
  // tree stays unreported.
  auto quiet = sensor->StartSpan("quiet", SpanType::kEntry, &off);
  EXPECT_TRUE(quiet->Context().suppressed);
  auto quiet_child = sensor->StartSpan("quiet child", SpanType::kExit, &quiet->Context());
  EXPECT_TRUE(quiet_child->Context().suppressed);
  quiet_child->Finish();
  quiet->Finish();
  // The root and the child are left unfinished, so a count above 0 could come only from the two
  // suppressed spans.
  EXPECT_EQ(sensor->Stats().Finished, 0u) << "suppressed spans are not reported";
}

// The agent fails in several ways; finishing keeps returning at once, and every span is
// accounted for as sent or dropped.
TEST(InstanaSensor, UnreachableOrFailingAgentDropsAndCounts) {
  struct Case {
    const char* name;
    bool listening;
  };
  for (const Case c : {Case{"unreachable", false}, Case{"answers 500", true}}) {
    SCOPED_TRACE(c.name);
    TestAgent agent(TestAgent::Mode::kFail);
    SensorOptions o = AgentAt(c.listening ? agent.port() : ClosedPort());
    // 25 spans at no more than 10 per POST need at least 3 POSTs. The check below uses "at least"
    // because a batch may go out smaller than the limit.
    o.BatchSize = 10;
    auto sensor = Sensor::New(o);
    for (int i = 0; i < 25; ++i) sensor->StartSpan("s", SpanType::kEntry)->Finish();
    // Flush returns true although nothing was delivered: it reports that the spans were handled,
    // and a drop counts as handled. It also pushes out a last partial batch, which the one-hour
    // interval would hold back.
    ASSERT_TRUE(sensor->Flush(std::chrono::steady_clock::now() + 20s));
    SensorStats st = sensor->Stats();
    EXPECT_EQ(st.Finished, 25u);
    EXPECT_EQ(st.Sent, 0u);
    EXPECT_EQ(st.DroppedSendFailed, 25u);
    EXPECT_EQ(st.Dropped(), 25u);
    EXPECT_GE(st.Posts, 3u);
    if (c.listening) {
      EXPECT_EQ(agent.Requests(), st.Posts);
      // The reporter carries on once the agent answers again.
      agent.SetMode(TestAgent::Mode::kRecord);
      sensor->StartSpan("after", SpanType::kEntry)->Finish();
      ASSERT_TRUE(sensor->Flush(std::chrono::steady_clock::now() + 20s));
      // Sent is 1 and not 26, because spans from failed POSTs are dropped and not retried.
      EXPECT_EQ(sensor->Stats().Sent, 1u);
      ASSERT_EQ(agent.Spans().size(), 1u);
      EXPECT_EQ(agent.Spans()[0]["name"], "after");
    }
  }
}

// An agent that takes the request and never answers: finishing does not wait for it, the
// queue's overflow is dropped and counted, Flush gives up at its deadline and Close abandons
// the request instead of waiting for the request's own (here very long) timeout.
TEST(InstanaSensor, HangingAgentNeverHoldsFinishFlushOrClose) {
  TestAgent agent(TestAgent::Mode::kHang);
  SensorOptions o = AgentAt(agent.port());
  // The limit of 4 includes the span in the reporter's hands. A batch size of 1 makes the first
  // span a full batch, so it is sent without a flush.
  o.QueueSize = 4;
  o.BatchSize = 1;
  o.ConnectTimeout = std::chrono::hours(1);
  o.RequestTimeout = std::chrono::hours(1);
  auto sensor = Sensor::New(o);

  sensor->StartSpan("first", SpanType::kEntry)->Finish();
  // Waiting here ensures that the request has reached the agent, so the later steps really meet a
  // reporter held up by an open request.
  ASSERT_TRUE(agent.WaitForRequests(1));  // the reporter is now stuck in that request
  for (int i = 0; i < 10; ++i) sensor->StartSpan("more", SpanType::kEntry)->Finish();
  SensorStats st = sensor->Stats();
  EXPECT_EQ(st.Finished, 11u);
  // One span is in flight, so three of the ten fit and 10 - 3 = 7 are dropped.
  EXPECT_EQ(st.DroppedQueueFull, 7u) << "room for four: the one in flight and three queued";

  EXPECT_FALSE(sensor->Flush(std::chrono::steady_clock::now() + 50ms));

  const auto before = std::chrono::steady_clock::now();
  sensor->Close(50ms);
  // The elapsed time is printed for information and not compared with a limit. A Close that waited
  // for the request's own timeout would hold the test for an hour.
  std::printf("Close with a hanging agent returned after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - before)
                                         .count()));
  st = sensor->Stats();
  EXPECT_EQ(st.Sent, 0u);
  // The abandoned request counts as dropped by closing, not as a failed send, so the total is 7 +
  // 4 = 11.
  EXPECT_EQ(st.DroppedClosed, 4u);  // the one in flight and the three queued
  EXPECT_EQ(st.Dropped(), 11u);

  sensor->StartSpan("late", SpanType::kEntry)->Finish();
  // A span finished after Close is still counted, which raises the figure from 4 to 5.
  EXPECT_EQ(sensor->Stats().DroppedClosed, 5u);
  EXPECT_TRUE(sensor->Flush(std::chrono::steady_clock::now() + 20s)) << "nothing left to wait for";
  sensor->Close(50ms);  // again: nothing happens
}

TEST(InstanaSensor, CloseSendsWhatIsQueuedWhenTheAgentAnswers) {
  TestAgent agent;
  auto sensor = Sensor::New(AgentAt(agent.port()));
  // Three spans are far below the default batch of 200 and the timer is an hour away, so it is
  // Close that gets them sent. Close also joins the reporter, so the counters are final when it
  // returns.
  for (int i = 0; i < 3; ++i) sensor->StartSpan("queued", SpanType::kIntermediate)->Finish();
  sensor->Close(20s);
  EXPECT_EQ(sensor->Stats().Sent, 3u);
  EXPECT_EQ(agent.Spans().size(), 3u);
}

TEST(InstanaSensor, SpanJSONAsTheAgentReceivesIt) {
  TestAgent agent;
  auto sensor = Sensor::New(AgentAt(agent.port()));
  // The upper half is set so that the test can see how a 128-bit trace is reported.
  SpanContext caller = Ids(0x1, 0x2, 0x3);
  auto span = sensor->StartSpan("op", SpanType::kExit, &caller);
  span->SetOperationName("renamed");
  span->SetTag("error", true);
  // Neither byte can occur in valid UTF-8, and JSON text must be valid. Each is replaced by
  // U+FFFD, which is EF BF BD in UTF-8, hence the two triples expected below.
  span->SetTag("bad utf-8", std::string("\xff\xfe"));
  // An odd number of items: "a" pairs with 1, and "b" is left with a null value that appears as
  // "<nil>" in the report.
  span->LogKV({"a", 1, "b"});
  span->LogKV({"event", "retry"});
  span->Finish();
  span->Finish();  // reported once
  ASSERT_TRUE(sensor->Flush(std::chrono::steady_clock::now() + 20s));
  ASSERT_EQ(agent.Spans().size(), 1u);
  const nlohmann::json j = agent.Spans()[0];
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print what the
  // agent refused.
  EXPECT_EQ(agent.Rejected(), std::vector<std::string>{});
  // Exactly the documented fields; a 128-bit trace by its lower half.
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"spanId", "parentId", "traceId", "timestamp", "duration", "name", "type",
                                         "error", "data"}));
  EXPECT_EQ(j["traceId"], "0000000000000002");
  // The parent is the caller's span id 3. The trace id above is its lower half 2, without the
  // upper half 1.
  EXPECT_EQ(j["parentId"], "0000000000000003");
  EXPECT_EQ(j["spanId"], span->Context().SpanIDText());
  EXPECT_EQ(j["name"], "renamed");
  EXPECT_EQ(j["type"], "EXIT");
  EXPECT_EQ(j["error"], true);
  EXPECT_TRUE(j["timestamp"].is_number_integer());
  EXPECT_TRUE(j["duration"].is_number_integer());
  EXPECT_EQ(j["data"]["service"], "sensor-test");
  // The error tag appears twice: as a boolean in the span's own field and as text under data.
  // "tags.error" is a single flat key containing a dot, not an object within an object.
  EXPECT_EQ(j["data"]["tags.error"], "true");
  EXPECT_EQ(j["data"]["tags.bad utf-8"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Both records, whatever milliseconds they fell in.
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : j["data"].items()) {
    // rfind with position 0 tests for the prefix "logs.". The text after the last dot is the field
    // name, so the variable part in between is ignored; this works because the names logged here
    // contain no dots.
    if (k.rfind("logs.", 0) == 0) fields[k.substr(k.rfind('.') + 1)] = v.get<std::string>();
  }
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"a", "1"}, {"b", "<nil>"}, {"event", "retry"}}));
}

// The test agent takes the documented span format only, so that a sensor speaking another one
// fails its tests: the in-process sensors' short keys, a missing or misspelt field, a type or
// id of the wrong form are each refused.
TEST(InstanaTestAgent, RefusesAnythingButTheDocumentedFormat) {
  const nlohmann::json good = nlohmann::json::parse(R"([{"spanId":"00000000000000ab","traceId":"00000000000000cd",
      "parentId":"00000000000000ef","timestamp":1700000000000,"duration":3,"name":"op","type":"ENTRY",
      "error":false,"data":{"service":"s","tags.k":"v"}}])");
  // An empty text means no fault. The sample must pass first, or the refusals below would prove
  // nothing about the changes made to it.
  EXPECT_EQ(testing::FormatFault(good), "");
  EXPECT_EQ(testing::FormatFault(nlohmann::json::array()), "");
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each change spoils one aspect of a valid span, except the first, which replaces the span
  // altogether. The 32-digit trace id is refused here, which matches the sensor sending just the
  // lower half.
  const Case cases[] = {
      {"short keys", [](nlohmann::json& s) {
         s = nlohmann::json::parse(R"({"t":"00000000000000cd","s":"00000000000000ab","n":"sdk","ts":1,"d":1,"k":1,
             "data":{"sdk":{"name":"op"}}})");
       }},
      {"no spanId", [](nlohmann::json& s) { s.erase("spanId"); }},
      {"no traceId", [](nlohmann::json& s) { s.erase("traceId"); }},
      {"no timestamp", [](nlohmann::json& s) { s.erase("timestamp"); }},
      {"no duration", [](nlohmann::json& s) { s.erase("duration"); }},
      {"no name", [](nlohmann::json& s) { s.erase("name"); }},
      {"no type", [](nlohmann::json& s) { s.erase("type"); }},
      {"extra field", [](nlohmann::json& s) { s["k"] = 1; }},
      {"numeric type", [](nlohmann::json& s) { s["type"] = 1; }},
      {"lower-case type", [](nlohmann::json& s) { s["type"] = "entry"; }},
      {"id not hex", [](nlohmann::json& s) { s["spanId"] = "xyz"; }},
      {"id too long", [](nlohmann::json& s) { s["traceId"] = "000000000000000100000000000000cd"; }},
      {"id a number", [](nlohmann::json& s) { s["parentId"] = 12; }},
      {"error a number", [](nlohmann::json& s) { s["error"] = 1; }},
      {"timestamp a text", [](nlohmann::json& s) { s["timestamp"] = "1"; }},
      {"nested data", [](nlohmann::json& s) { s["data"]["sdk"] = nlohmann::json::object(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that changes do not add up.
    nlohmann::json body = good;
    c.change(body[0]);
    EXPECT_NE(testing::FormatFault(body), "") << c.name;
  }
  EXPECT_NE(testing::FormatFault(good[0]), "") << "an object, not an array";
}

// The agent as a program, for end-to-end tests: its port first, then one JSON line per span.
TEST(InstanaTestAgentProgram, PrintsItsPortThenEachSpan) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Makes the pipe's write end the child's standard output. The next action closes the read end in
  // the child, where it is of no use.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(INSTANA_TEST_AGENT), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, INSTANA_TEST_AGENT, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent has closed its own write end, so reading reaches end of file once the child has
  // gone, where an open copy would keep it blocked.
  FILE* lines = ::fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  char buf[8192];
  // Gives an empty text at end of file. For the port, atoi turns that into 0 and the check below
  // stops the test.
  auto next_line = [&] { return std::string(std::fgets(buf, sizeof buf, lines) ? buf : ""); };

  // Blocks until the program has printed its port, so no span is sent before the address is known.
  const int port = std::atoi(next_line().c_str());
  ASSERT_GT(port, 0);
  auto sensor = Sensor::New(AgentAt(static_cast<uint16_t>(port)));
  sensor->StartSpan("one", SpanType::kEntry)->Finish();
  sensor->StartSpan("two", SpanType::kExit)->Finish();
  // Reading the span lines waits for the program to print them, so delivery is confirmed first.
  // Both spans are then expected in the order they were finished.
  ASSERT_TRUE(sensor->Flush(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(sensor->Stats().Sent, 2u);
  EXPECT_EQ(nlohmann::json::parse(next_line())["name"], "one");
  EXPECT_EQ(nlohmann::json::parse(next_line())["name"], "two");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM's default action would end the process by signal and make WIFEXITED false, so this
  // requires the program to handle the signal and exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The stream took over the pipe's read end at fdopen, so this closes the descriptor too.
  std::fclose(lines);
}

}  // namespace
}  // namespace orvex::instanatracer
