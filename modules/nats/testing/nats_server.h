// A nats-server of the test's own: started on a free 127.0.0.1 port with JetStream and a store
// folder in a fresh temporary directory (with TLS when asked), stopped (and the folder removed) by the destructor.
// Only the process it started is ever signalled. Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace orvex::nats::testing {

// A server that speaks TLS: its certificate and key, and, with `ca_file`, the CA it checks
// client certificates against (`verify`: a client without one is refused).
struct ServerTLS {
  std::string cert_file{};
  std::string key_file{};
  std::string ca_file{};
  bool verify = false;
};

class NatsServer {
 public:
  NatsServer();
  // A server that requires TLS, configured through a config file in its folder.
  explicit NatsServer(ServerTLS tls);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (again, on the same port and store after Stop/Kill) and waits until it
  // accepts connections; false when it did not within `wait`.
  bool Start(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // SIGTERM and wait for the process to end.
  void Stop();
  // SIGKILL and wait.
  void Kill();
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  // "nats://127.0.0.1:PORT" (a TLS server upgrades it after its greeting).
  std::string URL() const;
  // "tls://127.0.0.1:PORT".
  std::string TLSURL() const;
  // The path of the nats-server binary, or "" when none is installed.
  static std::string Binary();

 private:
  void Signal(int sig);
  std::string dir_;
  ServerTLS tls_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvex::nats::testing
