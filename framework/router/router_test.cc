/*
 * Tests the router's helpers and the DNS router at three depths. FakeResolver supplies canned
 * answers and logs its calls, so cache hits show up as calls that are absent from the log. The
 * SystemResolver tests go through the machine's real host lookup. TinyDNS answers real UDP packets
 * from its own thread, which exercises the SRV query and parsing code behind NewResolver.
 */
#include "framework/router/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace orvex::router {
namespace {

// A resolver with canned answers that records what it was asked.
class FakeResolver : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    // Logged before the error check, so failed lookups count too; the cache tests depend on that.
    // A default-constructed Error tests false and means success.
    hosts.push_back(host);
    if (host_error) return host_error;
    return addrs;
  }
  Result<std::vector<SRV>> LookupSRV(const std::string& service, const std::string& proto,
                                     const std::string& name) override {
    srv_queries.push_back(service + "|" + proto + "|" + name);
    if (srv_error) return srv_error;
    return records;
  }

  // Tests change the answers and errors between lookups. Nothing here is locked, so the fake suits
  // tests that look up from a single thread.
  std::vector<std::string> addrs;
  std::vector<SRV> records;
  Error host_error;
  Error srv_error;
  std::vector<std::string> hosts;
  std::vector<std::string> srv_queries;
};

TEST(NewQuery, Defaults) {
  QueryOptions q = NewQuery();
  EXPECT_EQ(q.Service, "*");
  EXPECT_EQ(q.Address, "*");
  EXPECT_EQ(q.Gateway, "*");
  EXPECT_EQ(q.Network, "*");
  EXPECT_EQ(q.Router, "*");
  EXPECT_EQ(q.Link, "local");
  q = NewQuery({QueryService("svc"), QueryNetwork("net")});
  EXPECT_EQ(q.Service, "svc");
  EXPECT_EQ(q.Network, "net");
}

TEST(RouterOptions, Defaults) {
  Options a = NewOptions();
  Options b = NewOptions();
  EXPECT_EQ(a.Network, "voduz");
  // Compares pointers: the options hold the process-wide register itself, not an equal one.
  EXPECT_EQ(a.Register, registry::DefaultRegister());
  EXPECT_EQ(a.Logger, logger::DefaultLogger());
  EXPECT_EQ(a.ID.size(), 16u);
  EXPECT_NE(a.ID, b.ID);  // a fresh id per router
  EXPECT_FALSE(a.Precache);
  EXPECT_EQ(NewOptions({Network("other")}).Network, "other");
}

TEST(Hash, CountsTheSixTextsConcatenated) {
  Route a;
  a.Service = "svc";
  a.Address = "10.0.0.1:80";
  a.Link = "local";
  // Differs from a only in Metric and Metadata, which Hash does not read.
  Route b = a;
  b.Metric = 42;
  b.Metadata = metadata::New();
  b.Metadata.Set("k", "v");
  EXPECT_EQ(Hash(a), Hash(b));

  Route moved = a;
  moved.Address = "10.0.0.1";
  moved.Gateway = ":80";  // same concatenation
  EXPECT_EQ(Hash(a), Hash(moved));

  Route other = a;
  other.Address = "10.0.0.2:80";
  EXPECT_NE(Hash(a), Hash(other));

  Route one;
  one.Service = "a";
  EXPECT_EQ(Hash(one), 0xaf63bd4c8601b7beULL);  // 64-bit FNV-1 of "a"
  // With all fields empty no byte is mixed in, and the starting value comes back.
  EXPECT_EQ(Hash(Route{}), 14695981039346656037ULL);
}

TEST(EventType, Text) {
  EXPECT_EQ(Create.String(), "create");
  EXPECT_EQ(Delete.String(), "delete");
  EXPECT_EQ(Update.String(), "update");
  EXPECT_EQ(EventType(7).String(), "unknown");
  EXPECT_EQ(EventType(-1).String(), "unknown");
}

// The failing rows cover a missing port, too many colons, text after the closing bracket, a stray
// bracket and empty input. An empty host or an empty port is accepted.
TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:8080", true, "localhost", "8080"},
      {"[::1]:53", true, "::1", "53"},
      {"h:", true, "h", ""},
      {":80", true, "", "80"},
      {"svc", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:1", false, "", ""},
      {"a[b:1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& tc : cases) {
    auto r = SplitHostPort(tc.in);
    ASSERT_EQ(r.ok(), tc.ok) << tc.in;
    // A failed result holds no pair to look at.
    if (!tc.ok) continue;
    EXPECT_EQ(r->first, tc.host) << tc.in;
    EXPECT_EQ(r->second, tc.port) << tc.in;
  }
  // The message carries the address that was refused as well as the reason.
  EXPECT_EQ(SplitHostPort("svc").error().Text(), "address svc: missing port in address");
}

// Covers a numeric port, a named port and a bracketed literal, each looked up twice to show which
// calls reach the resolver.
TEST(DNSRouter, HostWithPortResolvesAddresses) {
  auto res = std::make_shared<FakeResolver>();
  res->addrs = {"127.0.0.1", "::1"};
  auto r = NewDNSRouter(res);
  struct Case {
    const char* service;
    std::vector<std::string> want;
  } cases[] = {
      {"localhost:8080", {"127.0.0.1:8080", "::1:8080"}},
      {"localhost:http", {"127.0.0.1:0", "::1:0"}},  // a named port counts as 0
      {"[::1]:+7", {"::1:7"}},  // a literal address is not resolved
  };
  for (const auto& tc : cases) {
    auto routes = r->Lookup({QueryService(tc.service)});
    ASSERT_TRUE(routes.ok()) << tc.service;
    std::vector<std::string> got;
    for (const auto& route : *routes) {
      got.push_back(route.Address);
      EXPECT_EQ(route.Service, tc.service);
      // Host routes leave Network empty, unlike SRV routes, which carry the router's.
      EXPECT_EQ(route.Network, "");
      EXPECT_EQ(route.Metric, 0);
    }
    EXPECT_EQ(got, tc.want) << tc.service;
  }
  // Each host name once: the second lookup of each service comes from the cache.
  for (const auto& tc : cases) ASSERT_TRUE(r->Lookup({QueryService(tc.service)}).ok());
  // Two entries because the cache key is the whole service text: "localhost:8080" and
  // "localhost:http" each miss once. The literal adds none.
  EXPECT_EQ(res->hosts, (std::vector<std::string>{"localhost", "localhost"}));
  EXPECT_TRUE(res->srv_queries.empty());
}

TEST(DNSRouter, AnswersFromTheCacheForTheirTTL) {
  auto res = std::make_shared<FakeResolver>();
  // The last value of each record is its TTL, 1 and 30 seconds; the smaller one governs the whole
  // answer.
  res->records = {{"a.example", 8080, 1, 1, 1}, {"b.example", 9090, 2, 1, 30}};
  auto r = NewDNSRouter(res);
  // All six calls must finish within the one-second TTL for the count below to hold.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r->Lookup({QueryService("greeter")}).ok());
  EXPECT_EQ(res->srv_queries.size(), 1u);  // six calls, one query
  // The smallest TTL of the answer (1 s) bounds how long it is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(r->Lookup({QueryService("greeter")}).ok());
  EXPECT_EQ(res->srv_queries.size(), 2u);
  // A TTL of 0 is not cached, nor is an error; Init (a new network) starts afresh.
  res->records = {{"a.example", 8080, 1, 1, 0}};
  // Init returns an Error, so false means success.
  ASSERT_FALSE(r->Init({Network("other")}));
  ASSERT_TRUE(r->Lookup({QueryService("greeter")}).ok());
  ASSERT_TRUE(r->Lookup({QueryService("greeter")}).ok());
  // Two queries from before Init, plus one for each of the two lookups whose TTL of 0 was not
  // stored.
  EXPECT_EQ(res->srv_queries.size(), 4u);
  res->host_error = Error::New("no such host");
  EXPECT_FALSE(r->Lookup({QueryService("h:1")}).ok());
  EXPECT_FALSE(r->Lookup({QueryService("h:1")}).ok());
  // Both failing lookups reached the resolver.
  EXPECT_EQ(res->hosts.size(), 2u);
}

// "h:1" takes the address path and "h" the SRV path, so both error returns of Lookup are covered.
TEST(DNSRouter, ResolverErrorsPassThroughUnchanged) {
  auto res = std::make_shared<FakeResolver>();
  res->host_error = Error::New("no such host");
  res->srv_error = Error::New("no srv");
  auto r = NewDNSRouter(res);
  auto a = r->Lookup({QueryService("h:1")});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(res->host_error));
  auto b = r->Lookup({QueryService("h")});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(res->srv_error));
}

TEST(DNSRouter, BareNameQueriesSRVInTheRoutersNetwork) {
  auto res = std::make_shared<FakeResolver>();
  // TTL is left out and stays -1, so the routes are cached for kDNSCacheTTL.
  res->records = {{"a.example", 8080, 1, 1}, {"b.example", 9090, 2, 1}};
  auto r = NewDNSRouter(res);
  // QueryNetwork has no effect on the DNS router; the SRV name is built from the router's Network
  // option.
  auto routes = r->Lookup({QueryService("greeter"), QueryNetwork("ignored")});
  ASSERT_TRUE(routes.ok());
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].Address, "a.example:8080");
  EXPECT_EQ((*routes)[1].Address, "b.example:9090");
  for (const auto& route : *routes) {
    EXPECT_EQ(route.Service, "greeter");
    EXPECT_EQ(route.Network, "voduz");
  }
  ASSERT_FALSE(r->Init({Network("mesh")}));
  ASSERT_TRUE(r->Lookup({QueryService("greeter")}).ok());
  // The second query shows that Init changed the network and that the earlier answer was not
  // reused.
  EXPECT_EQ(res->srv_queries, (std::vector<std::string>{"greeter|tcp|voduz", "greeter|tcp|mesh"}));
}

TEST(DNSRouter, Identity) {
  auto r = NewRouter({Name("r1")});
  EXPECT_EQ(r->String(), "dns");
  EXPECT_EQ(r->Name(), "r1");
  EXPECT_EQ(r->Table(), nullptr);
  auto w = r->Watch();
  // Having no watcher is reported as success with a null pointer.
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, nullptr);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(DefaultRouter()->String(), "dns");
  // Both calls must return the same instance, not merely equal routers.
  EXPECT_EQ(DefaultRouter(), DefaultRouter());
}

TEST(SystemResolver, LocalhostWithPort) {
  auto routes = NewRouter()->Lookup({QueryService("localhost:8080")});
  ASSERT_TRUE(routes.ok()) << routes.error().Text();
  ASSERT_FALSE(routes->empty());
  bool v4 = false;
  for (const auto& route : *routes) {
    EXPECT_EQ(route.Service, "localhost:8080");
    // Which address families come back depends on the machine, so either loopback address is
    // accepted, but IPv4 must be among them.
    EXPECT_TRUE(route.Address == "127.0.0.1:8080" || route.Address == "::1:8080") << route.Address;
    v4 = v4 || route.Address == "127.0.0.1:8080";
  }
  EXPECT_TRUE(v4);
}

TEST(SystemResolver, UnknownHostIsAnError) {
  // The .invalid top-level domain is reserved and never resolves.
  auto routes = NewRouter()->Lookup({QueryService("no-such-host.invalid:1")});
  EXPECT_FALSE(routes.ok());
}

// A one-zone DNS server on 127.0.0.1 over UDP: answers SRV queries for the names it knows,
// NXDOMAIN for everything else, and records the names asked for.
class TinyDNS {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back; parallel test runs do not collide.
  TinyDNS() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_ = eventfd(0, 0);
    // Started last, because Serve uses both descriptors from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyDNS() {
    // An eventfd takes writes of eight bytes; this one makes stop_ readable and wakes the poll in
    // Serve.
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    // The join comes before the closes, so the thread never polls a descriptor that is already
    // closed.
    thread_.join();
    close(fd_);
    close(stop_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Add(const std::string& name, std::vector<SRV> records) {
    // Serve runs from construction on, so names added later need the lock. Adding a name again
    // replaces its records.
    std::lock_guard lk(mu_);
    zone_[name] = std::move(records);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  // DNS numbers are big-endian: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  static void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  // Writes each label after its length and ends with a zero byte: "node1.voduz" becomes 5 "node1"
  // 5 "voduz" 0, 13 bytes.
  static void PutName(std::string& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out.append(name, start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
  }

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Waits without a timeout for a query or the stop signal; the stop signal wins when both are
      // ready.
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // The shortest question is 17 bytes: a 12-byte header, the zero label, and two bytes each
      // for type and class.
      if (n < 17) continue;
      // Question: labels from offset 12, then type and class.
      std::string name;
      size_t pos = 12;
      while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
        // Read as unsigned, since a plain char may be negative for bytes above 127.
        const size_t l = static_cast<unsigned char>(buf[pos]);
        if (!name.empty()) name.push_back('.');
        name.append(buf + pos + 1, l);
        pos += l + 1;
      }
      // For "_greeter._tcp.voduz" the labels take 20 bytes, so pos ends at 32 and qend is 37.
      const size_t qend = pos + 5;  // zero label, type, class
      std::vector<SRV> records;
      bool known = false;
      {
        // The records are copied out under the lock, and the reply is built and sent without it.
        std::lock_guard lk(mu_);
        asked_.push_back(name);
        if (auto it = zone_.find(name); it != zone_.end()) {
          known = true;
          records = it->second;
        }
      }
      // The client matches a reply to its query by this id, so it is echoed.
      std::string out(buf, 2);                          // id
      // The two values differ only in the low four bits, the response code: 0 for success, 3 for
      // NXDOMAIN.
      Put16(out, known ? 0x8180 : 0x8183);              // response, RD, RA, rcode
      Put16(out, 1);                                    // questions
      Put16(out, static_cast<uint16_t>(records.size()));  // answers
      // The counts of the authority and additional sections, both empty.
      Put16(out, 0);
      Put16(out, 0);
      out.append(buf + 12, qend - 12);
      for (const auto& r : records) {
        // The two top bits mark a compression pointer and the rest is the offset, 12, where the
        // question's name starts.
        Put16(out, 0xc00c);  // name: pointer to the question
        Put16(out, 33);      // SRV
        Put16(out, 1);       // IN
        // The TTL, 60 seconds. The explicit length is needed because the text starts with zero
        // bytes, which would end a C string.
        out.append("\0\0\0\x3c", 4);
        // Built apart because its length has to be written before it: 6 fixed bytes plus the
        // encoded target, 19 for "node1.voduz".
        std::string rdata;
        Put16(rdata, r.Priority);
        Put16(rdata, r.Weight);
        Put16(rdata, r.Port);
        PutName(rdata, r.Target);
        Put16(out, static_cast<uint16_t>(rdata.size()));
        out += rdata;
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  // Guards zone_ and asked_, which the test and the server thread share; mutable so that the const
  // Asked can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SRV>> zone_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

TEST(DNSResolver, SRVOverTheWire) {
  TinyDNS dns;
  // The zone is keyed by the full query name, in which service and protocol carry a leading
  // underscore.
  dns.Add("_greeter._tcp.voduz", {{"node1.voduz", 8080, 10, 5}, {"node2.voduz", 8081, 20, 5}});
  auto r = NewDNSRouter(NewResolver({dns.Address()}));
  auto routes = r->Lookup({QueryService("greeter")});
  ASSERT_TRUE(routes.ok()) << routes.error().Text();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].Address, "node1.voduz:8080");
  EXPECT_EQ((*routes)[1].Address, "node2.voduz:8081");
  EXPECT_EQ((*routes)[0].Network, "voduz");
  // Looks only at the first name asked, so a repeated query would not fail the test.
  EXPECT_EQ(dns.Asked().front(), "_greeter._tcp.voduz");
  // Asks the resolver directly because a Route does not carry the TTL.
  auto records = NewResolver({dns.Address()})->LookupSRV("greeter", "tcp", "voduz");
  ASSERT_TRUE(records.ok());
  EXPECT_EQ((*records)[0].TTL, 60);  // what the answer says
}

TEST(DNSResolver, SRVNameErrorIsReturned) {
  TinyDNS dns;
  // The zone is empty, so the server answers NXDOMAIN.
  auto records = NewResolver({dns.Address()})->LookupSRV("missing", "tcp", "voduz");
  ASSERT_FALSE(records.ok());
  // The error must show the full name queried, not just the service.
  EXPECT_NE(records.error().Text().find("_missing._tcp.voduz"), std::string::npos)
      << records.error().Text();
}

}  // namespace
}  // namespace orvex::router
