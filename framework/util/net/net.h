// Network helpers: host:port splitting, listening TCP sockets, a connection-limiting listener,
// and the TLS settings of a server or a client.
//
// A Listener may be used from several threads: Accept from one thread while another calls
// Close (which wakes the blocked Accept with an error). Conn owns its socket until Release.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"

namespace orvex::net {

// The parts of a "host:port" address.
struct HostAndPort {
  std::string host;
  std::string port;
};

// host ":" port, bracketing a host that contains ":" (for HostPort's template).
std::string HostPortText(std::string_view host, std::string_view port);

// Splits "host:port", "[v6host]:port" or ":port" at the last colon; brackets may only enclose
// the whole host. Errors read "address X: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address" and "... unexpected ']'
// in address" (without the "address X: " prefix when X is empty).
Result<HostAndPort> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A host and a port for display or dialling: a host containing ":" is bracketed; an empty port
// text gives the host alone; an integer port 0 with a host that is a name (not an IP address)
// gives the host alone; otherwise host, ":" and the port in decimal. ("::1", "8080") ->
// "[::1]:8080", ("h", "") -> "h", ("q", 0) -> "q", ("10.0.0.1", 0) -> "10.0.0.1:0", ("::1", 0)
// -> "[::1]:0" (an IPv6 address is an address, whether bracketed or not).
std::string HostPort(std::string_view host, std::string_view port);
std::string HostPort(std::string_view host, const char* port);
std::string HostPort(std::string_view host, int64_t port);
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int64_t> &&
         !std::is_same_v<I, char>)
std::string HostPort(std::string_view host, I port) {
  if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
    // Beyond int64_t: printed as it is (never 0, so never the "name alone" case).
    if (port > static_cast<uint64_t>(INT64_MAX)) return HostPortText(host, std::to_string(port));
  }
  return HostPort(host, static_cast<int64_t>(port));
}

// One accepted connection. Owns the descriptor; closing happens on destruction.
class Conn {
 public:
  Conn() = default;
  Conn(int fd, std::string remote, std::shared_ptr<void> slot = nullptr)
      : fd_(fd), remote_(std::move(remote)), slot_(std::move(slot)) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int fd() const { return fd_; }
  const std::string& RemoteAddr() const { return remote_; }
  // Gives up ownership of the descriptor; the caller must close it.
  int Release() { return std::exchange(fd_, -1); }
  // What keeps the connection's place in a limiting listener; released with the last copy.
  std::shared_ptr<void> Slot() const { return slot_; }

 private:
  int fd_ = -1;
  std::string remote_;
  std::shared_ptr<void> slot_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection. Fails once the listener is closed.
  virtual Result<Conn> Accept() = 0;
  // Stops listening; wakes a blocked Accept. Safe to call more than once.
  virtual void Close() = 0;
  // The bound address, "127.0.0.1:43121" or "[::1]:43121".
  virtual std::string Addr() const = 0;
};

// Listens on TCP at `address` ("host:port"; an empty host means all interfaces, port 0 picks
// a free port). The error is the system's, prefixed with "listen tcp ADDRESS: ".
// Its Accept skips a connection that failed before it was taken (ECONNABORTED and the network
// errors Linux passes on from the new socket) and fails with an io::SystemError carrying errno
// ("accept tcp ADDRESS: TEXT") otherwise.
Result<std::shared_ptr<Listener>> Listen(std::string_view address);

// True for an Accept failure that passes by itself: the process or the system is out of
// descriptors or buffer memory (EMFILE, ENFILE, ENOBUFS, ENOMEM). The listener still works; a
// server backs off and accepts again.
bool IsTransientAcceptError(const Error& err);
// The errno name of such a failure ("EMFILE", ...), else "other": a fixed set, fit for a label.
std::string_view AcceptErrorName(const Error& err);

// Wraps `inner` so that at most `n` accepted connections are open at a time: Accept waits
// while `n` are open. A connection's place is freed when the last copy of Conn::Slot() is
// dropped, so a caller that hands the descriptor on keeps the slot alive until the socket ends.
std::shared_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n);

// Descriptors held back from connections, so that a process that runs out of them still has a
// few for its own work (a log line, a metrics scrape, a registry call) and an accept loop never
// meets its limit head-on. An accept loop calls Hold before each Accept and Check after it, and
// pauses while either fails: it then accepts only while `n` + 1 descriptors are free, at the
// cost of an open and a close per accepted connection. Where /dev/null cannot be opened for
// another reason than a shortage the reserve turns itself off (n = 0). Not thread-safe: one
// accept loop owns it.
class DescriptorReserve {
 public:
  // A reserve of `n` descriptors (at least 0), held from the first Hold on.
  explicit DescriptorReserve(int n) : n_(n < 0 ? 0 : n) {}
  // The size that fits the soft RLIMIT_NOFILE: a sixteenth of it, within [2, 32].
  static int SizeForLimit();
  ~DescriptorReserve() { Release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Holds the `n` descriptors; when some had to be opened, then Check. On failure nothing is
  // held and the error is an io::SystemError with the errno (EMFILE, ENFILE, ENOBUFS, ENOMEM),
  // "TEXT (keeping N descriptors spare)".
  Error Hold();
  // Whether one more descriptor can be opened now; when not, releases the reserve and fails as
  // Hold does.
  Error Check();
  // Gives the held descriptors back to the process.
  void Release();
  int Held() const { return static_cast<int>(fds_.size()); }

 private:
  Error Fail(int err);
  int n_;
  std::vector<int> fds_;
};

// TLS settings of a server or a client: who this end is (a certificate chain and its key), whom
// it trusts (roots), and, for a server, whether callers must show a certificate.
//
// Either PEM texts (fixed for the life of what is built from them) or files, which are read
// again every `refresh_interval`, so a renewed certificate on disk is used for new connections
// without a restart (established ones keep theirs). One config uses files or texts, not both.
//
// Server: `cert_*`/`key_*` are required; `client_ca`/`ca_file` make it ask callers for a
// certificate and verify one that is shown; `require_client_cert` refuses callers without one.
// Client: `root_certs` or `ca_file` holds the roots to check the server against (neither: the
// system's store);
// `cert_*`/`key_*` are its own identity for mutual TLS; `server_name` is the name the server's
// certificate must carry (empty: the host of the address dialled). A setting an end cannot
// honour (a client CA on a client, a certificate without its key, a file it cannot read) is an
// error where that end is set up, never ignored.
struct TLSConfig {
  // PEM texts.
  std::string cert_chain;    // this end's certificate chain
  std::string private_key;   // its private key; never logged
  std::string client_ca;     // server: when set, client certificates are verified against it
  std::string root_certs;    // client: the roots it trusts (empty: ca_file, else the system's)
  bool require_client_cert = false;  // server: a caller without a verified certificate is refused

  // Files (PEM), watched for changes.
  std::string cert_file;  // this end's certificate chain
  std::string key_file;   // its private key
  std::string ca_file;    // roots: the server's client CA, or the roots a client trusts

  // Client: the name checked against the server's certificate instead of the dialled host.
  std::string server_name;
  // How often watched files are read again (whole seconds, at least one).
  std::chrono::seconds refresh_interval{60};

  bool UsesFiles() const { return !cert_file.empty() || !key_file.empty() || !ca_file.empty(); }
};

// Which end a TLSConfig is checked for.
enum class TLSEnd { kServer, kClient };

// Why `c` cannot be honoured on `end` (a missing half of a key pair, a server setting on a
// client, files mixed with PEM texts, a file that cannot be read or holds no PEM block, a
// refresh interval under one second); no error when it can. Texts start "tls: " and name
// settings and file paths, never a key's content. Every module that speaks TLS checks with it,
// so one config means the same on each.
Error CheckTLS(const TLSConfig& c, TLSEnd end);

}  // namespace orvex::net
