#include "framework/voduz/service/access.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/dispatch.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::voduz {
namespace {

std::string_view CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED: return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// The status code the gRPC server sends for a handler chain's result.
::grpc::StatusCode CodeOf(const Error& err) {
  if (!err) return ::grpc::StatusCode::OK;
  if (const auto* rec = err.As<errors::Error>()) return grpcserver::voduzError(rec->Code);
  if (const auto* st = err.As<grpcserver::StatusError>()) return st->status().error_code();
  return grpcserver::convertCode(err);
}

// The call's path ("/greeter.Greeter/Hello"), which the gRPC server puts into the incoming
// metadata as "Path": what an operator finds in the metrics and the caller's stubs. Other servers'
// requests show their endpoint.
std::string FullMethod(const Context& ctx, const server::Request& req) {
  if (auto [md, ok] = metadata::FromIncomingContext(ctx); ok) {
    if (auto [path, found] = md.Get("Path"); found && !path.empty()) return path;
  }
  return req.Method();
}

std::string RequestId(const Context& ctx) {
  if (auto [md, ok] = metadata::FromOutgoingContext(ctx); ok) {
    if (auto [v, found] = md.Get(requestid::DefaultKey()); found) return v;
  }
  if (auto id = requestid::GetIncomingRequestId(ctx); id.second) return id.first;
  return {};
}

}  // namespace

server::HookHandler AccessLog(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](server::FuncHandler next) -> server::FuncHandler {
    return [l, next = std::move(next)](const Context& ctx, const std::shared_ptr<server::Request>& req,
                                       codec::AnyRef rsp) -> Error {
      const std::shared_ptr<logger::Logger> out = l ? l : logger::DefaultLogger();
      if (!out->V(logger::InfoLevel)) return next(ctx, req, rsp);
      const auto began = std::chrono::steady_clock::now();
      Error err = next(ctx, req, rsp);
      const auto took = std::chrono::steady_clock::now() - began;
      const std::string method = FullMethod(ctx, *req);
      const std::string id = RequestId(ctx);
      spdlogger::LogAccess(out, ctx,
                           spdlogger::Access{.method = method,
                                             .code = CodeName(CodeOf(err)),
                                             .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                                             .request_id = id});
      return err;
    };
  };
}

}  // namespace orvex::voduz
