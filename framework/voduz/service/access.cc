/*
 * Builds a call-end hook that logs one access record and then passes the same context and call end
 * to the next hook in the chain.
 */
#include "framework/voduz/service/access.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::voduz {
namespace {

// The request id of a call: the one the request-id hook sent back, else the caller's.
std::string RequestId(const Context& ctx) {
  // A key found here ends the search even if its value is empty; the incoming id is only a
  // fallback.
  if (auto [md, ok] = metadata::FromOutgoingContext(ctx); ok) {
    if (auto [v, found] = md.Get(requestid::DefaultKey()); found) return v;
  }
  if (auto id = requestid::GetIncomingRequestId(ctx); id.second) return id.first;
  return {};
}

}  // namespace

server::HookCallEnd AccessLog(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](server::FuncCallEnd next) -> server::FuncCallEnd {
    return [l, next = std::move(next)](const Context& ctx, const server::CallEnd& end) {
      const std::shared_ptr<logger::Logger> out = l ? l : logger::DefaultLogger();
      if (out->V(logger::InfoLevel)) {
        // An absent context is not searched for metadata; its line is logged under Background()
        // with an empty id.
        const std::string id = ctx.IsAbsent() ? std::string() : RequestId(ctx);
        spdlogger::LogAccess(out, ctx.IsAbsent() ? Background() : ctx,
                             spdlogger::Access{.method = end.method, .code = end.code_name, .latency = end.latency,
                                               .request_id = id});
      }
      // Outside the level check, so later hooks run even when nothing is logged.
      if (next) next(ctx, end);
    };
  };
}

}  // namespace orvex::voduz
