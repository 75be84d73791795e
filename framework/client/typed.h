// Typed calls over any client::Client: what the clients protoc-gen-orvex generates from a .proto
// (NAME.orvex_client.h) are made of. A unary call returns Result<Reply>; each streaming kind has
// its stream object, which owns the underlying client::Stream and closes it when destroyed.
//
//   orvex::client::ServerStream<Reply> s = ...;      // rpc M(Req) returns (stream Reply)
//   Reply r;
//   while (!(err = s.Recv(r))) use(r);
//   if (err != orvex::io::ErrEndOfInput()) fail(err);  // the server's record
//
// Errors are framework error records (errors::FromError): err.As<errors::Error>() is never null
// for a failed call, except for io::ErrEndOfInput(), a stream's normal end.
//
// What passes on is the client's business: with the gRPC client (modules/grpc/client.h), the
// context's deadline, its outgoing metadata, the current request id and trace go with every call
// and stream.
//
// Thread-safety: a typed call may run on any thread at once, as the client's own Call. A stream
// object is used as client::Stream is: Send on one thread and Recv on another at most.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/io_errors.h"
#include "framework/base/result.h"
#include "framework/client/client.h"
#include "framework/codec/any_ref.h"
#include "framework/errors/errors.h"

namespace orvex::client {

// A stream object's shared part: the client's stream, closed when the object goes.
class TypedStream {
 public:
  explicit TypedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  TypedStream(TypedStream&&) noexcept = default;
  TypedStream& operator=(TypedStream&& o) noexcept {
    if (this != &o) {
      CloseQuietly();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  TypedStream(const TypedStream&) = delete;
  TypedStream& operator=(const TypedStream&) = delete;
  ~TypedStream() { CloseQuietly(); }

  // Cancels a stream that is not over; returns the stream's error as a record (none when it
  // ended well or Close ended it). Idempotent.
  Error Close() { return s_ ? Record(s_->Close()) : Error(); }
  // The stream's context (ends with the stream).
  orvex::Context Context() const { return s_ ? s_->Context() : orvex::Context(); }
  // The client's stream, for what the typed object does not offer (response headers, ...).
  const std::shared_ptr<Stream>& Raw() const { return s_; }

 protected:
  static Error Record(const Error& err) {
    if (!err || err.Is(io::ErrEndOfInput())) return err;
    return errors::FromError(err);
  }
  Error SendTo(codec::AnyConstRef msg) { return Record(s_->Send(msg)); }
  Error RecvFrom(codec::AnyRef msg) { return Record(s_->Recv(msg)); }
  Error CloseSendOf() { return Record(s_->CloseSend()); }

 private:
  void CloseQuietly() {
    if (s_) (void)s_->Close();
  }
  std::shared_ptr<Stream> s_;
};

// rpc M(Req) returns (stream Rep): the request has been sent; read the replies.
template <typename Rep>
class ServerStream : public TypedStream {
 public:
  using TypedStream::TypedStream;
  // The next reply into `msg`; io::ErrEndOfInput() once the server ended the stream well, else
  // the stream's record.
  Error Recv(Rep& msg) { return RecvFrom(codec::AnyRef(msg)); }
};

// rpc M(stream Req) returns (Rep): send the requests, then CloseAndRecv for the one reply.
template <typename Req, typename Rep>
class ClientStream : public TypedStream {
 public:
  using TypedStream::TypedStream;
  // io::ErrEndOfInput() once the stream is over (CloseAndRecv tells how).
  Error Send(const Req& msg) { return SendTo(codec::AnyConstRef(msg)); }
  // Ends the sending side and returns the server's one reply, or its record.
  Result<Rep> CloseAndRecv() {
    if (Error err = CloseSendOf()) return err;
    Rep rsp;
    Error err = RecvFrom(codec::AnyRef(rsp));
    if (err.Is(io::ErrEndOfInput())) {
      const auto req = Raw()->Request();
      err = errors::InternalServerError(req ? req->Service() : std::string(), "stream ended without a reply");
    }
    if (err) return err;
    (void)Close();
    return rsp;
  }
};

// rpc M(stream Req) returns (stream Rep): Send and Recv in any order (one thread each at most).
template <typename Req, typename Rep>
class BidiStream : public TypedStream {
 public:
  using TypedStream::TypedStream;
  Error Send(const Req& msg) { return SendTo(codec::AnyConstRef(msg)); }
  Error Recv(Rep& msg) { return RecvFrom(codec::AnyRef(msg)); }
  // Tells the server no more requests come; Recv goes on.
  Error CloseSend() { return CloseSendOf(); }
};

// The calls a generated client makes. `path` is the rpc's full path "/pkg.Svc/Method";
// `service` the name the client's router looks the service up by (its registry name).
template <typename Rep, typename Req>
Result<Rep> UnaryCall(Client& c, const std::string& service, const std::string& path,
                      const orvex::Context& ctx, const Req& req, const std::vector<CallOption>& opts) {
  Rep rsp;
  if (Error err = c.Call(ctx, c.NewRequest(service, path, req), codec::AnyRef(rsp), opts)) {
    return errors::FromError(err);
  }
  return rsp;
}

template <typename Rep, typename Req>
Result<ServerStream<Rep>> ServerStreamCall(Client& c, const std::string& service,
                                           const std::string& path, const orvex::Context& ctx,
                                           const Req& req, const std::vector<CallOption>& opts) {
  auto s = c.Stream(ctx, c.NewRequest(service, path, req, {StreamingRequest(true)}), opts);
  if (!s.ok()) return errors::FromError(s.error());
  ServerStream<Rep> out(std::move(s).value());
  if (Error err = out.Raw()->Send(codec::AnyConstRef(req)); err && !err.Is(io::ErrEndOfInput())) {
    return errors::FromError(err);
  }
  // A server that already ended the stream tells why through Recv.
  (void)out.Raw()->CloseSend();
  return out;
}

template <typename Stream, typename Req>
Result<Stream> StreamCall(Client& c, const std::string& service, const std::string& path,
                          const orvex::Context& ctx, const std::vector<CallOption>& opts) {
  auto s = c.Stream(ctx, c.NewRequest(service, path, Req{}, {StreamingRequest(true)}), opts);
  if (!s.ok()) return errors::FromError(s.error());
  return Stream(std::move(s).value());
}

}  // namespace orvex::client
