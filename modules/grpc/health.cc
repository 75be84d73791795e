#include "modules/grpc/health.h"
#include "modules/grpc/internal/health_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <exception>
#include <memory>
#include <utility>

#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/dispatch.h"
#include "modules/grpc/internal/stream_reactor.h"

namespace orvex::grpcserver {
namespace {

struct HealthKey {};

constexpr const char* kCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";
constexpr int kCheckIndex = 0;
constexpr int kWatchIndex = 1;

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
// write in flight (see OwnedStream for the reactions and the locking). A malformed request is
// refused at once.
class HealthService::Watcher final
    : public OwnedStream<Watcher, ::grpc::ServerAsyncWriter<::grpc::ByteBuffer>, HealthService> {
 public:
  explicit Watcher(HealthService* owner) : OwnedStream(owner) {}

  // The status may have changed.
  void Update() { Step(); }

  ::grpc::ByteBuffer* Request() { return &request_; }

 private:
  friend OwnedStream;
  void Begin() {
    std::optional<std::string> service;
    try {
      service = ParseRequest(BufferBytes(request_));
    } catch (const std::exception&) {
      service.reset();
    }
    if (!service) {
      {
        std::lock_guard lk(mu_);
        finished_ = true;
      }
      Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "malformed health check request"));
      return;
    }
    {
      std::lock_guard lk(mu_);
      service_ = std::move(*service);
    }
    Step();
  }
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
    if (finish) Finish(*finish);
  }

  ::grpc::ByteBuffer request_;
  std::string service_;
  bool sent_ = false;
  Status last_ = Status::kUnknown;
  ::grpc::ByteBuffer buf_;  // the write in flight
};

// One Check call: answered on arrival, freed once the answer has gone out.
class HealthService::Checker final {
 public:
  explicit Checker(HealthService* owner) : owner_(owner) {}

  // Asks for the next Check into a new Checker, which frees itself.
  static void Request(HealthService* owner, ::grpc::ServerCompletionQueue* cq) {
    auto c = std::make_unique<Checker>(owner);
    owner->calls_->Add();
    try {
      owner->RequestAsyncUnary(kCheckIndex, &c->ctx_, &c->request_, &c->responder_, cq, cq, c->arrived_.Key());
    } catch (...) {
      owner->calls_->Done();
      throw;
    }
    c.release();  // the library's tag until it completes
  }

 private:
  void Arrived(bool ok) {
    if (!ok) return Free();
    try {
      owner_->RequestCheck();
    } catch (const std::exception&) {
      // Out of memory: no next Check is asked for; this one is still answered.
    }
    // Held while Finish starts: its completion may be drained by another of the route's threads.
    std::lock_guard lk(mu_);
    const ::grpc::Status st = owner_->Check(request_, &reply_);
    if (st.ok()) {
      responder_.Finish(reply_, st, finished_.Key());
    } else {
      responder_.FinishWithError(st, finished_.Key());
    }
  }
  void Finished(bool) {
    { std::lock_guard lk(mu_); }
    Free();
  }
  void Free() {
    QueueCalls* calls = owner_->calls_;
    delete this;
    calls->Done();
  }

  HealthService* const owner_;
  std::mutex mu_;
  ::grpc::ServerContext ctx_;
  ::grpc::ByteBuffer request_, reply_;
  ::grpc::ServerAsyncResponseWriter<::grpc::ByteBuffer> responder_{&ctx_};
  MemberTag<Checker> arrived_{this, &Checker::Arrived};
  MemberTag<Checker> finished_{this, &Checker::Finished};
};

HealthService::HealthService() {
  using ::grpc::internal::RpcMethod;
  using ::grpc::internal::RpcServiceMethod;
  // Asynchronous methods (no handler), answered on the generic route's queue; the library's
  // required pattern: the service owns them.
  AddMethod(new RpcServiceMethod(kCheck, RpcMethod::NORMAL_RPC, nullptr));
  AddMethod(new RpcServiceMethod(kWatch, RpcMethod::SERVER_STREAMING, nullptr));
}

HealthService::~HealthService() = default;

void HealthService::Serve(Dispatcher* route) {
  route_ = route;
  calls_ = &route->ServiceCalls();
  RequestCheck();
  RequestWatch();
}

void HealthService::RequestCheck() {
  route_->OnQueue([&](::grpc::ServerCompletionQueue* cq) { Checker::Request(this, cq); });
}

void HealthService::RequestWatch() {
  route_->OnQueue([&](::grpc::ServerCompletionQueue* cq) {
    std::shared_ptr<Watcher> w = Watcher::New(this);
    calls_->Add();
    try {
      RequestAsyncServerStreaming(kWatchIndex, w->Context(), w->Request(), w->LibraryStream(), cq, cq,
                                  w->RequestedKey());
    } catch (...) {
      calls_->Done();
      w->Abandon();
      throw;
    }
  });
}

bool HealthService::Arrived(Watcher* w) {
  RequestWatch();
  std::lock_guard lk(mu_);
  watchers_.insert(w);
  return ending_;
}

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

void HealthService::Remove(Watcher* w, bool arrived) {
  if (arrived) {
    std::lock_guard lk(mu_);
    watchers_.erase(w);
  }
  calls_->Done();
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
