// Request ids for served requests: a server hook that makes sure each request has one, stored in
// the context (RequestIdKey) and in the incoming and outgoing metadata ("X-Request-Id"), and the
// context attribute function that adds it to log records as "x-request-id".
//
//   opts.Hooks = {server::HookHandler(requestid::NewServerHandler), ...};
//   requestid::RegisterLogAttributes();   // once, in the start-up sequence
//
// Every function here may be called from any thread. The hook holds no state; it writes only the
// metadata maps of the request's own context, which the serving task alone uses meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/result.h"
#include "framework/logger/logger.h"
#include "framework/server/server.h"

namespace orvex::requestid {

// The context key under which the request id is stored, as a std::string.
struct RequestIdKey {};

// The request id's key in log records.
inline constexpr std::string_view lowCaseKey = "x-request-id";

// The canonical header form of lowCaseKey, "X-Request-Id": the metadata key of the request id.
// Computed on first use; never changes.
const std::string& DefaultKey();

// The request-id hook (a server::HookHandler). The returned function resolves the id: the
// string under RequestIdKey in the context, else the incoming metadata's DefaultKey() entry,
// else (also when the one found is empty) a fresh version-4 UUID, logged at debug level through
// the default logger. A caller's id that is not a legal header value (bytes outside printable
// ASCII 0x20-0x7e) or is longer than 512 bytes counts as absent: echoing it would make the gRPC
// library refuse the response headers. It then stores the id under RequestIdKey and in the
// incoming metadata unless it came from there (a refused id is overwritten there), always sets
// it in the outgoing metadata, and calls `next` with the
// resulting context and the same request and response, returning next's result. An empty value
// where the id was found (context or incoming entry) stays empty there; the fresh id goes to the
// other places. When generation fails, `next` is not called and the generator's error is
// returned.
server::FuncHandler NewServerHandler(server::FuncHandler next);

// The id stored under DefaultKey() in the context's incoming metadata (Metadata::Get); false
// when there is no incoming map or no such entry.
std::pair<std::string, bool> GetIncomingRequestId(const orvex::Context& ctx);

// Sets DefaultKey() to `id` in the context's incoming (outgoing) map, in place. Without a map, a
// new one holding only the id is put into the context's existing empty holder, so that whoever
// made the holder sees it, and the same context is returned; when the context has no holder at
// all, a context derived with NewIncomingContext (NewOutgoingContext) is returned.
orvex::Context SetIncomingRequestId(const orvex::Context& ctx, const std::string& id);
orvex::Context SetOutgoingRequestId(const orvex::Context& ctx, const std::string& id);

// The context attribute function: "x-request-id" and the id when the context holds one under
// RequestIdKey; nothing otherwise.
std::vector<logger::Value> LogAttributes(const orvex::Context& ctx);

// Registers LogAttributes with logger::RegisterContextAttrFunc. Part of the start-up sequence,
// after the tracer's registration; later calls do nothing.
void RegisterLogAttributes();

// The generator of new ids: id::NewUUID unless replaced. For tests of generation failures only;
// safe against concurrent hooks. nullptr restores id::NewUUID.
using GenerateFunc = orvex::Result<std::string> (*)();
void SetGenerateForTesting(GenerateFunc f);

}  // namespace orvex::requestid
