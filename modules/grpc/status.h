// Errors that choose a call's gRPC status. A handler of the gRPC server returns one to end its
// call with that status (on a unary call; a stream's handler error is carried as a plain error):
//
//   return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "no such user");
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

// The fallback for calls the registry does not know (UnknownServiceHandler in server.h): it gets
// a framework stream over the call (Recv fills a codec::Frame with the raw request bytes, Send
// writes one); its error becomes the call's status as a handler error would.
using StreamHandler = std::function<Error(const Context& ctx, std::shared_ptr<server::Stream> stream)>;

}  // namespace orvex::grpcserver
