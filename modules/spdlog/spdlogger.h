// A logger that writes: the logger contract on spdlog's sinks. One record is one line, in a
// key=value text form, as JSON, or in the standard logger's "YYYY/MM/DD HH:MM:SS message" form.
//
//   auto l = spdlogger::NewLogger({logger::WithLevel(logger::DebugLevel),
//                                  spdlogger::WithFormat(spdlogger::Format::kJSON)});
//   if (l->V(logger::InfoLevel)) l->Infof(ctx, "listening on {}", addr);
//   -> {"timestamp":"2026-12-20T16:31:53.123Z","level":"info","msg":"listening on :8080"}
//
// Thread safety: every operation may be called from any thread at any time, including Init and
// Level while other threads log; a record is written whole, as one line, by one call into its
// sink, and loggers that write to the same sink or the same stream never interleave within a
// line. The logger only writes what it is given (it never looks at request bodies).
#pragma once

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/result.h"
#include "framework/logger/logger.h"

namespace orvex::spdlogger {

// The line form of a record. Keys are the options' record keys (TimeKey, LevelKey, MessageKey,
// ErrorKey, StacktraceKey).
enum class Format {
  // timestamp=2026-12-20T16:31:53.123Z level=info msg="hello world" error=boom k=v
  // The time is UTC with milliseconds. A key or value is quoted when it is empty or holds a
  // blank, '=', '"', a control character or bytes that are not UTF-8; inside quotes \ " and
  // control characters are escaped (\n, \t, \u001b, ...), so a record stays one line. Other
  // UTF-8 text is kept as it is.
  kText,
  // {"timestamp":"...","level":"info","msg":"hello world","error":"boom","k":"v"}
  // One JSON object per line; numbers, booleans and null as themselves, maps as objects, every
  // other value as a string. Bytes that are not UTF-8 become U+FFFD.
  kJSON,
  // 2026/12/20 16:31:53 hello world error=boom k=v
  // The standard logger's line (local time, then the message, no level), so that start-up
  // reports read the same whichever writes them; one trailing line break of the message is
  // dropped, other control characters are escaped as in kText, and the error and fields follow
  // as in kText.
  kStdlog,
};

// "text", "json" or "stdlog" (any letter case); an error "invalid log format" otherwise. With
// logger::ParseLevel, what a --log-format / --log-level flag needs.
Result<Format> ParseFormat(std::string_view text);
std::string_view FormatName(Format f);

// A spdlog sink the records go to. Each record reaches it as one message whose payload is the
// whole line (without the line break); the logger sets the sink's formatter to pass the payload
// through followed by "\n". spdlog's *_mt sinks serialise their writers; a *_st sink is for a
// logger (and its clones) used from one thread only.
using Sink = std::shared_ptr<spdlog::sinks::sink>;

// Options of this logger. They are logger::Option values, so they work with NewLogger, Clone and
// Init alike, next to the contract's own options (logger::WithLevel, logger::WithFields, ...).

// The line form; kText unless set. The setting rides in the options' Context and lasts: an Init
// or Clone with another Context (as the service runtime's Init does) keeps the logger's form.
logger::Option WithFormat(Format f);
// Records go to `sink` (replacing any earlier destination). A null sink writes to standard error.
logger::Option WithSink(Sink sink);
// Records go to `out`, the same as logger::WithOutput. Every logger that writes to one stream
// shares one lock for it. The stream must stay usable while a logger holds it; it is flushed
// after every record.
logger::Option WithWriter(std::shared_ptr<std::ostream> out);
// Same as logger::WithLevel.
logger::Option WithLevel(logger::Level level);

// A sink that appends to the file at `path` (created, with its directories, when missing;
// `truncate` empties it first), flushed after every record. An error when the file cannot be
// opened.
Result<Sink> OpenFile(const std::string& path, bool truncate = false);

// A writing logger whose options are logger::NewOptions(opts). Destination: the Out option
// (standard error by default, or the sink of WithSink); a null Out is standard error. Its
// options take the context attribute functions registered by the time it is made, so a logger
// meant to carry trace and request ids is made after the start-up sequence registered them:
//
//   orvex::voduz::Startup();   // registers the trace-id and request-id functions
//   logger::SetDefaultLogger(spdlogger::NewLogger({spdlogger::WithFormat(...)}));
//
// Behaviour of the contract's operations:
//  - V(l) is Options().Level.Enabled(l); Level(l) changes the level in place, for this logger
//    only (clones made earlier keep theirs).
//  - Fields(kv) returns a new logger that adds kv after its fields; Clone(opts) returns a new
//    logger with a copy of the options changed by opts; neither changes this logger.
//    Init(opts) applies opts to this logger in place and returns no error.
//  - Fields are read as alternating keys and values; a string-keyed map in a key's place adds
//    each of its entries (this is how the request logger carries {"x-request-id": id}); a lone
//    trailing value is written under the key "!BADKEY". After the fields come the pairs of the
//    options' context attribute functions for the record's context (trace ids, the request id),
//    except those whose key a field already has.
//  - Plain forms write their message and, under ErrorKey, the error passed; formatted forms
//    write the formatted text.
//  - AddStacktrace adds the calling thread's stack (one frame per line, escaped into the record)
//    under StacktraceKey. The record time comes from TimeFunc.
//  - Fatal and Fatalf write the record at level "fatal" and return normally: they never end the
//    process (the contract's rule for every logger); the line is flushed like every other.
//  - Every record is flushed to its destination as it is written. A write that fails is
//    reported by spdlog's error handler (on standard error) and the call returns normally.
//  - AddSource, CallerSkipCount, LevelDownLock and Meter are kept in the options and not used:
//    the call forms carry no source position.
//  - String() is "spdlog"; Name() the Name option.
std::shared_ptr<logger::Logger> NewLogger(const std::vector<logger::Option>& opts = {});

// Fields of one access line, for whatever logs one line per served request: "method", "code",
// "latency" (text such as "1.5ms") and, when `request_id` is not empty, "x-request-id".
struct Access {
  std::string_view method;
  std::string_view code;
  std::chrono::nanoseconds latency{0};
  std::string_view request_id;
};
std::vector<logger::Value> AccessFields(const Access& a);

// Writes the access line "request" at info level through `l` with AccessFields(a), when `l`
// emits info records; the logger is not changed. Any logger works (one of another kind gets the
// pairs through Fields); a null one writes nothing. Called once a call's status is known:
//
//   spdlogger::LogAccess(opts.Logger, ctx, {"/greeter.Greeter/Hello", "OK", took, id});
//   -> timestamp=... level=info msg=request method=/greeter.Greeter/Hello code=OK
//      latency=1.5ms x-request-id=4a1c...
void LogAccess(const std::shared_ptr<logger::Logger>& l, const orvex::Context& ctx,
               const Access& a);

}  // namespace orvex::spdlogger
