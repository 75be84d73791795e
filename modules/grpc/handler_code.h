// The gRPC status code a call ends with when its handler chain returns an error, and the code's
// name; for code outside the dispatch (an access log, a metric) that reports what the caller got.
// Pure functions: any thread may call them at any time.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "framework/base/error.h"

namespace orvex::grpcserver {

// OK for no error; a framework error record by its code; a StatusError by its own status on a
// unary call only (a stream's handler error is carried as a plain error); else the code of the
// error's kind (context and I/O sentinels, system errors; UNKNOWN otherwise).
::grpc::StatusCode HandlerCode(const Error& err, bool stream);

// "OK", "NOT_FOUND", ...: the code's name as gRPC spells it; "UNKNOWN" for a value outside them.
inline std::string_view StatusCodeName(::grpc::StatusCode code) {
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

}  // namespace orvex::grpcserver
