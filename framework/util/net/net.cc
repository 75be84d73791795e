/*
 * Opens TCP listening sockets, hands out accepted connections, and splits and joins "host:port"
 * texts. Listen parses, resolves and binds an address and wraps the socket in a listener whose
 * Accept sleeps in poll until a client arrives or Close wakes it. LimitListener bounds the number
 * of simultaneous connections by tying a counted place to the connection it returns. A failed
 * accept carries its errno as io::SystemError, which the classifying functions read to tell a
 * shortage of descriptors or memory from other failures. DescriptorReserve holds spare descriptors
 * open, so that a shortage shows while there is still something to release.
 */
#include "framework/util/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "framework/base/io_errors.h"

namespace orvex::net {

namespace {

// What accept4 reports for a connection that is already gone, or for a network error of the new
// socket: accept(2) asks to treat those as EAGAIN.
bool SkipsConnection(int err) {
  // Accept goes back to poll for these codes, so one client that vanished early does not end the
  // call.
  switch (err) {
    case EAGAIN: case EINTR: case ECONNABORTED: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One sixteenth of the soft descriptor limit, kept within 2 to 32: a limit of 1024 gives 64 and so
// 32, 256 gives 16, and 20 gives 1 and so 2. An unknown or unlimited limit gives 32.
int DescriptorReserve::SizeForLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 32;
  return static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur / 16, 2, 32));
}

namespace {

bool IsResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// Tops the reserve up to n_ descriptors, then probes for one more, so success after a refill means
// that a descriptor beyond the reserve could be had at that moment. A full reserve, or one turned
// off, returns at once without a system call.
Error DescriptorReserve::Hold() {
  if (static_cast<int>(fds_.size()) == n_) return {};
  while (static_cast<int>(fds_.size()) < n_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    fds_.push_back(fd);
  }
  return Check();
}

// Opens and closes one descriptor on top of the reserve to see whether the process has room left.
// A shortage gives up the whole reserve through Fail, and the next Hold has to open it again.
Error DescriptorReserve::Check() {
  if (n_ == 0) return {};
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  ::close(fd);
  return {};
}

void DescriptorReserve::Release() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

// Releases first: what follows (allocations, a log line) may need descriptors itself. A failure
// that is no shortage (no /dev/null in a bare chroot) turns the reserve off rather than stopping
// the accept loop for ever.
Error DescriptorReserve::Fail(int err) {
  // The close calls in here may change errno, which is why the code arrives as a parameter.
  Release();
  if (!IsResourceShortage(err)) {
    // With a target of 0, both Hold and Check report success from now on.
    n_ = 0;
    return {};
  }
  return Error::Make<io::SystemError>(err, fmt::format("{} (keeping {} descriptors spare)", std::strerror(err), n_));
}

// True for the shortages that can pass once descriptors or memory are freed. An error without a
// system code, such as the one Accept returns after Close, gives false.
bool IsTransientAcceptError(const Error& err) {
  const auto* sys = err.As<io::SystemError>();
  if (sys == nullptr) return false;
  return IsResourceShortage(sys->code());
}

std::string_view AcceptErrorName(const Error& err) {
  const auto* sys = err.As<io::SystemError>();
  switch (sys ? sys->code() : 0) {
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case ENOBUFS: return "ENOBUFS";
    case ENOMEM: return "ENOMEM";
    default: return "other";
  }
}

// Splits at the last colon and drops the brackets of an IPv6 host: "[::1]:80" gives "::1" and
// "80", and "host:" gives an empty port. A bare "::1" fails, because its host part ":" still holds
// a colon. The port text is not checked to be a number.
Result<HostAndPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return hp.empty() ? Error::New(why) : Error::New(fmt::format("address {}: {}", hp, why));
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  // The port follows the last colon.
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // No '[' may appear from `open_from` on, no ']' from `close_from` on.
  size_t open_from = 0, close_from = 0;
  // hp is not empty here, since a colon was found in it.
  if (hp[0] == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // The searches start after the brackets already accepted: for "[::1]:80" they begin at 1 and 5,
  // so a second bracket anywhere else is refused.
  if (hp.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostAndPort{std::string(host), std::string(hp.substr(i + 1))};
}

namespace {

bool IsIPAddress(std::string_view host) {
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

std::string Bracketed(std::string_view host) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
}

}  // namespace

std::string HostPortText(std::string_view host, std::string_view port) {
  return fmt::format("{}:{}", Bracketed(host), port);
}

std::string HostPort(std::string_view host, std::string_view port) {
  if (port.empty()) return Bracketed(host);
  return HostPortText(host, port);
}

std::string HostPort(std::string_view host, const char* port) {
  return HostPort(host, std::string_view(port ? port : ""));
}

std::string HostPort(std::string_view host, int64_t port) {
  // The address test looks at the host itself: brackets are only how an address is written.
  if (port == 0 && !IsIPAddress(host)) return Bracketed(host);
  return HostPortText(host, std::to_string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Conn::Conn(Conn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), remote_(std::move(o.remote_)), slot_(std::move(o.slot_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    remote_ = std::move(o.remote_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

// The body runs before the members are destroyed, so the descriptor is closed before slot_ lets go
// of its place in a limited listener.
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
}

// Several threads may wait in Accept while another calls Close. The listening descriptor is closed
// by Close itself when nobody is inside Accept, otherwise by the last thread to leave, so its
// number cannot be reused under a thread still polling it. The eventfd lives until the destructor,
// which must not run while a thread is in Accept.
class TcpListener final : public Listener {
 public:
  TcpListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}
  ~TcpListener() override {
    Close();
    ::close(wake_);
  }

  Result<Conn> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return ClosedError();
      ++accepting_;
    }
    for (;;) {
      // fd_ is read without the lock: as long as accepting_ counts this thread, nothing closes or
      // resets it.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      // Saved before the lock is taken, which could change errno.
      int err = errno;
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          // The descriptor is closed by the last thread to leave, never under a poller.
          if (--accepting_ == 0) CloseFdLocked();
          return ClosedError();
        }
      }
      if (r < 0) {
        if (err == EINTR) continue;
        Leave();
        return AcceptError(err);
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // The listening socket is non-blocking, so when another thread took the connection first
      // this yields EAGAIN and the loop polls again instead of hanging where Close could not wake
      // it.
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        err = errno;
        if (SkipsConnection(err)) continue;
        Leave();
        return AcceptError(err);
      }
      Leave();
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Conn(c, SockAddrText(ss));
    }
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (accepting_ == 0) {
      CloseFdLocked();
    } else {
      // Nothing reads wake_, so this one write keeps it readable and wakes every thread in poll,
      // including one that gets there later.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    }
  }

  std::string Addr() const override { return addr_; }

 private:
  Error AcceptError(int err) const {
    return Error::Make<io::SystemError>(err, fmt::format("accept tcp {}: {}", addr_, std::strerror(err)));
  }
  Error ClosedError() const {
    return Error::New(fmt::format("accept tcp {}: use of closed network connection", addr_));
  }
  // Also covers a Close that came during accept4: the last thread out closes the listening
  // descriptor, and a connection already accepted still goes to the caller.
  void Leave() {
    std::lock_guard lk(mu_);
    if (--accepting_ == 0 && closed_) CloseFdLocked();
  }
  void CloseFdLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_;
  int wake_;
  int accepting_ = 0;
  bool closed_ = false;
  std::string addr_;
};

// Takes a place before accepting, so clients beyond the limit wait in the kernel's queue. The
// place travels with the Conn and returns when its slot is destroyed.
class LimitedListener final : public Listener {
 public:
  LimitedListener(std::shared_ptr<Listener> inner, int n)
      : inner_(std::move(inner)), state_(std::make_shared<State>()) {
    state_->free = n;
  }

  Result<Conn> Accept() override {
    {
      std::unique_lock lk(state_->mu);
      state_->cv.wait(lk, [&] { return state_->free > 0 || state_->closed; });
      if (state_->closed) return inner_->Accept();  // reports the closed listener
      --state_->free;
    }
    auto c = inner_->Accept();
    if (!c.ok()) {
      // No connection came of it, so the place goes back; otherwise each failed accept would
      // shrink the limit for good.
      Release(state_);
      return c;
    }
    std::shared_ptr<void> slot = std::make_shared<Slot>(state_);
    Conn conn = std::move(c).value();
    std::string remote = conn.RemoteAddr();
    return Conn(conn.Release(), std::move(remote), std::move(slot));
  }

  void Close() override {
    {
      // Set under the mutex so that a thread about to wait cannot miss it. The inner Close below
      // then wakes threads that already hold a place and sit in the inner Accept.
      std::lock_guard lk(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
    inner_->Close();
  }

  std::string Addr() const override { return inner_->Addr(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;
    bool closed = false;
  };
  // Frees its place when the last copy goes.
  struct Slot {
    explicit Slot(const std::shared_ptr<State>& s) : state(s) {}
    ~Slot() {
      if (auto s = state.lock()) Release(s);
    }
    // Weak, so a connection may outlive the listener; its place is then simply not returned.
    std::weak_ptr<State> state;
  };
  static void Release(const std::shared_ptr<State>& s) {
    {
      std::lock_guard lk(s->mu);
      ++s->free;
    }
    s->cv.notify_one();
  }

  std::shared_ptr<Listener> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace

// Binds and listens on "host:port". An empty host means all interfaces, and an empty port means 0,
// for which the kernel picks a free one. The port must be numeric, because AI_NUMERICSERV rules
// out service names.
Result<std::shared_ptr<Listener>> Listen(std::string_view address) {
  auto fail = [&](const std::string& why) {
    return Error::New(fmt::format("listen tcp {}: {}", address, why));
  };
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return fail(hp.error().Text());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = hp->port.empty() ? "0" : hp->port;
  int gai = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail(gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // Prefer IPv4 for names like "localhost", as clients dialling it usually try IPv4 first.
  addrinfo* pick = res;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (hp->host.empty()) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;  // dual-stack "all interfaces"
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hp->host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Copied before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  // Reads the bound address back, so Addr() shows the port actually chosen when 0 was asked for.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  return std::shared_ptr<Listener>(std::make_shared<TcpListener>(fd, wake, SockAddrText(ss)));
}

// With n of 0 or less no place ever exists, and Accept waits until Close.
std::shared_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n) {
  return std::make_shared<LimitedListener>(std::move(inner), n);
}

}  // namespace orvex::net
