// The DNS lookups of the default router: getaddrinfo for hosts; c-ares (or, when the build has
// no c-ares, libresolv) for SRV records.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/router/router.h"

#if ORVEX_ROUTER_CARES
#include <arpa/nameser.h>
#include <ares.h>
#include <poll.h>
#else
#include <arpa/nameser.h>
#include <resolv.h>
#endif

namespace orvex::router {
namespace {

// Gives the addresses as numeric text in the order getaddrinfo returned them, IPv4 and IPv6 mixed.
// Entries of another family are skipped, so a successful result can be an empty list.
Result<std::vector<std::string>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  // Taken only after the error check, because a failed getaddrinfo leaves no list to free. The
  // guard then covers each later way out.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  return out;
}

std::string SRVName(const std::string& service, const std::string& proto,
                    const std::string& name) {
  // The name is used as it stands only when both parts are empty, for a caller that already has
  // the full record name. Otherwise "grpc", "tcp" and "example.com" give "_grpc._tcp.example.com".
  if (service.empty() && proto.empty()) return name;
  return fmt::format("_{}._{}.{}", service, proto, name);
}

#if ORVEX_ROUTER_CARES

// The smallest time to live of the SRV records in a DNS answer (RFC 1035 wire form); -1 when the
// answer holds none or cannot be read.
int64_t MinSRVTTL(const unsigned char* buf, int len) {
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  // The fixed DNS header is 12 bytes long; the question section starts right after it.
  size_t pos = 12;
  // Reads two bytes in network order, so 0x01 0x2c gives 300. It checks no bounds: callers must
  // make sure that at + 1 lies inside the buffer.
  auto u16 = [&](size_t at) { return static_cast<unsigned>(buf[at] << 8 | buf[at + 1]); };
  // Moves pos past one encoded name and returns false when the name runs off the end. Labels are a
  // length byte plus that many bytes, so "foo" takes 3 f o o 0, five bytes. A byte with both top
  // bits set starts a two-byte compression pointer, which ends the name.
  auto skip_name = [&]() -> bool {
    while (pos < n) {
      const unsigned char l = buf[pos];
      if ((l & 0xc0) == 0xc0) {
        pos += 2;
        return pos <= n;
      }
      pos += 1u + l;
      if (l == 0) return pos <= n;
    }
    return false;
  };
  if (n < 12) return -1;
  const unsigned questions = u16(4);
  const unsigned answers = u16(6);
  for (unsigned i = 0; i < questions; ++i) {
    if (!skip_name() || pos + 4 > n) return -1;
    pos += 4;
  }
  int64_t ttl = -1;
  for (unsigned i = 0; i < answers; ++i) {
    // Ten fixed bytes follow the name: type, class, time to live and data length. A cut-off answer
    // keeps the minimum found so far.
    if (!skip_name() || pos + 10 > n) return ttl;
    const unsigned type = u16(pos);
    // Widened before the shift so that a large value can't turn negative. The halves 0x0001 and
    // 0x5180 give 65536 + 20864 = 86400 seconds.
    const int64_t t = static_cast<int64_t>(u16(pos + 4)) << 16 | u16(pos + 6);
    const unsigned rdlen = u16(pos + 8);
    // A length that points past the end does no harm here: the next skip_name sees pos >= n and
    // stops the walk.
    pos += 10 + rdlen;
    // Other types, such as a CNAME leading to the records, are stepped over. With SRV records of
    // 300 and 60 the result goes from -1 to 300 to 60.
    if (type == ns_t_srv) ttl = ttl < 0 ? t : std::min(ttl, t);
  }
  return ttl;
}

void InitCares() {
  static std::once_flag once;
  // Library initialisation must not run concurrently with itself, and lookups may start on several
  // threads.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Carries one lookup through the C callback. The initial error is what the caller gets if the
// callback never runs.
struct SRVQuery {
  std::string name;
  Result<std::vector<SRV>> result = Error::New("lookup not finished");
};

// c-ares calls this from ares_search itself or from ares_process_fd. abuf belongs to c-ares and is
// valid only during the call, so everything needed is copied out here.
void OnSRVAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<SRVQuery*>(arg);
  if (status != ARES_SUCCESS) {
    q->result = Errorf("lookup {}: {}", q->name, ares_strerror(status));
    return;
  }
  ares_srv_reply* reply = nullptr;
  status = ares_parse_srv_reply(abuf, alen, &reply);
  if (status != ARES_SUCCESS) {
    q->result = Errorf("lookup {}: {}", q->name, ares_strerror(status));
    return;
  }
  std::vector<SRV> out;
  // The parsed reply carries no time to live, so it is read from the raw answer, and each record
  // gets the same smallest value.
  const int64_t ttl = MinSRVTTL(abuf, alen);
  for (const ares_srv_reply* r = reply; r != nullptr; r = r->next) {
    out.push_back(SRV{r->host ? r->host : "", r->port, r->priority, r->weight, ttl});
  }
  ares_free_data(reply);
  q->result = std::move(out);
}

// Runs the channel's queries to completion, blocking in poll() until sockets are ready or the
// channel's own retry timer fires.
void Drive(ares_channel channel) {
  for (;;) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    // No socket left to wait for means the query is over, including one that ares_search finished
    // at once.
    if (fds.empty()) return;
    timeval tv{};
    timeval* tvp = ares_timeout(channel, nullptr, &tv);
    // No pending timer gives -1, an unlimited wait; 2 s and 500000 us give 2500 ms.
    const int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : -1;
    const int n = poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (const auto& p : fds) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and learns of the
      // failure. Ignored, they would make poll return at once again and again.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }
}

// Each SRV lookup opens its own channel, so concurrent calls share only the constant server list.
// That list steers SRV lookups; hosts go through getaddrinfo and the system's settings.
class DNSResolver final : public Resolver {
 public:
  explicit DNSResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    return GetAddrInfo(host);
  }

  Result<std::vector<SRV>> LookupSRV(const std::string& service, const std::string& proto,
                                     const std::string& name) override {
    InitCares();
    SRVQuery q{SRVName(service, proto, name)};
    ares_channel channel = nullptr;
    int status = ares_init(&channel);
    if (status != ARES_SUCCESS) return Errorf("lookup {}: {}", q.name, ares_strerror(status));
    // Declared after q, so the channel is destroyed first: ares_destroy calls back for queries
    // still pending, and that callback writes to q.
    std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)> guard(
        channel, &ares_destroy);
    // An empty list keeps the servers ares_init took from the system configuration.
    if (!servers_.empty()) {
      const std::string csv = fmt::format("{}", fmt::join(servers_, ","));
      status = ares_set_servers_ports_csv(channel, csv.c_str());
      if (status != ARES_SUCCESS) return Errorf("lookup {}: {}", q.name, ares_strerror(status));
    }
    ares_search(channel, q.name.c_str(), ns_c_in, ns_t_srv, &OnSRVAnswer, &q);
    Drive(channel);
    return std::move(q.result);
  }

 private:
  const std::vector<std::string> servers_;
};

#else  // libresolv

class DNSResolver final : public Resolver {
 public:
  explicit DNSResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    return GetAddrInfo(host);
  }

  Result<std::vector<SRV>> LookupSRV(const std::string& service, const std::string& proto,
                                     const std::string& name) override {
    const std::string qname = SRVName(service, proto, name);
    // A resolver state of its own keeps this lookup apart from the global one and from other
    // threads.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return Errorf("lookup {}: resolver init failed", qname);
    std::unique_ptr<struct __res_state, decltype(&res_nclose)> guard(&state, &res_nclose);
    // Must follow res_ninit, which fills in the system's servers that this replaces.
    if (Error err = UseServers(state)) return err;
    std::vector<unsigned char> answer(65536);
    const int len =
        res_nsearch(&state, qname.c_str(), ns_c_in, ns_t_srv, answer.data(), answer.size());
    if (len < 0) return Errorf("lookup {}: {}", qname, hstrerror(state.res_h_errno));
    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) != 0) {
      return Errorf("lookup {}: malformed answer", qname);
    }
    std::vector<SRV> out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      // Priority, weight and port take six bytes and the shortest target name one more, hence at
      // least 7.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      SRV srv;
      srv.Priority = static_cast<uint16_t>(ns_get16(rd));
      srv.Weight = static_cast<uint16_t>(ns_get16(rd + 2));
      srv.Port = static_cast<uint16_t>(ns_get16(rd + 4));
      srv.TTL = static_cast<int64_t>(ns_rr_ttl(rr));
      char target[NS_MAXDNAME];
      // The target may hold compression pointers, so expansion needs the bounds of the whole
      // message. A record whose name can't be expanded is dropped and the others are kept.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) {
        continue;
      }
      srv.Target = target;
      out.push_back(std::move(srv));
    }
    return out;
  }

 private:
  // libresolv takes IPv4 servers only.
  Error UseServers(struct __res_state& state) const {
    if (servers_.empty()) return {};
    int n = 0;
    for (const auto& s : servers_) {
      // The resolver state has room for MAXNS servers; later entries are ignored.
      if (n >= MAXNS) break;
      auto hp = SplitHostPort(s);
      // An entry that doesn't split into host and port is taken whole as the host, with port 53.
      const std::string host = hp.ok() ? hp->first : s;
      unsigned port = 53;
      if (hp.ok()) {
        const std::string& p = hp->second;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        // The whole text must be a number in range: "53x", an empty port and "70000" are all
        // refused.
        if (ec != std::errc() || end != p.data() + p.size() || port > 65535) {
          return Errorf("dns server {}: bad port", s);
        }
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        return Errorf("dns server {}: not an IPv4 address", s);
      }
      state.nsaddr_list[n++] = sa;
    }
    state.nscount = n;
    return {};
  }

  const std::vector<std::string> servers_;
};

#endif

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // One shared instance, created on first use; its empty server list means the system's
  // configuration.
  static const std::shared_ptr<Resolver> r = std::make_shared<DNSResolver>(std::vector<std::string>{});
  return r;
}

std::shared_ptr<Resolver> NewResolver(std::vector<std::string> dns_servers) {
  return std::make_shared<DNSResolver>(std::move(dns_servers));
}

}  // namespace orvex::router
