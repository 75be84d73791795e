// Many threads creating, updating and writing metrics at once, and the endpoint scraped while it
// stops. Run under ThreadSanitizer too (label concurrency).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "modules/prometheus/http_get_for_test.h"
#include "modules/prometheus/metrics_server.h"
#include "modules/prometheus/prometheus.h"

namespace orvex::prometheusmeter {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;
constexpr int kEndpoints = 20;

// Every thread walks the same endpoints through its own clone (the gRPC server's pattern) while
// two threads write; each endpoint's counter must end with every increment, exactly once per
// series in the output.
TEST(PrometheusMeterConcurrency, LookupsUpdatesAndWritesAtOnce) {
  auto base = NewMeter({meter::WriteProcessMetrics(true)});
  ASSERT_FALSE(base->Init());
  std::latch go(kThreads + 2);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  std::atomic<int> writes{0};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      go.arrive_and_wait();
      while (!done.load()) {
        std::ostringstream out;
        EXPECT_FALSE(base->Write(out));
        writes.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto m = base->Clone({meter::Labels("type", "grpc")});
      go.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const std::string ep = "/svc.S/M" + std::to_string((r + t) % kEndpoints);
        m->Counter("inflight", {"endpoint", ep})->Inc();
        m->Summary("latency", {"endpoint", ep})->Update(r);
        m->SummaryExt("window", std::chrono::seconds(10), {}, {"endpoint", ep})->Update(r);
        m->Histogram("duration", {"endpoint", ep})->Update(0.001 * r);
        m->Gauge("g", [] { return 1.0; }, {"endpoint", ep});
        m->FloatCounter("f", {"endpoint", ep})->Add(0.5);
        m->Counter("inflight", {"endpoint", ep})->Dec();
        m->Counter("total", {"code", "0", "endpoint", ep})->Inc();
      }
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  for (auto& w : writers) w.join();
  EXPECT_GT(writes.load(), 0);

  auto m = base->Clone({meter::Labels("type", "grpc")});
  uint64_t total = 0;
  for (int e = 0; e < kEndpoints; ++e) {
    const std::string ep = "/svc.S/M" + std::to_string(e);
    total += m->Counter("total", {"endpoint", ep, "code", "0"})->Get();
    EXPECT_EQ(m->Counter("inflight", {"endpoint", ep})->Get(), 0u) << ep;
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kRounds);

  std::ostringstream out;
  ASSERT_FALSE(base->Write(out));
  std::map<std::string, int> series;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') ++series[line.substr(0, line.rfind(' '))];
  }
  for (const auto& [s, n] : series) EXPECT_EQ(n, 1) << s;
  EXPECT_EQ(series.count(R"(voduz_total{voduz_code="0",voduz_endpoint="/svc.S/M0",voduz_type="grpc"})"), 1u);
}

// Scrapers keep scraping while Stop runs; one scrape is held inside Write (by a gauge that waits)
// until a scraper sees that the stop is under way (a 503 or no answer). Stop must return, the
// held scrape must be answered in full, every other answer is whole (200 or 503) or none at all,
// and afterwards nothing answers.
TEST(MetricsServerConcurrency, StopWhileScraping) {
  auto m = NewMeter();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false, stop_seen = false;
  m->Gauge("hold", [&] {
    std::unique_lock lk(mu);
    if (!held) {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return 1.0;
  });
  // Appended: g++ 12 at -O3 warns falsely on `"c" + std::string` (-Wstringop-overflow).
  for (int i = 0; i < 100; ++i) m->Counter(std::string("c").append(std::to_string(i)))->Inc();

  MetricsServer server(m, "127.0.0.1:0");
  ASSERT_FALSE(server.Start());
  const int port = server.Port();
  std::optional<testutil::HttpReply> held_reply;
  std::thread held_scraper([&] { held_reply = testutil::HttpGet(port, "/metrics"); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  std::atomic<bool> stopping{false}, stop_scraping{false};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.emplace_back([&] {
      while (!stop_scraping.load()) {
        const bool during_stop = stopping.load();
        auto r = testutil::HttpGet(port, "/metrics");
        if (r) {
          EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
          if (r->status == 200) {
            EXPECT_THAT(r->body, ::testing::HasSubstr("voduz_c99 1\n"));
          }
        }
        if (during_stop && (!r || r->status == 503)) {
          std::lock_guard lk(mu);
          stop_seen = true;
          cv.notify_all();
        }
      }
    });
  }
  std::thread stopper([&] {
    stopping.store(true);
    server.Stop();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stop_seen; });
    release = true;
  }
  cv.notify_all();
  stopper.join();
  held_scraper.join();
  EXPECT_EQ(server.Port(), 0);
  ASSERT_TRUE(held_reply) << "the scrape in progress was cut";
  EXPECT_EQ(held_reply->status, 200);
  EXPECT_THAT(held_reply->body, ::testing::HasSubstr("voduz_hold 1\n"));
  EXPECT_THAT(held_reply->body, ::testing::HasSubstr("voduz_c99 1\n"));
  stop_scraping.store(true);
  for (auto& s : scrapers) s.join();
  EXPECT_FALSE(testutil::HttpGet(port, "/metrics"));
}

}  // namespace
}  // namespace orvex::prometheusmeter
