// Health checking for the gRPC server module: the standard grpc.health.v1.Health service.
//
//   auto srv = orvex::grpcserver::NewServer({..., orvex::grpcserver::Health()});
//
// With the option, each run of the server serves Check and Watch. Once Start has succeeded, ""
// (the server as a whole) and every service the run serves answer SERVING. As soon as a stop
// begins, before the server leaves the registry and drains its calls, all of them answer
// NOT_SERVING, so that load balancers move traffic away while calls in flight finish. When the
// drain begins, each Watch stream is ended (UNAVAILABLE) once its last status has gone out, so
// that no watcher holds the graceful stop; a Watch begun after that gets its status and ends.
// Check of a service the run does not serve fails with NOT_FOUND; Watch of one sends
// SERVICE_UNKNOWN first.
//
// The library's own default health service is switched on for the whole process by one flag,
// and its Watch streams hold every graceful stop until the graceful timeout; this service is
// per server and ends its streams. A server with the option turns the library's one off for
// itself, so the two never clash.
#pragma once

#include "framework/base/context.h"
#include "framework/server/server.h"

namespace orvex::grpcserver {

// Serves grpc.health.v1.Health on the server (`on` false takes an earlier Health() back). Like
// the module's other options, it is given to NewServer or Init and takes effect at the next
// Start.
server::Option Health(bool on = true);
// Whether the options carry Health(true).
bool HealthEnabled(const Context& ctx);

}  // namespace orvex::grpcserver
