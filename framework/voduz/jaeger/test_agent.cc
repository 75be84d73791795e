/*
 * Receives spans over UDP and HTTP on loopback sockets, keeps them in memory for tests to query,
 * and answers sampling requests with a configured body. Start binds both sockets and then starts
 * one thread for each; datagrams go through Decode and POST bodies through DecodePost, and both
 * end in Record, which turns the Thrift batch into plain ReceivedSpan values. The recorded state
 * is shared under mu_, and cv_ wakes the waiting calls when spans or requests arrive. The
 * destructor signals an eventfd that both threads poll.
 */
#include "framework/voduz/jaeger/test_agent.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Agent.h"

namespace orvex::voduz::jaeger {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Binding with port 0 makes the kernel pick a free port, which getsockname then reads back. On
// failure *port stays untouched; on success the caller owns the descriptor.
int BindLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::string TagText(const jthrift::Tag& t) {
  switch (t.vType) {
    case jthrift::TagType::STRING: return t.vStr;
    case jthrift::TagType::DOUBLE: return fmt::format("{}", t.vDouble);
    case jthrift::TagType::BOOL: return t.vBool ? "true" : "false";
    case jthrift::TagType::LONG: return fmt::format("{}", t.vLong);
    case jthrift::TagType::BINARY: return t.vBinary;
  }
  return {};
}

// When a key occurs twice, the later tag wins.
std::map<std::string, std::string> TagMap(const std::vector<jthrift::Tag>& tags) {
  std::map<std::string, std::string> out;
  for (const auto& t : tags) out[t.key] = TagText(t);
  return out;
}

// The Content-Length of a request whose header ends at `head_end`; 0 without one.
size_t ContentLength(const std::string& req, size_t head_end) {
  std::string head = req.substr(0, head_end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the colon.
  // strtoull skips the blank, so "Content-Length: 42" gives 42.
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

// send may take only part of the text, so the loop resumes at off. Without MSG_NOSIGNAL, a peer
// that has closed could end the process through SIGPIPE.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::unique_ptr<TestAgent> TestAgent::Start() {
  auto a = std::make_unique<TestAgent>(Key{});
  a->udp_fd_ = BindLoopback(SOCK_DGRAM, &a->udp_port_);
  a->http_fd_ = BindLoopback(SOCK_STREAM, &a->http_port_);
  a->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Destroying the agent here closes whichever descriptors were opened; no thread exists yet.
  if (a->udp_fd_ < 0 || a->http_fd_ < 0 || a->wake_fd_ < 0) return nullptr;
  // Room for bursts: the tracer under test sends without waiting.
  int size = 8 << 20;
  if (::setsockopt(a->udp_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(a->udp_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  // Started last, because the threads read the descriptors without a lock. The raw pointer stays
  // valid when the unique_ptr is moved.
  a->udp_thread_ = std::thread([p = a.get()] { p->RunUdp(); });
  a->http_thread_ = std::thread([p = a.get()] { p->RunHttp(); });
  return a;
}

// The eventfd is never read, so one write keeps it readable and stops both threads. Joining comes
// before closing, or a thread could use a descriptor number already reused.
TestAgent::~TestAgent() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
  if (udp_thread_.joinable()) udp_thread_.join();
  if (http_thread_.joinable()) http_thread_.join();
  for (int fd : {udp_fd_, http_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TestAgent::SamplingURL() const { return fmt::format("http://127.0.0.1:{}/sampling", http_port_); }

std::string TestAgent::CollectorURL() const { return fmt::format("http://127.0.0.1:{}/api/traces", http_port_); }

void TestAgent::SetStrategy(std::string json) {
  std::lock_guard lk(mu_);
  strategy_ = std::move(json);
}

void TestAgent::SetMode(SamplingMode mode) {
  std::lock_guard lk(mu_);
  mode_ = mode;
}

std::vector<TestAgent::ReceivedSpan> TestAgent::Spans() const {
  std::lock_guard lk(mu_);
  return spans_;
}

std::vector<TestAgent::BatchInfo> TestAgent::Batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

size_t TestAgent::BadDatagrams() const {
  std::lock_guard lk(mu_);
  return bad_;
}

size_t TestAgent::SamplingRequests() const {
  std::lock_guard lk(mu_);
  return sampling_requests_;
}

std::string TestAgent::LastSamplingRequest() const {
  std::lock_guard lk(mu_);
  return last_request_;
}

// n counts from the agent's start, so spans that already arrived satisfy the wait at once.
bool TestAgent::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return spans_.size() >= n; });
}

bool TestAgent::WaitForSamplingRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sampling_requests_ >= n; });
}

void TestAgent::OnSpan(std::function<void(const ReceivedSpan&)> f) {
  std::lock_guard lk(mu_);
  on_span_ = std::move(f);
}

void TestAgent::Decode(const std::string& datagram) {
  try {
    auto buf = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(datagram.data())), static_cast<uint32_t>(datagram.size()));
    TCompactProtocol proto(buf);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seq = 0;
    proto.readMessageBegin(name, type, seq);
    if (name != "emitBatch" || type != apache::thrift::protocol::T_ONEWAY) throw std::runtime_error("not emitBatch");
    jthrift::Agent_emitBatch_args args;
    args.read(&proto);
    proto.readMessageEnd();
    Record(args.batch, datagram.size());
  } catch (...) {
    std::lock_guard lk(mu_);
    ++bad_;
    cv_.notify_all();
  }
}

// The body is a bare Batch with no message envelope. Failures count in the same bad_ as datagrams,
// so BadDatagrams includes them.
bool TestAgent::DecodePost(const std::string& body) {
  try {
    auto buf = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())),
                                               static_cast<uint32_t>(body.size()));
    TBinaryProtocol proto(buf);
    jthrift::Batch b;
    b.read(&proto);
    Record(b, body.size());
    return true;
  } catch (...) {
    std::lock_guard lk(mu_);
    ++bad_;
    cv_.notify_all();
    return false;
  }
}

void TestAgent::Record(const jthrift::Batch& b, size_t bytes) {
  std::vector<ReceivedSpan> got;
  BatchInfo info;
  info.bytes = bytes;
  info.spans = b.spans.size();
  info.seq_no = b.seqNo;
  info.dropped_queue_full = b.stats.fullQueueDroppedSpans;
  auto ptags = TagMap(b.process.tags);
  for (const auto& s : b.spans) {
    ReceivedSpan r;
    r.service = b.process.serviceName;
    r.process_tags = ptags;
    r.operation = s.operationName;
    r.trace_high = static_cast<uint64_t>(s.traceIdHigh);
    r.trace_low = static_cast<uint64_t>(s.traceIdLow);
    r.span_id = static_cast<uint64_t>(s.spanId);
    r.parent_id = static_cast<uint64_t>(s.parentSpanId);
    r.flags = s.flags;
    r.tags = TagMap(s.tags);
    for (const auto& l : s.logs) r.logs.push_back(TagMap(l.fields));
    for (const auto& ref : s.references) r.references.emplace_back(static_cast<int>(ref.refType), ref.spanId);
    got.push_back(std::move(r));
  }
  // Copied so that it runs without mu_ and may itself call Spans or OnSpan. The UDP and HTTP
  // threads can be here at once, so the callback must cope with concurrent calls.
  std::function<void(const ReceivedSpan&)> cb;
  {
    std::lock_guard lk(mu_);
    cb = on_span_;
  }
  if (cb) {
    for (const auto& s : got) cb(s);
  }
  // Stored only after the callback ran, and under one lock, so once WaitForSpans sees the spans,
  // Batches lists their batch too.
  std::lock_guard lk(mu_);
  batches_.push_back(info);
  for (auto& s : got) spans_.push_back(std::move(s));
  cv_.notify_all();
}

void TestAgent::RunUdp() {
  // 65536 bytes exceeds the largest IPv4 UDP payload, 65507, so recv cuts no datagram short.
  std::string buf(1 << 16, '\0');
  for (;;) {
    std::array<pollfd, 2> p{{{udp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[1].revents) return;
    if (p[0].revents & POLLIN) {
      ssize_t n = ::recv(udp_fd_, buf.data(), buf.size(), 0);
      if (n > 0) Decode(buf.substr(0, static_cast<size_t>(n)));
    }
  }
}

void TestAgent::RunHttp() {
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  std::vector<int> held;  // connections of kHang, kept open until the agent stops
  for (;;) {
    // Entry 0 is the wake descriptor, 1 the listener and i the connection conns[i - 2]. One
    // accepted below is first polled in the next round.
    std::vector<pollfd> p{{wake_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}};
    for (const auto& c : conns) p.push_back({c.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents) break;
    if (p[1].revents & POLLIN) {
      int fd = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
    for (size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      Conn& c = conns[i - 2];
      char chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
      if (n > 0) c.in.append(chunk, static_cast<size_t>(n));
      size_t head_end = c.in.find("\r\n\r\n");
      // Complete needs the header, its 4-byte terminator and the declared body: head_end 50 with
      // Content-Length 10 needs 64 bytes. Until then c.in keeps growing over rounds.
      bool complete = head_end != std::string::npos && c.in.size() >= head_end + 4 + ContentLength(c.in, head_end);
      if (n <= 0 && !complete) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (!complete) continue;
      // The path is not looked at: a POST is a batch, anything else a sampling request.
      if (c.in.rfind("POST ", 0) == 0) {
        bool ok = DecodePost(c.in.substr(head_end + 4, ContentLength(c.in, head_end)));
        WriteAll(c.fd, ok ? "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      SamplingMode mode;
      std::string body;
      {
        // Mode and body are copied under the lock and sent after it, so a slow client cannot hold
        // up the setters.
        std::lock_guard lk(mu_);
        ++sampling_requests_;
        last_request_ = c.in.substr(0, c.in.find("\r\n"));
        mode = mode_;
        body = mode == SamplingMode::kGarbage ? std::string("{\"strategyType\": <<garbage") : strategy_;
        cv_.notify_all();
      }
      if (mode == SamplingMode::kHang) {
        // The socket now belongs to held; setting c.fd to -1 below drops the entry without closing
        // it.
        held.push_back(c.fd);
      } else {
        WriteAll(c.fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   body.size(), body));
        ::close(c.fd);
      }
      c.fd = -1;
    }
    // Erased only after the loop, since an earlier removal would shift conns against p.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const auto& c : conns) ::close(c.fd);
  for (int fd : held) ::close(fd);
}

}  // namespace orvex::voduz::jaeger
