/*
 * Runs real etcd processes for tests and controls their lives. Start picks ports and a temporary
 * folder, builds the member list that every process is given, forks them all and then polls each
 * one's health page. A member's pid is the shared state: above zero means there is a process to
 * signal and reap, and -1 means there is none. Kill and Restart leave ports and data alone, so a
 * member comes back as itself, and the destructor ends the processes before it removes their
 * folder.
 */
#include "modules/etcd/testing/etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace orvex::etcdtesting {
namespace {

// A port that was free a moment ago (bound to port 0 and released).
Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  // Binding to port 0 lets the kernel choose; getsockname then reads the choice back into sa, in
  // network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  if (port < 0) return Errorf("bind: {}", std::strerror(errno));
  return port;
}

// Whether GET /health on 127.0.0.1:port answers {"health":"true"} within a second.
bool Healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // With HTTP/1.0 and no keep-alive the server closes after its answer, so the read loop below
    // ends at end of file instead of using up its whole second.
    const std::string req = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string rsp;
      char buf[1024];
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Each wait is at most 200 ms, so the one-second limit is checked again even when the
        // server accepts but stays silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        rsp.append(buf, static_cast<size_t>(n));
      }
      // Searched only after the loop, as the text may arrive split over several reads.
      ok = rsp.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

std::string EtcdBinary() {
  const char* env = std::getenv("ORVEX_ETCD");
  return env && *env ? env : "/usr/bin/etcd";
}

}  // namespace

Result<std::unique_ptr<Cluster>> Cluster::Start(int members) { return Start(members, ClientTLS{}); }

Result<std::unique_ptr<Cluster>> Cluster::Start(int members, ClientTLS tls) {
  // Checked up front because a failed exec happens in the child, where it would show only as a
  // member that exited.
  if (::access(EtcdBinary().c_str(), X_OK) != 0) return Errorf("{} not found (install etcd-server)", EtcdBinary());
  // From here on an early return destroys c, which kills the members already spawned and removes
  // the folder.
  std::unique_ptr<Cluster> c(new Cluster());
  c->tls_ = std::move(tls);
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the result is
  // the folder's real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-etcd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  c->dir_ = tmpl;
  for (int i = 0; i < members; ++i) {
    Member m;
    m.name = fmt::format("m{}", i);
    auto cp = FreePort();
    auto pp = FreePort();
    if (!cp.ok()) return cp.error();
    if (!pp.ok()) return pp.error();
    m.client_port = *cp;
    m.peer_port = *pp;
    // With TLS on the client port, the plain HTTP probe in Healthy needs a port of its own.
    // Without TLS metrics_port stays 0 and WaitHealthy uses the client port.
    if (!c->tls_.cert_file.empty()) {
      auto mp = FreePort();
      if (!mp.ok()) return mp.error();
      m.metrics_port = *mp;
    }
    if (!c->initial_cluster_.empty()) c->initial_cluster_ += ",";
    c->initial_cluster_ += fmt::format("{}=http://127.0.0.1:{}", m.name, m.peer_port);
    c->members_.push_back(m);
  }
  // All members are started before any is waited for: a member of a larger cluster is not healthy
  // until a majority is up to elect a leader.
  for (int i = 0; i < members; ++i) {
    if (Error err = c->Spawn(i, true)) return err;
  }
  for (int i = 0; i < members; ++i) {
    if (Error err = c->WaitHealthy(i)) return err;
  }
  return c;
}

// Forks and execs member i and returns without waiting for it to serve. `initial` is true only for
// the first start; Restart passes false, so that the member rejoins with the data it already has.
Error Cluster::Spawn(int i, bool initial) {
  Member& m = members_[static_cast<size_t>(i)];
  const std::string bin = EtcdBinary();
  const std::string log = fmt::format("{}/{}.log", dir_, m.name);
  const bool tls = !tls_.cert_file.empty();
  const std::string client_url = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", m.client_port);
  std::vector<std::string> args = {
      bin,
      "--name", m.name,
      "--data-dir", fmt::format("{}/{}", dir_, m.name),
      "--listen-client-urls", client_url,
      "--advertise-client-urls", client_url,
      "--listen-peer-urls", fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--initial-advertise-peer-urls", fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--initial-cluster", initial_cluster_,
      "--initial-cluster-state", initial ? "new" : "existing",
      "--initial-cluster-token", "orvex-test",
      "--heartbeat-interval", "50",
      "--election-timeout", "500",
      "--logger", "zap",
      "--log-level", "warn",
      "--log-outputs", log,
  };
  if (tls) {
    args.insert(args.end(), {"--cert-file", tls_.cert_file, "--key-file", tls_.key_file, "--listen-metrics-urls",
                             fmt::format("http://127.0.0.1:{}", m.metrics_port)});
    if (!tls_.trusted_ca_file.empty()) {
      args.push_back("--trusted-ca-file");
      args.push_back(tls_.trusted_ca_file);
    }
    if (tls_.client_cert_auth) args.push_back("--client-cert-auth");
  }
  // Built before the fork because allocating memory in the child is not async-signal-safe. The
  // pointers refer into args, which must not change after this.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, its death signal would never come. The child
    // then has another parent, so it leaves at once.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  m.pid = pid;
  return {};
}

Cluster::~Cluster() {
  for (auto& m : members_) {
    // This guard matters beyond skipping work: kill with pid 0 signals the caller's whole process
    // group, and with -1 every process it may signal.
    if (m.pid <= 0) continue;
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> Cluster::ClientAddrs() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < members_.size(); ++i) out.push_back(ClientAddr(static_cast<int>(i)));
  return out;
}

std::string Cluster::ClientAddr(int i) const {
  return fmt::format("127.0.0.1:{}", members_[static_cast<size_t>(i)].client_port);
}

// Does nothing for a member that is not running. Reaping it with waitpid also means that its ports
// and data folder are released before Restart spawns it again.
Error Cluster::Kill(int i) {
  Member& m = members_[static_cast<size_t>(i)];
  if (m.pid <= 0) return {};
  ::kill(m.pid, SIGKILL);
  ::waitpid(m.pid, nullptr, 0);
  m.pid = -1;
  return {};
}

Error Cluster::Restart(int i, bool wait) {
  if (Error err = Kill(i)) return err;
  if (Error err = Spawn(i, false)) return err;
  return wait ? WaitHealthy(i) : Error();
}

bool Cluster::Running(int i) const { return members_[static_cast<size_t>(i)].pid > 0; }

// Polls about every 50 ms until the health page answers or 20 s have passed.
Error Cluster::WaitHealthy(int i) const {
  const Member& m = members_[static_cast<size_t>(i)];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (m.pid > 0) {
      int status = 0;
      // WNOHANG makes this a check and not a wait: it gives 0 while the process runs, and its pid
      // once it has ended, which reports a bad start at once instead of after the full 20 s.
      if (::waitpid(m.pid, &status, WNOHANG) == m.pid) {
        return Errorf("etcd member {} exited (see {}/{}.log)", m.name, dir_, m.name);
      }
    }
    if (Healthy(m.metrics_port > 0 ? m.metrics_port : m.client_port)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a child process
  }
  return Errorf("etcd member {} did not become healthy in 20 s (see {}/{}.log)", m.name, dir_, m.name);
}

}  // namespace orvex::etcdtesting
