#include "modules/grpc/internal/dispatch.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <cerrno>
#include <exception>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "framework/base/executor.h"
#include "framework/base/internal/timer.h"
#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/semconv/semconv.h"
#include "modules/grpc/handler_code.h"
#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/stream_reactor.h"
#include "modules/grpc/internal/wire.h"
#include "modules/grpc/internal/tls.h"
#include "modules/protocodec/protocodec.h"

namespace orvex::grpcserver {
namespace {

using Clock = std::chrono::steady_clock;

// How much of the incoming metadata a call may carry, as HTTP/2 counts a header list (each
// entry's key and value and 32 bytes): the library's own default for GRPC_ARG_MAX_METADATA_SIZE,
// which it advertises to peers, unless the builder's arguments set another. The library enforces
// its limit only once the peer has acknowledged the SETTINGS that carry it (before that, up to
// 16 MiB pass), so dispatch applies the same limit to every call itself.
constexpr size_t kDefaultMetadataLimit = 8 * 1024;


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

// Into `*out`, replacing what it held (MakeBuffer: a long message's storage goes to the slice).
void ToBuffer(std::string bytes, ::grpc::ByteBuffer* out) {
  ::grpc::ByteBuffer buf = MakeBuffer(std::move(bytes));
  out->Swap(&buf);
}

// The codec for protobuf content types when the server's options name none.
const std::shared_ptr<codec::Codec>& FallbackProtoCodec();

constexpr std::string_view kDefaultContentType = "application/grpc";

// The most of a caller's path that log lines, access lines and span names carry.
constexpr size_t kMaxLoggedPath = 256;
std::string BoundedPath(std::string_view full) {
  if (full.size() <= kMaxLoggedPath) return std::string(full);
  return std::string(full.substr(0, kMaxLoggedPath)) + "...";
}

// A call's content type; the usual one costs no copy of its own.
class ContentTypeText {
 public:
  void Set(std::string_view v) {
    is_default_ = v == kDefaultContentType;
    if (is_default_) {
      owned_.clear();
    } else {
      owned_.assign(v);
    }
  }
  std::string_view view() const { return is_default_ ? kDefaultContentType : std::string_view(owned_); }

 private:
  std::string owned_;
  bool is_default_ = true;
};

// The peer's address text of a call ("ipv4:127.0.0.1:55272"); empty when the library has none.
struct PeerText {
  explicit PeerText(grpc_call* call) : text(call ? grpc_call_get_peer(call) : nullptr) {}
  PeerText(const PeerText&) = delete;
  PeerText& operator=(const PeerText&) = delete;
  ~PeerText() { gpr_free(text); }
  std::string_view view() const { return text ? std::string_view(text) : std::string_view(); }
  char* text;
};

// The request record handlers and hooks see.
class RpcRequest final : public server::Request {
 public:
  codec::AnyRef Body() const override { return payload_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return std::string(content_type_.view()); }
  std::string Endpoint() const override { return method_name_; }
  metadata::Metadata Header() const override { return {}; }
  std::string Method() const override { return method_name_; }
  Result<std::string> Read() override {
    return Error::New("grpc: the raw request body is not available: the message is already decoded");
  }
  std::string Service() const override { return service_name_; }
  bool Stream() const override { return stream_; }

  codec::AnyRef payload_;
  ContentTypeText content_type_;
  std::string method_name_;
  std::string service_name_;
  bool stream_ = false;
  // What the base of the chain calls.
  std::shared_ptr<const RpcService> svc_;
  const MethodType* mt_ = nullptr;
  reflect::Value request_;
};

class StreamCall;

// A call of the route's queue while it is in the dispatcher's live list, which CancelAll walks.
//
// Ownership: a call counts one hold for each completion the library still owes it and for each
// task of its own, and the holder that lets go last frees it. A completion's hold is taken when
// the operation is started, never when its completion arrives: the library may hand two of a
// call's completions to two route threads at once, in either order. So the end notice
// (AsyncNotifyWhenDone, armed before the request) is held from the request on: a call requested
// with its end notice starts with two holds, and a request that fails (no call came) drops both,
// since the library then delivers no other completion for it.
class QueuedCall {
 public:
  // Ends the call now (see Dispatcher::CancelAll); a later end by the handler changes nothing.
  virtual void Abort() = 0;
  // A hold on the call for CancelAll; false when the call is already being freed.
  bool TryRef() {
    int n = refs_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  virtual void Unref() = 0;

  QueuedCall* prev_ = nullptr;  // in LiveCalls, guarded by its mutex
  QueuedCall* next_ = nullptr;

 protected:
  ~QueuedCall() = default;
  // `holds`: those the request starts with (the arrival, and the end notice when armed).
  explicit QueuedCall(int holds) : refs_(holds) {}
  // Each library operation in progress, task and the request or arrival hold one.
  std::atomic<int> refs_;
};

// The blocking message transfers of one call, for its framework stream; called only from the
// handler's thread.
class MessagePort {
 public:
  virtual Result<std::string> ReadMessage() = 0;
  virtual Error WriteMessage(std::string bytes) = 0;

 protected:
  ~MessagePort() = default;
};

}  // namespace

// The calls of one dispatcher not yet freed (intrusive lists, one per route), and whether it
// is stopping.
struct Dispatcher::LiveCalls {
  std::mutex mu;
  QueuedCall* head = nullptr;
  StreamCall* stream_head = nullptr;
  bool stopping = false;
  // The incoming metadata a call may carry (see kDefaultMetadataLimit); set while the library
  // server is built, before its first call.
  std::atomic<size_t> metadata_limit{kDefaultMetadataLimit};

  // Into the list at `first` unless the dispatcher is stopping; false then.
  template <typename T>
  bool Link(T*& first, T* c) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    c->next_ = first;
    if (first) first->prev_ = c;
    first = c;
    return true;
  }
  template <typename T>
  void Unlink(T*& first, T* c) {
    std::lock_guard lk(mu);
    if (c->prev_) c->prev_->next_ = c->next_; else first = c->next_;
    if (c->next_) c->next_->prev_ = c->prev_;
  }
  bool Link(QueuedCall* c) { return Link(head, c); }
  void Unlink(QueuedCall* c) { Unlink(head, c); }
};

namespace {

// The framework stream over one call. Recv and Send block the handler's thread until the
// library has read or written the message.
class RpcStream final : public server::Stream {
 public:
  RpcStream(MessagePort* call, orvex::Context ctx, std::shared_ptr<server::Request> req,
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
  MessagePort* call_;
  orvex::Context ctx_;
  std::shared_ptr<server::Request> request_;
  std::shared_ptr<codec::Codec> codec_;
};

// Writes a header key for a log line: printable ASCII as is, other bytes as \xNN.
std::string LoggableKey(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// One call of the generic route, from the request for it until the library has completed every
// operation issued on it and its processing task is done. It counts its holders (each library
// operation in progress, each task) and frees itself after the last, so that a stop can finish
// the call while its handler still runs.
//
// Every operation on the library call (reads, writes, metadata, Finish) is issued under op_mu_
// and only before the call is finished, so none follows Finish, whichever thread ends the call.
// The library's completions arrive on the route's threads (Fire).
class Call final : public QueuedCall, public MessagePort {
 public:
  // A library operation's tag: the call and what its completion runs.
  using Tag = MemberTag<Call>;

  Call(std::shared_ptr<Dispatcher::LiveCalls> live, Dispatcher* d, std::shared_ptr<RServer> rpc)
      : QueuedCall(/*holds=*/2), live_(std::move(live)), dispatcher_(d), rpc_(std::move(rpc)) {}

  // Asks the library for the next call of the generic route; the call frees itself.
  static void Request(Dispatcher* d, ::grpc::AsyncGenericService* service, ::grpc::ServerCompletionQueue* cq);

  void OnRequested(bool ok);
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnFinished(bool ok);
  // The library's notice that the call is over, finished or cancelled by the caller.
  void OnCallDone(bool ok);

  void Abort() override;
  void Unref() override;

  // Blocking transfers for streams.
  Result<std::string> ReadMessage() override;
  Error WriteMessage(std::string bytes) override;

 private:
  void Begin();
  void Dispatch();
  void OnCancel();
  // Starts the call's server span under `ctx`; the context that holds it.
  // The span's name and label carry `path`, the bounded path.
  Context StartSpan(const Context& ctx, const std::string& path);
  // Runs `step` on the executor, holding the call until it returns; an exception becomes the
  // call's status.
  template <typename F>
  void Submit(F step);
  bool StartReadUnlessFinished();
  void ProcessUnary(std::string body);
  void ProcessStream();
  // The status for an exception that escaped framework code, logged once.
  ::grpc::Status Recovered(std::exception_ptr ex);
  // Adds the handler's outgoing metadata to the call, as initial metadata until the first
  // message went out, after that as trailing metadata (the entries new or changed since); with
  // op_mu_ held. Entries the library would refuse are dropped and logged.
  void AttachOutgoingMetadata(bool remember);
  // Records the end of the call and finishes it, once: the first end wins. `from_handler` says
  // the caller runs where the handler's metadata may be read (not a concurrent stop).
  void End(::grpc::Status st, const ::grpc::ByteBuffer* reply = nullptr, bool from_handler = true);
  void Record(const ::grpc::Status& st);
  // The call's full method, for log lines; from the library only while Begin runs.
  const std::string& FullMethod() const { return path_; }
  // Issues a library operation: the call is held until its completion.
  template <typename Op>
  void Issue(Op&& op) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    op();
  }

  std::shared_ptr<Dispatcher::LiveCalls> live_;
  Dispatcher* dispatcher_;  // used only until Begin returns, while the library server is alive
  std::shared_ptr<RServer> rpc_;
  std::shared_ptr<const DispatchConfig> config_;  // the configuration at the call's arrival
  ::grpc::GenericServerContext sctx_;
  ::grpc::GenericServerAsyncReaderWriter stream_{&sctx_};
  Tag requested_{this, &Call::OnRequested}, read_{this, &Call::OnReadDone}, written_{this, &Call::OnWriteDone},
      finished_op_{this, &Call::OnFinished}, call_done_{this, &Call::OnCallDone};
  bool linked_ = false;  // in LiveCalls

  Context ctx_;  // the handler's context
  CancelHandle cancel_;
  CancelHandle timeout_cancel_;  // of the "timeout" header's context, when there is one
  std::shared_ptr<tracer::Span> span_;
  std::shared_ptr<const Dispatcher::Metrics> metrics_;
  std::string path_;  // the caller's path, bounded (BoundedPath)
  Clock::time_point began_;
  bool counted_ = false;  // in the wait group

  ContentTypeText content_type_;
  std::shared_ptr<const RpcService> svc_;
  const MethodType* mt_ = nullptr;
  std::string service_name_, method_name_;

  // Orders the arrival's set-up and the end notice's reaction, which may come first on another
  // thread: whichever runs second looks at the caller's cancel.
  std::mutex arrival_mu_;
  bool arrived_ = false, ended_ = false;  // under arrival_mu_
  std::mutex op_mu_;  // guards finished_, headers_sent_, sent_ and issuing library operations
  bool finished_ = false;
  bool headers_sent_ = false;
  metadata::Metadata::Map sent_;  // the outgoing metadata sent as initial metadata

  ::grpc::ByteBuffer in_, out_;
  std::mutex mu_;  // guards the transfer flags below; taken by the library's reactions
  std::condition_variable cv_;
  bool read_done_ = false, read_ok_ = false;
  bool write_done_ = false, write_ok_ = false;
  bool aborted_ = false;
};

// Hands the entries of the handler's outgoing metadata to `add(key, value)`, keys lower-cased
// as the library wants them (framework keys are canonical: "X-Request-Id"). Entries that went
// out unchanged in `*sent` are skipped; entries the library would refuse are dropped with one
// log line naming the key of `full`'s call. With `remember`, the entries seen are stored there.
template <typename Add>
void AddOutgoing(const Context& ctx, const DispatchConfig& config, const std::string& full,
                 const metadata::Metadata::Map* sent, metadata::Metadata::Map* remember, Add&& add) {
  auto [md, found] = metadata::FromOutgoingContext(ctx);
  if (!found) return;
  // The library copies what it is given; these keep their room from call to call on a thread.
  thread_local std::string key, value;
  md.ForEach([&](std::string_view k, std::string_view v) {
    if (sent) {
      auto it = sent->find(std::string(k));
      if (it != sent->end() && it->second == v) return;  // went out with the initial metadata
    }
    key.assign(k);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::string_view fault = OutgoingHeaderFault(key, v); !fault.empty()) {
      // Never the value: it may be a secret.
      if (config.logger->V(logger::ErrorLevel)) {
        config.logger->Error(config.log_ctx, fmt::format("grpc: outgoing header \"{}\" of {} dropped: {}",
                                                         LoggableKey(key), full, fault));
      }
      return;
    }
    value.assign(v);
    add(key, value);
  });
  if (remember) {
    remember->clear();
    md.ForEach([&](std::string_view k, std::string_view v) { remember->emplace(k, v); });
  }
}

void AppendVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The "grpc-status-details-bin" of a status: a google.rpc.Status (code 1, message 2) whose one
// detail (3) is `detail` packed as a google.protobuf.Any. Empty when the message cannot be
// serialised.
std::string StatusDetails(::grpc::StatusCode code, const std::string& message,
                          const google::protobuf::Message& detail) {
  google::protobuf::Any any;
  std::string packed;
  if (!any.PackFrom(detail) || !any.SerializeToString(&packed)) return {};
  std::string out;
  out.push_back(0x08);
  AppendVarint(static_cast<uint32_t>(code), &out);
  out.push_back(0x12);
  AppendVarint(message.size(), &out);
  out += message;
  out.push_back(0x1a);
  AppendVarint(packed.size(), &out);
  out += packed;
  return out;
}

// The status of a handler's error: HandlerCode's code, with the record's text, or a protobuf
// message error's text and the message as its one status detail, or a StatusError's own status.
// A code that maps to OK is a plain OK, whatever the error said: the caller sees the same on
// both routes.
::grpc::Status HandlerStatusFor(const DispatchConfig& config, const Error& err, bool stream) {
  const ::grpc::StatusCode code = HandlerCode(err, stream);
  if (code == ::grpc::StatusCode::OK) return ::grpc::Status::OK;
  if (const auto* rec = err.As<errors::Error>()) return ::grpc::Status(code, rec->Text());
  const google::protobuf::Message* m = dynamic_cast<const google::protobuf::Message*>(err.value());
  if (const auto* pe = err.As<ProtoError>()) m = &pe->message();
  if (m != nullptr) {
    std::string details = StatusDetails(code, err.Text(), *m);
    if (details.empty()) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: the error's protobuf detail cannot be attached");
    }
    return ::grpc::Status(code, err.Text(), std::move(details));
  }
  if (!stream) {
    if (const auto* st = err.As<StatusError>()) return st->status();
  }
  if (config.logger->V(logger::ErrorLevel)) {
    config.logger->Error(config.log_ctx,
                         "handler error will not be transferred properly, must return *errors.Error or proto.Message");
  }
  return ::grpc::Status(code, err.Text());
}

// The status for an exception that escaped framework code in `full`'s call, logged once.
::grpc::Status RecoveredFor(const DispatchConfig& config, const std::string& full, std::exception_ptr ex) {
  std::string what;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of a type not derived from std::exception";
  }
  Error err = errors::InternalServerError(config.name, "panic recovered: {}", what);
  try {
    if (config.logger->V(logger::ErrorLevel)) {
      config.logger->Error(config.log_ctx, "grpc: exception in the call of " + full, err);
    }
  } catch (...) {
    // A logger that throws has nothing left to tell; the caller still gets the record.
  }
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, err.As<errors::Error>()->Text());
}

// Ends a context through its cancel function (nothing when it has none); the cancellation
// callbacks are anyone's code, so an exception from one is logged like any other in `full`'s
// call.
void RunCancel(const DispatchConfig& config, const std::string& full, const CancelHandle& cancel) {
  if (!cancel) return;
  try {
    cancel();
  } catch (...) {
    RecoveredFor(config, full, std::current_exception());
  }
}

// Ends a call's context, then the "timeout" header's within it.
void ReleaseContexts(const DispatchConfig& config, const std::string& full, CancelHandle* call,
                     CancelHandle* timeout) {
  RunCancel(config, full, *call);
  RunCancel(config, full, *timeout);
}

// The handler's context of a call whose caller set `deadline` (the library's time value, read
// saturated: the library's conversion to a time_point overflows for a far one). `cancel` ends it.
Context DeadlineContext(gpr_timespec deadline, CancelHandle* cancel) {
  Context ctx;
  if (gpr_time_cmp(deadline, gpr_inf_future(deadline.clock_type)) != 0) {
    const gpr_timespec left = gpr_time_sub(deadline, gpr_now(deadline.clock_type));  // saturates
    std::tie(ctx, *cancel) = WithTimeoutHandle(Background(), SaturatingNanoseconds(left.tv_sec, left.tv_nsec));
  } else {
    std::tie(ctx, *cancel) = WithCancelHandle(Background());
  }
  return ctx;
}

// The HTTP/2 header-list size of a call's metadata.
size_t IncomingMetadataSize(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& incoming) {
  size_t n = 0;
  for (const auto& [k, v] : incoming) n += k.size() + v.size() + 32;
  return n;
}

// OK, or RESOURCE_EXHAUSTED for metadata over `limit` bytes (see kDefaultMetadataLimit).
::grpc::Status CheckIncomingSize(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& incoming,
                                 size_t limit) {
  const size_t size = IncomingMetadataSize(incoming);
  if (size <= limit) return ::grpc::Status::OK;
  return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("grpc: the request's metadata take {} bytes, over the limit of {}", size, limit));
}

// Counts a call refused for want of a resource: "reason" is one of a fixed few ("metadata",
// "threads"), never the caller's text.
void CountRefused(const DispatchConfig& config, std::string_view reason) {
  try {
    config.meter->Counter(semconv::ServerRequestRefusedTotal, {"reason", std::string(reason)})->Inc();
  } catch (...) {
    // A meter that throws loses the count, not the call's answer.
  }
}

// The status of a call refused because no executor thread could take its handler (the pool is
// at its bound, or the system's task limit allows no new thread), counted once.
::grpc::Status NoThread(const DispatchConfig& config) {
  CountRefused(config, "threads");
  return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: no thread is free to run the handler");
}

// The peer's host and port ("127.0.0.1:46502", "[::1]:36244") from the library's text
// ("ipv4:127.0.0.1:46502", "ipv6:%5B::1%5D:36244"); another scheme's text stays as it is.
std::string PeerAddress(std::string_view peer) {
  if (peer.starts_with("ipv4:")) return std::string(peer.substr(5));
  if (!peer.starts_with("ipv6:")) return std::string(peer);
  peer.remove_prefix(5);
  std::string out;
  for (size_t i = 0; i < peer.size(); ++i) {
    if (peer[i] == '%' && i + 2 < peer.size()) {
      const std::string_view hex = peer.substr(i + 1, 2);
      if (hex == "5B" || hex == "5b") {
        out.push_back('[');
        i += 2;
        continue;
      }
      if (hex == "5D" || hex == "5d") {
        out.push_back(']');
        i += 2;
        continue;
      }
      if (hex == "25") {
        out.push_back('%');
        i += 2;
        continue;
      }
    }
    out.push_back(peer[i]);
  }
  return out;
}

// Adds the framework metadata of a call to `ctx` (every key with its values joined by ", ",
// the path, service and endpoint), and the "timeout" header's deadline; sets the content type.
// The cancel function of the timeout's context, when it adds one, goes to `*timeout_cancel`.
Context WithIncoming(Context ctx, const std::multimap<::grpc::string_ref, ::grpc::string_ref>& incoming,
                     const std::string& full, const std::string& service, const std::string& method,
                     std::string_view peer, ContentTypeText* content_type, CancelHandle* timeout_cancel) {
  // Room for the caller's keys, the five added here and the request id.
  auto [mctx, md] = metadata::NewIncomingContextWithMap(ctx, incoming.size() + 6);
  // The library keeps a key's values next to each other (the map is ordered by key): each run
  // is joined once, into a text sized for it, so the work stays linear in the metadata.
  std::string joined;
  for (auto it = incoming.begin(); it != incoming.end();) {
    const std::string_view key(it->first.data(), it->first.size());
    auto last = std::next(it);
    size_t room = it->second.size();
    for (; last != incoming.end() && std::string_view(last->first.data(), last->first.size()) == key; ++last) {
      room += 2 + last->second.size();
    }
    if (std::next(it) == last) {
      md.Set(key, std::string_view(it->second.data(), it->second.size()));
    } else {
      joined.clear();
      joined.reserve(room);
      for (auto v = it; v != last; ++v) {
        if (v != it) joined += ", ";
        joined.append(v->second.data(), v->second.size());
      }
      md.Set(key, joined);
    }
    it = last;
  }
  // The map is new and Set stores canonical keys only, so the framework's own keys are read and
  // written in that form directly.
  md.SetCanonical("Path", full);
  md.SetCanonical("Voduz-Server", "grpc");
  md.SetCanonical(metadata::HeaderEndpoint, method);
  md.SetCanonical(metadata::HeaderService, service);
  std::string deadline_text;
  if (auto v = md.Lookup("Timeout")) {
    deadline_text = *v;
    md.Del("Timeout");
  }
  if (md.Lookup("Grpc-Timeout")) md.Del("Grpc-Timeout");  // the library applied it
  if (auto v = md.Lookup("Content-Type")) {
    content_type->Set(*v);
  } else if (auto x = md.Lookup("X-Content-Type")) {
    content_type->Set(*x);
    md.Del("X-Content-Type");
  } else {
    content_type->Set(kDefaultContentType);
  }
  ctx = std::move(mctx);
  if (!peer.empty()) md.SetCanonical("Remote", PeerAddress(peer));
  if (auto timeout = ParseTimeoutHeader(deadline_text)) {
    auto [tctx, tcancel] = WithTimeoutHandle(ctx, *timeout);  // saturates at the clock's maximum
    ctx = std::move(tctx);
    *timeout_cancel = std::move(tcancel);
  }
  return ctx;
}

// `ctx` with the call's verified TLS peer (auth::PeerFromContext), when it has one.
Context WithVerifiedPeer(Context ctx, grpc_call* call) {
  auth::Peer peer = VerifiedPeer(call);
  if (peer.Empty()) return ctx;
  return auth::NewPeerContext(ctx, std::move(peer));
}

// Decodes a unary request, runs the handler chain and encodes its reply into `out`; `out` is
// left alone when there is no reply, even if the status is OK (a handler error whose code maps
// to OK).
::grpc::Status RunUnary(const DispatchConfig& config, const Context& ctx, const ContentTypeText& content_type,
                        const std::shared_ptr<const RpcService>& svc, const MethodType* mt,
                        const std::string& method_name, std::string body, ::grpc::ByteBuffer* out, bool* replied) {
  auto c = newCodec(config.codecs, content_type.view());
  if (!c.ok()) {
    if (content_type.view().starts_with(kDefaultContentType)) {
      c = FallbackProtoCodec();
    } else {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, c.error().Text());
    }
  }
  const reflect::Type* arg = mt->ArgType;
  reflect::Value request = reflect::New(arg->Kind() == reflect::Kind::kPointer ? arg->Elem() : arg);
  reflect::Value reply = reflect::New(mt->ReplyType->Elem());
  if (!request.IsValid() || !reply.IsValid()) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: cannot make the request or reply value");
  }
  if (Error err = (*c)->Unmarshal(std::move(body), request.Ref())) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: " + err.Text());
  }
  auto req = std::make_shared<RpcRequest>();
  req->payload_ = request.Ref();
  req->content_type_ = content_type;
  req->method_name_ = method_name;
  req->service_name_ = config.name;
  req->svc_ = svc;
  req->mt_ = mt;
  req->request_ = request;
  Error err = config.chain(ctx, req, reply.Ref());
  if (err) return HandlerStatusFor(config, err, false);
  auto encoded = (*c)->Marshal(reply.ConstRef());
  if (!encoded.ok()) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + encoded.error().Text());
  }
  ToBuffer(std::move(encoded).value(), out);
  *replied = true;
  return ::grpc::Status::OK;
}

// Runs a stream's handler (the registered method's chain, else the fallback) over `port`.
::grpc::Status RunStream(const DispatchConfig& config, const Context& ctx, const ContentTypeText& content_type,
                         const std::shared_ptr<const RpcService>& svc, const MethodType* mt,
                         const std::string& method_name, MessagePort* port) {
  auto c = newCodec(config.codecs, content_type.view());
  std::shared_ptr<codec::Codec> chosen = c.ok() ? *c : nullptr;
  if (!chosen && content_type.view().starts_with(kDefaultContentType)) chosen = FallbackProtoCodec();
  auto req = std::make_shared<RpcRequest>();
  req->content_type_ = content_type;
  req->service_name_ = config.name;
  req->stream_ = true;
  std::shared_ptr<server::Stream> stream = std::make_shared<RpcStream>(port, ctx, req, chosen);
  Error err;
  if (mt) {
    req->method_name_ = method_name;
    req->svc_ = svc;
    req->mt_ = mt;
    err = config.chain(ctx, req, codec::AnyRef(stream));
  } else {
    // The fallback chooses the call's status: its StatusError passes through as it is.
    err = config.unknown(ctx, stream);
    return err ? HandlerStatusFor(config, err, /*stream=*/false) : ::grpc::Status::OK;
  }
  return err ? HandlerStatusFor(config, err, true) : ::grpc::Status::OK;
}

Error ClosedStream() { return NewStatusError(::grpc::StatusCode::UNAVAILABLE, "grpc: the stream is closed"); }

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

void Call::Request(Dispatcher* d, ::grpc::AsyncGenericService* service, ::grpc::ServerCompletionQueue* cq) {
  auto* call = new Call(d->Live(), d, d->Rpc());  // freed by its last holder (Unref)
  // Before the request: the library reports the end of a call only when asked in advance.
  call->sctx_.AsyncNotifyWhenDone(call->call_done_.Key());
  service->RequestCall(&call->sctx_, &call->stream_, cq, cq, call->requested_.Key());
}

void Call::OnRequested(bool ok) {
  if (!ok) {  // the server shuts down: no call came, and no other completion follows
    delete this;  // both holds: the request's and the end notice's
    return;
  }
  dispatcher_->RequestNext();
  {
    std::lock_guard lk(arrival_mu_);
    config_ = dispatcher_->Config();
    Begin();
    arrived_ = true;
    if (ended_ && sctx_.IsCancelled()) OnCancel();  // the end notice came first
  }
  Unref();  // the request's hold
}

void Call::Begin() {
  try {
    Dispatch();
  } catch (...) {
    End(Recovered(std::current_exception()));
  }
}

void Call::OnFinished(bool) { Unref(); }

void Call::OnCallDone(bool) {
  {
    std::lock_guard lk(arrival_mu_);
    ended_ = true;
    if (arrived_ && sctx_.IsCancelled()) OnCancel();  // else the arrival does, after its set-up
  }
  Unref();  // the end notice's hold, taken with the request
}

Context Call::StartSpan(const Context& ctx, const std::string& path) {
  auto [sctx, span] = config_->tracer->Start(
      ctx, path + " rpc-server",
      {tracer::WithSpanKind(tracer::SpanKindServer), tracer::WithSpanLabels({"endpoint", path})});
  span_ = std::move(span);
  return sctx;
}

void Call::Dispatch() {
  const std::string& full = sctx_.method();
  path_ = BoundedPath(full);
  if (full.empty()) {
    finished_ = true;
    Issue([&] { stream_.Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "method does not exist in context"),
                               finished_op_.Key()); });
    return;
  }
  // The call's own end (client cancel, deadline) ends the handler's context.
  Context ctx = DeadlineContext(sctx_.raw_deadline(), &cancel_);
  began_ = Clock::now();
  auto sm = SplitServiceMethod(full);
  if (sm.ok()) {
    svc_ = rpc_->Find(sm->service);
    if (svc_) {
      auto it = svc_->method.find(sm->method);
      if (it != svc_->method.end()) mt_ = &it->second;
    }
  }
  // Labelled by the method found, else "unknown": a caller inventing paths grows no series.
  metrics_ = dispatcher_->MetricsFor(*config_, svc_.get(), mt_);
  metrics_->inflight->Inc();

  if (!sm.ok()) {
    ctx_ = StartSpan(ctx, path_);
    return End(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, sm.error().Text()));
  }
  service_name_ = sm->service;
  method_name_ = sm->method;
  if (config_->wait) {
    config_->wait->Add(1);
    counted_ = true;
  }

  if (::grpc::Status over = CheckIncomingSize(sctx_.client_metadata(), live_->metadata_limit.load()); !over.ok()) {
    CountRefused(*config_, "metadata");
    ctx_ = StartSpan(ctx, path_);
    return End(over);
  }
  ctx = WithIncoming(ctx, sctx_.client_metadata(), full, service_name_, method_name_,
                     PeerText(sctx_.c_call()).view(), &content_type_, &timeout_cancel_);
  ctx = WithVerifiedPeer(std::move(ctx), sctx_.c_call());
  // After the incoming metadata, so that the server span continues a caller's trace.
  ctx = StartSpan(ctx, path_);
  ctx_ = ctx;

  if (!mt_ && !config_->unknown) {
    if (!svc_) {
      return End(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                                fmt::format("unknown service {}", service_name_)));
    }
    return End(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                              fmt::format("unknown service method {}.{}", service_name_, method_name_)));
  }
  // From here on the call is in flight: a stop may end it from another thread.
  linked_ = live_->Link(this);
  if (!linked_) return End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping"));
  if (!mt_ || mt_->stream) {
    Submit([this] { ProcessStream(); });
  } else {
    StartReadUnlessFinished();
  }
}

template <typename F>
void Call::Submit(F step) {
  refs_.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> task = [this, step = std::move(step)]() mutable {
    try {
      step();
    } catch (...) {
      End(Recovered(std::current_exception()));
    }
    Unref();
  };
  if (DefaultExecutor().TryRun(task)) return;
  End(NoThread(*config_));
  Unref();  // the task's hold
}

bool Call::StartReadUnlessFinished() {
  std::lock_guard ol(op_mu_);
  if (finished_) return false;
  {
    std::lock_guard lk(mu_);
    read_done_ = false;
  }
  Issue([&] { stream_.Read(&in_, read_.Key()); });
  return true;
}

void Call::OnReadDone(bool ok) {
  // Released last: a handler woken below may end the call at once.
  struct Hold {
    Call* call;
    ~Hold() { call->Unref(); }
  } hold{this};
  if (!mt_ || mt_->stream) {
    {
      std::lock_guard lk(mu_);
      read_done_ = true;
      read_ok_ = ok;
    }
    cv_.notify_all();
    return;
  }
  // Dispatch set the call up on another library thread and started the read holding op_mu_;
  // taking it here orders that set-up before the step below for checkers that cannot see the
  // library's own ordering of the two callbacks.
  { std::lock_guard ol(op_mu_); }
  if (!ok) {
    return End(::grpc::Status(::grpc::StatusCode::CANCELLED, "grpc: the request was not received"));
  }
  try {
    std::string body = BufferBytes(in_);
    Submit([this, body = std::move(body)]() mutable { ProcessUnary(std::move(body)); });
  } catch (...) {
    End(Recovered(std::current_exception()));
  }
}

void Call::OnWriteDone(bool ok) {
  {
    std::lock_guard lk(mu_);
    write_done_ = true;
    write_ok_ = ok;
  }
  cv_.notify_all();
  Unref();
}

void Call::OnCancel() { RunCancel(*config_, FullMethod(), cancel_); }

void Call::Abort() {
  // End ends the handler's context only after it has fixed the call's status: a handler that
  // returns ctx.Err() as soon as its context ends must not get its CANCELLED in first.
  End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping"), nullptr,
      /*from_handler=*/false);
  // A handler blocked in Recv or Send wakes now, whether or not the library ever completes the
  // transfer it waits for.
  {
    std::lock_guard lk(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
}

void Call::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (linked_) live_->Unlink(this);
  auto wait = counted_ ? config_->wait : nullptr;
  delete this;  // the last holder frees the call
  if (wait) wait->Done();
}

Result<std::string> Call::ReadMessage() {
  if (!StartReadUnlessFinished()) return ClosedStream();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return read_done_ || aborted_; });
  if (aborted_) return ClosedStream();
  if (!read_ok_) return io::ErrEndOfInput();
  return BufferBytes(in_);
}

Error Call::WriteMessage(std::string bytes) {
  {
    std::lock_guard ol(op_mu_);
    if (finished_) return ClosedStream();
    if (!headers_sent_) {
      AttachOutgoingMetadata(/*remember=*/true);
      headers_sent_ = true;
    }
    ToBuffer(std::move(bytes), &out_);
    {
      std::lock_guard lk(mu_);
      write_done_ = false;
    }
    Issue([&] { stream_.Write(out_, written_.Key()); });
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return write_done_ || aborted_; });
  if (aborted_ || !write_ok_) return ClosedStream();
  return {};
}

void Call::AttachOutgoingMetadata(bool remember) {
  const bool trailing = headers_sent_;
  AddOutgoing(ctx_, *config_, FullMethod(), trailing ? &sent_ : nullptr, remember ? &sent_ : nullptr,
              [&](const std::string& key, const std::string& value) {
                if (trailing) {
                  sctx_.AddTrailingMetadata(key, value);
                } else {
                  sctx_.AddInitialMetadata(key, value);
                }
              });
}

void Call::ProcessUnary(std::string body) {
  bool replied = false;
  ::grpc::Status st = RunUnary(*config_, ctx_, content_type_, svc_, mt_,
                               svc_->name + "." + std::string(mt_->method->Name()), std::move(body), &out_,
                               &replied);
  // A status OK without a reply (a handler error whose code maps to OK) sends an empty message,
  // as the registered route and the library's unary handler do.
  if (st.ok() && !replied) ToBuffer(std::string(), &out_);
  End(st, st.ok() ? &out_ : nullptr);
}

void Call::ProcessStream() {
  End(RunStream(*config_, ctx_, content_type_, svc_, mt_,
                mt_ ? svc_->name + "." + std::string(mt_->method->Name()) : std::string(), this));
}

::grpc::Status Call::Recovered(std::exception_ptr ex) { return RecoveredFor(*config_, FullMethod(), ex); }

void Call::End(::grpc::Status st, const ::grpc::ByteBuffer* reply, bool from_handler) {
  {
    std::lock_guard ol(op_mu_);
    if (finished_) return;
    finished_ = true;
    if (from_handler) {
      try {
        AttachOutgoingMetadata(/*remember=*/false);
      } catch (...) {
        st = Recovered(std::current_exception());
        reply = nullptr;
      }
    }
  }
  try {
    Record(st);
  } catch (...) {
    Recovered(std::current_exception());
  }
  ReleaseContexts(*config_, FullMethod(), &cancel_, &timeout_cancel_);
  if (reply) {
    Issue([&] { stream_.WriteAndFinish(*reply, ::grpc::WriteOptions(), st, finished_op_.Key()); });
  } else {
    Issue([&] { stream_.Finish(st, finished_op_.Key()); });
  }
}

// Reports a call's end to the HookCallEnd hooks (the access line); an exception is logged.
void ReportEnd(const DispatchConfig& config, const Context& ctx, std::string_view path, Clock::duration took,
               const ::grpc::Status& st) {
  if (!config.call_end) return;
  server::CallEnd end{.method = path,
                      .code = static_cast<int>(st.error_code()),
                      .code_name = StatusCodeName(st.error_code()),
                      .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(took)};
  const Context& c = ctx.IsAbsent() ? config.log_ctx : ctx;
  try {
    config.call_end(c, end);
  } catch (...) {
    RecoveredFor(config, std::string(path), std::current_exception());
  }
}

// Records the end of a call in its metrics and span and reports it (ReportEnd); called once per
// call. Nothing without metrics (the call ended before they were found).
void RecordEnd(const DispatchConfig& config, const Dispatcher::Metrics* metrics, tracer::Span* span,
               Clock::time_point began, const ::grpc::Status& st, const Context& ctx, std::string_view path) {
  if (!metrics) return;
  const Clock::duration took = Clock::now() - began;
  ReportEnd(config, ctx, path, took, st);
  const double seconds = std::chrono::duration<double>(took).count();
  metrics->latency->Update(seconds);
  metrics->duration->Update(seconds);
  metrics->inflight->Dec();
  if (st.ok()) {
    metrics->success->Inc();
  } else {
    span->SetStatus(tracer::SpanStatusError, st.error_message());
    config.meter
        ->Counter(semconv::ServerRequestTotal,
                  {"endpoint", metrics->endpoint, "status", "failure", "code",
                   std::to_string(static_cast<int>(st.error_code()))})
        ->Inc();
  }
  span->Finish();
}

void Call::Record(const ::grpc::Status& st) {
  RecordEnd(*config_, metrics_.get(), span_.get(), began_, st, ctx_, path_);
}

}  // namespace

// One registered endpoint, fixed when its library service is built. The dispatcher's
// configuration is fixed by then (Configure precedes Start), so the endpoint keeps it and its
// metrics, and a call looks neither up.
struct RegisteredEndpoint {
  std::string full;         // "/PACKAGE.Service/Method"
  std::string service;      // "Service"
  std::string method;       // "Method"
  std::string method_name;  // "Service.Method", as requests name it
  std::shared_ptr<const tracer::SpanTemplate> span;  // full + " rpc-server", server kind, the endpoint label
  std::shared_ptr<const RpcService> svc;
  const MethodType* mt = nullptr;
  std::shared_ptr<const DispatchConfig> config;
  std::shared_ptr<const Dispatcher::Metrics> metrics;
  int index = -1;           // the method's index in its library service
  mutable InlineLane lane;  // whether a unary handler may run on the route's thread
};

// A message handed to the library without a copy: serialising it moves the buffer's slices into
// the send operation (the library serialises a message once, inside the Write or Finish that
// starts the send).
struct MovedMessage {
  // Takes the content of `from` (none when null).
  explicit MovedMessage(::grpc::ByteBuffer* from) {
    if (from) buffer.Swap(from);
  }
  mutable ::grpc::ByteBuffer buffer;
};

}  // namespace orvex::grpcserver

template <>
class grpc::SerializationTraits<orvex::grpcserver::MovedMessage, void> {
 public:
  static ::grpc::Status Serialize(const orvex::grpcserver::MovedMessage& message, ::grpc::ByteBuffer* out,
                                  bool* own_buffer) {
    out->Swap(&message.buffer);
    *own_buffer = true;
    return ::grpc::Status::OK;
  }
};

namespace orvex::grpcserver {

using UnaryQueueReader = ::grpc::ServerAsyncReader<MovedMessage, ::grpc::ByteBuffer>;

using QueueReaderWriter = ::grpc::ServerAsyncReaderWriter<MovedMessage, ::grpc::ByteBuffer>;

// The library service of the registered endpoints, one asynchronous method of raw messages per
// endpoint under its full path, whose calls arrive on the generic route's queue: a unary call is
// answered there (QueueCall), a stream on a queue of its own (QueueStream).
class EndpointService final : public ::grpc::Service {
 public:
  void Add(std::shared_ptr<RegisteredEndpoint> ep);
  bool empty() const { return endpoints_.empty(); }
  const std::vector<std::shared_ptr<const RegisteredEndpoint>>& Endpoints() const { return endpoints_; }
  // Ask the library for the next call of `ep`: its arrival is reported on `cq` with `tag`, and
  // a stream's later operations on `call_cq`.
  void RequestUnary(const RegisteredEndpoint& ep, ::grpc::ServerContext* ctx, UnaryQueueReader* reader,
                    ::grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncClientStreaming(ep.index, ctx, reader, cq, cq, tag);
  }
  void RequestStream(const RegisteredEndpoint& ep, ::grpc::ServerContext* ctx, QueueReaderWriter* rw,
                     ::grpc::CompletionQueue* call_cq, ::grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncBidiStreaming(ep.index, ctx, rw, call_cq, cq, tag);
  }

 private:
  std::vector<std::shared_ptr<const RegisteredEndpoint>> endpoints_;  // the method names point into them
};

namespace {

// What a call of a registered endpoint holds from its start to its end: the handler's context
// (the call's deadline and the "timeout" header end it; it carries the incoming metadata and the
// server span) and the call's counts in the wait group and the in-flight metric. Used by one
// thread at a time; the call's own ordering hands it on.
struct EndpointCallScope {
  // Sets all of it up; a refusal (metadata over `metadata_limit` bytes) is the call's status,
  // counted and set up without the metadata. On an exception, End still releases what was set
  // up.
  ::grpc::Status Begin(const RegisteredEndpoint& ep, ::grpc::ServerContext& sctx, size_t metadata_limit);
  // Records the end in the metrics and the span (once begun) and ends the contexts. The wait
  // group's count (counted) is the caller's to release, once it is done with the call.
  void End(const RegisteredEndpoint& ep, const ::grpc::Status& st);

  Context ctx;  // the handler's
  CancelHandle cancel;
  CancelHandle timeout_cancel;  // of the "timeout" header's context, when there is one
  std::shared_ptr<tracer::Span> span;
  Clock::time_point began;
  ContentTypeText content_type;
  bool counted = false;  // in the wait group
  bool begun = false;    // the span and the in-flight count exist
};

::grpc::Status EndpointCallScope::Begin(const RegisteredEndpoint& ep, ::grpc::ServerContext& sctx,
                                       size_t metadata_limit) {
  const DispatchConfig& config = *ep.config;
  // The call's own end (its deadline; a caller gone, once the call sees it) ends the context.
  Context c = DeadlineContext(sctx.raw_deadline(), &cancel);
  began = Clock::now();
  if (config.wait) {
    config.wait->Add(1);
    counted = true;
  }
  ::grpc::Status st = CheckIncomingSize(sctx.client_metadata(), metadata_limit);
  if (st.ok()) {
    c = WithIncoming(c, sctx.client_metadata(), ep.full, ep.service, ep.method, PeerText(sctx.c_call()).view(),
                     &content_type, &timeout_cancel);
  } else {
    CountRefused(config, "metadata");
  }
  c = WithVerifiedPeer(std::move(c), sctx.c_call());
  // After the incoming metadata, so that the server span continues a caller's trace.
  auto [with_span, started] = config.tracer->StartFromTemplate(c, ep.span);
  span = std::move(started);
  ctx = std::move(with_span);
  ep.metrics->inflight->Inc();
  begun = true;
  return st;
}

void EndpointCallScope::End(const RegisteredEndpoint& ep, const ::grpc::Status& st) {
  if (begun) {
    try {
      RecordEnd(*ep.config, ep.metrics.get(), span.get(), began, st, ctx, ep.full);
    } catch (...) {
      RecoveredFor(*ep.config, ep.full, std::current_exception());
    }
  }
  ReleaseContexts(*ep.config, ep.full, &cancel, &timeout_cancel);
}

// The blocking transfers of a library stream call, for the thread that runs its handler.
class LibraryStream {
 public:
  // False when the call ended (or, for Read, the caller sent its last message). Write takes the
  // content of `msg`.
  virtual bool Read(::grpc::ByteBuffer* msg) = 0;
  virtual bool Write(::grpc::ByteBuffer* msg) = 0;
  // From the handler's start: a caller that goes away ends the handler's context through
  // `cancel`, whatever the handler is doing.
  virtual void Watch(CancelHandle cancel) = 0;

 protected:
  ~LibraryStream() = default;
};

// The handler's side of one call of a registered stream endpoint, from the start of the call
// until its handler returned, on the thread that runs the handler, which reads and writes the
// library call directly. While it runs it is in the dispatcher's live list, where CancelAll may
// end it from another thread (AbortLocked); nothing else touches it from outside.
class StreamCall final : public MessagePort {
 public:
  StreamCall(std::shared_ptr<Dispatcher::LiveCalls> live, const RegisteredEndpoint& ep, ::grpc::ServerContext* sctx)
      : live_(std::move(live)), config_(*ep.config), ep_(ep), sctx_(sctx) {}
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  ::grpc::Status Stream(LibraryStream* rw) {
    rw_ = rw;
    return Run([&] {
      return RunStream(config_, scope_.ctx, scope_.content_type, ep_.svc, ep_.mt, ep_.method_name, this);
    });
  }
  // A call refused with `st` before its handler ran: recorded (metrics, span, end report) like
  // any other.
  ::grpc::Status Refuse(LibraryStream* rw, ::grpc::Status st) {
    rw_ = rw;
    return Run([&] { return st; });
  }

  Result<std::string> ReadMessage() override;
  Error WriteMessage(std::string bytes) override;

  // For CancelAll, with the live list's lock held: marks the call ended by the stop and returns
  // the cancel function of the handler's context, to be called without the lock. The call's
  // QueueStream, which the stop ends after the lock is released, cancels the library call (its
  // caller gets UNAVAILABLE; a Read or Write in progress fails, and then finds the mark).
  CancelHandle AbortLocked();

  StreamCall* prev_ = nullptr;  // in LiveCalls, guarded by its mutex
  StreamCall* next_ = nullptr;

 private:
  template <typename Body>
  ::grpc::Status Run(Body&& body);
  // After a failed transfer: a caller that went away ends the handler's context, as the
  // generic route's cancellation does.
  void NoticeCancel();

  std::shared_ptr<Dispatcher::LiveCalls> live_;
  const DispatchConfig& config_;  // the endpoint's, which outlives the call
  const RegisteredEndpoint& ep_;
  ::grpc::ServerContext* const sctx_;
  LibraryStream* rw_ = nullptr;

  EndpointCallScope scope_;
  bool headers_sent_ = false;
  metadata::Metadata::Map sent_;  // the outgoing metadata sent as initial metadata
  ::grpc::ByteBuffer in_, out_;
  std::atomic<bool> aborted_{false};
};

template <typename Body>
::grpc::Status StreamCall::Run(Body&& body) {
  ::grpc::Status st;
  bool linked = false;
  try {
    st = scope_.Begin(ep_, *sctx_, live_->metadata_limit.load());
    if (st.ok()) {
      rw_->Watch(scope_.cancel);
      linked = live_->Link(live_->stream_head, this);
      st = linked ? body() : ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping");
    }
  } catch (...) {
    st = RecoveredFor(config_, ep_.full, std::current_exception());
  }
  if (linked) live_->Unlink(live_->stream_head, this);  // from here on no stop touches the call
  if (aborted_) {
    // The library call is already cancelled; the handler's outcome is discarded.
    st = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping");
  } else {
    try {
      const bool trailing = headers_sent_;
      AddOutgoing(scope_.ctx, config_, ep_.full, trailing ? &sent_ : nullptr, nullptr,
                  [&](const std::string& key, const std::string& value) {
                    if (trailing) {
                      sctx_->AddTrailingMetadata(key, value);
                    } else {
                      sctx_->AddInitialMetadata(key, value);
                    }
                  });
    } catch (...) {
      st = RecoveredFor(config_, ep_.full, std::current_exception());
    }
  }
  scope_.End(ep_, st);
  if (scope_.counted) config_.wait->Done();
  return st;
}

CancelHandle StreamCall::AbortLocked() {
  aborted_ = true;
  return scope_.cancel;
}

void StreamCall::NoticeCancel() {
  if (sctx_->IsCancelled()) RunCancel(config_, ep_.full, scope_.cancel);
}

Result<std::string> StreamCall::ReadMessage() {
  if (aborted_) return ClosedStream();
  if (!rw_->Read(&in_)) {
    if (aborted_) return ClosedStream();
    NoticeCancel();
    return io::ErrEndOfInput();
  }
  return BufferBytes(in_);
}

Error StreamCall::WriteMessage(std::string bytes) {
  if (aborted_) return ClosedStream();
  if (!headers_sent_) {
    AddOutgoing(scope_.ctx, config_, ep_.full, nullptr, &sent_,
                [&](const std::string& key, const std::string& value) { sctx_->AddInitialMetadata(key, value); });
    headers_sent_ = true;  // the first Write sends them
  }
  ToBuffer(std::move(bytes), &out_);
  if (!rw_->Write(&out_)) {
    if (!aborted_) NoticeCancel();
    return ClosedStream();
  }
  return {};
}

// One call of a registered stream endpoint. Its arrival comes on the generic route's queue; its
// handler then runs on the executor (it may block), and every later operation of the call
// completes on a queue of the call's own, which the handler's thread drains itself while it
// waits for a transfer (what the library's synchronous streams do): no message costs a thread
// hand-off, and no thread waits for streams that have not arrived.
//
// The library's notice that the call is over (its caller gone) comes on that queue too, which
// nobody drains while the handler does something else, such as waiting for events to send. So
// once the handler has stayed out of its transfers for kParkedAfter (a park check on the
// process's timer thread tells), a watcher task of the executor takes over the queue for the
// rest of the call: it ends the handler's context as soon as the caller goes, and hands each
// later transfer's completion to the handler's thread. A busy stream keeps its own drain.
//
// It is in the dispatcher's live list from its arrival until it is freed. A stop that ends it
// (Abort) cancels the library call and closes it: no operation is issued after that, since the
// library server may be gone by the time a stuck handler goes on.
class QueueStream final : public QueuedCall, public LibraryStream {
 public:
  using Tag = MemberTag<QueueStream>;

  QueueStream(Dispatcher* d, std::shared_ptr<const RegisteredEndpoint> ep)
      : QueuedCall(/*holds=*/1), live_(d->Live()), dispatcher_(d), ep_(std::move(ep)) {
    token_->call = this;
  }
  QueueStream(const QueueStream&) = delete;
  QueueStream& operator=(const QueueStream&) = delete;

  // Asks the library for the next call of `ep`; the call frees itself.
  static void Request(Dispatcher* d, EndpointService* service, std::shared_ptr<const RegisteredEndpoint> ep,
                      ::grpc::ServerCompletionQueue* cq) {
    QueueStream* call = std::make_unique<QueueStream>(d, std::move(ep)).release();  // freed by Unref
    // Before the request: the library reports the end of a call only when asked in advance.
    call->sctx_.AsyncNotifyWhenDone(&call->done_);
    service->RequestStream(*call->ep_, &call->sctx_, &call->rw_, &call->cq_, cq, call->arrived_.Key());
  }

  bool Read(::grpc::ByteBuffer* msg) override {
    return Issue([&] { rw_.Read(msg, &read_); }) && Await(&read_);
  }
  bool Write(::grpc::ByteBuffer* msg) override {
    return Issue([&] { rw_.Write(MovedMessage(msg), &written_); }) && Await(&written_);
  }
  void Watch(CancelHandle cancel) override;
  void Abort() override;
  void Unref() override;

  // How long a handler may stay out of its transfers before a watcher drains the call's queue.
  static constexpr std::chrono::milliseconds kParkedAfter{10};

 private:
  // What a park check scheduled on the timer thread reaches: the call until its End, which
  // clears it (under mu, so that End waits for a check that is running).
  struct ParkToken {
    std::mutex mu;
    QueueStream* call = nullptr;
  };
  // A completion of the call's queue for the thread that waits for it.
  struct Outcome {
    bool done = false;
    bool ok = false;
  };
  Outcome* OutcomeOf(const void* tag);
  // Records a completion taken from the queue; with wmu_ held.
  void RecordLocked(const void* tag, bool ok);
  // The call is over: a caller that went away ends the handler's context.
  void NoticeDone();
  // Schedules a park check unless one is due, a watcher drains, or the call is ending.
  void ArmCheckLocked();
  // On the timer thread: a handler still out of its transfers since `transfers` gets a watcher.
  void ParkCheck(uint64_t transfers);
  // The watcher: drains the queue until End shuts it down; on the executor. A watcher that
  // starts after its turn was taken back (a handler or End that would not wait for a thread)
  // only lets go.
  void WatchQueue(uint64_t turn);
  // With wmu_ held: a watcher that has not started yet is taken back, so that the caller drains.
  void RevokeWatcherLocked();
  // On the route's queue.
  void OnArrived(bool ok);
  // Runs the handler, then ends and frees the call; on the executor.
  void Serve();
  // Finishes the library call unless a stop closed it, then frees it.
  void End(const ::grpc::Status& st);
  // Starts a library operation unless the call is closed; whether it did.
  template <typename Op>
  bool Issue(Op&& op) {
    std::lock_guard lk(op_mu_);
    if (closed_) return false;
    op();
    return true;
  }
  // Drains the call's queue until `tag` completes; its outcome.
  bool Await(const void* tag);

  std::shared_ptr<Dispatcher::LiveCalls> live_;
  Dispatcher* dispatcher_;  // used only while the arrival is handled
  std::shared_ptr<const RegisteredEndpoint> ep_;
  ::grpc::CompletionQueue cq_;  // the call's own
  ::grpc::ServerContext sctx_;
  QueueReaderWriter rw_{&sctx_};
  Tag arrived_{this, &QueueStream::OnArrived};
  // Tags of the call's own queue; only their addresses matter.
  char read_ = 0, written_ = 0, finished_ = 0, done_ = 0;
  bool linked_ = false;
  std::mutex op_mu_;  // guards closed_ and issuing library operations
  bool closed_ = false;

  // Who drains the queue, and what it delivered; guarded by wmu_. One thread at a time calls
  // Next: the handler's while !watched_ (draining_ while it does), then only the watcher.
  std::mutex wmu_;
  std::condition_variable wcv_;
  Outcome read_out_, written_out_, finished_out_, done_out_;
  bool done_seen_ = false;
  bool draining_ = false;
  bool watched_ = false;          // a watcher has the queue, or is about to
  bool watcher_running_ = false;  // it does: from then on it alone drains
  uint64_t watcher_turn_ = 0;
  bool watch_ended_ = false;  // the watcher saw the queue shut down
  bool check_due_ = false;
  bool ending_ = false;       // End began: no more park checks
  uint64_t transfers_ = 0;    // Awaits begun, for the park check
  CancelHandle cancel_;       // the handler's context, from Watch
  std::shared_ptr<ParkToken> token_ = std::make_shared<ParkToken>();
};

void QueueStream::OnArrived(bool ok) {
  if (!ok) return Unref();  // the server shuts down: no call came, and no other completion follows
  dispatcher_->RequestEndpoint(ep_);
  dispatcher_ = nullptr;
  linked_ = live_->Link(this);
  // A refused call is recorded like any other (metrics, span, end report), without its handler.
  if (!linked_) {
    return End(StreamCall(live_, *ep_, &sctx_)
                   .Refuse(this, ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping")));
  }
  std::function<void()> serve = [this] { Serve(); };
  if (!DefaultExecutor().TryRun(serve)) End(StreamCall(live_, *ep_, &sctx_).Refuse(this, NoThread(*ep_->config)));
}

void QueueStream::Serve() {
  // StreamCall catches what the handler and the per-call code throw.
  End(StreamCall(live_, *ep_, &sctx_).Stream(this));
}

void QueueStream::End(const ::grpc::Status& st) {
  {
    // A park check that is running finishes first; none runs after.
    std::lock_guard tk(token_->mu);
    token_->call = nullptr;
    std::lock_guard lk(wmu_);
    ending_ = true;
  }
  if (Issue([&] { rw_.Finish(st, &finished_); })) Await(&finished_);
  bool seen = false;
  {
    std::lock_guard lk(wmu_);
    seen = done_seen_;
  }
  // The end notice comes once the call is over, finished or cancelled.
  if (!seen) Await(&done_);
  cq_.Shutdown();
  std::unique_lock lk(wmu_);
  RevokeWatcherLocked();
  if (watched_) {
    wcv_.wait(lk, [this] { return watch_ended_; });  // the watcher drains what is left
  } else {
    lk.unlock();
    void* got = nullptr;
    bool ok = false;
    while (cq_.Next(&got, &ok)) {
    }
  }
  if (lk.owns_lock()) lk.unlock();
  Unref();
}

QueueStream::Outcome* QueueStream::OutcomeOf(const void* tag) {
  if (tag == &read_) return &read_out_;
  if (tag == &written_) return &written_out_;
  if (tag == &finished_) return &finished_out_;
  if (tag == &done_) return &done_out_;
  return nullptr;
}

void QueueStream::RecordLocked(const void* tag, bool ok) {
  if (tag == &done_) done_seen_ = true;
  if (Outcome* o = OutcomeOf(tag)) *o = Outcome{true, ok};
}

void QueueStream::NoticeDone() {
  CancelHandle cancel;
  {
    std::lock_guard lk(wmu_);
    cancel = cancel_;
  }
  if (sctx_.IsCancelled()) RunCancel(*ep_->config, ep_->full, cancel);
}

bool QueueStream::Await(const void* tag) {
  Outcome* want = OutcomeOf(tag);
  std::unique_lock lk(wmu_);
  ++transfers_;
  // Delivered by the watcher, or waited for while a watcher is starting or running.
  for (;;) {
    if (want->done) {
      const bool ok = want->ok;
      *want = Outcome{};
      return ok;
    }
    if (watch_ended_) return false;
    RevokeWatcherLocked();
    if (!watched_) break;
    wcv_.wait(lk);
  }
  draining_ = true;
  lk.unlock();
  void* got = nullptr;
  bool ok = false;
  bool open = true;
  for (;;) {
    open = cq_.Next(&got, &ok);
    if (!open) break;
    if (got == &done_) NoticeDone();
    std::lock_guard held(wmu_);
    RecordLocked(got, ok);
    if (want->done) break;
  }
  lk.lock();
  draining_ = false;
  ArmCheckLocked();
  if (!open) return false;  // not before End's shutdown
  const bool result = want->ok;
  *want = Outcome{};
  return result;
}

void QueueStream::Watch(CancelHandle cancel) {
  bool gone = false;
  {
    std::lock_guard lk(wmu_);
    cancel_ = cancel;
    gone = done_seen_;
    ArmCheckLocked();
  }
  if (gone && sctx_.IsCancelled()) RunCancel(*ep_->config, ep_->full, cancel);
}

void QueueStream::ArmCheckLocked() {
  if (check_due_ || watched_ || ending_ || !cancel_) return;
  check_due_ = true;
  const uint64_t transfers = transfers_;
  detail::TimerQueue::Schedule(std::chrono::steady_clock::now() + kParkedAfter,
                               [token = token_, transfers]() noexcept {
                                 std::lock_guard tk(token->mu);
                                 if (token->call) token->call->ParkCheck(transfers);
                               });
}

void QueueStream::ParkCheck(uint64_t transfers) {
  uint64_t turn = 0;
  {
    std::lock_guard lk(wmu_);
    check_due_ = false;
    if (ending_ || watched_) return;
    if (draining_) return;  // in a transfer: its end arms the next check
    if (transfers_ != transfers) {
      ArmCheckLocked();  // busy: look again later
      return;
    }
    watched_ = true;
    turn = ++watcher_turn_;
  }
  refs_.fetch_add(1, std::memory_order_relaxed);  // the watcher's hold
  // A thread of its own now, never queued: without one the handler keeps draining, and sees its
  // caller go at its next transfer.
  std::function<void()> watch = [this, turn] { WatchQueue(turn); };
  if (DefaultExecutor().TryRun(watch)) return;
  {
    std::lock_guard lk(wmu_);
    if (watcher_turn_ == turn && !watcher_running_) watched_ = false;
  }
  wcv_.notify_all();
  refs_.fetch_sub(1, std::memory_order_relaxed);  // End's hold is still there: never the last
}

void QueueStream::RevokeWatcherLocked() {
  if (watched_ && !watcher_running_) watched_ = false;
}

void QueueStream::WatchQueue(uint64_t turn) {
  {
    std::lock_guard lk(wmu_);
    if (watched_ && watcher_turn_ == turn) {
      watcher_running_ = true;
    } else {
      turn = 0;  // taken back before it started: whoever took it drains
    }
  }
  if (turn == 0) return Unref();
  void* got = nullptr;
  bool ok = false;
  while (cq_.Next(&got, &ok)) {
    if (got == &done_) NoticeDone();
    {
      std::lock_guard lk(wmu_);
      RecordLocked(got, ok);
    }
    wcv_.notify_all();
  }
  {
    std::lock_guard lk(wmu_);
    watch_ended_ = true;
  }
  wcv_.notify_all();
  Unref();
}

void QueueStream::Abort() {
  {
    std::lock_guard lk(op_mu_);
    closed_ = true;
  }
  // The core's own cancel, which needs no library server: a transfer in progress fails.
  ::grpc_call_cancel_with_status(sctx_.c_call(), GRPC_STATUS_UNAVAILABLE, "grpc: the server is stopping", nullptr);
}

void QueueStream::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (linked_) live_->Unlink(this);
  std::unique_ptr<QueueStream> owned(this);  // the last holder frees the call
}

// One call of a registered unary endpoint on the generic route's queue, from the request for it
// until the library has completed every operation issued on it and its handler is done. The
// handler runs on the route's thread while the endpoint's lane is quick (route_threads.h), else
// on the executor. Like Call, it counts its holders (each library operation in progress, the
// task) and frees itself after the last, so that a stop can finish the call while its handler
// still runs, and every library operation is issued only before the call is finished, which
// op_mu_ guards. Its completions arrive on the route's threads (Fire).
//
// Registered as a client stream: the library starts the
// call at its headers and the call reads its one request, so that it counts as in flight from
// its headers on, and a graceful stop that begins before the request arrives still serves it.
class QueueCall final : public QueuedCall {
 public:
  using Tag = MemberTag<QueueCall>;

  QueueCall(Dispatcher* d, std::shared_ptr<const RegisteredEndpoint> ep)
      : QueuedCall(/*holds=*/2), live_(d->Live()), dispatcher_(d), ep_(std::move(ep)), config_(*ep_->config) {}

  // Asks the library for the next call of `ep`; the call frees itself.
  static void Request(Dispatcher* d, EndpointService* service, std::shared_ptr<const RegisteredEndpoint> ep,
                      ::grpc::ServerCompletionQueue* cq) {
    auto* call = new QueueCall(d, std::move(ep));  // freed by its last holder (Unref)
    // Before the request: the library reports the end of a call only when asked in advance.
    call->sctx_.AsyncNotifyWhenDone(call->call_done_.Key());
    service->RequestUnary(*call->ep_, &call->sctx_, &call->reader_, cq, call->requested_.Key());
  }

  void Abort() override;
  void Unref() override;

 private:
  void OnRequested(bool ok);
  void OnReadDone(bool ok);
  void OnFinished(bool) { Unref(); }
  void OnCallDone(bool);
  void Begin();
  // Decodes the request, runs the handler chain and ends the call; catches everything.
  void Process(std::string body);
  // Runs Process on the executor, holding the call until it returns.
  void Submit(std::string body);
  // Records the end of the call and finishes it, once: the first end wins, and takes the
  // content of `reply`. `from_handler` says the caller runs where the handler's metadata may be
  // read (not a concurrent stop).
  void End(::grpc::Status st, ::grpc::ByteBuffer* reply, bool from_handler = true);
  ::grpc::Status Recovered(std::exception_ptr ex) { return RecoveredFor(config_, ep_->full, ex); }
  template <typename Op>
  void Issue(Op&& op) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    op();
  }

  std::shared_ptr<Dispatcher::LiveCalls> live_;
  Dispatcher* dispatcher_;  // used only from the route's queue, which the dispatcher outlives
  std::shared_ptr<const RegisteredEndpoint> ep_;
  const DispatchConfig& config_;  // the endpoint's
  ::grpc::ServerContext sctx_;
  UnaryQueueReader reader_{&sctx_};
  Tag requested_{this, &QueueCall::OnRequested}, read_{this, &QueueCall::OnReadDone},
      finished_op_{this, &QueueCall::OnFinished}, call_done_{this, &QueueCall::OnCallDone};
  bool linked_ = false;  // in LiveCalls
  EndpointCallScope scope_;

  // Orders the arrival's set-up and the end notice's reaction (see Call).
  std::mutex arrival_mu_;
  bool arrived_ = false, ended_ = false;  // under arrival_mu_
  std::mutex op_mu_;       // guards finished_ and issuing library operations
  bool finished_ = false;
  ::grpc::ByteBuffer in_, out_;
};

void QueueCall::OnRequested(bool ok) {
  if (!ok) {  // the server shuts down: no call came, and no other completion follows
    delete this;
    return;
  }
  dispatcher_->RequestEndpoint(ep_);
  {
    std::lock_guard lk(arrival_mu_);
    try {
      Begin();
    } catch (...) {
      End(Recovered(std::current_exception()), nullptr);
    }
    arrived_ = true;
    // The end notice came first.
    if (ended_ && sctx_.IsCancelled()) RunCancel(config_, ep_->full, scope_.cancel);
  }
  Unref();  // the request's hold
}

void QueueCall::Begin() {
  if (::grpc::Status st = scope_.Begin(*ep_, sctx_, live_->metadata_limit.load()); !st.ok()) return End(st, nullptr);
  // From here on the call is in flight: a stop may end it from another thread.
  linked_ = live_->Link(this);
  if (!linked_) return End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping"), nullptr);
  std::lock_guard ol(op_mu_);
  if (!finished_) Issue([&] { reader_.Read(&in_, read_.Key()); });
}

void QueueCall::OnReadDone(bool ok) {
  // Released last: the handler may end the call on another thread at once.
  struct Hold {
    QueueCall* call;
    ~Hold() { call->Unref(); }
  } hold{this};
  // Begin issued the read holding op_mu_ after its set-up (see CheckerOrder).
  CheckerOrder(&op_mu_);
  if (!ok) return End(::grpc::Status(::grpc::StatusCode::CANCELLED, "grpc: the request was not received"), nullptr);
  std::string body;
  try {
    body = BufferBytes(in_);
  } catch (...) {
    return End(Recovered(std::current_exception()), nullptr);
  }
  if (!dispatcher_->Threads().RunInline(ep_->lane, [&] { Process(std::move(body)); })) Submit(std::move(body));
}

void QueueCall::Submit(std::string body) {
  refs_.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> task = [this, body = std::move(body)]() mutable {
    const auto began = Clock::now();
    Process(std::move(body));
    ep_->lane.Ran(Clock::now() - began);
    Unref();
  };
  if (!DefaultExecutor().TryRun(task)) {
    End(NoThread(config_), nullptr);
    Unref();  // the task's hold
  }
}

void QueueCall::Process(std::string body) {
  try {
    bool replied = false;
    ::grpc::Status st = RunUnary(config_, scope_.ctx, scope_.content_type, ep_->svc, ep_->mt, ep_->method_name,
                                 std::move(body), &out_, &replied);
    // A status OK without a reply (a handler error whose code maps to OK) sends an empty
    // message, as the library's unary handler does.
    if (st.ok() && !replied) ToBuffer(std::string(), &out_);
    End(st, st.ok() ? &out_ : nullptr);
  } catch (...) {
    End(Recovered(std::current_exception()), nullptr);
  }
}

void QueueCall::OnCallDone(bool) {
  {
    std::lock_guard lk(arrival_mu_);
    ended_ = true;
    // Else the arrival does, after its set-up.
    if (arrived_ && sctx_.IsCancelled()) RunCancel(config_, ep_->full, scope_.cancel);
  }
  Unref();  // the end notice's hold, taken with the request
}

void QueueCall::Abort() {
  RunCancel(config_, ep_->full, scope_.cancel);
  End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "grpc: the server is stopping"), nullptr,
      /*from_handler=*/false);
}

void QueueCall::End(::grpc::Status st, ::grpc::ByteBuffer* reply, bool from_handler) {
  {
    std::lock_guard ol(op_mu_);
    if (finished_) return;
    finished_ = true;
    if (from_handler) {
      try {
        AddOutgoing(scope_.ctx, config_, ep_->full, nullptr, nullptr,
                    [&](const std::string& key, const std::string& value) { sctx_.AddInitialMetadata(key, value); });
      } catch (...) {
        st = Recovered(std::current_exception());
        reply = nullptr;
      }
    }
  }
  scope_.End(*ep_, st);
  if (st.ok()) {
    Issue([&] { reader_.Finish(MovedMessage(reply), st, finished_op_.Key()); });
  } else {
    Issue([&] { reader_.FinishWithError(st, finished_op_.Key()); });
  }
}

void QueueCall::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (linked_) live_->Unlink(this);
  auto wait = scope_.counted ? config_.wait : nullptr;
  delete this;  // the last holder frees the call; the endpoint may go with it
  if (wait) wait->Done();
}

}  // namespace

void EndpointService::Add(std::shared_ptr<RegisteredEndpoint> endpoint) {
  endpoint->index = static_cast<int>(endpoints_.size());
  const RegisteredEndpoint& ep = *endpoints_.emplace_back(std::move(endpoint));
  // A unary endpoint is registered as a client stream (see QueueCall); on the wire it is the
  // same unary call. The library takes ownership of the method (what generated services do).
  AddMethod(new ::grpc::internal::RpcServiceMethod(
      ep.full.c_str(),
      ep.mt->stream ? ::grpc::internal::RpcMethod::BIDI_STREAMING : ::grpc::internal::RpcMethod::CLIENT_STREAMING,
      nullptr));
  MarkMethodRaw(ep.index);
}

namespace {

// The package of a service whose methods are all streaming, whose messages are known only per
// call: the C++ namespace of its type written as a protobuf package ("a::b" -> "a.b", the
// generated code's mapping) when the process's generated protobuf services declare the service
// there, else none (""), the path the framework's clients use for a stream without a message.
// Either way, a call under any other package still reaches the service on the generic route.
std::string StreamServicePackage(const RpcService& svc) {
  const reflect::Type* named = svc.typ && svc.typ->Kind() == reflect::Kind::kPointer ? svc.typ->Elem() : svc.typ;
  if (named == nullptr) return {};
  std::string ns(named->PkgPath());
  if (ns.empty() || ns == "::") return {};
  std::string package;
  for (size_t at = 0; at < ns.size();) {
    const size_t sep = ns.find("::", at);
    if (!package.empty()) package += '.';
    package += ns.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
    at = sep == std::string::npos ? ns.size() : sep + 2;
  }
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  return pool->FindServiceByName(package + "." + svc.name) != nullptr ? package : std::string();
}

// The protobuf package of a service's unary request types, when they all have one and the same;
// for a service of stream methods only, StreamServicePackage.
std::optional<std::string> ServicePackage(const RpcService& svc) {
  std::optional<std::string> package;
  bool unary = false;
  for (const auto& [name, mt] : svc.method) {
    if (mt.stream) continue;
    unary = true;
    const reflect::Type* arg = mt.ArgType->Kind() == reflect::Kind::kPointer ? mt.ArgType->Elem() : mt.ArgType;
    reflect::Value value = reflect::New(arg);
    const google::protobuf::Message* m = value.IsValid() ? value.Ref().Proto() : nullptr;
    if (m == nullptr) return std::nullopt;
    const std::string& pkg = m->GetDescriptor()->file()->package();
    if (package && *package != pkg) return std::nullopt;
    package = pkg;
  }
  if (!unary && !svc.method.empty()) return StreamServicePackage(svc);
  return package;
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

Error NewProtoError(const google::protobuf::Message& message, std::string text) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return Error::Make<ProtoError>(std::move(copy), std::move(text));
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

::grpc::StatusCode HandlerCode(const Error& err, bool stream) {
  if (!err) return ::grpc::StatusCode::OK;
  if (const auto* rec = err.As<errors::Error>()) return voduzError(rec->Code);
  if (!stream) {
    if (const auto* st = err.As<StatusError>()) return st->status().error_code();
  }
  return convertCode(err);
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
  const std::string_view key = content_type.substr(0, content_type.find(';'));
  // A walk over the sorted names instead of find(), which would copy the key into a string.
  for (const auto& [name, c] : codecs) {
    const int order = std::string_view(name).compare(key);
    if (order < 0) continue;
    if (order > 0 || !c) break;
    return c;
  }
  return codec::ErrUnknownContentType();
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

Dispatcher::Dispatcher(std::shared_ptr<RServer> rpc)
    : rpc_(std::move(rpc)), live_(std::make_shared<LiveCalls>()) {}

void Dispatcher::Configure(std::shared_ptr<const DispatchConfig> config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

std::shared_ptr<const Dispatcher::Metrics> Dispatcher::MetricsFor(const DispatchConfig& config,
                                                                  const RpcService* svc, const MethodType* method) {
  const std::string key =
      svc && method ? svc->name + "." + std::string(method->method->Name()) : std::string(kUnknownEndpoint);
  {
    std::shared_lock lk(metrics_mu_);
    if (metrics_meter_ == config.meter.get()) {
      auto it = metrics_.find(key);
      if (it != metrics_.end()) return it->second;
    }
  }
  std::string endpoint(kUnknownEndpoint);
  if (svc && method) {
    // The path the method is served under: its service's protobuf package when it has one.
    const std::optional<std::string> package = ServicePackage(*svc);
    endpoint = "/" + (package && !package->empty() ? *package + "." : std::string()) + svc->name + "/" +
               std::string(method->method->Name());
  }
  auto m = std::make_shared<Metrics>();
  const std::vector<std::string> labels{"endpoint", endpoint};
  m->inflight = config.meter->Counter(semconv::ServerRequestInflight, labels);
  m->latency = config.meter->Summary(semconv::ServerRequestLatencyMicroseconds, labels);
  m->duration = config.meter->Histogram(semconv::ServerRequestDurationSeconds, labels);
  m->success = config.meter->Counter(semconv::ServerRequestTotal,
                                     {"endpoint", endpoint, "status", "success", "code", "0"});
  m->endpoint = std::move(endpoint);
  std::unique_lock lk(metrics_mu_);
  if (metrics_meter_ != config.meter.get()) {
    metrics_.clear();
    metrics_meter_ = config.meter.get();
  }
  return metrics_.emplace(key, std::move(m)).first->second;
}

Dispatcher::~Dispatcher() { StopGenericRoute(); }

namespace {

// Reads, while the library server is built, the metadata limit its arguments give the library
// (GRPC_ARG_MAX_METADATA_SIZE), so that dispatch holds every call to the same one. Added last,
// it sees every argument set before it.
class MetadataLimitOption final : public ::grpc::ServerBuilderOption {
 public:
  explicit MetadataLimitOption(std::shared_ptr<Dispatcher::LiveCalls> live) : live_(std::move(live)) {}
  void UpdateArguments(::grpc::ChannelArguments* args) override {
    const grpc_channel_args c = args->c_channel_args();
    for (size_t i = 0; i < c.num_args; ++i) {
      const grpc_arg& a = c.args[i];
      if (a.type == GRPC_ARG_INTEGER && std::string_view(a.key) == GRPC_ARG_MAX_METADATA_SIZE) {
        live_->metadata_limit.store(a.value.integer > 0 ? static_cast<size_t>(a.value.integer) : kDefaultMetadataLimit);
      }
    }
  }
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>*) override {}

 private:
  std::shared_ptr<Dispatcher::LiveCalls> live_;
};

}  // namespace

void Dispatcher::AddGenericRoute(::grpc::ServerBuilder& builder) {
  builder.SetOption(std::make_unique<MetadataLimitOption>(live_));
  builder.RegisterAsyncGenericService(&generic_);
  cq_ = builder.AddCompletionQueue();
  threads_ = std::make_unique<RouteThreads>(
      cq_.get(),
      [](void* tag, bool ok) {
        // Each completion handles its own exceptions (see Call, QueueCall and stream_reactor.h).
        static_cast<QueueTag*>(tag)->Fire(ok);
      },
      &route_mu_);
}

void Dispatcher::StartGenericRoute() {
  if (!cq_ || threads_->Started()) return;
  RequestNext();
  if (endpoints_) {
    for (const auto& ep : endpoints_->Endpoints()) RequestEndpoint(ep);
  }
  threads_->Start();
}

void Dispatcher::RequestNext() {
  // The library aborts on a request against a queue already shut down; a call whose arrival is
  // handled while the route stops asks for no successor.
  std::lock_guard lk(route_mu_);
  if (route_closed_) return;
  Call::Request(this, &generic_, cq_.get());
}

void Dispatcher::RequestEndpoint(const std::shared_ptr<const RegisteredEndpoint>& ep) {
  std::lock_guard lk(route_mu_);
  if (route_closed_) return;
  if (ep->mt->stream) {
    QueueStream::Request(this, endpoints_, ep, cq_.get());
  } else {
    QueueCall::Request(this, endpoints_, ep, cq_.get());
  }
}

void Dispatcher::StopGenericRoute() {
  if (!cq_) return;
  {
    std::lock_guard lk(route_mu_);
    route_closed_ = true;
  }
  if (threads_->Started()) {
    CancelAll();
    service_calls_.WaitIdle();
  }
  cq_->Shutdown();
  threads_->Stop();  // drains the queue
  threads_.reset();
  cq_.reset();
}

void Dispatcher::CancelAll() {
  std::vector<QueuedCall*> calls;
  std::vector<CancelHandle> stream_cancels;
  {
    std::lock_guard lk(live_->mu);
    live_->stopping = true;
    for (QueuedCall* c = live_->head; c != nullptr; c = c->next_) {
      if (c->TryRef()) calls.push_back(c);
    }
    for (StreamCall* c = live_->stream_head; c != nullptr; c = c->next_) stream_cancels.push_back(c->AbortLocked());
  }
  // Outside the list's lock: the last Unref of a call takes it to unlink the call, and the
  // contexts' callbacks may be anyone's code.
  for (QueuedCall* c : calls) {
    c->Abort();
    c->Unref();
  }
  for (auto& cancel : stream_cancels) {
    try {
      cancel();
    } catch (...) {
      if (auto config = Config(); config && config->logger->V(logger::ErrorLevel)) {
        config->logger->Error(config->log_ctx, "grpc: exception while a stop ended a call");
      }
    }
  }
}

std::shared_ptr<const DispatchConfig> Dispatcher::Config() {
  std::lock_guard lk(mu_);
  return config_;
}

std::unique_ptr<::grpc::Service> Dispatcher::NewEndpointService(const std::function<bool(const std::string&)>& skip) {
  const std::shared_ptr<const DispatchConfig> config = Config();  // set by Configure, before Start
  auto service = std::make_unique<EndpointService>();
  endpoints_ = service.get();
  for (const auto& svc : rpc_->Services()) {
    const std::optional<std::string> package = ServicePackage(*svc);
    if (!package) continue;
    const std::string qualified = package->empty() ? svc->name : *package + "." + svc->name;
    if (skip && skip(qualified)) continue;
    for (const auto& [name, mt] : svc->method) {
      auto ep = std::make_shared<RegisteredEndpoint>();
      ep->full = "/" + qualified + "/" + name;
      ep->service = svc->name;
      ep->method = name;
      ep->method_name = svc->name + "." + name;
      ep->span = tracer::NewSpanTemplate(
          ep->full + " rpc-server",
          {tracer::WithSpanKind(tracer::SpanKindServer), tracer::WithSpanLabels({"endpoint", ep->full})});
      ep->svc = svc;
      ep->mt = &mt;
      ep->config = config;
      ep->metrics = MetricsFor(*config, svc.get(), &mt);
      service->Add(std::move(ep));
    }
  }
  if (service->empty()) {
    endpoints_ = nullptr;
    return nullptr;
  }
  return service;
}

}  // namespace orvex::grpcserver
