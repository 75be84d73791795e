// One access line per served call, for services that want their requests in the log.
//
//   opts.ServerOptions.push_back(server::Hooks({voduz::AccessLog()}));
//   -> ... msg=request method=/greeter.Greeter/Hello code=OK latency=212.4us x-request-id=...
//
// The line is written at info level through the given logger, or through the default logger at
// the time of each call when none is given; a logger that does not emit info records costs one
// level check. The server writes it once per call when the call's final status is known,
// whatever ended the call (its handler, an unknown method, an undecodable request, the caller, a
// stop): it names the path (cut to a bounded length), the status code the caller got, the time
// from the call's arrival to its end and the request id when the call got one; never a request
// or response body. The hook holds no state of its own: any number of calls may run it at once.
#pragma once

#include <memory>

#include "framework/logger/logger.h"
#include "framework/server/server.h"

namespace orvex::voduz {

server::HookCallEnd AccessLog(std::shared_ptr<logger::Logger> l = nullptr);

}  // namespace orvex::voduz
