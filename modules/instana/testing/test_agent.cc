/*
 * A small HTTP/1.1 server on the loopback interface that checks posted span arrays and keeps what
 * it accepts. The constructor opens the listener and starts an accept thread; that thread gives
 * each connection a thread of its own, which answers requests in turn until one ends the
 * connection. Connection threads update the counters and lists under one mutex and signal one
 * condition variable, on which the waiting calls and a hung request sleep. Stopping sets a flag,
 * shuts the sockets down, wakes the accept thread through a pipe, and joins that thread before the
 * connection threads.
 */
#include "modules/instana/testing/test_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::instanatracer::testing {
namespace {

constexpr std::string_view kPath = "/com.instana.plugin.generic.trace";

// 1 to 16 lower-case hex digits, not all zero.
bool IsSpanID(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // At most 16 digits, as the id is a 64-bit number in hex: "00ff" passes, "0000" and a string of
  // 17 digits do not.
  if (s.empty() || s.size() > 16) return false;
  bool nonzero = false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool IsMillis(const nlohmann::json& v) {
  // An unsigned value beyond the int64_t range wraps to a negative one and is refused:
  // 18446744073709551615 reads as -1. A float such as 5.0 fails the kind test before that.
  return (v.is_number_unsigned() || v.is_number_integer()) && v.get<int64_t>() >= 0;
}

}  // namespace

// What the trace web service takes: a JSON array of span objects with exactly the documented
// fields (spanId, traceId, timestamp, duration, name and type required; parentId, error and
// data optional), ids as hex strings, times as whole milliseconds, type one of ENTRY, EXIT and
// INTERMEDIATE, error a boolean, data an object of strings. Empty when `spans` fits, else why not.
std::string FormatFault(const nlohmann::json& spans) {
  if (!spans.is_array()) return "the body is not a JSON array";
  static const std::set<std::string> kFields = {"spanId",   "parentId", "traceId", "timestamp", "duration",
                                                "name",     "type",     "error",   "data"};
  for (const auto& s : spans) {
    if (!s.is_object()) return "a span is not an object";
    for (const auto& [k, v] : s.items()) {
      if (kFields.count(k) == 0) return "unknown field " + k;
    }
    for (const char* k : {"spanId", "traceId"}) {
      if (!s.contains(k) || !IsSpanID(s[k])) return std::string("bad or missing ") + k;
    }
    if (s.contains("parentId") && !IsSpanID(s["parentId"])) return "bad parentId";
    for (const char* k : {"timestamp", "duration"}) {
      if (!s.contains(k) || !IsMillis(s[k])) return std::string("bad or missing ") + k;
    }
    if (!s.contains("name") || !s["name"].is_string() || s["name"].get_ref<const std::string&>().empty()) {
      return "bad or missing name";
    }
    if (!s.contains("type") || !s["type"].is_string()) return "bad or missing type";
    if (const auto& t = s["type"].get_ref<const std::string&>(); t != "ENTRY" && t != "EXIT" && t != "INTERMEDIATE") {
      return "bad type " + t;
    }
    if (s.contains("error") && !s["error"].is_boolean()) return "bad error";
    if (s.contains("data")) {
      if (!s["data"].is_object()) return "data is not an object";
      for (const auto& [k, v] : s["data"].items()) {
        if (!v.is_string()) return "data." + k + " is not a string";
      }
    }
  }
  return {};
}

namespace {
constexpr size_t kMaxRequest = 64 << 20;

[[noreturn]] void Throw(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because send may take just a part: of 100 bytes with 60 taken, the next call starts at
// byte 60. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
// which would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadMore(int fd, std::string& buf) {
  char chunk[16384];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // The limit covers the whole buffer, headers included; passing it looks like a failed read to
    // ServeOne, which ends the connection.
    return buf.size() <= kMaxRequest;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The Content-Length of a header block; -1 when absent or malformed.
long long ContentLength(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    if (name != "content-length") continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    long long n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number has to fill the value: "12" gives 12, while "12x" stops early and "+12" does not
    // parse, so both give -1. The first Content-Length line decides.
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
    return n;
  }
  return -1;
}

}  // namespace

TestAgent::TestAgent(Mode mode, SpanFunc on_span) : on_span_(std::move(on_span)), mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Throw("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    // close may overwrite errno, which Throw reads for its message, so the first failure is put
    // back.
    int err = errno;
    ::close(listen_fd_);
    errno = err;
    Throw("listen");
  }
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] { Accept(); });
}

TestAgent::~TestAgent() { Stop(); }

void TestAgent::Stop() {
  {
    // Flag and shutdown share one lock with the list: a connection that Accept added before is
    // shut down here, and one that comes later meets the flag. The shutdown makes a thread blocked
    // in recv return.
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char b = 0;
  // A byte in the pipe ends the poll in Accept, which has no time limit.
  [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
  if (accept_.joinable()) accept_.join();
  // No new connection threads start once the acceptor has gone.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TestAgent::SetMode(Mode mode) {
  std::lock_guard lk(mu_);
  mode_ = mode;
}

std::vector<std::string> TestAgent::Rejected() const {
  std::lock_guard lk(mu_);
  return rejected_;
}

std::vector<nlohmann::json> TestAgent::Spans() const {
  std::lock_guard lk(mu_);
  return spans_;
}

size_t TestAgent::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool TestAgent::WaitForSpans(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return spans_.size() >= n; });
}

bool TestAgent::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_ >= n; });
}

void TestAgent::Accept() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listener, so a stop wins over a connection that
    // arrives at the same moment.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestAgent::Serve(int fd) {
  pthread_setname_np(pthread_self(), "test-agent");
  std::string buf;
  while (ServeOne(fd, buf)) {
  }
  // Taken off the list and closed under one lock: Stop must not shut down a number that the system
  // has meanwhile given to another descriptor.
  std::lock_guard lk(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
}

// Bytes read past the end of this request stay in `buf` and begin the next one, so the caller
// passes the same buffer each time.
bool TestAgent::ServeOne(int fd, std::string& buf) {
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) return false;
  }
  std::string_view head(buf.data(), head_end);
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  const bool post = request_line.starts_with("POST ");
  // For "POST /a HTTP/1.1" the first space is at 4, so the target starts at 5 and ends at the next
  // space. With no space npos + 1 is 0, and the whole line is the target.
  std::string_view target = request_line.substr(request_line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  // Copied, because the reads below append to `buf`, and a reallocation would leave `head` and
  // `target` dangling.
  const std::string path(target);
  const long long length = ContentLength(head);
  if (length < 0) {
    SendAll(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  if (static_cast<unsigned long long>(length) > kMaxRequest) return false;
  const size_t total = head_end + 4 + static_cast<size_t>(length);
  while (buf.size() < total) {
    if (!ReadMore(fd, buf)) return false;
  }
  const std::string body = buf.substr(head_end + 4, static_cast<size_t>(length));
  buf.erase(0, total);
  if (!post || path != kPath) {
    return SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
  Mode mode;
  {
    std::lock_guard lk(mu_);
    ++requests_;
    mode = mode_;
  }
  cv_.notify_all();
  if (mode == Mode::kHang) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_; });
    return false;
  }
  if (mode == Mode::kFail) {
    return SendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an array, so FormatFault
  // refuses it like any other wrong shape.
  nlohmann::json spans = nlohmann::json::parse(body, nullptr, false);
  if (std::string why = FormatFault(spans); !why.empty()) {
    {
      std::lock_guard lk(mu_);
      rejected_.push_back(std::move(why));
    }
    cv_.notify_all();
    return SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  }
  // Run without the lock and before the spans are stored: the callback may use the accessors, and
  // once WaitForSpans sees a span, its callback has returned.
  if (on_span_) {
    for (const auto& s : spans) on_span_(s);
  }
  {
    std::lock_guard lk(mu_);
    for (auto& s : spans) spans_.push_back(std::move(s));
  }
  cv_.notify_all();
  return SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace orvex::instanatracer::testing
