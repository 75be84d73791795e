#include "modules/grpc/client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include "framework/codec/json.h"
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/semconv/semconv.h"
#include "framework/voduz/codec/rawjson/rawjson.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/tls.h"
#include "modules/grpc/internal/wire.h"
#include "modules/protocodec/protocodec.h"

namespace orvex::grpcclient {

namespace {

using Clock = std::chrono::steady_clock;
using ByteBuffer = ::grpc::ByteBuffer;

// The identifier of the records the client makes itself, as the default client does.
constexpr std::string_view kErrorID = "di.reror.uziror";
// The last fallback in Setup, and the one content type that OutgoingHeaders does not repeat in
// x-content-type.
constexpr std::string_view kDefaultContentType = "application/grpc";

// Cancelled and expired contexts both give code 408; only the detail, taken from the context's
// error, tells them apart.
Error TimeoutError(const Error& ctx_err) { return errors::New(std::string(kErrorID), ctx_err.Text(), 408); }
// The detail is passed as an argument and not as the format string, so braces in an error text are
// not read as placeholders.
Error InternalError(const std::string& detail) {
  return errors::InternalServerError(std::string(kErrorID), "{}", detail);
}

// A failed route lookup as one readable record (never a record's text inside another record),
// whose detail is the innermost reason. When no route exists (the router found none, or the
// list was empty) the service is unavailable: 503, which RetryOnUnavailable retries, with
// "service NAME: route not found" (or "none available"). Other failures (a resolver or
// registry error) stay the lookup's internal error (500).
Error LookupFailure(const std::string& service, const Error& why) {
  if (why.Is(router::ErrRouteNotFound()) || why.Is(selector::ErrNoneAvailable())) {
    return errors::New(std::string(kErrorID), fmt::format("service {}: {}", service, why.Text()), 503);
  }
  const Error rec = errors::FromError(why);
  const auto* r = rec.As<errors::Error>();
  if (r == nullptr || r->Detail.empty()) return InternalError(why.Text());
  if (r->Detail.ends_with(router::ErrRouteNotFound().Text())) return errors::New(std::string(kErrorID), r->Detail, 503);
  return errors::New(std::string(kErrorID), r->Detail, r->Code != 0 ? r->Code : 500);
}

// Module settings carried in client::Options::Context.
struct SettingsKey {};
struct Settings {
  int max_msg_size = static_cast<int>(codec::DefaultMaxMsgSize);
  std::chrono::nanoseconds keepalive_time = DefaultKeepAliveTime;
  std::chrono::nanoseconds keepalive_timeout = DefaultKeepAliveTimeout;
};

// Milliseconds for a channel argument: at least 1, at most INT_MAX (about 24 days).
int ArgMillis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}
Settings SettingsOf(const client::Options& o) {
  if (const auto* s = o.Context.Value<SettingsKey, Settings>()) return *s;
  return {};
}

// ---- error records from statuses ----

int32_t HttpCode(::grpc::StatusCode code) {
  // The mapping cannot be reversed: ALREADY_EXISTS and ABORTED both give 409, INVALID_ARGUMENT and
  // OUT_OF_RANGE both give 400. RetryOnUnavailable relies on UNAVAILABLE being 503.
  switch (code) {
    case ::grpc::StatusCode::OK: return 200;
    case ::grpc::StatusCode::CANCELLED: return 499;
    case ::grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return 408;
    case ::grpc::StatusCode::NOT_FOUND: return 404;
    case ::grpc::StatusCode::ALREADY_EXISTS: return 409;
    case ::grpc::StatusCode::PERMISSION_DENIED: return 403;
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return 429;
    case ::grpc::StatusCode::FAILED_PRECONDITION: return 412;
    case ::grpc::StatusCode::ABORTED: return 409;
    case ::grpc::StatusCode::OUT_OF_RANGE: return 400;
    case ::grpc::StatusCode::UNIMPLEMENTED: return 501;
    case ::grpc::StatusCode::UNAVAILABLE: return 503;
    case ::grpc::StatusCode::UNAUTHENTICATED: return 401;
    default: return 500;  // UNKNOWN, INTERNAL, DATA_LOSS
  }
}

// The framework record a status message holds: a JSON object with the four fields of the record
// (what the framework's server writes); nullopt for anything else.
std::optional<Error> RecordFromMessage(const std::string& message) {
  // A look at the first character spares plain-text messages the cost of a JSON parse.
  if (message.size() < 2 || message.front() != '{') return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in nullopt below.
  const nlohmann::json j = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // The exact field count keeps a larger JSON object that merely contains these four names from
  // being taken for a record.
  if (!j.is_object() || j.size() != 4) return std::nullopt;
  const auto id = j.find("Id");
  const auto detail = j.find("Detail");
  const auto status = j.find("Status");
  const auto code = j.find("Code");
  if (id == j.end() || detail == j.end() || status == j.end() || code == j.end()) return std::nullopt;
  if (!id->is_string() || !detail->is_string() || !status->is_string() || !code->is_number_integer()) {
    return std::nullopt;
  }
  // Read as 64 bits and range-checked first, because the cast below would silently wrap:
  // 4294967696 would turn into 400.
  const auto n = code->get<int64_t>();
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return Error::Make<errors::Error>(id->get<std::string>(), detail->get<std::string>(), status->get<std::string>(),
                                    static_cast<int32_t>(n));
}

// The caller's error for a failed status: the timeout record once the context ended (or the
// library's deadline, which is the context's, passed first), the server's record, else a record
// with the status's code.
Error ErrorFromStatus(const ::grpc::Status& st, const Context& ctx, const std::string& service) {
  // A record in the message wins over the status code, so even a DEADLINE_EXCEEDED or CANCELLED
  // status gives the caller the record it carries.
  if (auto rec = RecordFromMessage(st.error_message())) return *rec;
  if (st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    // The library's timer can fire a moment before the context is marked done. The context's error
    // is used only once it has ended, else the generic deadline error takes its place.
    return TimeoutError(ctx.IsDone() ? ctx.Err() : DeadlineExceeded());
  }
  // A CANCELLED status while the context is still live was not caused by that context, so it falls
  // through and is reported with code 499.
  if (st.error_code() == ::grpc::StatusCode::CANCELLED && ctx.IsDone()) return TimeoutError(ctx.Err());
  std::string detail = st.error_message();
  // Gives the record a readable detail when the status has no text, for example "grpc status 14"
  // for a bare UNAVAILABLE.
  if (detail.empty()) detail = fmt::format("grpc status {}", static_cast<int>(st.error_code()));
  return errors::New(service.empty() ? std::string(kErrorID) : service, std::move(detail),
                     HttpCode(st.error_code()));
}

// ---- requests ----

class GrpcRequest final : public client::Request {
 public:
  GrpcRequest(std::string service, std::string endpoint, client::AnyValue body, client::RequestOptions ro)
      : service_(std::move(service)),
        endpoint_(std::move(endpoint)),
        body_(std::move(body)),
        contentType_(std::move(ro.ContentType)),
        stream_(ro.Stream) {
    // "Service.Method" or "/pkg.Service/Method": the method is the part after the last separator.
    const size_t cut = endpoint_.find_last_of(endpoint_.starts_with('/') ? '/' : '.');
    // "Greeter.Hello" and "/demo.Greeter/Hello" both give "Hello"; an endpoint without a separator
    // is itself the method.
    method_ = cut == std::string::npos ? endpoint_ : endpoint_.substr(cut + 1);
  }
  codec::AnyConstRef Body() const override { return body_.Ref(); }
  // The request names no codec of its own; Setup picks one for each call from the content type.
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return contentType_; }
  std::string Endpoint() const override { return endpoint_; }
  std::string Method() const override { return method_; }
  std::string Service() const override { return service_; }
  bool Stream() const override { return stream_; }

 private:
  std::string service_;
  std::string endpoint_;
  client::AnyValue body_;
  std::string contentType_;
  std::string method_;
  bool stream_;
};

// The gRPC path of an endpoint (see the header).
std::string PathOf(const std::string& endpoint, const codec::AnyConstRef& body) {
  if (endpoint.starts_with('/')) return endpoint;
  // "Greeter.Hello" with a protobuf body from package demo becomes "/demo.Greeter/Hello", and with
  // any other body "/Greeter/Hello". The last dot is the cut, so a service name may itself contain
  // dots.
  const size_t dot = endpoint.rfind('.');
  const std::string service = dot == std::string::npos ? endpoint : endpoint.substr(0, dot);
  const std::string method = dot == std::string::npos ? std::string() : endpoint.substr(dot + 1);
  std::string package;
  // The package is that of the file declaring the request message, not of the service. When the
  // two differ, the caller has to give the endpoint as a full path starting with a slash.
  if (const google::protobuf::Message* m = body.Proto()) package = m->GetDescriptor()->file()->package();
  return package.empty() ? fmt::format("/{}/{}", service, method) : fmt::format("/{}.{}/{}", package, service, method);
}

// A library target for an address: "::1:80" (how routes write IPv6 addresses) becomes
// "[::1]:80"; bracketed hosts, names and URIs stay as they are.
std::string TargetOf(const std::string& address) {
  if (address.find("://") != std::string::npos || address.starts_with('[') || address.starts_with("unix:")) {
    return address;
  }
  const size_t last = address.rfind(':');
  if (last == std::string::npos || address.find(':') == last) return address;
  return fmt::format("[{}]:{}", address.substr(0, last), address.substr(last + 1));
}

// ---- channels ----

// One address's channel and the methods registered on it. Registered methods spare the library
// the per-call work of an unregistered path; at most kMaxMethods per channel are kept.
class Conn {
 public:
  explicit Conn(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

  // The registered unary method for `path`; null beyond the limit (the caller then makes an
  // unregistered one). Valid as long as this Conn.
  const ::grpc::internal::RpcMethod* Unary(const std::string& path) {
    {
      // Known paths need just the shared lock. The returned pointer stays valid after unlocking
      // because entries are never removed and each Method lives in its own heap block, which map
      // changes do not move.
      std::shared_lock lk(mu_);
      if (auto it = methods_.find(path); it != methods_.end()) return &it->second->rpc;
    }
    std::unique_lock lk(mu_);
    // Another thread may have registered the path between the two locks. Without this second look,
    // emplace would keep the other entry and the pointer returned here would refer to a Method
    // that is thrown away.
    if (auto it = methods_.find(path); it != methods_.end()) return &it->second->rpc;
    // Paths come from callers, so the cap keeps a stream of distinct endpoints from growing the
    // map without end.
    if (methods_.size() >= kMaxMethods) return nullptr;
    auto m = std::make_unique<Method>(path, channel_);
    const ::grpc::internal::RpcMethod* out = &m->rpc;
    methods_.emplace(path, std::move(m));
    return out;
  }

 private:
  static constexpr size_t kMaxMethods = 256;
  // Member order matters: rpc is built from path's characters, so path must be declared, and thus
  // constructed, first. Moving or copying a Method would leave rpc pointing at the old string.
  struct Method {
    Method(const std::string& p, const std::shared_ptr<::grpc::Channel>& ch)
        : path(p), rpc(path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC, ch) {}
    const std::string path;  // rpc keeps a pointer to it
    const ::grpc::internal::RpcMethod rpc;
  };

  const std::shared_ptr<::grpc::Channel> channel_;
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Method>, std::less<>> methods_;
};

class ChannelPool {
 public:
  ChannelPool(size_t limit, std::chrono::nanoseconds ttl, const Settings& settings,
              std::shared_ptr<::grpc::ChannelCredentials> creds, std::string server_name)
      : limit_(std::max<size_t>(limit, 1)),
        ttl_(ttl),
        settings_(settings),
        creds_(std::move(creds)),
        server_name_(std::move(server_name)) {}

  std::shared_ptr<Conn> Get(const std::string& address) {
    const int64_t now = Clock::now().time_since_epoch().count();
    {
      std::shared_lock lk(mu_);
      if (auto it = map_.find(address); it != map_.end()) {
        it->second->last_used.store(now, std::memory_order_relaxed);
        return it->second->conn;
      }
    }
    std::unique_lock lk(mu_);
    if (auto it = map_.find(address); it != map_.end()) return it->second->conn;
    DropStale(now);
    ::grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(settings_.max_msg_size);
    args.SetMaxSendMessageSize(settings_.max_msg_size);
    // A peer that stops answering (a host gone, a cable cut, a frozen process) is noticed within
    // keepalive time + timeout while calls are under way, instead of never.
    if (settings_.keepalive_time > std::chrono::nanoseconds::zero()) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ArgMillis(settings_.keepalive_time));
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ArgMillis(settings_.keepalive_timeout));
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    }
    // Service addresses are direct: an HTTP proxy from the environment must not reroute them.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // The client's connections are its own, released with its channels.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The name the server's certificate must carry, instead of the dialled host.
    if (!server_name_.empty()) args.SetSslTargetNameOverride(server_name_);
    auto entry = std::make_shared<Entry>();
    entry->conn = std::make_shared<Conn>(::grpc::CreateCustomChannel(TargetOf(address), creds_, args));
    entry->last_used.store(now, std::memory_order_relaxed);
    map_.emplace(address, entry);
    return entry->conn;
  }

  size_t Size() const {
    std::shared_lock lk(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::atomic<int64_t> last_used{0};
  };

  // With mu_ held: drops the channels unused for the TTL, then the least recently used ones
  // until there is room for one more.
  void DropStale(int64_t now) {
    // A zero or negative TTL turns expiry by age off and leaves the size limit alone to bound the
    // pool.
    if (ttl_ > std::chrono::nanoseconds::zero()) {
      // Converted to the clock's own ticks, because last_used holds a raw tick count.
      const int64_t ttl = std::chrono::duration_cast<Clock::duration>(ttl_).count();
      std::erase_if(map_, [&](const auto& kv) { return now - kv.second->last_used.load() > ttl; });
    }
    // The constructor raises the limit to at least 1, so the map is not empty inside the loop and
    // min_element has an entry to return. With a limit of 2 and entries last used at 10 and 20,
    // the one from 10 goes.
    while (map_.size() >= limit_) {
      auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
        return a.second->last_used.load() < b.second->last_used.load();
      });
      map_.erase(oldest);
    }
  }

  const size_t limit_;
  const std::chrono::nanoseconds ttl_;
  const Settings settings_;
  const std::shared_ptr<::grpc::ChannelCredentials> creds_;  // shared by every channel
  const std::string server_name_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> map_;
};

// ---- the per-call setup ----

// What every attempt of one call sends: built once per call.
struct CallSetup {
  // An RpcMethod made from this string keeps just the pointer, so the setup has to outlive the
  // call that uses it.
  std::string path;
  std::string content_type;
  std::shared_ptr<codec::Codec> codec;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string service;
  // The caller's own object, written in place after a call ends; null when the caller did not ask
  // for response metadata.
  std::shared_ptr<metadata::Metadata> response_md;
  int64_t max_msg_size = 0;
};

// Made on first use and shared by every client in the process; initialization of a function-local
// static is thread-safe.
const std::shared_ptr<codec::Codec>& ProtoCodec() {
  static const std::shared_ptr<codec::Codec> c = protocodec::NewCodec();
  return c;
}
const std::shared_ptr<codec::Codec>& JsonCodec() {
  static const std::shared_ptr<codec::Codec> c = rawjson::NewCodec();
  return c;
}

std::shared_ptr<codec::Codec> FindCodec(const client::Options& opts, std::string_view content_type) {
  // Parameters are cut off, so "application/json; charset=utf-8" looks up "application/json". The
  // comparison is case-sensitive.
  const std::string key(content_type.substr(0, content_type.find(';')));
  if (opts.Codecs) {
    // The client's own codecs come before the built-in ones, so an entry here can replace the
    // protobuf or JSON codec. A null entry is passed over.
    if (auto it = opts.Codecs->find(key); it != opts.Codecs->end() && it->second) return it->second;
  }
  if (key == "application/grpc" || key == "application/grpc+proto") return ProtoCodec();
  if (key == "application/json") return JsonCodec();
  return nullptr;
}

// Keys that the library writes itself, or that this client sets.
bool LibraryOwnedKey(std::string_view key) {
  // Expects a lower-case key; AddHeader converts it before asking.
  return key == "content-type" || key == "te" || key == "host" || key == "user-agent" || key == "x-content-type" ||
         key == "timeout" || key.starts_with(':');
}

void AddHeader(const client::Options& opts, const Context& ctx, std::vector<std::pair<std::string, std::string>>* out,
               std::string_view key, std::string_view value) {
  std::string lower(key);
  // gRPC metadata keys must be lower case. The lambda takes unsigned char because std::tolower is
  // undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (LibraryOwnedKey(lower)) return;
  // A header that cannot be sent costs only itself: it is logged and left out, and the call goes
  // on.
  if (std::string_view fault = grpcserver::OutgoingHeaderFault(lower, value); !fault.empty()) {
    if (opts.Logger && opts.Logger->V(logger::ErrorLevel)) {
      opts.Logger->Error(ctx, fmt::format("grpc client: outgoing header \"{}\" dropped: {}", lower, fault));
    }
    return;
  }
  // A repeated key keeps its place and takes the later value, so the order of AddHeader calls
  // decides which source wins.
  for (auto& [k, v] : *out) {
    if (k == lower) {
      v = value;
      return;
    }
  }
  out->emplace_back(std::move(lower), std::string(value));
}

std::vector<std::pair<std::string, std::string>> OutgoingHeaders(const client::Options& opts, const Context& ctx,
                                                                 const client::CallOptions& copts,
                                                                 const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto [md, found] = metadata::FromOutgoingContext(ctx); found) {
    out.reserve(md.Len() + 2);
    for (const auto& [k, v] : md) AddHeader(opts, ctx, &out, k, v);
  }
  // Added after the context's metadata so that the options of the single call win: x-a=1 in the
  // context and x-a=2 here sends 2.
  for (const auto& [k, v] : copts.RequestMetadata) AddHeader(opts, ctx, &out, k, v);
  // Checked after both sources are merged, so an id set explicitly is not replaced by one found in
  // the context.
  const bool has_id = std::any_of(out.begin(), out.end(), [](const auto& kv) { return kv.first == "x-request-id"; });
  if (!has_id) {
    // The id stored in this context is preferred, and the incoming request's id is the fallback,
    // which carries one id along a chain of calls.
    if (const auto* id = ctx.Value<requestid::RequestIdKey, std::string>(); id && !id->empty()) {
      AddHeader(opts, ctx, &out, "x-request-id", *id);
    } else if (auto [in, found] = requestid::GetIncomingRequestId(ctx); found && !in.empty()) {
      AddHeader(opts, ctx, &out, "x-request-id", in);
    }
  }
  if (content_type != kDefaultContentType) {
    if (grpcserver::OutgoingHeaderFault("x-content-type", content_type).empty()) {
      // Appended directly because AddHeader drops this key as the client's own. Any x-content-type
      // a caller supplied has therefore been left out already, and the key occurs once.
      out.emplace_back("x-content-type", content_type);
    }
  }
  return out;
}

// The bearer token as the call's "authorization" header, replacing one from the metadata. The
// value is never logged (AddHeader's log line names keys only, and this path logs nothing).
void SetAuthorization(std::vector<std::pair<std::string, std::string>>* headers, const std::string& token) {
  std::string value = "Bearer " + token;
  for (auto& [k, v] : *headers) {
    if (k == "authorization") {
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back("authorization", std::move(value));
}

// No deadline.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// `d` from now, saturated at kNoDeadline.
Clock::time_point After(std::chrono::nanoseconds d) {
  const Clock::time_point now = Clock::now();
  // Compared with the room left before adding, since now + d would overflow the clock for a very
  // large d.
  if (d > std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now)) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// The timeout record once the context ended or the call's deadline passed.
std::optional<Error> Expired(const Context& ctx, Clock::time_point deadline) {
  // The context is asked first so that its own reason, such as a cancellation, is reported before
  // the generic deadline error.
  if (ctx.IsDone()) return TimeoutError(ctx.Err());
  if (deadline != kNoDeadline && Clock::now() >= deadline) return TimeoutError(DeadlineExceeded());
  return std::nullopt;
}

// The library's deadline for `deadline`, saturated far out.
gpr_timespec DeadlineOf(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  // Passed on as time remaining, because the standard clock and the library's clock need not share
  // a starting point.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (left > kFar) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  // A deadline already passed becomes the present moment, so the library ends the call at once.
  if (left <= std::chrono::nanoseconds::zero()) return gpr_now(GPR_CLOCK_MONOTONIC);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

// Has to run before the call starts, as later changes to the deadline or metadata would not reach
// the server. A ClientContext serves one call, so each attempt prepares a new one.
void Prepare(::grpc::ClientContext* cctx, Clock::time_point deadline, const CallSetup& setup) {
  cctx->set_deadline(DeadlineOf(deadline));
  for (const auto& [k, v] : setup.headers) cctx->AddMetadata(k, v);
}

// To be called once the call has ended, since the library provides the trailing metadata only
// then. Attempts of one call share the output object, and nothing here clears it between them.
void CopyResponseMetadata(const ::grpc::ClientContext& cctx, const std::shared_ptr<metadata::Metadata>& out) {
  if (!out) return;
  if (out->IsAbsent()) *out = metadata::New();
  for (const auto* md : {&cctx.GetServerInitialMetadata(), &cctx.GetServerTrailingMetadata()}) {
    // The library's string references are not NUL-terminated, so the length has to go along with
    // the pointer.
    for (const auto& [k, v] : *md) out->Set(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
  }
}

Result<std::string> FromBuffer(const ByteBuffer& buf) {
  std::string out;
  if (!grpcserver::ReadBuffer(buf, &out)) return InternalError("grpc client: unreadable reply");
  return out;
}

// The record for a request of `size` bytes, above the call's limit (the library would refuse it).
Error TooLarge(const CallSetup& setup, size_t size) {
  // Raised before anything is sent, so no address is blamed for it.
  return errors::New(setup.service.empty() ? std::string(kErrorID) : setup.service,
                     fmt::format("grpc client: request of {} bytes is larger than the limit of {}", size,
                                 setup.max_msg_size),
                     413);
}

// The outcome of one attempt: the caller's error, and whether the address failed (what the
// selector is told).
struct AttemptOutcome {
  Error err;
  // RetryLoop passes the error to the selector only when this is set; otherwise the address is
  // recorded as working even though the call failed.
  bool transport_failure = false;
};

// A failed status as the caller's error. UNAVAILABLE marks the address as failed, unless a
// handler's record came back with it: then the server is there.
AttemptOutcome Failed(const ::grpc::Status& st, const Context& ctx, const CallSetup& setup) {
  // A handler that returns its own 503 record with UNAVAILABLE gives an error with code 503 and
  // transport_failure false: the retry policy may still retry, but the address keeps its standing.
  const bool unavailable = st.error_code() == ::grpc::StatusCode::UNAVAILABLE;
  return {ErrorFromStatus(st, ctx, setup.service), unavailable && !RecordFromMessage(st.error_message())};
}

// A channel whose last connection failed waits out the library's reconnect back-off (up to
// minutes) and fails every call at once meanwhile; an attempt on it dials again instead, so an
// address that comes back is used at once.
void RedialIfFailed(::grpc::Channel* channel) {
  // Only looks at the state; passing true would also start a connection on an idle channel.
  if (channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    ::grpc::experimental::ChannelResetConnectionBackoff(channel);
  }
}

// Runs one complete call and blocks until it ends. Only a failed status can mark the address as
// failed: an unreadable or undecodable reply shows that the server answered, so it leaves
// transport_failure false.
AttemptOutcome UnaryAttempt(const std::shared_ptr<Conn>& conn, const Context& ctx, Clock::time_point deadline,
                            const CallSetup& setup, const ByteBuffer& request, codec::AnyRef rsp) {
  ::grpc::Channel* channel = conn->channel().get();
  RedialIfFailed(channel);
  ::grpc::ClientContext cctx;
  Prepare(&cctx, deadline, setup);
  ByteBuffer reply;
  ::grpc::Status st;
  {
    // The callback refers to the local cctx, so the registration is confined to this block and is
    // gone before cctx is destroyed.
    DoneRegistration cancel_on_done = ctx.OnDone([&cctx] { cctx.TryCancel(); });
    // Null once the channel holds its full number of registered paths; the unregistered method
    // then does the same call with a little more work in the library.
    const ::grpc::internal::RpcMethod* registered = conn->Unary(setup.path);
    const ::grpc::internal::RpcMethod unregistered(setup.path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
    st = ::grpc::internal::BlockingUnaryCall<ByteBuffer, ByteBuffer>(
        channel, registered ? *registered : unregistered, &cctx, request, &reply);
  }
  // Done before the status check so that the caller also sees the headers and trailers of a failed
  // call.
  CopyResponseMetadata(cctx, setup.response_md);
  if (!st.ok()) return Failed(st, ctx, setup);
  // The caller wants no reply body, so the bytes are dropped without being decoded.
  if (rsp.IsAbsent()) return {};
  auto bytes = FromBuffer(reply);
  if (!bytes.ok()) return {bytes.error()};
  if (Error err = setup.codec->Unmarshal(std::move(bytes).value(), rsp)) {
    return {InternalError("grpc client: error unmarshalling reply: " + err.Text())};
  }
  return {};
}

// ---- streams ----

using ReaderWriter = ::grpc::ClientReaderWriter<ByteBuffer, ByteBuffer>;

// One call in progress, usable by one reader and one writer at the same time. Locks are taken in
// the order recv_mu_, send_mu_, err_mu_. The status is collected once, in FinishLocked, whether
// the server ended the stream or Shutdown cancelled it, and later calls answer from the kept
// error.
class GrpcStream final : public client::Stream {
 public:
  GrpcStream(orvex::Context ctx, CancelFunc release, std::shared_ptr<client::Request> req, CallSetup setup,
             std::shared_ptr<::grpc::Channel> channel)
      : ctx_(std::move(ctx)),
        release_(std::move(release)),
        req_(std::move(req)),
        setup_(std::move(setup)),
        channel_(std::move(channel)) {
    // Uses the members, because the parameters have been moved from. The context must be prepared
    // before Create below, which starts the call.
    Prepare(&cctx_, ctx_.Deadline().value_or(kNoDeadline), setup_);
    const ::grpc::internal::RpcMethod method(setup_.path.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING);
    rw_.reset(::grpc::internal::ClientReaderWriterFactory<ByteBuffer, ByteBuffer>::Create(channel_.get(), method,
                                                                                         &cctx_));
    // The callback holds a raw pointer to this object, so the registration has to end before the
    // object does; Shutdown releases it.
    cancel_on_done_ = ctx_.OnDone([this] { cctx_.TryCancel(); });
  }

  // Also correct after Close: finished_ is then set, so nothing is cancelled again and the status
  // is not collected twice.
  ~GrpcStream() override {
    Shutdown();
    if (release_) release_();
  }

  // Closing a running stream is not an error in itself: the cancellation it causes is not kept.
  // What comes back is an error kept by an earlier Recv, or none.
  orvex::Error Close() override {
    Shutdown();
    if (auto span = tracer::SpanFromContext(ctx_)) {
      const orvex::Error err = Error();
      if (err) span->SetStatus(tracer::SpanStatusError, err.Text());
      span->Finish();
    }
    if (release_) release_();
    return Error();
  }

  // Ends the sending side only, so replies can still be received. Repeated calls, and calls after
  // the stream ended, do nothing and report success.
  orvex::Error CloseSend() override {
    std::lock_guard lk(send_mu_);
    if (finished_.load() || sent_close_) return {};
    sent_close_ = true;
    rw_->WritesDone();
    return {};
  }

  orvex::Context Context() const override { return ctx_; }

  orvex::Error Error() const override {
    std::lock_guard lk(err_mu_);
    return err_;
  }

  orvex::Error Recv(codec::AnyRef msg) override { return RecvMsg(msg); }

  orvex::Error RecvMsg(codec::AnyRef msg) override {
    std::lock_guard lk(recv_mu_);
    // Once the status is in, each further call gives the same answer without touching the library.
    if (finished_.load()) return Final();
    ByteBuffer buf;
    // A false Read says only that no more messages come; the status from Finish tells a normal end
    // from a failure.
    if (!rw_->Read(&buf)) return FinishLocked();
    // The server's initial metadata is available once the first read has succeeded, and not
    // before.
    KeepHeader();
    auto bytes = FromBuffer(buf);
    // The stream stays open after a bad message, and the next call reads the next one. The error
    // is remembered, so if the call later ends with OK, Final returns it in place of
    // ErrEndOfInput.
    if (!bytes.ok()) return Keep(bytes.error());
    if (msg.IsAbsent()) return {};
    if (orvex::Error err = setup_.codec->Unmarshal(std::move(bytes).value(), msg)) {
      return Keep(InternalError("grpc client: error unmarshalling reply: " + err.Text()));
    }
    return {};
  }

  std::shared_ptr<client::Request> Request() const override { return req_; }
  std::shared_ptr<client::Response> Response() const override;

  orvex::Error Send(codec::AnyConstRef msg) override { return SendMsg(msg); }

  // A stream the server has ended gives io::ErrEndOfInput(); Recv then returns its status.
  orvex::Error SendMsg(codec::AnyConstRef msg) override {
    // Encoding and the size check come before the lock, so a slow codec does not hold up CloseSend
    // or the end of the stream.
    auto bytes = setup_.codec->Marshal(msg);
    if (!bytes.ok()) return InternalError("grpc client: error marshalling request: " + bytes.error().Text());
    if (bytes->size() > static_cast<size_t>(setup_.max_msg_size)) return TooLarge(setup_, bytes->size());
    std::lock_guard lk(send_mu_);
    if (finished_.load() || sent_close_) return io::ErrEndOfInput();
    // A failed write carries no reason. The reason is in the status, which Finish delivers through
    // Recv.
    if (!rw_->Write(grpcserver::MakeBuffer(std::move(bytes).value()))) return io::ErrEndOfInput();
    return {};
  }

  // The server's response headers once they arrived (with the first message or the end).
  metadata::Metadata Header() const {
    std::lock_guard lk(err_mu_);
    return metadata::Copy(header_);
  }

 private:
  // A later error replaces an earlier one, so Error() reports the most recent.
  orvex::Error Keep(orvex::Error err) {
    std::lock_guard lk(err_mu_);
    err_ = err;
    return err;
  }

  // With recv_mu_: copies the server's initial metadata once it is there.
  void KeepHeader() {
    // Called after the first message and again at the end of the call, so a stream that ends
    // without any message still has its headers kept.
    if (got_header_) return;
    got_header_ = true;
    metadata::Metadata md = metadata::New();
    for (const auto& [k, v] : cctx_.GetServerInitialMetadata()) {
      md.Set(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
    }
    std::lock_guard lk(err_mu_);
    header_ = std::move(md);
  }

  orvex::Error Final() {
    std::lock_guard lk(err_mu_);
    // Without a kept error the stream ended normally, which readers see as ErrEndOfInput.
    return err_ ? err_ : io::ErrEndOfInput();
  }

  // With recv_mu_ and no write under way: the call's status, once.
  orvex::Error FinishLocked() {
    // Waits for a Write in progress and keeps new ones out, as Finish must not overlap with a
    // write.
    std::lock_guard slk(send_mu_);
    // The library allows one Finish per call. With both locks held, a Recv and a Shutdown that
    // arrive together cannot both get past this check.
    if (!finished_.load()) {
      const ::grpc::Status st = rw_->Finish();
      finished_.store(true);
      KeepHeader();
      CopyResponseMetadata(cctx_, setup_.response_md);
      // Kept for Final below, which returns it.
      if (!st.ok() && !closed_by_us_) (void)Keep(ErrorFromStatus(st, ctx_, setup_.service));
    }
    return Final();
  }

  // Cancels the call unless it is over, and collects its status; waits for a Recv or Send under
  // way, which the cancellation ends.
  void Shutdown() {
    if (!finished_.load()) {
      // Set before cancelling, so that a Recv woken by the cancellation in another thread already
      // sees it and does not keep CANCELLED as the stream's error.
      closed_by_us_ = true;
      cctx_.TryCancel();
    }
    std::lock_guard lk(recv_mu_);
    (void)FinishLocked();  // the status stays kept for Error() and later calls
    cancel_on_done_.Release();
  }

  const orvex::Context ctx_;
  const CancelFunc release_;  // ends a context the client derived for this stream
  const std::shared_ptr<client::Request> req_;
  const CallSetup setup_;
  // Held by the stream itself, so the pool may evict the address while the stream is running.
  const std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::ClientContext cctx_;
  // Declared after the context and the channel, so it is destroyed before both of them.
  std::unique_ptr<ReaderWriter> rw_;
  // Declared after cctx_, which its callback uses, and so destroyed first.
  DoneRegistration cancel_on_done_;
  mutable std::mutex recv_mu_;  // one reader at a time; taken before send_mu_
  std::mutex send_mu_;          // one writer at a time
  mutable std::mutex err_mu_;
  // Written with recv_mu_ and send_mu_ held; atomic because Shutdown reads it before taking either
  // lock.
  std::atomic<bool> finished_{false};
  std::atomic<bool> closed_by_us_{false};
  bool sent_close_ = false;  // guarded by send_mu_
  bool got_header_ = false;  // guarded by recv_mu_
  orvex::Error err_;         // guarded by err_mu_
  metadata::Metadata header_;  // guarded by err_mu_
};

// A snapshot of the codec and headers at the moment Response() was called. Read gives an empty
// string, as a stream's messages are delivered by Recv.
class GrpcResponse final : public client::Response {
 public:
  explicit GrpcResponse(std::shared_ptr<codec::Codec> c, metadata::Metadata header)
      : codec_(std::move(c)), header_(std::move(header)) {}
  std::shared_ptr<codec::Codec> Codec() const override { return codec_; }
  metadata::Metadata Header() const override { return header_; }
  Result<std::string> Read() override { return std::string(); }

 private:
  std::shared_ptr<codec::Codec> codec_;
  metadata::Metadata header_;
};

// Defined down here because it needs the complete GrpcResponse type.
std::shared_ptr<client::Response> GrpcStream::Response() const {
  return std::make_shared<GrpcResponse>(setup_.codec, Header());
}

// Waits until `channel` is connected, has failed, or the context or `dial` ended; an error record
// when it is not connected. The library has no cancellable wait, so it is taken in short steps.
AttemptOutcome Connect(::grpc::Channel* channel, const Context& ctx, std::chrono::nanoseconds dial,
                       const CallSetup& setup, const std::string& address) {
  // A dial timeout of zero or less means five seconds, not an unlimited wait.
  const auto until = Clock::now() + (dial > std::chrono::nanoseconds::zero() ? dial : std::chrono::seconds(5));
  RedialIfFailed(channel);
  // Passing true starts connecting when the channel is idle; without it the wait below would have
  // nothing to wait for.
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // Shaped as an UNAVAILABLE status so that Failed marks the address as failed and the
      // caller's record gets code 503.
      return Failed(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc client: cannot connect to " + address),
                    ctx, setup);
    }
    // The caller gave up, which says nothing about the address, so transport_failure stays false.
    if (ctx.IsDone()) return {TimeoutError(ctx.Err())};
    const auto now = Clock::now();
    if (now >= until) {
      return Failed(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc client: no connection to " + address +
                                                                        " within the dial timeout"),
                    ctx, setup);
    }
    // Steps of at most 50 ms bound how late a cancellation is noticed; with 20 ms of the dial
    // timeout left, the step is 20 ms.
    const auto step = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + step);
    // Asks for a connection again, since a channel can fall back to idle while waiting.
    state = channel->GetState(true);
  }
  return {};
}

// ---- the client ----

class GrpcClient final : public client::Client {
 public:
  explicit GrpcClient(client::Options opts) : opts_(std::move(opts)) { Rebuild(); }

  Error Init(const std::vector<client::Option>& opts) override {
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    Rebuild();
    funcCall_ = options::ApplyHooks<client::HookCall>(opts_.Hooks, funcCall_);
    funcStream_ = options::ApplyHooks<client::HookStream>(opts_.Hooks, funcStream_);
    funcPublish_ = options::ApplyHooks<client::HookPublish>(opts_.Hooks, funcPublish_);
    funcBatchPublish_ = options::ApplyHooks<client::HookBatchPublish>(opts_.Hooks, funcBatchPublish_);
    return setup_error_;
  }

  std::string Name() const override { return opts_.Name; }
  client::Options Options() const override { return opts_; }
  std::string String() const override { return "grpc"; }

  std::shared_ptr<client::Request> NewRequest(const std::string& service, const std::string& endpoint,
                                              client::AnyValue req,
                                              const std::vector<client::RequestOption>& opts) override {
    return std::make_shared<GrpcRequest>(service, endpoint, std::move(req), client::NewRequestOptions(opts));
  }

  std::shared_ptr<client::Message> NewMessage(const std::string& topic, client::AnyValue payload,
                                              const std::vector<client::MessageOption>& opts) override {
    return publisher_->NewMessage(topic, std::move(payload), opts);
  }

  Error Call(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req, codec::AnyRef rsp,
             const std::vector<client::CallOption>& opts) override {
    // Kept in a local because Measurement holds a reference to it until Finish.
    const std::string endpoint = req->Endpoint();
    Measurement m(opts_, MetricsFor(endpoint), ctx, endpoint);
    // Hooks run inside the measurement and its span, so their time counts too. Guarded turns a
    // throw into an error, so Finish is still reached and the in-flight count goes back down.
    Error err = Guarded([&] { return funcCall_(m.ctx(), req, rsp, opts); });
    m.Finish(err);
    return err;
  }

  Result<std::shared_ptr<client::Stream>> Stream(const orvex::Context& ctx,
                                                 const std::shared_ptr<client::Request>& req,
                                                 const std::vector<client::CallOption>& opts) override {
    const std::string endpoint = req->Endpoint();
    Measurement m(opts_, MetricsFor(endpoint), ctx, endpoint);
    Result<std::shared_ptr<client::Stream>> result = InternalError("grpc client: stream not opened");
    Error err = Guarded([&] {
      result = funcStream_(m.ctx(), req, opts);
      return result.ok() ? Error() : result.error();
    });
    // The measurement ends when the stream is open, so the latency covers opening it and not its
    // lifetime.
    m.Finish(err);
    if (err && result.ok()) return err;
    return result;
  }

  Error Publish(const orvex::Context& ctx, const std::shared_ptr<client::Message>& msg,
                const std::vector<client::PublishOption>& opts) override {
    return funcPublish_(ctx, msg, opts);
  }

  Error BatchPublish(const orvex::Context& ctx, const std::vector<std::shared_ptr<client::Message>>& msgs,
                     const std::vector<client::PublishOption>& opts) override {
    return funcBatchPublish_(ctx, msgs, opts);
  }

 private:
  // One endpoint's metrics and span name, looked up once and kept (see MetricsFor).
  struct EndpointMetrics {
    std::shared_ptr<meter::Counter> inflight;
    std::shared_ptr<meter::Summary> latency;
    std::shared_ptr<meter::Histogram> duration;
    std::shared_ptr<meter::Counter> success;
    std::string span_name;
  };

  // The metrics of `endpoint` in the client's meter, kept for the first kMaxEndpoints endpoints.
  std::shared_ptr<const EndpointMetrics> MetricsFor(const std::string& endpoint) {
    {
      std::shared_lock lk(metrics_mu_);
      if (auto it = metrics_.find(endpoint); it != metrics_.end()) return it->second;
    }
    // Built without the lock so that meter lookups do not hold up other calls. Two threads may
    // both build an entry for a new endpoint; the first stored is kept, and the other still serves
    // its own call.
    auto m = std::make_shared<EndpointMetrics>();
    const auto& meter = opts_.Meter;
    m->inflight = meter->Counter(semconv::ClientRequestInflight, {"endpoint", endpoint});
    m->latency = meter->Summary(semconv::ClientRequestLatencyMicroseconds, {"endpoint", endpoint});
    m->duration = meter->Histogram(semconv::ClientRequestDurationSeconds, {"endpoint", endpoint});
    // Only the success counter can be kept here; failures are labelled with the error's code, so
    // Finish looks that counter up each time.
    m->success = meter->Counter(semconv::ClientRequestTotal, {"endpoint", endpoint, "status", "success", "code", "200"});
    m->span_name = endpoint + " rpc-client";
    std::unique_lock lk(metrics_mu_);
    // Beyond the cap the metrics still work but are looked up again on each call, which bounds the
    // map when endpoint names vary without end.
    if (metrics_.size() < kMaxEndpoints) metrics_.emplace(endpoint, m);
    return m;
  }

  // The metrics and the client span around one call or stream, as the default client has them.
  class Measurement {
   public:
    // Keeps references to the options' meter and to the endpoint string, so both must outlive it.
    // Finish has to be called exactly once to balance the in-flight increment made here.
    Measurement(const client::Options& opts, std::shared_ptr<const EndpointMetrics> metrics, const orvex::Context& ctx,
                const std::string& endpoint)
        : meter_(opts.Meter), metrics_(std::move(metrics)), endpoint_(endpoint), start_(Clock::now()) {
      metrics_->inflight->Inc();
      std::tie(ctx_, span_) =
          opts.Tracer->Start(ctx, metrics_->span_name,
                             {tracer::WithSpanKind(tracer::SpanKindClient), tracer::WithSpanLabels({"endpoint", endpoint})});
    }
    const orvex::Context& ctx() const { return ctx_; }
    void Finish(const Error& err) {
      metrics_->inflight->Dec();
      metrics_->latency->UpdateDuration(start_);
      metrics_->duration->UpdateDuration(start_);
      const Error as_record = errors::FromError(err);
      // The record's code becomes the label, so a timeout is counted as a failure with code 408.
      if (const auto* rec = as_record.As<errors::Error>()) {
        span_->SetStatus(tracer::SpanStatusError, err.Text());
        span_->Finish();
        meter_
            ->Counter(semconv::ClientRequestTotal,
                      {"endpoint", endpoint_, "status", "failure", "code", std::to_string(rec->Code)})
            ->Inc();
      } else {
        span_->Finish();
        metrics_->success->Inc();
      }
    }

   private:
    const std::shared_ptr<meter::Meter>& meter_;
    std::shared_ptr<const EndpointMetrics> metrics_;
    const std::string& endpoint_;
    Clock::time_point start_;
    orvex::Context ctx_;
    std::shared_ptr<tracer::Span> span_;
  };

  // No exception from a hook, codec, selector or router reaches the caller as a throw.
  template <typename F>
  static Error Guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      return InternalError(fmt::format("grpc client: {}", e.what()));
    } catch (...) {
      return InternalError("grpc client: unknown exception");
    }
  }

  // Fresh base slots, channel pool and publisher for the options as they are now.
  void Rebuild() {
    const Settings settings = SettingsOf(opts_);
    {
      std::unique_lock lk(metrics_mu_);
      metrics_.clear();  // the meter may have changed
    }
    max_msg_size_ = settings.max_msg_size;
    // A TLS setting the client cannot honour fails Init and every call: never plain text instead.
    auto creds = grpcserver::ChannelCredentialsFor(opts_.TLSConfig.get());
    setup_error_ = creds.ok() ? Error() : Error::New("grpc client: " + creds.error().Text());
    if (!setup_error_) setup_error_ = CheckAuthToken(opts_.CallOptions.AuthToken);
    pool_ = std::make_shared<ChannelPool>(
        static_cast<size_t>(std::max(opts_.PoolSize, 1)), opts_.PoolTTL, settings,
        creds.ok() ? *creds : ::grpc::InsecureChannelCredentials(),
        opts_.TLSConfig ? opts_.TLSConfig->server_name : std::string());
    publisher_ = client::NewClient({[o = opts_](client::Options& x) { x = o; }});
    funcCall_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Request>& req, codec::AnyRef rsp,
                       const std::vector<client::CallOption>& opts) { return FnCall(ctx, req, rsp, opts); };
    funcStream_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                         const std::vector<client::CallOption>& opts) { return FnStream(ctx, req, opts); };
    funcPublish_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Message>& msg,
                          const std::vector<client::PublishOption>& opts) {
      return publisher_->Publish(ctx, msg, opts);
    };
    funcBatchPublish_ = [this](const orvex::Context& ctx, const std::vector<std::shared_ptr<client::Message>>& msgs,
                               const std::vector<client::PublishOption>& opts) {
      return publisher_->BatchPublish(ctx, msgs, opts);
    };
  }

  // The client's call options, then `opts`; the client's router and selector where none is
  // named; the proxy as the only address when set.
  client::CallOptions MakeCallOptions(const std::vector<client::CallOption>& opts) const {
    // Works on a copy, so the options of one call do not leak into the next.
    client::CallOptions copts = opts_.CallOptions;
    for (const auto& fn : opts) {
      if (fn) fn(copts);
    }
    if (!copts.Router) copts.Router = opts_.Router;
    if (!copts.Selector) copts.Selector = opts_.Selector;
    // Applied last, so the proxy also overrides an address named by the call's own options.
    if (!opts_.Proxy.empty()) copts.Address = {opts_.Proxy};
    return copts;
  }

  // Why a bearer token cannot be sent: it goes over TLS only (over plain text anyone on the path
  // could replay it), and only as a valid header value. The texts never hold the token.
  Error CheckAuthToken(const std::string& token) const {
    if (token.empty()) return {};
    if (!opts_.TLSConfig) return Error::New("grpc client: a bearer token is sent over TLS only");
    if (!grpcserver::OutgoingHeaderFault("authorization", "Bearer " + token).empty()) {
      return Error::New("grpc client: the bearer token holds characters a header cannot carry");
    }
    return {};
  }

  // Content type, codec, path and headers of a call; an error record when there is no codec,
  // the client's TLS settings cannot be honoured or the token cannot be sent.
  Result<CallSetup> Setup(const Context& ctx, const client::Request& req, const client::CallOptions& copts) const {
    if (setup_error_) return InternalError(setup_error_.Text());
    if (Error err = CheckAuthToken(copts.AuthToken)) return InternalError(err.Text());
    CallSetup s;
    s.content_type = !copts.ContentType.empty()  ? copts.ContentType
                     : !req.ContentType().empty() ? req.ContentType()
                     : !opts_.ContentType.empty() ? opts_.ContentType
                                                  : std::string(kDefaultContentType);
    s.codec = FindCodec(opts_, s.content_type);
    if (!s.codec) return InternalError("unknown content-type");
    s.path = PathOf(req.Endpoint(), req.Body());
    s.headers = OutgoingHeaders(opts_, ctx, copts, s.content_type);
    if (!copts.AuthToken.empty()) SetAuthorization(&s.headers, copts.AuthToken);
    s.service = req.Service();
    s.response_md = copts.ResponseMetadata;
    s.max_msg_size = max_msg_size_;
    return s;
  }

  // Attempts 0..Retries on this thread (see the header): back-off, lookup and selection once per
  // call, one address per attempt reported to the selector, the retry policy between attempts.
  template <typename AttemptFn>
  Error RetryLoop(const Context& ctx, Clock::time_point deadline, const std::shared_ptr<client::Request>& req,
                  const client::CallOptions& copts, AttemptFn&& attempt) {
    Error last;
    selector::Next next;
    for (int i = 0; i <= copts.Retries; ++i) {
      Error err;
      std::chrono::nanoseconds pause{0};
      if (copts.Backoff) {
        auto b = copts.Backoff(ctx, req, i);
        if (!b.ok()) {
          err = InternalError(b.error().Text());
        } else {
          pause = *b;
        }
      }
      if (!err && pause > std::chrono::nanoseconds::zero()) {
        ctx.WaitUntil(std::min(deadline, After(pause)));
        if (auto expired = Expired(ctx, deadline)) return *expired;
      }
      if (!err && !next) {
        auto addrs = opts_.Lookup ? opts_.Lookup(ctx, req, copts) : client::LookupRoute(ctx, req, copts);
        if (!addrs.ok()) {
          err = LookupFailure(req->Service(), addrs.error());
        } else if (auto sel = copts.Selector->Select(*addrs, copts.SelectOptions); !sel.ok()) {
          err = sel.error().Is(selector::ErrNoneAvailable()) ? LookupFailure(req->Service(), sel.error()) : sel.error();
        } else {
          next = std::move(*sel);
        }
      }
      if (!err) {
        const std::string addr = next();
        AttemptOutcome out = attempt(addr);
        Error recorded = copts.Selector->Record(addr, out.transport_failure ? out.err : Error());
        err = out.err ? out.err : recorded;
      }
      if (auto expired = Expired(ctx, deadline)) return *expired;
      if (!err) return {};
      last = err;
      if (!copts.Retry) return last;
      auto again = copts.Retry(ctx, req, i, last);
      if (!again.ok()) return again.error();
      if (!*again) return last;
    }
    return last;
  }

  Error FnCall(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req, codec::AnyRef rsp,
               const std::vector<client::CallOption>& opts) {
    client::CallOptions copts = MakeCallOptions(opts);
    // The call ends at the context's deadline, else RequestTimeout from now. That deadline is
    // the library's and the retry loop's: no context (and no timer) is made for it.
    Clock::time_point deadline;
    if (auto d = ctx.Deadline()) {
      deadline = *d;
      // The context's deadline overrides the option whether it is shorter or longer: with 30 s
      // left and a RequestTimeout of 5 s, the call has 30 s. The option is updated so that lookup
      // functions see the real value.
      copts.RequestTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
    } else {
      deadline = After(copts.RequestTimeout);
    }
    // Comes before the setup, so an ended context costs no encoding and no address selection.
    if (ctx.IsDone()) return TimeoutError(ctx.Err());
    if (copts.RequestTimeout <= std::chrono::nanoseconds::zero()) return TimeoutError(DeadlineExceeded());
    const orvex::Context& cctx = ctx;
    auto setup = Setup(cctx, *req, copts);
    if (!setup.ok()) return setup.error();
    // Encoded once; each attempt sends the same bytes, and an encoding error is returned without
    // any attempt.
    auto body = setup->codec->Marshal(req->Body());
    if (!body.ok()) return InternalError("grpc client: error marshalling request: " + body.error().Text());
    if (body->size() > static_cast<size_t>(setup->max_msg_size)) return TooLarge(*setup, body->size());
    const ByteBuffer request = grpcserver::MakeBuffer(std::move(body).value());
    // A local reference keeps this pool alive for the whole call even if pool_ is replaced.
    const std::shared_ptr<ChannelPool> pool = pool_;
    return RetryLoop(cctx, deadline, req, copts, [&](const std::string& addr) {
      return UnaryAttempt(pool->Get(addr), cctx, deadline, *setup, request, rsp);
    });
  }

  Result<std::shared_ptr<client::Stream>> FnStream(const orvex::Context& ctx,
                                                   const std::shared_ptr<client::Request>& req,
                                                   const std::vector<client::CallOption>& opts) {
    client::CallOptions copts = MakeCallOptions(opts);
    orvex::Context sctx = ctx;
    CancelFunc cancel;
    if (auto deadline = ctx.Deadline()) {
      copts.StreamTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
    } else if (copts.StreamTimeout > std::chrono::nanoseconds::zero()) {
      // A context is derived only when the caller set no deadline of its own. With a StreamTimeout
      // of zero or less as well, the stream has no time limit.
      std::tie(sctx, cancel) = WithTimeout(ctx, copts.StreamTimeout);
    }
    // The stream owns a derived context from here on and ends it when it is closed or destroyed.
    struct Release {
      // Ends the derived context on each early return below. On success the function is handed to
      // GrpcStream, which then has that duty.
      CancelFunc f;
      ~Release() {
        if (f) f();
      }
    } release{cancel};
    if (sctx.IsDone()) return TimeoutError(sctx.Err());
    auto setup = Setup(sctx, *req, copts);
    if (!setup.ok()) return setup.error();
    const std::shared_ptr<ChannelPool> pool = pool_;
    std::shared_ptr<::grpc::Channel> chosen;
    // Retries cover connecting only. Once the stream is open its failures come out through Recv,
    // because messages already exchanged cannot be replayed here.
    Error err = RetryLoop(sctx, sctx.Deadline().value_or(kNoDeadline), req, copts, [&](const std::string& addr) {
      std::shared_ptr<::grpc::Channel> channel = pool->Get(addr)->channel();
      AttemptOutcome out = Connect(channel.get(), sctx, copts.DialTimeout, *setup, addr);
      // Cleared on failure, so after the loop it can only hold the channel of a successful
      // attempt.
      chosen = out.err ? nullptr : std::move(channel);
      return out;
    });
    if (err) return err;
    return std::shared_ptr<client::Stream>(
        std::make_shared<GrpcStream>(sctx, std::move(release.f), req, std::move(*setup), std::move(chosen)));
  }

  client::FuncPublish funcPublish_;
  client::FuncBatchPublish funcBatchPublish_;
  client::FuncCall funcCall_;
  client::FuncStream funcStream_;
  client::Options opts_;
  int max_msg_size_ = 0;
  Error setup_error_;  // why the options cannot be honoured (TLS, token), from Rebuild
  std::shared_ptr<ChannelPool> pool_;
  std::shared_ptr<client::Client> publisher_;  // the default client, for publishing
  static constexpr size_t kMaxEndpoints = 1024;
  std::shared_mutex metrics_mu_;
  std::unordered_map<std::string, std::shared_ptr<const EndpointMetrics>> metrics_;
};

}  // namespace

client::Option MaxMsgSize(int bytes) {
  return [bytes](client::Options& o) {
    Settings s = SettingsOf(o);
    // Zero or less lifts the limit as far as an int allows.
    s.max_msg_size = bytes > 0 ? bytes : std::numeric_limits<int>::max();
    o.Context = WithValue<SettingsKey>(o.Context, s);
  };
}

client::Option KeepAlive(std::chrono::nanoseconds time, std::chrono::nanoseconds timeout) {
  return [time, timeout](client::Options& o) {
    Settings s = SettingsOf(o);
    s.keepalive_time = time;
    s.keepalive_timeout = timeout;
    o.Context = WithValue<SettingsKey>(o.Context, s);
  };
}

// Looks at the record's code alone, so a handler's own 503 is retried just like a failed
// connection. Timeouts carry 408 and are not.
Result<bool> RetryOnUnavailable(const orvex::Context&, const std::shared_ptr<client::Request>&, int, const Error& err) {
  const Error rec = errors::FromError(err);
  const auto* r = rec.As<errors::Error>();
  return r != nullptr && r->Code == 503;
}

// Makes the first attempt, number 0, start at once and leaves the later ones to the wrapped
// function. An empty inner function means no pause at all.
client::BackoffFunc RetryBackoff(client::BackoffFunc inner) {
  return [inner = std::move(inner)](const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                                    int attempt) -> Result<std::chrono::nanoseconds> {
    if (attempt <= 0 || !inner) return std::chrono::nanoseconds::zero();
    return inner(ctx, req, attempt);
  };
}

std::shared_ptr<client::Client> NewClient(const std::vector<client::Option>& opts) {
  std::vector<client::Option> all;
  all.reserve(opts.size() + 2);
  all.push_back(client::Backoff(RetryBackoff(client::DefaultBackoff())));
  all.push_back(client::StreamTimeout(DefaultStreamTimeout));
  all.insert(all.end(), opts.begin(), opts.end());
  return std::make_shared<GrpcClient>(client::NewOptions(all));
}

}  // namespace orvex::grpcclient
