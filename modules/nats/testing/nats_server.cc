/*
 * Runs a real nats-server as a child process for tests. Construction fixes the port and the
 * folder, so the URLs are valid before the server is up and stay the same across restarts. Start
 * forks, executes the binary and probes the port until a connection succeeds, the child exits or
 * time runs out. pid_ holds the state that links the methods: it is positive while there is a
 * child to signal and reap, and -1 otherwise. Stop and Kill both go through Signal, which returns
 * only once the child is gone.
 */
#include "modules/nats/testing/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>


namespace orvex::nats::testing {
namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
// Returns 0 when either call fails, and Start refuses to run with that value.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string NatsServer::Binary() {
  // A variable that is set but empty counts as unset. A set value is returned unchecked, so a
  // wrong path shows up only later, when Start sees the child exit.
  if (const char* env = std::getenv("ORVEX_NATS_SERVER"); env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

NatsServer::NatsServer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-nats-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards. On failure
  // dir_ stays empty, which makes Start return false and the destructor remove nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  port_ = FreePort();
}

NatsServer::NatsServer(ServerTLS tls) : NatsServer() { tls_ = std::move(tls); }

NatsServer::~NatsServer() {
  // The server has to be gone before its folder is removed, or it could still be writing there.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  Kill();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::URL() const { return fmt::format("nats://127.0.0.1:{}", port_); }
std::string NatsServer::TLSURL() const { return fmt::format("tls://127.0.0.1:{}", port_); }

bool NatsServer::Start(std::chrono::milliseconds wait) {
  if (pid_ > 0) return true;
  const std::string bin = Binary();
  if (bin.empty() || dir_.empty() || port_ == 0) return false;
  const std::string port = std::to_string(port_), store = dir_ + "/js", log = dir_ + "/server.log";
  std::vector<std::string> args = {bin, "-a", "127.0.0.1", "-p", port, "-js", "-sd", store, "-l", log};
  if (!tls_.cert_file.empty()) {
    // The server's TLS block; flags on the command line take precedence over the file's other keys.
    const std::string conf = dir_ + "/tls.conf";
    // The {:?} format writes each path quoted and escaped, and doubled braces yield single ones in
    // the file.
    std::string text = fmt::format("tls {{\n  cert_file: {:?}\n  key_file: {:?}\n", tls_.cert_file, tls_.key_file);
    if (!tls_.ca_file.empty()) text += fmt::format("  ca_file: {:?}\n", tls_.ca_file);
    text += fmt::format("  verify: {}\n  timeout: 2\n}}\n", tls_.verify ? "true" : "false");
    std::ofstream(conf) << text;
    args.push_back("-c");
    args.push_back(conf);
  }
  // Built before the fork so that the child need not allocate memory, which could deadlock if
  // another thread held the allocator's lock at that moment.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child must not keep the test's pipes open, must not inherit its blocked SIGTERM, and
  // dies with the test even when the test is ended abruptly.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (Accepts(port_)) return true;
    int status = 0;
    // Notices a server that died early, for example with 127 after a failed exec, instead of
    // probing until the deadline. This call also reaps the child, so pid_ must be cleared: the
    // system may reuse the number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the port has no event to wait on
  }
  return false;
}

void NatsServer::Signal(int sig) {
  // The guard matters because kill treats -1 as every process the user may signal, and 0 as the
  // caller's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  // Blocks without a time limit until the child has ended, so a following Start finds the old
  // process gone from the port and the store.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void NatsServer::Stop() { Signal(SIGTERM); }
void NatsServer::Kill() { Signal(SIGKILL); }

}  // namespace orvex::nats::testing
