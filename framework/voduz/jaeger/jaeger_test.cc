/*
 * Runs the tracer end to end against a test agent that collects its spans and serves its sampling
 * strategies. The fixture gives each test a fresh agent and short intervals, and closes the tracer
 * it holds at the end. Tests usually wait for something the agent has seen, a number of spans or
 * of sampling requests, instead of sleeping, then compare the agent's records with the tracer's
 * own counters. One test runs the agent as a separate program and reads its output through a pipe.
 */
#include "framework/codec/json.h"
#include "framework/voduz/jaeger/jaeger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <chrono>
#include <cstdlib>
#include <string>

#include "framework/voduz/jaeger/propagation.h"
#include "framework/voduz/jaeger/test_agent.h"

namespace orvex::voduz::jaeger {
namespace {

using namespace std::chrono_literals;
namespace ot = opentracing;

constexpr auto kWait = 20s;  // an upper bound for conditions, never a pace

// A loopback port of the given type that nothing listens on (bound, then released).
uint16_t FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Holds the agent, the options passed to NewTracer and the latest tracer. Tests change opts_
// before making a tracer, because the options are handed over at that point.
class JaegerTracer : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = TestAgent::Start();
    ASSERT_TRUE(agent_);
    opts_.BufferFlushInterval = 10ms;
    // The URL derived from the agent host has the fixed port 5778, so the sampler must be pointed
    // at the test agent's own port.
    opts_.SamplingServerURL = agent_->SamplingURL();
  }
  void TearDown() override {
    // Close is idempotent, so a test may already have closed the tracer; the pointer is null when
    // none was made or making it failed.
    if (tracer_) tracer_->Close();
  }
  // Fills only the fields the test left empty, aiming at the test agent by default. The fixture
  // remembers one tracer, so a test that calls this again closes the earlier one itself.
  std::shared_ptr<jaeger::Tracer> Make(Config cfg = {}) {
    if (cfg.Service.empty()) cfg.Service = "svc";
    if (cfg.AgentHost.empty()) cfg.AgentHost = "127.0.0.1";
    if (cfg.AgentPort.empty()) cfg.AgentPort = std::to_string(agent_->UdpPort());
    auto r = NewTracer(&cfg, opts_);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void; the caller gets null on
    // failure.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    tracer_ = r.ok() ? r->tracer : nullptr;
    return tracer_;
  }
  // Waits until the tracer has taken the agent's answer to the request after the current one:
  // fetches run one after another, so a later request means the earlier answer was handled.
  void WaitForNextStrategy() {
    // With 4 requests counted, the fourth may still be carrying the old answer. The fifth gets the
    // new one, and the sixth shows that the fifth was dealt with, so the wait is for n + 2.
    size_t n = agent_->SamplingRequests();
    ASSERT_TRUE(agent_->WaitForSamplingRequests(n + 2, kWait));
  }

  std::unique_ptr<TestAgent> agent_;
  Options opts_;
  std::shared_ptr<jaeger::Tracer> tracer_;
};

TEST_F(JaegerTracer, AddressesFromTheSetupRecord) {
  struct Case {
    std::string host, port, want_agent, want_url;
  };
  const Case cases[] = {
      {"h", "", "h:6831", "http://h:5778/sampling"},
      {"agent.local", "7000", "agent.local:7000", "http://agent.local:5778/sampling"},
      {"::1", "", "[::1]:6831", "http://[::1]:5778/sampling"},
  };
  for (const auto& c : cases) {
    // Nothing is sent (no span), and the sampler fetches from the test agent.
    Config cfg{.Service = "svc", .AgentHost = c.host, .AgentPort = c.port};
    // The options still name the test agent's sampling URL, yet SamplingURL() below must report
    // the one derived from the host.
    auto r = NewTracer(&cfg, opts_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tracer->AgentAddress(), c.want_agent);
    EXPECT_EQ(r->tracer->SamplingURL(), c.want_url);
    // Each pass registers its own tracer in place of the one before.
    EXPECT_EQ(ot::Tracer::Global(), r->tracer) << "registered process-wide";
    // The closer returns an Error, which is false when there was none.
    EXPECT_FALSE(r->closer());
  }
}

TEST_F(JaegerTracer, ServiceNameFromAppNameOrAnError) {
  ::setenv("APP_NAME", "from-env", 1);
  Config cfg{.AgentHost = "127.0.0.1", .AgentPort = std::to_string(agent_->UdpPort())};
  auto r = NewTracer(&cfg, opts_);
  ASSERT_TRUE(r.ok());
  // The name is written back into the caller's record, not just used by the tracer.
  EXPECT_EQ(cfg.Service, "from-env");
  EXPECT_EQ(r->tracer->ServiceName(), "from-env");
  r->tracer->Close();

  ::unsetenv("APP_NAME");
  // Remembered so that the failed calls below can be shown to leave the registered tracer alone.
  auto before = ot::Tracer::Global();
  Config empty{.AgentHost = "127.0.0.1"};
  auto bad = NewTracer(&empty, opts_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no service name provided");
  EXPECT_EQ(ot::Tracer::Global(), before);

  // "65536" is one past the top of the range, "68310" has a permitted length but too large a
  // value, and the sign and the space fail as non-digits.
  for (const char* port : {"abc", "0", "65536", "-1", "68310", " 6831"}) {
    Config cfg{.Service = "svc", .AgentHost = "127.0.0.1", .AgentPort = port};
    auto r = NewTracer(&cfg, opts_);
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error().Text(), fmt::format("invalid agent port {:?}", port));
  }
  EXPECT_EQ(ot::Tracer::Global(), before);
}

TEST_F(JaegerTracer, SpansArriveWithProcessAndSpanTags) {
  auto t = Make({.Service = "orders", .Metadata = {{"zone", "z1"}}});
  {
    auto root = t->StartSpan("root-op", {ot::SetTag("span.kind", "server")});
    root->SetTag("count", 5);
    root->SetTag("ok", true);
    root->Log({{"event", "hello"}, {"n", 2.5}});
    auto child = t->StartSpan("child-op", {ot::ChildOf(&root->context())});
    // The child finishes first and so is queued first, which is why it is spans[0] below.
    child->Finish();
    root->Finish();
  }
  ASSERT_TRUE(agent_->WaitForSpans(2, kWait));
  auto spans = agent_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& child = spans[0];
  const auto& root = spans[1];
  EXPECT_EQ(root.operation, "root-op");
  EXPECT_EQ(root.service, "orders");
  EXPECT_EQ(root.process_tags.at("zone"), "z1");
  EXPECT_EQ(root.process_tags.at("jaeger.version"), "Cpp-orvex-0.1.0");
  EXPECT_FALSE(root.process_tags.at("hostname").empty());
  EXPECT_FALSE(root.process_tags.at("ip").empty());
  EXPECT_EQ(root.tags.at("sampler.type"), "probabilistic");
  // The agent's record holds tag values as text; the rate 1.0 reads "1".
  EXPECT_EQ(root.tags.at("sampler.param"), "1");
  EXPECT_EQ(root.tags.at("span.kind"), "server");
  EXPECT_EQ(root.tags.at("count"), "5");
  EXPECT_EQ(root.tags.at("ok"), "true");
  ASSERT_EQ(root.logs.size(), 1u);
  EXPECT_EQ(root.logs[0].at("event"), "hello");
  EXPECT_EQ(root.logs[0].at("n"), "2.5");
  EXPECT_EQ(root.parent_id, 0u);
  EXPECT_EQ(root.flags & kFlagSampled, kFlagSampled);
  // A root span lends its own id to the trace.
  EXPECT_EQ(root.trace_low, root.span_id);

  EXPECT_EQ(child.operation, "child-op");
  EXPECT_EQ(child.trace_low, root.trace_low);
  EXPECT_EQ(child.parent_id, root.span_id);
  EXPECT_EQ(child.tags.count("sampler.type"), 0u) << "sampler tags only on the root";
  ASSERT_EQ(child.references.size(), 1u);
  // The reference names the parent's span id, matching parent_id above.
  EXPECT_EQ(child.references[0].second, root.span_id);
}

TEST_F(JaegerTracer, StrategiesFromTheAgentDecideNewTraces) {
  opts_.SamplingRefreshInterval = 5ms;
  // With a rate of 0 no new trace is sampled, so a span that does arrive must owe it to its
  // caller's flag.
  agent_->SetStrategy(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})");
  auto t = Make();
  WaitForNextStrategy();
  EXPECT_EQ(t->Sampler(), std::make_pair(std::string("probabilistic"), 0.0));
  // The space after "svc" ends the request target, so the match also proves that nothing follows
  // the service name.
  EXPECT_NE(agent_->LastSamplingRequest().find("GET /sampling?service=svc "), std::string::npos)
      << agent_->LastSamplingRequest();
  for (int i = 0; i < 20; ++i) t->StartSpan("unsampled")->Finish();

  // A caller's sampled flag is followed even when new traces are not sampled.
  auto remote = ParseTraceHeader("abc:def:0:1");
  ASSERT_TRUE(remote);
  // The fields are trace id, span id, parent id and flags, in hex; the final 1 is the sampled
  // flag.
  std::map<std::string, std::string> m{{"uber-trace-id", "abc:def:0:1"}};
  struct Reader : ot::TextMapReader {
    std::map<std::string, std::string>* m;
    ot::expected<void> ForeachKey(std::function<ot::expected<void>(ot::string_view, ot::string_view)> f) const override {
      for (const auto& [k, v] : *m) f(k, v);
      return {};
    }
  } reader;
  reader.m = &m;
  auto parent = t->Extract(reader);
  ASSERT_TRUE(parent && *parent);
  t->StartSpan("followed", {ot::ChildOf(parent->get())})->Finish();
  // "followed" has to be in before the strategy changes, so that it is the agent's first span when
  // the list is checked below.
  ASSERT_TRUE(agent_->WaitForSpans(1, kWait));

  agent_->SetStrategy(R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})");
  WaitForNextStrategy();
  EXPECT_EQ(t->Sampler(), std::make_pair(std::string("ratelimiting"), 2.0));
  int sampled = 0;
  for (int i = 0; i < 20; ++i) {
    auto s = t->StartSpan("limited");
    std::map<std::string, std::string> out;
    struct Writer : ot::TextMapWriter {
      std::map<std::string, std::string>* m;
      ot::expected<void> Set(ot::string_view k, ot::string_view v) const override {
        (*m)[std::string(k)] = std::string(v);
        return {};
      }
    } w;
    w.m = &out;
    ASSERT_TRUE(t->Inject(s->context(), w));
    // The injected header shows the sampling decision at once, without waiting for the span to be
    // reported.
    sampled += ParseTraceHeader(out["uber-trace-id"])->Sampled() ? 1 : 0;
  }
  // A bucket of two credits refilled at two a second: 20 traces in a row cannot all pass
  // (the bound leaves room for a thread that is descheduled for seconds).
  EXPECT_GE(sampled, 1);
  EXPECT_LE(sampled, 10);

  t->Close();
  auto spans = agent_->Spans();
  ASSERT_GE(spans.size(), 1u);
  EXPECT_EQ(spans[0].operation, "followed");
  // The new span joins the caller's trace abc, and its parent is the caller's span def.
  EXPECT_EQ(spans[0].trace_low, remote->trace_low);
  EXPECT_EQ(spans[0].parent_id, remote->span_id);
  for (const auto& s : spans) EXPECT_NE(s.operation, "unsampled");
}

TEST_F(JaegerTracer, UnusableStrategiesKeepTheLastGoodOne) {
  opts_.SamplingRefreshInterval = 5ms;
  // Short, so that the hanging endpoint further down fails its fetches quickly.
  opts_.SamplingTimeout = 100ms;
  // The rate 0.25 differs from the initial 1.0, so a sampler that fell back to its start value
  // would be noticed.
  agent_->SetStrategy(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})");
  auto t = Make();
  WaitForNextStrategy();
  const auto good = std::make_pair(std::string("probabilistic"), 0.25);
  ASSERT_EQ(t->Sampler(), good);

  // Each body breaks one thing: the syntax, the shape, the range from 0 to 1, the number's type, a
  // missing limit or an unknown strategy name. The last has a usable rate, so it must be refused
  // for its type alone.
  const char* bodies[] = {
      "not json",
      "[]",
      "{}",
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1.5}})",
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":-1}})",
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":"0.5"}})",
      R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{}})",
      R"({"strategyType":"SOMETHING","probabilisticSampling":{"samplingRate":0.5}})",
  };
  for (const char* body : bodies) {
    agent_->SetStrategy(body);
    // Without this wait the check could pass before the bad answer had been read.
    WaitForNextStrategy();
    EXPECT_EQ(t->Sampler(), good) << body;
  }
  const uint64_t failures = t->Stats().StrategyFailures;
  // Each of the 8 bodies was answered at least once, so there are 8 failures or more; a body may
  // be fetched several times.
  EXPECT_GE(failures, std::size(bodies));

  agent_->SetMode(TestAgent::SamplingMode::kGarbage);
  WaitForNextStrategy();
  EXPECT_EQ(t->Sampler(), good);

  // A hanging endpoint: each fetch ends at the timeout, and Close does not wait for one.
  agent_->SetMode(TestAgent::SamplingMode::kHang);
  // Further requests can come only if the hanging fetch is given up, so this wait itself tests the
  // timeout.
  WaitForNextStrategy();
  EXPECT_EQ(t->Sampler(), good);
  EXPECT_GT(t->Stats().StrategyFailures, failures);
  t->Close();

  // Close abandons a fetch in flight rather than waiting for its timeout.
  opts_.SamplingTimeout = std::chrono::hours(1);
  // Taken after the earlier tracer was closed, so the next request is the new tracer's.
  const size_t requests = agent_->SamplingRequests();
  auto held = Make();
  // Makes sure a fetch is really in flight before Close is called.
  ASSERT_TRUE(agent_->WaitForSamplingRequests(requests + 1, kWait));
  auto closing = std::async(std::launch::async, [&] { held->Close(); });
  EXPECT_EQ(closing.wait_for(kWait), std::future_status::ready) << "Close waits for a hanging fetch";

  // Numbers for the type, as older agents answer, are read too.
  agent_->SetMode(TestAgent::SamplingMode::kStrategy);
  // The type 1 must be read as rate limiting, with the limit of 7 taken from the usual field.
  agent_->SetStrategy(R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":7}})");
  auto t2 = Make();
  WaitForNextStrategy();
  EXPECT_EQ(t2->Sampler(), std::make_pair(std::string("ratelimiting"), 7.0));
}

TEST_F(JaegerTracer, SamplesEverythingUntilAStrategyArrives) {
  // Nothing answers at the sampling URL: the initial rate of 1 stays.
  opts_.SamplingServerURL = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/sampling";
  opts_.SamplingRefreshInterval = 5ms;
  auto t = Make();
  // All five must arrive, which shows that the initial rate samples them while no strategy can be
  // fetched.
  for (int i = 0; i < 5; ++i) t->StartSpan("early")->Finish();
  ASSERT_TRUE(agent_->WaitForSpans(5, kWait));
  EXPECT_EQ(t->Sampler(), std::make_pair(std::string("probabilistic"), 1.0));
}

TEST_F(JaegerTracer, FullQueueDropsAndCountsAndCloseFlushes) {
  // Together with the next option this holds spans in the queue until Close, making the counts
  // exact.
  opts_.BufferFlushInterval = std::chrono::hours(1);
  opts_.FlushWhenHalfFull = false;  // nothing leaves before Close
  auto t = Make();
  for (int i = 0; i < 150; ++i) t->StartSpan("queued")->Finish();
  auto s = t->Stats();
  // The default QueueSize is 100, so of 150 spans the last 50 are dropped.
  EXPECT_EQ(s.SpansQueued, 100u);
  EXPECT_EQ(s.DroppedQueueFull, 50u);
  EXPECT_EQ(agent_->Spans().size(), 0u);

  t->Close();
  s = t->Stats();
  EXPECT_EQ(s.SpansSent, 100u);
  ASSERT_TRUE(agent_->WaitForSpans(100, kWait));
  auto batches = agent_->Batches();
  ASSERT_FALSE(batches.empty());
  // The last batch carries the running count of drops.
  EXPECT_EQ(batches.back().dropped_queue_full, 50) << "drops are reported to the agent too";

  // The closed tracer still hands out a working span, but finishing it only adds to DroppedClosed.
  t->StartSpan("after-close")->Finish();
  EXPECT_EQ(t->Stats().DroppedClosed, 1u);
  EXPECT_FALSE(t->StartSpan("still-works") == nullptr);
  t->Close();  // idempotent
}

TEST_F(JaegerTracer, BatchesAreSplitToFitADatagram) {
  opts_.BufferFlushInterval = std::chrono::hours(1);
  opts_.FlushWhenHalfFull = false;
  auto t = Make();
  const std::string big(3000, 'x');
  // 60 payloads of 3000 bytes make 180000 bytes, and 180000 / 65000 is more than 2, so at least 3
  // datagrams are needed. The 61 spans in all stay under the queue's 100, so none is lost there.
  for (int i = 0; i < 60; ++i) {
    // Finish is not called: a span is reported when it is destroyed, and the count of 60 below
    // relies on that.
    auto s = t->StartSpan("big");
    s->SetTag("payload", big);
  }
  {
    auto huge = t->StartSpan("huge");
    // At 70000 bytes this span exceeds the 65000 limit by itself, so splitting cannot help and it
    // is dropped.
    huge->SetTag("payload", std::string(70000, 'y'));
  }
  t->Close();
  auto s = t->Stats();
  EXPECT_EQ(s.SpansSent, 60u);
  EXPECT_EQ(s.DroppedTooLarge, 1u);
  ASSERT_TRUE(agent_->WaitForSpans(60, kWait));
  auto batches = agent_->Batches();
  EXPECT_GE(batches.size(), 3u);
  // Numbers must rise strictly from above zero, so a repeated or reordered batch fails the loop.
  int64_t seq = 0;
  for (const auto& b : batches) {
    EXPECT_LE(b.bytes, 65000u);
    EXPECT_GT(b.seq_no, seq);
    seq = b.seq_no;
  }
  EXPECT_EQ(agent_->BadDatagrams(), 0u);
}

TEST_F(JaegerTracer, UnreachableAgentNeverBlocksAndEverySpanIsAccountedFor) {
  opts_.SamplingServerURL = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/sampling";
  // A UDP port with no listener; the host is left for Make to fill in.
  auto t = Make({.AgentPort = std::to_string(FreePort(SOCK_DGRAM))});
  for (int i = 0; i < 500; ++i) t->StartSpan("lost")->Finish();
  t->Close();
  auto s = t->Stats();
  EXPECT_EQ(s.SpansQueued + s.DroppedQueueFull, 500u);
  // UDP may accept a datagram that nobody receives, so how the spans divide between sent and
  // failed is not fixed, only their sum.
  EXPECT_EQ(s.SpansSent + s.FailedToEmit, s.SpansQueued);
}

TEST_F(JaegerTracer, CollectorEndpointTakesBatchesOverHttp) {
  // AgentHost stays empty, because a set host would make the tracer ignore the collector.
  Config cfg{.Service = "collected", .Collector = agent_->CollectorURL()};
  auto r = NewTracer(&cfg, opts_);
  ASSERT_TRUE(r.ok());
  // Kept in the fixture so that TearDown closes it even if an ASSERT ends the test early.
  tracer_ = r->tracer;
  EXPECT_EQ(tracer_->AgentAddress(), "");
  EXPECT_EQ(tracer_->CollectorEndpoint(), agent_->CollectorURL());
  // Two batches through the reporter's one libcurl handle: the agent closes each connection,
  // so the second post opens a new one.
  tracer_->StartSpan("posted")->Finish();
  // Waiting here forces the first span out in a post of its own, so the two that follow need at
  // least one more.
  ASSERT_TRUE(agent_->WaitForSpans(1, kWait));
  for (int i = 0; i < 2; ++i) tracer_->StartSpan("posted")->Finish();
  tracer_->Close();
  EXPECT_EQ(tracer_->Stats().SpansSent, 3u);
  EXPECT_GE(tracer_->Stats().BatchesSent, 2u);
  ASSERT_TRUE(agent_->WaitForSpans(3, kWait));
  EXPECT_EQ(agent_->Spans()[0].service, "collected");
  EXPECT_EQ(agent_->Spans()[0].operation, "posted");

  // A collector that is not there: the spans are counted as failed, nothing blocks.
  Config gone{.Service = "x", .Collector = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/api/traces"};
  auto r2 = NewTracer(&gone, opts_);
  ASSERT_TRUE(r2.ok());
  r2->tracer->StartSpan("lost")->Finish();
  // Close attempts the post before it returns, so the failure is already counted on the next line.
  r2->tracer->Close();
  EXPECT_EQ(r2->tracer->Stats().FailedToEmit, 1u);
}

// The agent as an executable: ports on its first line, then a JSON line per span.
TEST_F(JaegerTracer, AgentExecutablePrintsPortsThenSpans) {
  // out[0] is the end the test reads; out[1] becomes the agent's standard output.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child only: _exit is reached if execl fails, and it leaves without running the test
  // program's exit handlers.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(JAEGER_TEST_AGENT_PATH, JAEGER_TEST_AGENT_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end, so a read ends with end-of-file if the agent
  // dies instead of blocking forever.
  FILE* in = ::fdopen(out[0], "r");
  ASSERT_NE(in, nullptr);
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof(line), in), nullptr);
  unsigned udp = 0, http = 0;
  // The agent chooses its ports itself, so this line must be read before the tracer can be set up.
  ASSERT_EQ(std::sscanf(line, "udp=%u http=%u", &udp, &http), 2) << line;

  Config cfg{.Service = "printed", .AgentHost = "127.0.0.1", .AgentPort = std::to_string(udp)};
  opts_.SamplingServerURL = "http://127.0.0.1:" + std::to_string(http) + "/sampling";
  auto r = NewTracer(&cfg, opts_);
  ASSERT_TRUE(r.ok());
  tracer_ = r->tracer;
  {
    // The inner block destroys the span, and so reports it, before Close.
    auto s = tracer_->StartSpan("shown");
    s->SetTag("k", "v");
  }
  tracer_->Close();
  // Blocks until the agent has printed the span. A line longer than the buffer would be cut short
  // and fail to parse.
  ASSERT_NE(std::fgets(line, sizeof(line), in), nullptr);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j.at("operation"), "shown");
  EXPECT_EQ(j.at("service"), "printed");
  EXPECT_EQ(j.at("tags").at("k"), "v");
  // Ids are printed as strings; this is a root span, so its parent is "0" and its trace id equals
  // its span id.
  EXPECT_EQ(j.at("parent_id"), "0");
  EXPECT_EQ(j.at("trace_id"), j.at("span_id"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The agent has to catch SIGTERM and exit with 0; being killed by the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(in);
}

}  // namespace
}  // namespace orvex::voduz::jaeger
