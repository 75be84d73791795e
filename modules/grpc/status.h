// Errors that choose a call's gRPC status. A handler of the gRPC server returns one to end its
// call with that status (on a unary call; a stream's handler error is carried as a plain error):
//
//   return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "no such user");
//
// or an error that is a protobuf message, which the caller gets as the status's one detail:
//
//   return orvex::grpcserver::NewProtoError(quota_failure, "quota exceeded");
//
// Values are immutable: any thread may use them.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/server/server.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace orvex::grpcserver {

// An error that carries a gRPC status of its own. Text: "rpc error: code = N desc = MESSAGE".
class StatusError final : public ErrorValue {
 public:
  explicit StatusError(::grpc::Status s) : status_(std::move(s)) {}
  std::string Text() const override;
  const ::grpc::Status& status() const { return status_; }

 private:
  ::grpc::Status status_;
};
Error NewStatusError(::grpc::StatusCode code, std::string message);

// An error that is also a protobuf message. The gRPC server sends its text as the status message,
// the message packed as a google.protobuf.Any as the status's one detail
// ("grpc-status-details-bin", a google.rpc.Status), and the code of a plain error (UNKNOWN).
class ProtoError final : public ErrorValue {
 public:
  ProtoError(std::shared_ptr<const google::protobuf::Message> message, std::string text)
      : message_(std::move(message)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const google::protobuf::Message& message() const { return *message_; }

 private:
  std::shared_ptr<const google::protobuf::Message> message_;
  std::string text_;
};
// A copy of `message` as an error with `text`.
Error NewProtoError(const google::protobuf::Message& message, std::string text);

// The fallback for calls the registry does not know (UnknownServiceHandler in server.h): it gets
// a framework stream over the call (Recv fills a codec::Frame with the raw request bytes, Send
// writes one); its error becomes the call's status as a handler error would.
using StreamHandler = std::function<Error(const Context& ctx, std::shared_ptr<server::Stream> stream)>;

}  // namespace orvex::grpcserver
