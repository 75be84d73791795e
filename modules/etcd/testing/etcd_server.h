// Debian's etcd (/usr/bin/etcd, or $ORVEX_ETCD) as a test's own process: one member or a
// cluster, on free ports of 127.0.0.1, with data in a temporary folder that goes with it.
//
//   auto cluster = orvex::etcdtesting::Cluster::Start(1);
//   ASSERT_TRUE(cluster.ok()) << cluster.error();
//   auto addrs = (*cluster)->ClientAddrs();   // {"127.0.0.1:PORT"}
//
// Members run with a 50 ms heartbeat and a 500 ms election timeout, so that leases of one
// second are allowed and a lost member is replaced quickly. Each member dies with the thread
// that started it (PR_SET_PDEATHSIG), so a crashed test leaves no etcd behind; start clusters
// from the test's main thread. Only the processes started here are ever signalled.
//
// Not thread-safe: one thread drives a cluster.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"

namespace orvex::etcdtesting {

// Client URLs over TLS: the members' certificate and key, and, with `client_cert_auth`, the CA
// that client certificates must come from (a client without one is refused). Health is then
// checked on a plain metrics port of each member.
struct ClientTLS {
  std::string cert_file{};
  std::string key_file{};
  std::string trusted_ca_file{};
  bool client_cert_auth = false;
};

class Cluster {
 public:
  // Starts `members` members and waits until the cluster serves (a leader was elected).
  static Result<std::unique_ptr<Cluster>> Start(int members = 1);
  // The same, with clients served over TLS only (https:// client URLs).
  static Result<std::unique_ptr<Cluster>> Start(int members, ClientTLS tls);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // "127.0.0.1:PORT" of every member, in member order.
  std::vector<std::string> ClientAddrs() const;
  std::string ClientAddr(int i) const;

  // SIGKILL to member i, then waits for it to end.
  Error Kill(int i);
  // Starts member i again (same ports and data) and, with `wait`, waits until it answers.
  Error Restart(int i, bool wait = true);
  // Waits until member i answers its health check (up to 20 s).
  Error WaitHealthy(int i) const;
  bool Running(int i) const;

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    int metrics_port = 0;  // with TLS: where /health answers in plain text
    pid_t pid = -1;
  };
  Cluster() = default;
  Error Spawn(int i, bool initial);
  std::string initial_cluster_;
  std::string dir_;
  ClientTLS tls_;
  std::vector<Member> members_;
};

}  // namespace orvex::etcdtesting
