#include "modules/grpc/health.h"
#include "modules/grpc/internal/health_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <exception>
#include <memory>
#include <utility>

#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/stream_reactor.h"

namespace orvex::grpcserver {
namespace {

struct HealthKey {};

constexpr const char* kCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";

// The service named by a HealthCheckRequest (field 1; unknown fields are skipped); nullopt when
// the bytes are not such a message.
std::optional<std::string> ParseRequest(const std::string& bytes) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::string service;
  for (;;) {
    if (in.ExpectAtEnd()) return service;
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return std::nullopt;  // not a tag
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::ReadString(&in, &service)) return std::nullopt;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
}

// A HealthCheckResponse: field 1, the status as a varint (all statuses fit in one byte).
std::string EncodeResponse(HealthService::Status s) {
  if (s == HealthService::Status::kUnknown) return {};
  return std::string{'\x08', static_cast<char>(s)};
}

using RefusedWatch = RefusedStream<::grpc::ServerWriteReactor<::grpc::ByteBuffer>>;

}  // namespace

server::Option Health(bool on) {
  return [on](server::Options& o) {
    o.Context = WithValue<HealthKey>(o.Context.IsAbsent() ? Background() : o.Context, on);
  };
}

bool HealthEnabled(const Context& ctx) {
  const bool* on = ctx.Value<HealthKey, bool>();
  return on != nullptr && *on;
}

// One Watch stream. It writes the watched service's current status whenever that differs from
// what it sent last, one write at a time, and finishes once asked to end (or cancelled) with no
// write in flight (see OwnedStream for the reactions and the locking).
class HealthService::Watcher final
    : public OwnedStream<Watcher, ::grpc::ServerWriteReactor<::grpc::ByteBuffer>, HealthService> {
 public:
  Watcher(HealthService* owner, std::string service, bool end) : OwnedStream(owner, end), service_(std::move(service)) {}

  // The status may have changed.
  void Update() { Step(); }

 private:
  friend OwnedStream;
  void Next() {
    bool write = false;
    std::optional<::grpc::Status> finish;
    {
      std::lock_guard lk(mu_);
      if (writing_ || finished_) return;
      if (!broken_) {
        const Status now = owner_->WatchedStatus(service_);
        if (!sent_ || now != last_) {
          sent_ = true;
          last_ = now;
          buf_ = MakeBuffer(EncodeResponse(now));
          writing_ = write = true;
        }
      }
      if (!write && (end_ || broken_)) {
        finished_ = true;
        finish = broken_ ? ::grpc::Status::CANCELLED
                         : ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is stopping");
      }
    }
    if (write) StartWrite(&buf_);
    if (finish) Finish(std::move(*finish));
  }

  const std::string service_;
  bool sent_ = false;
  Status last_ = Status::kUnknown;
  ::grpc::ByteBuffer buf_;  // the write in flight
};

HealthService::HealthService() {
  using ::grpc::ByteBuffer;
  using ::grpc::internal::RpcMethod;
  using ::grpc::internal::RpcServiceMethod;
  // The library's required pattern: the service owns the methods and their handlers.
  AddMethod(new RpcServiceMethod(kCheck, RpcMethod::NORMAL_RPC, nullptr));
  MarkMethodRawCallback(0, new ::grpc::internal::CallbackUnaryHandler<ByteBuffer, ByteBuffer>(
                               [this](::grpc::CallbackServerContext* ctx, const ByteBuffer* req, ByteBuffer* rsp) {
                                 ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
                                 reactor->Finish(Check(*req, rsp));
                                 return reactor;
                               }));
  AddMethod(new RpcServiceMethod(kWatch, RpcMethod::SERVER_STREAMING, nullptr));
  MarkMethodRawCallback(1, new ::grpc::internal::CallbackServerStreamingHandler<ByteBuffer, ByteBuffer>(
                               [this](::grpc::CallbackServerContext*, const ByteBuffer* req) {
                                 return NewWatch(*req);
                               }));
}

HealthService::~HealthService() = default;

::grpc::Status HealthService::Check(const ::grpc::ByteBuffer& req, ::grpc::ByteBuffer* rsp) const {
  try {
    const std::optional<std::string> service = ParseRequest(BufferBytes(req));
    if (!service) return {::grpc::StatusCode::INVALID_ARGUMENT, "malformed health check request"};
    const std::optional<Status> st = StatusOf(*service);
    if (!st) return {::grpc::StatusCode::NOT_FOUND, "unknown service"};
    *rsp = MakeBuffer(EncodeResponse(*st));
    return ::grpc::Status::OK;
  } catch (const std::exception& e) {
    return {::grpc::StatusCode::INTERNAL, e.what()};
  }
}

::grpc::ServerWriteReactor<::grpc::ByteBuffer>* HealthService::NewWatch(const ::grpc::ByteBuffer& req) {
  try {
    const std::optional<std::string> service = ParseRequest(BufferBytes(req));
    if (!service) {
      return new RefusedWatch(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "malformed health check request"));
    }
    std::shared_ptr<Watcher> w;
    {
      std::lock_guard lk(mu_);
      w = std::make_shared<Watcher>(this, *service, ending_);
      watchers_.insert(w.get());
    }
    w->Start(w);
    return w.get();
  } catch (const std::exception& e) {
    return new RefusedWatch(::grpc::Status(::grpc::StatusCode::INTERNAL, e.what()));
  }
}

void HealthService::Remove(Watcher* w) {
  std::lock_guard lk(mu_);
  watchers_.erase(w);
}

std::vector<std::shared_ptr<HealthService::Watcher>> HealthService::Snapshot() const {
  std::vector<std::shared_ptr<Watcher>> out;
  out.reserve(watchers_.size());
  for (Watcher* w : watchers_) out.push_back(w->shared_from_this());
  return out;
}

void HealthService::SetServing(const std::vector<std::string>& services) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    statuses_[""] = Status::kServing;
    for (const auto& s : services) statuses_[s] = Status::kServing;
    watchers = Snapshot();
  }
  for (const auto& w : watchers) w->Update();
}

void HealthService::Shutdown() {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lk(mu_);
    shut_down_ = true;
    for (auto& [name, st] : statuses_) st = Status::kNotServing;
    watchers = Snapshot();
  }
  for (const auto& w : watchers) w->Update();
}

void HealthService::EndStreams() {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    watchers = Snapshot();
  }
  for (const auto& w : watchers) w->End();
}

std::optional<HealthService::Status> HealthService::StatusOf(const std::string& service) const {
  std::lock_guard lk(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

HealthService::Status HealthService::WatchedStatus(const std::string& service) const {
  return StatusOf(service).value_or(Status::kServiceUnknown);
}

}  // namespace orvex::grpcserver
