// Many threads start and finish spans while the sensor sends to the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "modules/instana/instana.h"
#include "modules/instana/testing/test_agent.h"

namespace orvex::instanatracer {
namespace {

using testing::TestAgent;

constexpr int kThreads = 8;
constexpr int kSpansPerThread = 300;
constexpr size_t kTotal = size_t(kThreads) * kSpansPerThread;

std::shared_ptr<Tracer> TracerFor(uint16_t port, size_t queue) {
  auto so = std::make_shared<SensorOptions>();
  so->AgentHost = "127.0.0.1";
  so->AgentPort = port;
  so->QueueSize = queue;
  so->BatchSize = 16;
  so->FlushInterval = std::chrono::milliseconds(1);
  so->FlushTimeout = std::chrono::seconds(30);
  auto t = NewTracer({SensorOptionsOption(so), ServiceName("concurrent")});
  EXPECT_FALSE(t->Init());
  return t;
}

// Each thread serves "calls": a server span, a client span inside it, labels, status.
void Work(Tracer& t, int thread) {
  for (int i = 0; i < kSpansPerThread / 2; ++i) {
    auto [ctx, server] = t.Start(
        Background(), "serve",
        {tracer::WithSpanKind(tracer::SpanKindServer), tracer::WithSpanLabels({"thread", thread})});
    auto [cctx, client] = t.Start(ctx, "call", {tracer::WithSpanKind(tracer::SpanKindClient)});
    client->AddLabels({"i", i});
    if (i % 7 == 0) client->SetStatus(tracer::SpanStatusError, "failed");
    client->Finish();
    server->Finish();
  }
}

void RunThreads(Tracer& t) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&t, i] { Work(t, i); });
  for (auto& th : threads) th.join();
}

TEST(InstanaConcurrency, EverySpanArrivesOnceWhenTheQueueHasRoom) {
  TestAgent agent;
  auto t = TracerFor(agent.port(), kTotal);
  RunThreads(*t);
  ASSERT_FALSE(t->Flush(Background()));
  SensorStats st = t->sensor()->Stats();
  EXPECT_EQ(st.Finished, kTotal);
  EXPECT_EQ(st.Sent, kTotal);
  EXPECT_EQ(st.Dropped(), 0u);
  auto spans = agent.Spans();
  ASSERT_EQ(spans.size(), kTotal);
  std::set<std::string> ids;
  for (const auto& s : spans) ids.insert(s["spanId"].get<std::string>());
  EXPECT_EQ(ids.size(), kTotal);
}

// A queue far smaller than the burst: spans are dropped, never waited for, and every span is
// counted exactly once.
TEST(InstanaConcurrency, SmallQueueDropsAndCountsEverySpan) {
  TestAgent agent;
  auto t = TracerFor(agent.port(), 8);
  RunThreads(*t);
  ASSERT_FALSE(t->Flush(Background()));
  SensorStats st = t->sensor()->Stats();
  EXPECT_EQ(st.Finished, kTotal);
  EXPECT_EQ(st.Sent + st.DroppedQueueFull, kTotal);
  EXPECT_EQ(st.DroppedSendFailed + st.DroppedClosed, 0u);
  EXPECT_EQ(agent.Spans().size(), st.Sent);
}

// Closing while threads still finish spans: nothing hangs, and every span is counted.
TEST(InstanaConcurrency, CloseWhileFinishing) {
  TestAgent agent;
  auto t = TracerFor(agent.port(), 64);
  std::thread closer([&] { t->sensor()->Close(std::chrono::milliseconds(5)); });
  RunThreads(*t);
  closer.join();
  SensorStats st = t->sensor()->Stats();
  EXPECT_EQ(st.Finished, kTotal);
  EXPECT_EQ(st.Sent + st.Dropped(), kTotal);
}

}  // namespace
}  // namespace orvex::instanatracer
