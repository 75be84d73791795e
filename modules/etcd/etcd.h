// The etcd registry: registry::Register on etcd's v3 API (gRPC), so that services find each
// other through a cluster that deployments already run.
//
//   auto reg = orvex::etcd::NewRegister({orvex::registry::Addrs({"10.0.0.1:2379", "10.0.0.2:2379"}),
//                                        orvex::registry::Timeout(std::chrono::seconds(3))});
//   orvex::registry::SetDefaultRegister(reg);   // servers built from now on register there
//   auto r = orvex::router::NewRegistryRouter({orvex::router::Register(reg)});  // clients find them
// (voduz::UseRegistry does both; REGISTRY=etcd and REGISTRY_ADDRS choose it for the presets.)
//
// Key layout: one key per node,
//
//   /orvex/registry/<domain>/<service>/<node id>
//
// whose value is the service record as JSON ("name", "version", "metadata", "endpoints" and a
// "nodes" list holding that one node). '%' and '/' inside a domain, service name or node id are
// written as %25 and %2F. The domain is the operation's Domain option (a server's Namespace;
// registry::DefaultDomain "voduz" when empty), so registries sharing a cluster are kept apart by
// domain.
//
// Registration: each key is attached to a lease of RegisterOptions::TTL (rounded up to whole
// seconds; etcd may raise a TTL below its own minimum; no TTL: a key without a lease). Registering
// the same record again, as a server's registration loop does every RegisterInterval, only renews
// the lease; a changed record is written again on the same lease. A lease that expired (etcd was
// away longer than the TTL) is replaced: a new lease is granted and the key written again.
// Deregister deletes the keys and revokes their leases.
//
// Lookups: LookupService returns one record per version of the name, each with every node of that
// version; ListServices every name and version of the domain. A stored value that is not valid
// JSON or holds no node with an id and an address is skipped and logged once (error level).
// Logs go to the Logger option; left at the default, to the process's default logger of the
// moment (so a registry made at start-up logs through the logger the program sets later).
//
// Watch yields "create", "update" and "delete" results (each with the one node concerned; a
// delete's record is the last one seen for that key, at least its name and node id). It follows
// one member and, when that stream breaks, goes on at the next member from the revision after
// the last event it yielded: no event is lost or repeated. When etcd compacted that revision away
// (or the store's revision went back: a cluster restored or made anew), it lists the keys again
// and yields the differences. Next blocks until an event arrives and fails ("watcher stopped")
// once Stop, the watch's context, or Disconnect ended it.
//
// Members: Addrs lists "host:port" endpoints (an "http://" or "https://" prefix is accepted; default
// "127.0.0.1:2379"). A request goes to the member that answered last; when that one is down,
// unreachable or leaderless, to the next, each try bounded by Timeout (default 5 s) and by the
// caller's context; when every member failed at once, the request waits up to a second more for
// the first one's connection (one that just came back is found so). Connect never contacts etcd,
// so a server starts while etcd is away and its registration loop retries. Disconnect stops the
// registry's watchers and drops its connections; a later operation connects again.
//
// TLS: with a TLSConfig (registry::TLSConfig), or any "https://" member, every member is reached
// over TLS, never in plain text beside it; the credentials are the gRPC module's
// (modules/grpc/credentials.h), so the config means what it means to the framework's client:
// roots from `ca_file`/`root_certs` (else the system's), a client certificate for etcd's
// --client-cert-auth, the server checked against the dialled host or `server_name`, and files
// read again every `refresh_interval` for new connections. A setting a client cannot honour
// (net::CheckTLS) fails Init, Connect and every operation; a member whose TLS fails is a member
// that does not answer, with the handshake's reason in the error.
//
// Thread-safety: Init must finish before other threads use the registry (as the service does).
// Every other operation, and each watcher's Next and Stop, may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/result.h"
#include "framework/register/register.h"

namespace orvex::etcd {

// The registry ("etcd") with registry::NewOptions(opts).
std::shared_ptr<registry::Register> NewRegister(const std::vector<registry::Option>& opts = {});

// The member list of "etcd://HOST:PORT[,HOST:PORT...]" (the "etcd://" is optional): each entry
// must be a host and a port; an error names the first that is not.
Result<std::vector<std::string>> ParseAddrs(std::string_view list);

}  // namespace orvex::etcd
