#include "modules/grpc/dispatch.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "framework/base/executor.h"
#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/semconv/semconv.h"
#include "modules/protocodec/protocodec.h"

namespace orvex::grpcserver {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Quotes like a %q verb: double quotes, with backslash escapes for quotes, backslashes and
// control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string ToString(const ::grpc::ByteBuffer& buf) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

::grpc::ByteBuffer ToBuffer(std::string bytes) {
  ::grpc::Slice slice(std::move(bytes));
  return ::grpc::ByteBuffer(&slice, 1);
}

// The codec for protobuf content types when the server's options name none.
const std::shared_ptr<codec::Codec>& FallbackProtoCodec();

// The request record handlers and hooks see.
class RpcRequest final : public server::Request {
 public:
  codec::AnyRef Body() const override { return payload_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return content_type_; }
  std::string Endpoint() const override { return method_name_; }
  metadata::Metadata Header() const override { return {}; }
  std::string Method() const override { return method_name_; }
  Result<std::string> Read() override {
    return Error::New("grpc: the raw request body is not available: the message is already decoded");
  }
  std::string Service() const override { return service_name_; }
  bool Stream() const override { return stream_; }

  codec::AnyRef payload_;
  std::string content_type_;
  std::string method_name_;
  std::string service_name_;
  bool stream_ = false;
  // What the base of the chain calls.
  std::shared_ptr<const RpcService> svc_;
  const MethodType* mt_ = nullptr;
  reflect::Value request_;
};

class Call;

// The framework stream over one call. Recv and Send block the handler's thread (an executor
// thread) until the library has read or written the message.
class RpcStream final : public server::Stream {
 public:
  RpcStream(Call* call, orvex::Context ctx, std::shared_ptr<server::Request> req,
            std::shared_ptr<codec::Codec> c)
      : call_(call), ctx_(std::move(ctx)), request_(std::move(req)), codec_(std::move(c)) {}
  orvex::Error Close() override { return {}; }
  orvex::Context Context() const override { return ctx_; }
  orvex::Error Error() const override { return {}; }
  orvex::Error Recv(codec::AnyRef msg) override { return RecvMsg(msg); }
  orvex::Error RecvMsg(codec::AnyRef msg) override;
  std::shared_ptr<server::Request> Request() const override { return request_; }
  orvex::Error Send(codec::AnyConstRef msg) override { return SendMsg(msg); }
  orvex::Error SendMsg(codec::AnyConstRef msg) override;

 private:
  Call* call_;
  orvex::Context ctx_;
  std::shared_ptr<server::Request> request_;
  std::shared_ptr<codec::Codec> codec_;
};

// One call, from its arrival to OnDone. Owns itself (the library's reactor pattern).
class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(Dispatcher* d, std::shared_ptr<RServer> rpc, std::shared_ptr<const DispatchConfig> config,
       ::grpc::GenericCallbackServerContext* gctx)
      : dispatcher_(d), rpc_(std::move(rpc)), config_(std::move(config)), gctx_(gctx) {}

  void Begin();
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override { cancel_(); }
  void OnDone() override;

  // Blocking transfers for streams.
  Result<std::string> ReadMessage();
  Error WriteMessage(std::string bytes);

 private:
  void ProcessUnary(std::string body);
  void ProcessStream();
  ::grpc::Status HandlerStatus(const Error& err, bool stream);
  void SendOutgoingMetadata(const Context& ctx);
  // Records the end of the call and finishes it; nothing touches the call afterwards.
  void End(const ::grpc::Status& st, const ::grpc::ByteBuffer* reply = nullptr);

  Dispatcher* dispatcher_;
  std::shared_ptr<RServer> rpc_;
  std::shared_ptr<const DispatchConfig> config_;
  ::grpc::GenericCallbackServerContext* gctx_;

  Context ctx_;  // the handler's context
  CancelFunc cancel_ = [] {};
  std::vector<CancelFunc> releases_;
  std::shared_ptr<tracer::Span> span_;
  std::shared_ptr<const Dispatcher::Metrics> metrics_;
  Clock::time_point began_;
  bool counted_ = false;  // in the wait group

  std::string content_type_;
  std::shared_ptr<const RpcService> svc_;
  const MethodType* mt_ = nullptr;
  std::string service_name_, method_name_;

  ::grpc::ByteBuffer in_, out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_done_ = false, read_ok_ = false;
  bool write_done_ = false, write_ok_ = false;
  bool headers_sent_ = false;
};

Error RpcStream::RecvMsg(codec::AnyRef msg) {
  auto bytes = call_->ReadMessage();
  if (!bytes.ok()) return bytes.error();
  if (auto* frame = msg.Get<codec::Frame>()) {
    frame->Data = std::move(bytes).value();
    return {};
  }
  if (!codec_) return codec::ErrUnknownContentType();
  return codec_->Unmarshal(std::move(bytes).value(), msg);
}

Error RpcStream::SendMsg(codec::AnyConstRef msg) {
  std::string bytes;
  if (auto* frame = msg.Get<codec::Frame>()) {
    bytes = frame->Data;
  } else {
    if (!codec_) return codec::ErrUnknownContentType();
    auto encoded = codec_->Marshal(msg);
    if (!encoded.ok()) return encoded.error();
    bytes = std::move(encoded).value();
  }
  return call_->WriteMessage(std::move(bytes));
}

void Call::Begin() {
  const std::string& full = gctx_->method();
  if (full.empty()) {
    Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "method does not exist in context"));
    return;
  }
  // The call's own end (client cancel, deadline) ends the handler's context.
  Context ctx;
  if (gctx_->deadline() != std::chrono::system_clock::time_point::max()) {
    const auto left = gctx_->deadline() - std::chrono::system_clock::now();
    std::tie(ctx, cancel_) = WithTimeout(Background(), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  } else {
    std::tie(ctx, cancel_) = WithCancel(Background());
  }
  releases_.push_back(cancel_);
  auto [sctx, span] = config_->tracer->Start(
      ctx, full + " rpc-server",
      {tracer::WithSpanKind(tracer::SpanKindServer), tracer::WithSpanLabels({"endpoint", full})});
  ctx = sctx;
  span_ = span;
  began_ = Clock::now();
  auto sm = SplitServiceMethod(full);
  if (sm.ok()) {
    svc_ = rpc_->Find(sm->service);
    if (svc_) {
      auto it = svc_->method.find(sm->method);
      if (it != svc_->method.end()) mt_ = &it->second;
    }
  }
  // Only registered endpoints are cached: a caller inventing paths must not grow the cache.
  metrics_ = dispatcher_->MetricsFor(*config_, full, /*cache=*/mt_ != nullptr);
  metrics_->inflight->Inc();

  if (!sm.ok()) return End(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, sm.error().Text()));
  service_name_ = sm->service;
  method_name_ = sm->method;
  if (config_->wait) {
    config_->wait->Add(1);
    counted_ = true;
  }

  // Framework metadata: every key with its values joined by ", ".
  const auto& incoming = gctx_->client_metadata();
  metadata::Metadata md = metadata::New(incoming.empty() ? 0 : incoming.size());
  std::string_view previous;
  for (const auto& [k, v] : incoming) {
    std::string_view key(k.data(), k.size());
    std::string_view value(v.data(), v.size());
    // The library keeps a key's values next to each other (the map is ordered by key).
    if (key == previous) {
      auto [joined, found] = md.Get(key);
      md.Set(key, joined + ", " + std::string(value));
    } else {
      md.Set(key, value);
    }
    previous = key;
  }
  md.Set("Path", full, "Voduz-Server", "grpc", metadata::HeaderEndpoint, method_name_,
         metadata::HeaderService, service_name_);
  std::string deadline_text;
  if (auto [v, found] = md.Get("timeout"); found) {
    deadline_text = v;
    md.Del("timeout");
  }
  if (auto [v, found] = md.Get("Grpc-Timeout"); found) md.Del("Grpc-Timeout");  // the library applied it
  if (auto [v, found] = md.Get("content-type"); found) {
    content_type_ = v;
  } else if (auto [x, xfound] = md.Get("x-content-type"); xfound) {
    content_type_ = x;
    md.Del("x-content-type");
  } else {
    content_type_ = "application/grpc";
  }
  ctx = metadata::NewIncomingContext(ctx, md);
  const std::string peer = gctx_->peer();
  if (!peer.empty()) md.Set("Remote", peer);
  if (!deadline_text.empty()) {
    uint64_t ns = 0;
    auto [end, ec] = std::from_chars(deadline_text.data(), deadline_text.data() + deadline_text.size(), ns);
    if (ec == std::errc() && end == deadline_text.data() + deadline_text.size() &&
        ns <= static_cast<uint64_t>(std::chrono::nanoseconds::max().count())) {
      auto [tctx, tcancel] = WithTimeout(ctx, std::chrono::nanoseconds(static_cast<int64_t>(ns)));
      ctx = tctx;
      releases_.push_back(tcancel);
    }
  }
  ctx_ = ctx;

  if (!mt_) {
    if (config_->unknown) {
      DefaultExecutor().Submit([this] { ProcessStream(); });
      return;
    }
    if (!svc_) {
      return End(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                                fmt::format("unknown service {}", service_name_)));
    }
    return End(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                              fmt::format("unknown service method {}.{}", service_name_, method_name_)));
  }
  if (mt_->stream) {
    DefaultExecutor().Submit([this] { ProcessStream(); });
  } else {
    StartRead(&in_);
  }
}

void Call::OnReadDone(bool ok) {
  if (!mt_ || mt_->stream) {
    {
      std::lock_guard lk(mu_);
      read_done_ = true;
      read_ok_ = ok;
    }
    cv_.notify_all();
    return;
  }
  if (!ok) {
    return End(::grpc::Status(::grpc::StatusCode::CANCELLED, "grpc: the request was not received"));
  }
  std::string body = ToString(in_);
  DefaultExecutor().Submit([this, body = std::move(body)]() mutable { ProcessUnary(std::move(body)); });
}

void Call::OnWriteDone(bool ok) {
  {
    std::lock_guard lk(mu_);
    write_done_ = true;
    write_ok_ = ok;
  }
  cv_.notify_all();
}

Result<std::string> Call::ReadMessage() {
  {
    std::lock_guard lk(mu_);
    read_done_ = false;
  }
  StartRead(&in_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return read_done_; });
  if (!read_ok_) return io::ErrEndOfInput();
  return ToString(in_);
}

Error Call::WriteMessage(std::string bytes) {
  if (!headers_sent_) {
    SendOutgoingMetadata(ctx_);
    headers_sent_ = true;
  }
  out_ = ToBuffer(std::move(bytes));
  {
    std::lock_guard lk(mu_);
    write_done_ = false;
  }
  StartWrite(&out_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return write_done_; });
  if (!write_ok_) return NewStatusError(::grpc::StatusCode::UNAVAILABLE, "grpc: the stream is closed");
  return {};
}

void Call::SendOutgoingMetadata(const Context& ctx) {
  auto [md, found] = metadata::FromOutgoingContext(ctx);
  if (!found) return;
  for (const auto& [k, v] : md) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    gctx_->AddInitialMetadata(key, v);
  }
}

void Call::ProcessUnary(std::string body) {
  auto c = newCodec(config_->codecs, content_type_);
  if (!c.ok()) {
    if (content_type_.rfind("application/grpc", 0) == 0) {
      c = FallbackProtoCodec();
    } else {
      return End(::grpc::Status(::grpc::StatusCode::INTERNAL, c.error().Text()));
    }
  }
  const reflect::Type* arg = mt_->ArgType;
  reflect::Value request = reflect::New(arg->Kind() == reflect::Kind::kPointer ? arg->Elem() : arg);
  reflect::Value reply = reflect::New(mt_->ReplyType->Elem());
  if (!request.IsValid() || !reply.IsValid()) {
    return End(::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: cannot make the request or reply value"));
  }
  if (Error err = (*c)->Unmarshal(std::move(body), request.Ref())) {
    return End(::grpc::Status(::grpc::StatusCode::INTERNAL,
                              "grpc: error unmarshalling request: " + err.Text()));
  }
  auto req = std::make_shared<RpcRequest>();
  req->payload_ = request.Ref();
  req->content_type_ = content_type_;
  req->method_name_ = svc_->name + "." + std::string(mt_->method->Name());
  req->service_name_ = config_->name;
  req->svc_ = svc_;
  req->mt_ = mt_;
  req->request_ = request;
  Error err = config_->chain(ctx_, req, reply.Ref());
  SendOutgoingMetadata(ctx_);
  if (err) return End(HandlerStatus(err, false));
  auto encoded = (*c)->Marshal(reply.ConstRef());
  if (!encoded.ok()) {
    return End(::grpc::Status(::grpc::StatusCode::INTERNAL,
                              "grpc: error while marshaling: " + encoded.error().Text()));
  }
  out_ = ToBuffer(std::move(encoded).value());
  End(::grpc::Status::OK, &out_);
}

void Call::ProcessStream() {
  auto c = newCodec(config_->codecs, content_type_);
  std::shared_ptr<codec::Codec> chosen = c.ok() ? *c : nullptr;
  if (!chosen && content_type_.rfind("application/grpc", 0) == 0) chosen = FallbackProtoCodec();
  auto req = std::make_shared<RpcRequest>();
  req->content_type_ = content_type_;
  req->service_name_ = config_->name;
  req->stream_ = true;
  std::shared_ptr<server::Stream> stream = std::make_shared<RpcStream>(this, ctx_, req, chosen);
  Error err;
  if (mt_) {
    req->method_name_ = svc_->name + "." + std::string(mt_->method->Name());
    req->svc_ = svc_;
    req->mt_ = mt_;
    err = config_->chain(ctx_, req, codec::AnyRef(stream));
  } else {
    err = config_->unknown(ctx_, stream);
  }
  if (!headers_sent_) SendOutgoingMetadata(ctx_);
  End(err ? HandlerStatus(err, true) : ::grpc::Status::OK);
}

::grpc::Status Call::HandlerStatus(const Error& err, bool stream) {
  if (const auto* rec = err.As<errors::Error>()) {
    return ::grpc::Status(voduzError(rec->Code), rec->Text());
  }
  if (dynamic_cast<const google::protobuf::Message*>(err.value()) != nullptr) {
    return ::grpc::Status(convertCode(err), err.Text());
  }
  if (!stream) {
    if (const auto* st = err.As<StatusError>()) return st->status();
  }
  if (config_->logger->V(logger::ErrorLevel)) {
    config_->logger->Error(config_->log_ctx,
                           "handler error will not be transferred properly, must return *errors.Error or proto.Message");
  }
  return ::grpc::Status(convertCode(err), err.Text());
}

void Call::End(const ::grpc::Status& st, const ::grpc::ByteBuffer* reply) {
  if (metrics_) {
    const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    metrics_->latency->Update(seconds);
    metrics_->duration->Update(seconds);
    metrics_->inflight->Dec();
    if (st.ok()) {
      metrics_->success->Inc();
    } else {
      span_->SetStatus(tracer::SpanStatusError, st.error_message());
      config_->meter
          ->Counter(semconv::ServerRequestTotal,
                    {"endpoint", metrics_->endpoint, "status", "failure", "code",
                     std::to_string(static_cast<int>(st.error_code()))})
          ->Inc();
    }
    span_->Finish();
  }
  for (auto& release : releases_) release();
  if (reply) {
    StartWriteAndFinish(reply, ::grpc::WriteOptions(), st);
  } else {
    Finish(st);
  }
}

void Call::OnDone() {
  auto wait = counted_ ? config_->wait : nullptr;
  delete this;  // the library's reactor pattern: the reactor owns itself until OnDone
  if (wait) wait->Done();
}

const std::shared_ptr<codec::Codec>& FallbackProtoCodec() {
  static const std::shared_ptr<codec::Codec> c = protocodec::NewCodec();
  return c;
}

}  // namespace

std::string StatusError::Text() const {
  return fmt::format("rpc error: code = {} desc = {}", static_cast<int>(status_.error_code()),
                     status_.error_message());
}

Error NewStatusError(::grpc::StatusCode code, std::string message) {
  return Error::Make<StatusError>(::grpc::Status(code, std::move(message)));
}

::grpc::StatusCode voduzError(int32_t code) {
  switch (code) {
    case 200: return ::grpc::StatusCode::OK;
    case 400: return ::grpc::StatusCode::INVALID_ARGUMENT;
    case 401: return ::grpc::StatusCode::UNAUTHENTICATED;
    case 403: return ::grpc::StatusCode::PERMISSION_DENIED;
    case 404: return ::grpc::StatusCode::NOT_FOUND;
    case 408: return ::grpc::StatusCode::DEADLINE_EXCEEDED;
    case 409: return ::grpc::StatusCode::ALREADY_EXISTS;
    case 412: return ::grpc::StatusCode::FAILED_PRECONDITION;
    case 500: return ::grpc::StatusCode::INTERNAL;
    case 501: return ::grpc::StatusCode::UNIMPLEMENTED;
    case 503: return ::grpc::StatusCode::UNAVAILABLE;
    default: return ::grpc::StatusCode::UNKNOWN;
  }
}

::grpc::StatusCode convertCode(const Error& err) {
  if (!err) return ::grpc::StatusCode::OK;
  // The sentinels count only as themselves, not wrapped in another error.
  auto is = [&](const Error& s) { return err == s; };
  if (is(io::ErrEndOfInput())) return ::grpc::StatusCode::OUT_OF_RANGE;
  if (is(io::ErrClosedPipe()) || is(io::ErrNoProgress()) || is(io::ErrShortBuffer()) ||
      is(io::ErrShortWrite()) || is(io::ErrUnexpectedEndOfInput())) {
    return ::grpc::StatusCode::FAILED_PRECONDITION;
  }
  if (is(Canceled())) return ::grpc::StatusCode::CANCELLED;
  if (is(DeadlineExceeded())) return ::grpc::StatusCode::DEADLINE_EXCEEDED;
  if (const auto* sys = err.As<io::SystemError>()) {
    switch (sys->code()) {
      case EINVAL: case EBADF: return ::grpc::StatusCode::INVALID_ARGUMENT;
      case EEXIST: case ENOTEMPTY: return ::grpc::StatusCode::ALREADY_EXISTS;
      case ENOENT: return ::grpc::StatusCode::NOT_FOUND;
      case EACCES: case EPERM: return ::grpc::StatusCode::PERMISSION_DENIED;
      default: break;
    }
  }
  return ::grpc::StatusCode::UNKNOWN;
}

Result<std::shared_ptr<codec::Codec>> newCodec(const server::CodecMap& codecs, std::string_view content_type) {
  std::string_view key = content_type.substr(0, content_type.find(';'));
  auto it = codecs.find(std::string(key));
  if (it == codecs.end() || !it->second) return codec::ErrUnknownContentType();
  return it->second;
}

Result<ServiceMethod> SplitServiceMethod(std::string_view full) {
  auto malformed = [&] {
    return Error::New(fmt::format("malformed method name: {}", Quote(full)));
  };
  if (full.empty()) return malformed();
  if (full.front() == '/') {
    auto parts = Split(full, '/');
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return malformed();
    auto dotted = Split(parts[1], '.');
    return ServiceMethod{std::string(dotted.back()), std::string(parts[2])};
  }
  auto parts = Split(full, '.');
  if (parts.size() != 2) return malformed();
  return ServiceMethod{std::string(parts[0]), std::string(parts[1])};
}

Error InvokeHandler(const Context& ctx, const std::shared_ptr<server::Request>& req, codec::AnyRef rsp) {
  auto* r = dynamic_cast<RpcRequest*>(req.get());
  if (r == nullptr || !r->mt_) return Error::New("grpc: the request does not belong to this server");
  const reflect::Method& m = *r->mt_->method;
  if (r->mt_->stream) return m.Invoke({r->svc_->rcvr, reflect::Arg(ctx), reflect::Arg(rsp)});
  return m.Invoke({r->svc_->rcvr, reflect::Arg(ctx), reflect::Arg(r->request_), reflect::Arg(rsp)});
}

void Dispatcher::Configure(std::shared_ptr<const DispatchConfig> config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

std::shared_ptr<const Dispatcher::Metrics> Dispatcher::MetricsFor(const DispatchConfig& config,
                                                                  const std::string& full, bool cache) {
  if (cache) {
    std::shared_lock lk(metrics_mu_);
    if (metrics_meter_ == config.meter.get()) {
      auto it = metrics_.find(full);
      if (it != metrics_.end()) return it->second;
    }
  }
  auto m = std::make_shared<Metrics>();
  const std::vector<std::string> labels{"endpoint", full};
  m->inflight = config.meter->Counter(semconv::ServerRequestInflight, labels);
  m->latency = config.meter->Summary(semconv::ServerRequestLatencyMicroseconds, labels);
  m->duration = config.meter->Histogram(semconv::ServerRequestDurationSeconds, labels);
  m->success = config.meter->Counter(semconv::ServerRequestTotal,
                                     {"endpoint", full, "status", "success", "code", "0"});
  m->endpoint = full;
  if (!cache) return m;
  std::unique_lock lk(metrics_mu_);
  if (metrics_meter_ != config.meter.get()) {
    metrics_.clear();
    metrics_meter_ = config.meter.get();
  }
  metrics_.emplace(full, m);
  return m;
}

::grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(::grpc::GenericCallbackServerContext* gctx) {
  std::shared_ptr<const DispatchConfig> config;
  {
    std::lock_guard lk(mu_);
    config = config_;
  }
  auto* call = new Call(this, rpc_, std::move(config), gctx);  // freed in its OnDone
  call->Begin();
  return call;
}

}  // namespace orvex::grpcserver
