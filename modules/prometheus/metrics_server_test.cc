/*
 * Exercises the metrics endpoint end to end: a server is started on loopback, real HTTP requests
 * go to it, and the replies are checked against the meter's own output. Servers bind port 0 and
 * the tests ask Port() for the one chosen, so no fixed port has to be free. An Error converts to
 * true when it holds a failure, hence ASSERT_FALSE around a Start that must succeed.
 */
#include "modules/prometheus/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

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

TEST(MetricsServer, RejectsBadSettings) {
  struct Case {
    std::string address, path;
  };
  // 99999 exceeds 65535, "-1" does not parse as unsigned, "8x" leaves a character unread, and host
  // names other than localhost are not resolved. "[zz]" fails address parsing before IPv6 support
  // is checked, so it is refused in either build.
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
  EXPECT_TRUE(MetricsServer(nullptr, "127.0.0.1:0").Start());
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

}  // namespace
}  // namespace orvex::prometheusmeter
