// Many threads start, tag, propagate and finish spans while the reporter sends and the sampler
// refreshes; every span is accounted for and everything that was sent arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/jaeger/test_agent.h"

namespace orvex::voduz::jaeger {
namespace {

using namespace std::chrono_literals;
namespace ot = opentracing;

// One carrier for both directions, so that what Inject writes Extract can read back.
struct MapCarrier : ot::TextMapReader, ot::TextMapWriter {
  std::map<std::string, std::string> m;
  ot::expected<void> Set(ot::string_view k, ot::string_view v) const override {
    // The OpenTracing interface declares Set const, so the map is reached by casting that away;
    // the carriers in this test are not const objects.
    const_cast<MapCarrier*>(this)->m[std::string(k)] = std::string(v);
    return {};
  }
  ot::expected<void> ForeachKey(std::function<ot::expected<void>(ot::string_view, ot::string_view)> f) const override {
    for (const auto& [k, v] : m) {
      // The first error from the callback ends the walk and is handed back.
      if (auto r = f(k, v); !r) return r;
    }
    return {};
  }
};

TEST(JaegerConcurrency, ThreadsFinishSpansWhileTheReporterSends) {
  auto agent = TestAgent::Start();
  ASSERT_TRUE(agent);
  Config cfg{.Service = "busy", .AgentHost = "127.0.0.1", .AgentPort = std::to_string(agent->UdpPort())};
  Options opts;
  // One-millisecond intervals make sends and strategy fetches overlap with the workers' spans.
  opts.BufferFlushInterval = 1ms;
  opts.SamplingRefreshInterval = 1ms;
  opts.SamplingServerURL = agent->SamplingURL();
  auto r = NewTracer(&cfg, opts);
  ASSERT_TRUE(r.ok());
  auto t = r->tracer;

  constexpr int kThreads = 8, kPerThread = 300;
  std::atomic<bool> done{false};
  // Reads the counters and the sampler for as long as the workers run, so these reads compete with
  // the threads that update them.
  std::thread watcher([&] {
    while (!done.load()) {
      (void)t->Stats();
      (void)t->Sampler();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        auto root = t->StartSpan("root");
        root->SetBaggageItem("worker", std::to_string(w));
        MapCarrier c;
        ASSERT_TRUE(t->Inject(root->context(), static_cast<const ot::TextMapWriter&>(c)));
        auto parent = t->Extract(static_cast<const ot::TextMapReader&>(c));
        // Two checks: extraction did not fail, and it found a context, since a carrier without one
        // gives a null pointer.
        ASSERT_TRUE(parent && *parent);
        auto child = t->StartSpan("child", {ot::ChildOf(parent->get())});
        child->SetTag("i", i);
        child->Log({{"worker", w}});
        EXPECT_EQ(child->BaggageItem("worker"), std::to_string(w));
        child->Finish();
        root->Finish();
      }
    });
  }
  for (auto& th : workers) th.join();
  done = true;
  watcher.join();
  // Close comes after the joins, so no span here finishes on a closed tracer and DroppedClosed has
  // no part in the sums below.
  ASSERT_FALSE(r->closer());

  auto s = t->Stats();
  // Each pass finishes a root and a child: 2 * 8 * 300 = 4800 spans.
  const uint64_t total = 2 * kThreads * kPerThread;
  EXPECT_EQ(s.SpansQueued + s.DroppedQueueFull, total);
  // Close has emptied the queue, so each queued span must have ended as sent, failed or too large.
  EXPECT_EQ(s.SpansSent + s.FailedToEmit + s.DroppedTooLarge, s.SpansQueued);
  EXPECT_EQ(s.FailedToEmit, 0u);
  // The socket accepting a datagram does not mean the agent has read it yet, hence the wait.
  EXPECT_TRUE(agent->WaitForSpans(s.SpansSent, 20s)) << agent->Spans().size() << " of " << s.SpansSent;
  EXPECT_EQ(agent->BadDatagrams(), 0u);
}

}  // namespace
}  // namespace orvex::voduz::jaeger
