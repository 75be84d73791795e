/*
 * Wraps a handler chain so that a call which returns leaves one access record. The wrapping has
 * three layers: the outer function holds the logger, the middle one the next handler, and the
 * innermost runs per call. That one times the chain, then works out method, request id and status
 * code from the context, the request and the returned error, and hands the error back unchanged.
 */
#include "framework/voduz/service/access.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/handler_code.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::voduz {
namespace {

// The call's path ("/greeter.Greeter/Hello"), which the gRPC server puts into the incoming
// metadata as "Path": what an operator finds in the metrics and the caller's stubs. Other servers'
// requests show their endpoint.
std::string FullMethod(const Context& ctx, const server::Request& req) {
  if (auto [md, ok] = metadata::FromIncomingContext(ctx); ok) {
    // An empty path counts as missing, so the endpoint is logged rather than a blank method.
    if (auto [path, found] = md.Get("Path"); found && !path.empty()) return path;
  }
  return req.Method();
}

// Outgoing metadata is asked before incoming. A key found there wins even with an empty value, and
// an empty result otherwise means that neither side carries an id.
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
      // A steady clock never steps back, so a change of the system time cannot distort the
      // latency.
      const auto began = std::chrono::steady_clock::now();
      Error err = next(ctx, req, rsp);
      const auto took = std::chrono::steady_clock::now() - began;
      // Looked up after the time is taken, so the cost of these lookups stays out of the latency.
      const std::string method = FullMethod(ctx, *req);
      const std::string id = RequestId(ctx);
      // The stream flag matters for a StatusError: ABORTED is logged as ABORTED on a unary call
      // but as UNKNOWN on a stream.
      const auto code = grpcserver::HandlerCode(err, req->Stream());
      spdlogger::LogAccess(out, ctx,
                           spdlogger::Access{.method = method,
                                             .code = grpcserver::StatusCodeName(code),
                                             .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                                             .request_id = id});
      return err;
    };
  };
}

}  // namespace orvex::voduz
