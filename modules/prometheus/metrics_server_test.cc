#include "modules/prometheus/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "modules/prometheus/http_get_for_test.h"
#include "modules/prometheus/prometheus.h"

namespace orvex::prometheusmeter {
namespace {

using testutil::Header;
using testutil::HttpGet;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MetricsServer, ServesWriteOutputAtItsPathOnly) {
  auto m = NewMeter({meter::Labels("type", "grpc")});
  m->Counter("server_request_total", {"endpoint", "/a.B/C"})->Inc();
  MetricsServer server(m, "127.0.0.1:0");
  EXPECT_EQ(server.Port(), 0);  // nothing listens before Start
  ASSERT_FALSE(server.Start());
  ASSERT_GT(server.Port(), 0);

  auto r = HttpGet(server.Port(), "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(Header(*r, "Content-Type"), StartsWith("text/plain; version=0.0.4"));
  std::ostringstream want;
  // The bodies can be compared whole because Init was never called: no process collectors are
  // registered, whose values could change between two writes.
  ASSERT_FALSE(m->Write(want));
  EXPECT_EQ(r->body, want.str());
  EXPECT_THAT(r->body, HasSubstr(R"(voduz_server_request_total{voduz_endpoint="/a.B/C",voduz_type="grpc"} 1)"));

  for (const char* path : {"/", "/metricsx", "/metrics/x", "/other", "/Metrics"}) {
    auto miss = HttpGet(server.Port(), path);
    ASSERT_TRUE(miss) << path;
    EXPECT_EQ(miss->status, 404) << path;
  }
  // The method is refused before the path is looked at, so even the served path answers 405.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto other = testutil::HttpRequest(server.Port(), method, "/metrics");
    ASSERT_TRUE(other) << method;
    EXPECT_EQ(other->status, 405) << method;
  }
  EXPECT_TRUE(server.Start()) << "a second Start must fail";

  // Kept because Stop sets Port() back to 0.
  const int port = server.Port();
  server.Stop();
  EXPECT_EQ(server.Port(), 0);
  EXPECT_FALSE(HttpGet(port, "/metrics")) << "still served after Stop";
  server.Stop();  // a second Stop does nothing
}

TEST(MetricsServer, OwnPathAndRestart) {
  auto m = NewMeter();
  m->Counter("x")->Inc();
  MetricsServer server(m, "localhost:0", "/custom/path");
  // The second round needs a fresh handler from Start, since the drained one would answer 503; the
  // port is read again because it may differ.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(server.Start()) << round;
    auto r = HttpGet(server.Port(), "/custom/path");
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->body, "# TYPE voduz_x gauge\nvoduz_x 1\n") << round;
    EXPECT_EQ(HttpGet(server.Port(), "/metrics")->status, 404) << round;
    server.Stop();
  }
}

TEST(MetricsServer, AddressForms) {
  for (const char* address : {"127.0.0.1:0", "localhost:0", ":0", "0.0.0.0:0"}) {
    MetricsServer server(NewMeter(), address);
    ASSERT_FALSE(server.Start()) << address;
    auto r = HttpGet(server.Port(), "/metrics");
    ASSERT_TRUE(r) << address;
    EXPECT_EQ(r->status, 200) << address;
    server.Stop();
  }
}

// Made before the default meter is replaced (as before the presets' start-up), the endpoint
// without a meter of its own serves whatever is the default when it is scraped.
TEST(MetricsServer, WithoutAMeterServesTheDefaultMeterOfTheMoment) {
  const std::shared_ptr<meter::Meter> before = meter::DefaultMeter();
  MetricsServer server("127.0.0.1:0");
  ASSERT_FALSE(server.Start());
  auto m = NewMeter();
  m->Counter("late_total")->Inc();
  meter::SetDefaultMeter(m);
  auto r = HttpGet(server.Port(), "/metrics");
  meter::SetDefaultMeter(before);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("late_total 1"));
}

TEST(MetricsServer, RejectsBadSettings) {
  struct Case {
    std::string address, path;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "/metrics"},        {"127.0.0.1:99999", "/metrics"}, {"127.0.0.1:-1", "/metrics"},
      {"127.0.0.1:8x", "/metrics"},     {"example.invalid:0", "/metrics"}, {"[zz]:0", "/metrics"},
      {"127.0.0.1:0", "metrics"},       {"127.0.0.1:0", ""},
  };
  for (const auto& c : cases) {
    MetricsServer server(NewMeter(), c.address, c.path);
    EXPECT_TRUE(server.Start()) << c.address << " " << c.path;
    EXPECT_EQ(server.Port(), 0);
  }
  for (const MetricsServer::Limits& bad : {MetricsServer::Limits{.Threads = 0}, MetricsServer::Limits{.Queued = -1},
                                           MetricsServer::Limits{.RequestTimeout = std::chrono::milliseconds(0)}}) {
    EXPECT_TRUE(MetricsServer(NewMeter(), "127.0.0.1:0", "/metrics", bad).Start());
  }
}

TEST(MetricsServer, PortInUseFails) {
  MetricsServer first(NewMeter(), "127.0.0.1:0");
  ASSERT_FALSE(first.Start());
  MetricsServer second(NewMeter(), "127.0.0.1:" + std::to_string(first.Port()));
  const Error err = second.Start();
  EXPECT_TRUE(err);
  // This prefix shows that the address was accepted and listening itself failed.
  EXPECT_THAT(err.Text(), HasSubstr("metrics server: listen on"));
}

// A connected TCP socket to 127.0.0.1:port, closed when it goes; -1 inside when it could not
// connect. `rcvbuf` > 0 shrinks the receive buffer first (a reader that takes little at a time).
class Peer {
 public:
  explicit Peer(int port, int rcvbuf = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view text) {
    return ok() && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Up to `n` bytes, waiting at most `limit`; empty on EOF, error or time-out.
  std::string Recv(size_t n, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (!ok() || poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    std::string buf(n, '\0');
    const ssize_t got = recv(fd_, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  // Whether the server closed the connection (EOF or reset) within `limit`, discarding what it sent.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (ok()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Peers that open connections and send an unfinished request line hold no thread a scrape needs:
// with 50 of them connected every scrape still answers, and each idle peer is closed once its
// request time is up.
TEST(MetricsServer, IdlePeersDoNotBlockScrapes) {
  auto m = NewMeter();
  m->Counter("x")->Inc();
  MetricsServer server(m, "127.0.0.1:0");
  ASSERT_FALSE(server.Start());
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_TRUE(idle.back()->Send("GET /metr")) << i;
  }
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = HttpGet(server.Port(), "/metrics");
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 20) << "scrapes failed while 50 idle peers were connected";
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i]->ClosedWithin(std::chrono::seconds(8))) << "idle peer " << i << " was kept open";
  }
  server.Stop();
}

// The request time counts from the start: a peer trickling one byte every 100 ms never completes
// a request line and is closed at the timeout, not kept open by each byte.
TEST(MetricsServer, TricklingPeerIsClosedAtTheRequestTimeout) {
  MetricsServer server(NewMeter(), "127.0.0.1:0", "/metrics", {.RequestTimeout = std::chrono::milliseconds(1000)});
  ASSERT_FALSE(server.Start());
  Peer peer(server.Port());
  ASSERT_TRUE(peer.ok());
  // 10 s at one byte per 100 ms. Appended: `"GET /metrics?" + std::string(100, 'a')` makes g++ 12
  // -O3 warn that the inlined insert copies out of the small-string buffer (-Warray-bounds), a
  // false positive of its flow analysis; the text is the same.
  std::string line = "GET /metrics?";
  line.append(100, 'a');
  size_t sent = 0;
  while (sent < line.size() && peer.Send(line.substr(sent, 1))) {
    ++sent;
    if (peer.ClosedWithin(std::chrono::milliseconds(100))) break;
  }
  EXPECT_LT(sent, 60u) << "a trickling peer was served past three times its request timeout";
  server.Stop();
}

// A reader that takes a few bytes and then nothing holds a scrape in progress: Stop still
// returns by its deadline (plus civetweb's own stop), and cuts that scrape.
TEST(MetricsServer, SlowReaderDoesNotHoldStop) {
  auto m = NewMeter();
  const std::string big(1 << 20, 'v');
  for (int i = 0; i < 24; ++i) m->Counter(std::string("big").append(std::to_string(i)), {"v", big})->Inc();
  MetricsServer server(m, "127.0.0.1:0");
  ASSERT_FALSE(server.Start());
  Peer reader(server.Port(), /*rcvbuf=*/4096);
  ASSERT_TRUE(reader.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(reader.Recv(9, std::chrono::seconds(30)), "HTTP/1.1 ") << "the scrape never began";

  const auto began = std::chrono::steady_clock::now();
  std::future<void> stopped =
      std::async(std::launch::async, [&] { server.Stop(began + std::chrono::milliseconds(500)); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "Stop waited for the slow reader";
  if (!in_time) reader.Close();  // lets a Stop without a bound return, so that the test ends
  stopped.wait();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(4)) << "Stop returned " << took.count() / 1000000 << " ms after it began";
  EXPECT_TRUE(reader.ClosedWithin(std::chrono::seconds(10))) << "the cut scrape's connection stayed open";
  EXPECT_EQ(server.Port(), 0);
}

}  // namespace
}  // namespace orvex::prometheusmeter
