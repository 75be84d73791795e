// The check of a handler object against the protobuf service it serves, when that service's
// descriptor is linked into the program: a mismatch is an error when the object is handled,
// never a call that fails or hangs later.
//
//   if (Error err = CheckProtoService(handler->Object())) return err;   // before registering
//
// May be called from any thread.
#pragma once

#include <any>

#include "framework/base/error.h"

namespace orvex::grpcserver {

// Checks the handler object held by `object` (as RServer::Register takes it) against the
// protobuf service PACKAGE.NAME in the program's generated descriptor pool, where NAME is the
// object's service name and PACKAGE the protobuf package of its unary methods' request
// messages (the full name its calls are served under). When there is such a service, each
// method the registry would register must be declared in it, be streaming exactly when the
// declared method streams in either direction, and for unary methods take the declared request
// message and fill the declared response message. Returns the first mismatch, in method name
// order, as "grpc: handler NAME: ..."; returns no error when there is no such service (nothing
// to check against: no protobuf request types, requests of several packages, or a service not
// linked in) and when the object cannot be registered at all, which RServer::Register reports in
// its own words.
Error CheckProtoService(const std::any& object);

}  // namespace orvex::grpcserver
