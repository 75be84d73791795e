#include "modules/etcd/internal/kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "framework/base/deadline.h"
#include "modules/grpc/credentials.h"

namespace orvex::etcd::internal {
namespace {

// How long a request waits for a connection to a member after every member failed at once.
constexpr std::chrono::nanoseconds kReconnectWait = std::chrono::seconds(1);

std::shared_ptr<::grpc::Channel> NewChannel(const std::string& address,
                                            const std::shared_ptr<::grpc::ChannelCredentials>& creds,
                                            const net::TLSConfig* tls) {
  ::grpc::ChannelArguments args;
  grpcserver::SetServerName(tls, args);
  // Members are direct: an HTTP proxy from the environment must not reroute them.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A member that comes back is noticed within a second, so a registration retried on the
  // server's schedule finds it (the library's default backoff grows to two minutes).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // The library's name for the least time one connection attempt may take (its default: 20 s).
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
  // A member that vanished without closing its connections is found out on a watch stream too.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Listings are bounded: a registry larger than this fails to list rather than exhausting memory.
  args.SetMaxReceiveMessageSize(16 << 20);
  // One connection per member and client, not shared with other channels of the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel(address, creds ? creds : ::grpc::InsecureChannelCredentials(), args);
}

}  // namespace

bool Retriable(const ::grpc::Status& st) {
  switch (st.error_code()) {
    case ::grpc::StatusCode::UNAVAILABLE:
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
    case ::grpc::StatusCode::UNKNOWN:  // a member shutting down may end a stream without a status
      return true;
    default:
      return false;
  }
}

Client::Client(const std::vector<std::string>& addrs, std::chrono::nanoseconds timeout,
               std::shared_ptr<::grpc::ChannelCredentials> creds, const net::TLSConfig* tls)
    : timeout_(timeout) {
  for (const auto& a : addrs) {
    auto m = std::make_unique<Member>();
    m->address = a;
    m->channel = NewChannel(a, creds, tls);
    m->kv = etcdserverpb::KV::NewStub(m->channel);
    m->lease = etcdserverpb::Lease::NewStub(m->channel);
    m->watch = etcdserverpb::Watch::NewStub(m->channel);
    members_.push_back(std::move(m));
  }
}

const Member& Client::Pick(size_t i) const {
  return *members_[(preferred_.load(std::memory_order_relaxed) + i) % members_.size()];
}

void Client::Prefer(const Member& m) {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].get() == &m) preferred_.store(i, std::memory_order_relaxed);
  }
}

void Client::Bound(::grpc::ClientContext& cc, const Context& ctx, std::chrono::nanoseconds timeout) const {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Steady::now();
  Steady::time_point end = DeadlineAfter(timeout);
  if (auto d = ctx.Deadline()) end = std::min(end, *d);
  const auto left = std::max(end, now) - now;
  cc.set_deadline(SaturatingAdd<std::chrono::system_clock>(std::chrono::system_clock::now(), left));
}

Error Client::Do(const Context& ctx, std::string_view what, const Call& call) {
  std::string failures;
  auto attempt = [&](const Member& m, bool wait, std::chrono::nanoseconds timeout, bool* retriable) -> bool {
    ::grpc::ClientContext cc;
    Bound(cc, ctx, timeout);
    cc.set_wait_for_ready(wait);
    DoneRegistration cancel = ctx.OnDone([&cc] { cc.TryCancel(); });
    const ::grpc::Status st = call(m, &cc);
    cancel.Release();
    if (st.ok()) return true;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", m.address, st.error_message().empty() ? "no answer" : st.error_message());
    *retriable = Retriable(st);
    return false;
  };
  // First every member failing fast, so that one that is down costs nothing.
  for (size_t i = 0; i < members_.size(); ++i) {
    if (ctx.IsDone()) return Errorf("etcd {}: {}", what, ctx.Err().Text());
    const Member& m = Pick(i);
    bool retriable = false;
    if (attempt(m, false, timeout_, &retriable)) {
      if (i != 0) Prefer(m);
      return {};
    }
    if (ctx.IsDone()) return Errorf("etcd {}: {}", what, ctx.Err().Text());
    if (!retriable) return Errorf("etcd {}: {}", what, failures);
  }
  // Then the first one once more, waiting a little for its connection: the library reconnects a
  // channel that failed in the background, but notices the new connection only while a call
  // waits on it, so a member that came back is found here.
  bool retriable = false;
  if (attempt(Pick(0), true, std::min(timeout_, kReconnectWait), &retriable)) return {};
  if (ctx.IsDone()) return Errorf("etcd {}: {}", what, ctx.Err().Text());
  return Errorf("etcd {}: no member answered ({})", what, failures);
}

Result<etcdserverpb::RangeResponse> Client::Range(const Context& ctx, const etcdserverpb::RangeRequest& req) {
  etcdserverpb::RangeResponse rsp;
  if (Error err = Do(ctx, "range", [&](const Member& m, ::grpc::ClientContext* cc) {
        return m.kv->Range(cc, req, &rsp);
      })) {
    return err;
  }
  return rsp;
}

Result<etcdserverpb::PutResponse> Client::Put(const Context& ctx, const etcdserverpb::PutRequest& req) {
  etcdserverpb::PutResponse rsp;
  if (Error err = Do(ctx, "put", [&](const Member& m, ::grpc::ClientContext* cc) {
        return m.kv->Put(cc, req, &rsp);
      })) {
    return err;
  }
  return rsp;
}

Result<etcdserverpb::DeleteRangeResponse> Client::DeleteRange(const Context& ctx,
                                                              const etcdserverpb::DeleteRangeRequest& req) {
  etcdserverpb::DeleteRangeResponse rsp;
  if (Error err = Do(ctx, "delete", [&](const Member& m, ::grpc::ClientContext* cc) {
        return m.kv->DeleteRange(cc, req, &rsp);
      })) {
    return err;
  }
  return rsp;
}

Result<etcdserverpb::LeaseGrantResponse> Client::LeaseGrant(const Context& ctx,
                                                            const etcdserverpb::LeaseGrantRequest& req) {
  etcdserverpb::LeaseGrantResponse rsp;
  if (Error err = Do(ctx, "lease grant", [&](const Member& m, ::grpc::ClientContext* cc) {
        return m.lease->LeaseGrant(cc, req, &rsp);
      })) {
    return err;
  }
  if (!rsp.error().empty()) return Errorf("etcd lease grant: {}", rsp.error());
  return rsp;
}

Result<etcdserverpb::LeaseRevokeResponse> Client::LeaseRevoke(const Context& ctx,
                                                              const etcdserverpb::LeaseRevokeRequest& req) {
  etcdserverpb::LeaseRevokeResponse rsp;
  if (Error err = Do(ctx, "lease revoke", [&](const Member& m, ::grpc::ClientContext* cc) {
        return m.lease->LeaseRevoke(cc, req, &rsp);
      })) {
    return err;
  }
  return rsp;
}

Result<etcdserverpb::LeaseKeepAliveResponse> Client::KeepAliveOnce(const Context& ctx, int64_t lease) {
  etcdserverpb::LeaseKeepAliveResponse rsp;
  if (Error err = Do(ctx, "lease keep-alive", [&](const Member& m, ::grpc::ClientContext* cc) {
        auto stream = m.lease->LeaseKeepAlive(cc);
        etcdserverpb::LeaseKeepAliveRequest req;
        req.set_id(lease);
        bool got = false;
        if (stream->Write(req)) {
          got = stream->Read(&rsp);
          stream->WritesDone();
        }
        if (got) {
          // The answer is what counts; the stream's end needs no wait for the member.
          cc->TryCancel();
          (void)stream->Finish();
          return ::grpc::Status::OK;
        }
        ::grpc::Status st = stream->Finish();
        return st.ok() ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "keep-alive stream ended without an answer")
                       : st;
      })) {
    return err;
  }
  return rsp;
}

}  // namespace orvex::etcd::internal
