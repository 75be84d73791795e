// One access line per served call, for services that want their requests in the log.
//
//   opts.ServerOptions.push_back(server::Hooks({voduz::AccessLog()}));
//   -> ... msg=request method=/greeter.Greeter/Hello code=OK latency=212.4us x-request-id=...
//
// The line is written at info level through the given logger, or through the default logger at
// the time of each call when none is given; a logger that does not emit info records costs one
// level check. It names the method, the gRPC status code the call's result maps to, the time the
// handler chain took and the request id; never a request or response body.
//
// Put the hook after the presets' options (server::Hooks appends, and the hook listed last runs
// first), so it runs outside the request-id hook and finds the id that hook put into the call's
// outgoing metadata. The hook holds no state of its own: any number of calls may run it at once.
#pragma once

#include <memory>

#include "framework/logger/logger.h"
#include "framework/server/server.h"

namespace orvex::voduz {

server::HookHandler AccessLog(std::shared_ptr<logger::Logger> l = nullptr);

}  // namespace orvex::voduz
