// The etcd v3 client under the registry: one gRPC channel per member, each request sent to the
// member that answered last and, when that one is unreachable, to the next ones in turn.
//
// Thread-safe: every operation may be called from any thread at once. Channels connect lazily:
// making a Client never contacts etcd.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/util/net/net.h"

namespace orvex::etcd::internal {

struct Member {
  std::string address;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
};

// Whether a failed status means "try another member": the member is down, unreachable, too slow,
// or has no leader.
bool Retriable(const ::grpc::Status& st);

class Client {
 public:
  // `addrs` are host:port texts (already checked); `timeout` bounds each request to one member.
  // `creds` secure every member's channel (null: plain text); `tls`, when given, names the
  // server to expect instead of the dialled host (read here only).
  Client(const std::vector<std::string>& addrs, std::chrono::nanoseconds timeout,
         std::shared_ptr<::grpc::ChannelCredentials> creds = nullptr, const net::TLSConfig* tls = nullptr);

  Result<etcdserverpb::RangeResponse> Range(const Context& ctx, const etcdserverpb::RangeRequest& req);
  Result<etcdserverpb::PutResponse> Put(const Context& ctx, const etcdserverpb::PutRequest& req);
  Result<etcdserverpb::DeleteRangeResponse> DeleteRange(const Context& ctx,
                                                        const etcdserverpb::DeleteRangeRequest& req);
  Result<etcdserverpb::LeaseGrantResponse> LeaseGrant(const Context& ctx,
                                                      const etcdserverpb::LeaseGrantRequest& req);
  Result<etcdserverpb::LeaseRevokeResponse> LeaseRevoke(const Context& ctx,
                                                        const etcdserverpb::LeaseRevokeRequest& req);
  // One keep-alive of `lease` over a short stream; the answer's TTL is 0 when the lease is gone.
  Result<etcdserverpb::LeaseKeepAliveResponse> KeepAliveOnce(const Context& ctx, int64_t lease);

  // Pick(0): the member to try first (the one that answered last); Pick(i): the i-th one after
  // it, round the list. Members live as long as the client.
  const Member& Pick(size_t i) const;
  size_t Size() const { return members_.size(); }
  // Makes `m` (one of this client's members) the first to try.
  void Prefer(const Member& m);
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // A client context for one request to a member: its deadline is the earlier of the context's
  // and `timeout` from now.
  void Bound(::grpc::ClientContext& cc, const Context& ctx, std::chrono::nanoseconds timeout) const;

 private:
  using Call = std::function<::grpc::Status(const Member&, ::grpc::ClientContext*)>;
  // Sends one request, failing over from member to member; `what` names it in errors.
  Error Do(const Context& ctx, std::string_view what, const Call& call);

  std::vector<std::unique_ptr<Member>> members_;
  std::atomic<size_t> preferred_{0};
  const std::chrono::nanoseconds timeout_;
};

}  // namespace orvex::etcd::internal
