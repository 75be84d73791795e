/*
 * Turns lines logged by gRPC, protobuf and the standard logger into records of the default logger,
 * with standard error as the fallback. A small adapter per source translates its level and
 * arguments, and all of them meet in Route, which shortens the text and then writes, diverts or
 * drops it. A per-thread flag stops recursion, and a process-wide flag ends use of the logger at
 * exit. RouteLibraryLogs installs the adapters once and registers the handler that sets the exit
 * flag.
 */
#include "framework/voduz/service/liblog.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/stdlog.h"

namespace orvex::voduz {
namespace {

// Per thread, so that a record being written on one thread doesn't divert the lines of the others.
thread_local bool writing = false;  // a record of this thread is being written
std::atomic<bool> exiting{false};   // the process is exiting: no logger is used any more

std::string_view BaseName(std::string_view file) {
  const size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// The line break goes first, so 4096 bytes plus a final newline stay whole. A text of 5096 bytes
// keeps its first 4096, followed by "... (1000 bytes cut)"; the note comes on top of the limit.
std::string Cut(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() <= kMaxLibraryLine) return std::string(text);
  return fmt::format("{}... ({} bytes cut)", text.substr(0, kMaxLibraryLine), text.size() - kMaxLibraryLine);
}

// The line for standard error: "grpc error hpack_parser.cc:1218: TEXT".
void WriteToStderr(logger::Level level, std::string_view library, std::string_view caller,
                   std::string_view text) {
  if (library == "stdlog") {
    stdlog::Write(text);
  } else if (caller.empty()) {
    stdlog::Write(fmt::format("{} {}: {}", library, level, text));
  } else {
    stdlog::Write(fmt::format("{} {} {}: {}", library, level, caller, text));
  }
}

void Route(logger::Level level, std::string_view library, std::string_view file, int line,
           std::string_view raw) {
  const std::string text = Cut(raw);
  const std::string caller = file.empty() ? std::string() : fmt::format("{}:{}", BaseName(file), line);
  // Checked before the default logger is touched, since at exit its slot may be about to be
  // destroyed.
  if (writing || exiting.load(std::memory_order_acquire)) {
    WriteToStderr(level, library, caller, text);
    return;
  }
  writing = true;
  try {
    // Holding the shared pointer keeps this logger alive until the record is written, even if
    // another thread replaces the default meanwhile.
    std::shared_ptr<logger::Logger> l = logger::DefaultLogger();
    if (l == nullptr || l->String() == "noop") {
      WriteToStderr(level, library, caller, text);
    } else if (l->V(level)) {
      // Keys and values alternate in this list, so each key must be followed directly by its
      // value.
      std::vector<logger::Value> kv{"logger", library};
      if (!caller.empty()) {
        kv.emplace_back("caller");
        kv.emplace_back(caller);
      }
      l->Fields(std::move(kv))->Write(Background(), logger::Entry{level, text, {}});
    }
  } catch (...) {  // a library's thread: nothing may escape
    WriteToStderr(level, library, caller, text);
  }
  // Reached after a caught exception too; if the flag stayed set, later lines of this thread would
  // all bypass the logger.
  writing = false;
}

logger::Level FromGpr(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG: return logger::DebugLevel;
    case GPR_LOG_SEVERITY_INFO: return logger::InfoLevel;
    case GPR_LOG_SEVERITY_ERROR: return logger::ErrorLevel;
  }
  // A severity outside the enumerators counts as an error.
  return logger::ErrorLevel;
}

logger::Level FromProtobuf(google::protobuf::LogLevel l) {
  switch (l) {
    case google::protobuf::LOGLEVEL_INFO: return logger::InfoLevel;
    case google::protobuf::LOGLEVEL_WARNING: return logger::WarnLevel;
    case google::protobuf::LOGLEVEL_ERROR: return logger::ErrorLevel;
    case google::protobuf::LOGLEVEL_FATAL: return logger::FatalLevel;
  }
  return logger::ErrorLevel;
}

// Null strings become empty ones, because a string_view can't be built from a null pointer; an
// empty file means no "caller" pair.
void FromGrpc(gpr_log_func_args* args) {
  if (args == nullptr) return;
  Route(FromGpr(args->severity), "grpc", args->file != nullptr ? args->file : "", args->line,
        args->message != nullptr ? args->message : "");
}

void FromProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  Route(FromProtobuf(level), "protobuf", file != nullptr ? file : "", line, message);
}

void FromStdlog(std::string_view text) { Route(logger::InfoLevel, "stdlog", "", 0, text); }

// The handler protobuf had before ours, saved by RouteLibraryLogs and put back by Unroute.
google::protobuf::LogHandler* previous_protobuf = nullptr;

// At exit, before the statics made before RouteLibraryLogs (the default logger's slot among
// them) are destroyed: lines of library threads still running go to standard error.
void Unroute() {
  // Set before the handlers are removed, so a line arriving in between already avoids the logger.
  // FromGrpc stays installed, and this flag alone sends its lines to standard error.
  exiting.store(true, std::memory_order_release);
  stdlog::SetHandler(nullptr);
  google::protobuf::SetLogHandler(previous_protobuf);
}

}  // namespace

void LogLibraryLine(logger::Level level, std::string_view library, std::string_view file, int line,
                    std::string_view text) {
  Route(level, library, file, line, text);
}

void RouteLibraryLogs() {
  static std::once_flag once;
  // Running this twice would save FromProtobufLog itself as the previous handler.
  std::call_once(once, [] {
    (void)logger::DefaultLogger();  // its slot now outlives the exit handler below
    (void)stdlog::Prefix();
    stdlog::SetHandler(&FromStdlog);
    gpr_set_log_function(&FromGrpc);
    previous_protobuf = google::protobuf::SetLogHandler(&FromProtobufLog);
    // Exit handlers and static destructors run in reverse order, so whatever Route needs must be
    // constructed before this registration.
    std::atexit(&Unroute);
  });
}

}  // namespace orvex::voduz
