// The logger wrapper: a server hook that gives each request its own logger in the context
// (lowered to debug level when the caller sends "X-Debug: true") and logs handler errors at
// debug level through it.
//
//   opts.Hooks = {server::HookHandler(requestid::NewServerHandler),
//                 loggerwrapper::NewServerHandler()};
//   ... in a handler: loggerwrapper::FromIncomingContext(ctx)->Infof(ctx, "...");
//
// Every function here may be called from any thread; the hook holds no mutable state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/logger/logger.h"
#include "framework/server/server.h"

namespace orvex::loggerwrapper {

// The canonical header form of "X-Debug", the header that asks for a debug-level request
// logger. Computed on first use; never changes.
const std::string& DebugHeader();

// Options of the wrapper. Filled by NewServerHandler; nothing reads them afterwards.
struct Options {
  logger::Level level;
};
using Option = std::function<void(Options&)>;

// The logger-wrapper hook. The function it returns for `next`:
//   1. puts the request logger into the context (logger::NewContext): a Clone of
//      FromIncomingContext(ctx), at debug level when the incoming metadata holds exactly
//      "true" under exactly the key "X-Debug", and with the field map {"x-request-id": id} when
//      the context holds a request id (requestid::RequestIdKey);
//   2. calls `next` with that context;
//   3. when `next` fails, logs at debug level, through FromIncomingContext of that context,
//      "handler: <Endpoint()> err: <error>";
//   4. returns next's result unchanged.
server::HookHandler NewServerHandler(const std::vector<Option>& opts = {});

// The logger the context carries; else, when the context holds a request id, the default
// logger's Fields with one value, the map {"x-request-id": id}; else the default logger.
std::shared_ptr<logger::Logger> FromIncomingContext(const orvex::Context& ctx);

}  // namespace orvex::loggerwrapper
