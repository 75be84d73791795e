// The libraries' own log lines as records of the framework's logger. The gRPC library (gpr_log)
// and libprotobuf write lines of their own to standard error, with text a peer may choose (a
// header value, a field's bytes) printed as it is; routed, each line becomes one record of
// logger::DefaultLogger(), escaped by that logger like any other value, so a JSON log stays one
// JSON object per line and no peer text starts a line of its own.
//
//   voduz::Startup();  // routes them (RouteLibraryLogs)
//   -> {"timestamp":"...","level":"error","msg":"Error parsing metadata: ...","logger":"grpc",
//       "caller":"hpack_parser.cc:1218"}
#pragma once

#include <string_view>

#include "framework/logger/logger.h"

namespace orvex::voduz {

// Installs the routes: gpr_set_log_function, google::protobuf::SetLogHandler and the standard
// logger's handler (stdlog::SetHandler). Each line then goes to the default logger of the
// moment it is written, at its level (gRPC: debug, info, error; protobuf: info, warn, error,
// fatal; the standard logger: info), with the pairs "logger" (grpc, protobuf, stdlog) and
// "caller" (FILE:LINE, for the libraries), and is dropped when that logger does not emit the
// level. While the default logger is the do-nothing one, the lines go to standard error as the
// standard logger's lines (escaped, one line each), so a program without a logger still sees
// the libraries' errors. The gRPC library's own verbosity (GRPC_VERBOSITY) still decides which
// of its lines are made at all. A text longer than kMaxLibraryLine bytes is cut there.
//
// Called by Startup(); call it before threads exist (protobuf's handler is not thread-safe to
// set); later calls do nothing. The routes are taken down again when the process exits.
void RouteLibraryLogs();

// The longest library text kept in one record.
inline constexpr size_t kMaxLibraryLine = 4096;

// Writes one library line as the routes do; `file` may be empty (no "caller"). Safe to call
// from any thread, also from inside a logger's Write (a line logged while one is being written
// on the same thread goes straight to standard error, so that nothing recurses).
void LogLibraryLine(logger::Level level, std::string_view library, std::string_view file, int line,
                    std::string_view text);

}  // namespace orvex::voduz
