// The logger contract: levels, options, the Logger interface, a logger carried in a context, the
// process-wide context attribute functions and the do-nothing default logger.
//
//   if (l->V(logger::InfoLevel)) l->Infof(ctx, "starting [service] {}", name);
//   if (l->V(logger::ErrorLevel)) l->Error(ctx, "Server register error", err);
//
// The default logger reports every level disabled and writes nothing; a fatal record never ends
// the process, whatever the logger.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/logger/value.h"
#include "framework/meter/meter.h"

namespace orvex::logger {

// A record level. A logger set to level l emits records of level l and above.
struct Level {
  int8_t value = 0;

  constexpr Level() = default;
  constexpr explicit Level(int8_t v) : value(v) {}

  // "trace", "debug", "info", "warn", "error", "fatal"; any other value is "info".
  constexpr std::string_view String() const {
    switch (value) {
      case -2: return "trace";
      case -1: return "debug";
      case 0: return "info";
      case 1: return "warn";
      case 2: return "error";
      case 3: return "fatal";
      default: return "info";
    }
  }
  // True when a logger set to this level emits records of level `lvl`.
  constexpr bool Enabled(Level lvl) const { return lvl.value >= value; }

  friend constexpr auto operator<=>(Level a, Level b) = default;
};

inline constexpr Level TraceLevel{-2};
inline constexpr Level DebugLevel{-1};
inline constexpr Level InfoLevel{0};
inline constexpr Level WarnLevel{1};
inline constexpr Level ErrorLevel{2};
inline constexpr Level FatalLevel{3};

// One of the six texts of Level::String (any letter case, surrounding blanks ignored); an error
// "invalid log level" for anything else.
Result<Level> ParseLevel(std::string_view text);

// Adds key/value pairs taken from a record's context (alternating keys and values; an empty list
// adds nothing). Called with a present context only; must be safe to call from any thread.
using ContextAttrFunc = std::function<std::vector<Value>(const orvex::Context&)>;

// Package defaults read by NewOptions. Plain variables: change them only during start-up, before
// other threads run.
inline Level DefaultLevel = InfoLevel;
inline int DefaultCallerSkipCount = 3;
// The canonical header form of "x-request-id".
inline constexpr std::string_view DefaultKey = "X-Request-Id";

// Appends `f` to the process-wide context attribute functions. Called once per contributing
// package during the program's start-up sequence, in its fixed order (the tracer's, then the
// request id's); appends unconditionally. Thread-safe.
void RegisterContextAttrFunc(ContextAttrFunc f);
// A snapshot of the process-wide context attribute functions, in registration order.
std::vector<ContextAttrFunc> DefaultContextAttrFuncs();

struct Options {
  // Destination of written records; the process's standard error by default. A writing logger
  // serialises its writes to it.
  std::shared_ptr<std::ostream> Out;
  // Context for the logger's own work (the service passes its context through Init).
  orvex::Context Context = orvex::Background();
  std::string Name;
  // Key/value pairs added to every record.
  std::vector<Value> Fields;
  int CallerSkipCount = DefaultCallerSkipCount;
  // The process-wide functions registered when the options were built.
  std::vector<ContextAttrFunc> ContextAttrFuncs;
  std::string TimeKey;
  std::string LevelKey;
  std::string ErrorKey;
  std::string MessageKey;
  std::string SourceKey;
  std::string StacktraceKey;
  bool AddStacktrace = false;
  bool AddSource = false;
  logger::Level Level = InfoLevel;
  bool LevelDownLock = false;
  std::function<std::chrono::system_clock::time_point()> TimeFunc;
  std::shared_ptr<meter::Meter> Meter;
};

using Option = std::function<void(Options&)>;

// The defaults (standard error, a background context, DefaultCallerSkipCount, a snapshot of
// DefaultContextAttrFuncs(), the record keys of WithVoduzKeys, DefaultLevel, the system clock,
// meter::DefaultMeter()), then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

// Record keys "timestamp", "level", "msg", "caller", "stacktrace" and "error".
Option WithVoduzKeys();
Option WithContext(const orvex::Context& ctx);
Option WithLevel(Level level);
// Sets Fields to exactly these values, replacing earlier fields: WithFields({"k", v}).
Option WithFields(std::vector<Value> fields);
Option WithName(std::string name);
Option WithOutput(std::shared_ptr<std::ostream> out);
Option WithCallerSkipCount(int n);
Option WithContextAttrFuncs(std::vector<ContextAttrFunc> fns);
Option WithAddSource(bool b);
Option WithAddStacktrace(bool b);
Option WithTimeFunc(std::function<std::chrono::system_clock::time_point()> fn);
Option WithMeter(std::shared_ptr<meter::Meter> m);

// One record handed to Logger::Write.
struct Entry {
  logger::Level level;
  // Formatted forms (Infof...): the formatted text. Plain forms (Info...): the natural text of
  // every value that is not an orvex::Error, joined with single spaces.
  std::string message;
  // Plain forms: the orvex::Error value passed, unchanged (identity and type kept); several are
  // joined into one plain error with "; "; empty errors are skipped. For the record's ErrorKey.
  // Formatted forms: none.
  orvex::Error error;
};

// Builds the Entry of a plain call from its values, as described above.
Entry MakeEntry(logger::Level level, const std::vector<Value>& values);

// The pairs that `opts.ContextAttrFuncs` give for `ctx`, in order (none for an absent context).
std::vector<Value> ContextAttrs(const Options& opts, const orvex::Context& ctx);

// A Logger is shared by every thread that logs through it: V, Write and the record-writing
// templates may be called concurrently. Init and Level change the logger in place and are meant
// for start-up; Clone and Fields never change this logger.
//
// Call forms: the formatted ones take fmt syntax (l->Infof(ctx, "starting [service] {}", name));
// the plain ones take any mix of texts, numbers and orvex::Error values and join them as Entry
// says, so l->Error(ctx, "Server register error", err) is the message "Server register error"
// with `err` as the record's error.
//
// To implement a logger, override the virtual operations; the templates check V(level) and
// skip the record (and its formatting) when the level is disabled, then build an Entry and call
// Write. Write must return normally for every level, fatal included.
class Logger {
 public:
  virtual ~Logger() = default;

  // A new logger with a copy of these options changed by `opts`.
  virtual std::shared_ptr<Logger> Clone(const std::vector<Option>& opts = {}) const = 0;
  // A logger that adds these key/value pairs to its records.
  virtual std::shared_ptr<Logger> Fields(std::vector<Value> fields) const = 0;
  // Applies `opts` to this logger's options in place.
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  // Sets the lowest level emitted.
  virtual void Level(logger::Level level) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual logger::Options Options() const = 0;
  // The implementation's kind: "noop", ...
  virtual std::string String() const = 0;
  // Whether records of `level` are emitted.
  virtual bool V(logger::Level level) const = 0;
  // Writes one record logged with `ctx` (called only when V(entry.level) held).
  virtual void Write(const orvex::Context& ctx, const Entry& entry) = 0;

  // Formatted forms: fmt syntax ("{}").
  template <typename... Args>
  void Logf(const orvex::Context& ctx, logger::Level level, fmt::format_string<Args...> format,
            Args&&... args) {
    if (!V(level)) return;
    Write(ctx, Entry{level, fmt::format(format, std::forward<Args>(args)...), {}});
  }
  template <typename... Args>
  void Tracef(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, TraceLevel, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, DebugLevel, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, InfoLevel, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, WarnLevel, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, ErrorLevel, format, std::forward<Args>(args)...);
  }
  // Returns normally: logging at fatal level never ends the process.
  template <typename... Args>
  void Fatalf(const orvex::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    Logf(ctx, FatalLevel, format, std::forward<Args>(args)...);
  }

  // Plain forms: any mix of texts, numbers and orvex::Error values (see Entry for the join).
  template <typename... Args>
  void Log(const orvex::Context& ctx, logger::Level level, Args&&... args) {
    if (!V(level)) return;
    Write(ctx, MakeEntry(level, {Value(std::forward<Args>(args))...}));
  }
  template <typename... Args>
  void Trace(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, TraceLevel, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, DebugLevel, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, InfoLevel, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, WarnLevel, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, ErrorLevel, std::forward<Args>(args)...);
  }
  // Returns normally: logging at fatal level never ends the process.
  template <typename... Args>
  void Fatal(const orvex::Context& ctx, Args&&... args) {
    Log(ctx, FatalLevel, std::forward<Args>(args)...);
  }
};

// A do-nothing logger whose options are NewOptions(opts): V is always false, nothing is written,
// Level does nothing, Fields returns the same logger, Clone and Init apply options as the
// contract says.
std::shared_ptr<Logger> NewLogger(const std::vector<Option>& opts = {});

// The process-wide logger: a do-nothing logger built on first use (its options hold the context
// attribute functions registered before then, which a do-nothing logger never calls).
// Thread-safe.
std::shared_ptr<Logger> DefaultLogger();
// Replaces the process-wide logger (start-up only; safe against concurrent DefaultLogger calls).
// A null logger restores a fresh do-nothing logger. Components built earlier keep theirs.
void SetDefaultLogger(std::shared_ptr<Logger> l);

// A context derived from `ctx` (Background() when absent) that carries `l`.
orvex::Context NewContext(const orvex::Context& ctx, std::shared_ptr<Logger> l);
// The same as NewContext(ctx, base.Clone(opts)), the form for a logger per request: the clone
// of a do-nothing logger is kept in the context's own storage (one allocation for both).
orvex::Context NewContextWithClone(const orvex::Context& ctx, const Logger& base,
                                   const std::vector<Option>& opts = {});
// The logger `ctx` carries; nullptr when the context is absent or carries none.
std::shared_ptr<Logger> FromContext(const orvex::Context& ctx);

}  // namespace orvex::logger

template <>
struct fmt::formatter<orvex::logger::Level> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orvex::logger::Level l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(l.String(), ctx);
  }
};
