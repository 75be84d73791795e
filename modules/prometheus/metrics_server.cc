#include "modules/prometheus/metrics_server.h"

#include <CivetServer.h>
#include <fmt/format.h>
#include <arpa/inet.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>
#include <string_view>
#include <vector>

#include "modules/prometheus/prometheus.h"

namespace orvex::prometheusmeter {
namespace {

// The whole reply, written here rather than by civetweb's helpers: those add a Date header
// through gmtime, whose shared buffer races between worker threads.
void Reply(mg_connection* conn, int status, const char* reason, const char* type, const std::string& body) {
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, reason, type, body.size());
  mg_write(conn, body.data(), body.size());
}

}  // namespace

class MetricsServer::Handler final : public CivetHandler {
 public:
  Handler(std::shared_ptr<meter::Meter> m, std::string path) : meter_(std::move(m)), path_(std::move(path)) {}

  // Registered for every path; runs on civetweb's worker threads: nothing may escape.
  bool handleGet(CivetServer*, mg_connection* conn) override {
    {
      std::lock_guard lk(mu_);
      if (draining_) {
        Reply(conn, 503, "Service Unavailable", "text/plain", "stopping\n");
        return true;
      }
      ++active_;
    }
    Serve(conn);
    std::lock_guard lk(mu_);
    if (--active_ == 0) idle_.notify_all();
    return true;
  }

  bool handlePost(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }
  bool handleHead(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }
  bool handlePut(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }
  bool handleDelete(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }
  bool handleOptions(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }
  bool handlePatch(CivetServer*, mg_connection* conn) override { return NotAllowed(conn); }

  // Answers every later request 503 and waits for those being served, until `deadline`.
  // civetweb abandons a reply still being written once its stop begins, so scrapes in progress
  // finish before it unless a slow reader makes them outlast the deadline.
  void Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    draining_ = true;
    idle_.wait_until(lk, deadline, [this] { return active_ == 0; });
  }

 private:
  void Serve(mg_connection* conn) {
    try {
      const mg_request_info* info = mg_get_request_info(conn);
      if (info == nullptr || info->local_uri == nullptr || path_ != info->local_uri) {
        Reply(conn, 404, "Not Found", "text/plain", "not found\n");
        return;
      }
      std::ostringstream out;
      // No meter given: the default meter as it is now, so that an endpoint made before the
      // presets installed theirs still serves it.
      const std::shared_ptr<meter::Meter> m = meter_ ? meter_ : meter::DefaultMeter();
      if (orvex::Error err = m->Write(out)) {
        Reply(conn, 500, "Internal Server Error", "text/plain", "metrics unavailable\n");
        return;
      }
      Reply(conn, 200, "OK", kContentType, std::move(out).str());
    } catch (...) {
      Reply(conn, 500, "Internal Server Error", "text/plain", "metrics unavailable\n");
    }
  }

  static bool NotAllowed(mg_connection* conn) {
    Reply(conn, 405, "Method Not Allowed", "text/plain", "only GET\n");
    return true;
  }

  const std::shared_ptr<meter::Meter> meter_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool draining_ = false;
};

namespace {

// civetweb's own error replies (a request head that timed out or is malformed, ...), written by
// Reply for the same reason as every other answer.
int ErrorReply(mg_connection* conn, int status, const char* /*message*/) {
  const char* reason = "Error";
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  if (status < 100 || status > 599) status = 500;
  try {
    Reply(conn, status, reason, "text/plain", fmt::format("{} {}\n", status, reason));
  } catch (...) {  // a civetweb thread: nothing may escape
  }
  return 0;  // handled: civetweb writes nothing more
}

const CivetCallbacks& Callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks c;
    c.http_error = &ErrorReply;
    return c;
  }();
  return callbacks;
}

// civetweb's form of HOST:PORT ("127.0.0.1:80", "[::1]:80", "80"), or empty when malformed;
// `wake` gets the host to connect to for reaching the listener.
std::string ListeningPort(std::string_view address, std::string& wake) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return {};
  if (host.empty()) {
    wake = "127.0.0.1";
    return std::string(port);
  }
  if (host == "localhost") host = "127.0.0.1";
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    wake = std::string(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, wake.c_str(), buf) != 1) return {};
    if (mg_check_feature(8) == 0) return {};  // this civetweb was built without IPv6
  } else {
    wake = std::string(host);
    if (inet_pton(AF_INET, wake.c_str(), buf) != 1) return {};
  }
  if (wake == "0.0.0.0") wake = "127.0.0.1";
  if (wake == "::") wake = "::1";
  return std::string(host) + ":" + std::string(port);
}

// Opens and closes one connection to the listener. civetweb's accept loop notices a stop only
// when its poll returns, which it otherwise does every two seconds.
void Poke(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  close(fd);
}

}  // namespace

MetricsServer::MetricsServer(std::shared_ptr<meter::Meter> m, std::string address, std::string path,
                             Limits limits)
    : meter_(std::move(m)), address_(std::move(address)), path_(std::move(path)), limits_(limits) {}

MetricsServer::~MetricsServer() { Stop(); }

orvex::Error MetricsServer::Start() {
  std::lock_guard lk(mu_);
  if (server_) return orvex::Error::New("metrics server: already started");
  if (path_.empty() || path_.front() != '/') return orvex::Errorf("metrics server: invalid path {:?}", path_);
  std::string wake;
  const std::string ports = ListeningPort(address_, wake);
  if (ports.empty()) {
    return orvex::Errorf("metrics server: invalid address {:?} (HOST:PORT, HOST an IPv4 address or localhost{})",
                         address_, mg_check_feature(8) != 0 ? " or [IPv6]" : "");
  }
  if (limits_.Threads <= 0 || limits_.Queued <= 0 || limits_.RequestTimeout <= std::chrono::milliseconds::zero()) {
    return orvex::Error::New("metrics server: limits must be positive");
  }
  auto handler = std::make_unique<Handler>(meter_, path_);
  std::unique_ptr<CivetServer> server;
  try {
    // A request head must arrive whole within request_timeout_ms of the connection being taken
    // up (civetweb counts from the first read, not per read, so trickling bytes do not extend
    // it). The queue bounds the descriptors held beyond the threads; keep-alive stays off.
    server = std::make_unique<CivetServer>(std::vector<std::string>{
        "listening_ports", ports,
        "num_threads", std::to_string(limits_.Threads),
        "connection_queue", std::to_string(limits_.Queued),
        "listen_backlog", std::to_string(limits_.Queued),
        "request_timeout_ms", std::to_string(limits_.RequestTimeout.count()),
        "enable_keep_alive", "no"}, &Callbacks());
  } catch (const std::exception& e) {
    return orvex::Errorf("metrics server: listen on {}: {}", address_, e.what());
  }
  const std::vector<int> bound = server->getListeningPorts();
  if (bound.empty() || bound.front() <= 0) return orvex::Errorf("metrics server: listen on {}: no port", address_);
  server->addHandler("/", handler.get());  // every path, so that every answer is written here
  handler_ = std::move(handler);
  server_ = std::move(server);
  wake_host_ = std::move(wake);
  port_.store(bound.front(), std::memory_order_release);
  return {};
}

void MetricsServer::Stop() { Stop(std::chrono::steady_clock::now() + kDefaultStopTimeout); }

void MetricsServer::Stop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(mu_);
  if (!server_) return;
  const int port = port_.exchange(0, std::memory_order_acq_rel);
  handler_->Drain(deadline);
  // civetweb's stop waits for its worker threads and for its accept loop, which this thread
  // wakes until the stop is done.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread closer([&] {
    server_.reset();
    std::lock_guard dl(done_mu);
    done = true;
    done_cv.notify_all();
  });
  {
    std::unique_lock dl(done_mu);
    while (!done_cv.wait_for(dl, std::chrono::milliseconds(20), [&] { return done; })) Poke(wake_host_, port);
  }
  closer.join();
  handler_.reset();
}

}  // namespace orvex::prometheusmeter
