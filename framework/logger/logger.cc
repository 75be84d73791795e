/*
 * Supplies the do-nothing logger, the option setters and the helpers that build log entries and
 * carry a logger in a context. NewOptions fills in defaults, among them a copy of the registered
 * context attribute functions, and then applies the caller's options; NewLogger wraps the result
 * in a NoopLogger. The process-wide logger is made the same way through a slot, so functions must
 * be registered before a logger is built to be part of its options. A context can hold a logger in
 * two forms, and FromContext looks for both.
 */
#include "framework/logger/logger.h"
#include "framework/base/default_slot.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

namespace orvex::logger {
namespace {

struct AttrFuncs {
  std::mutex mu;
  std::vector<ContextAttrFunc> fns;
};

// A local static is built on the first call, in a thread-safe way, so registration also works from
// the start-up code of other source files.
AttrFuncs& GlobalAttrFuncs() {
  static AttrFuncs a;
  return a;
}

// Uses the aliasing constructor with an empty owner: the pointer refers to std::cerr but has no
// deleter, whereas a plain shared_ptr to it would try to delete the stream.
std::shared_ptr<std::ostream> StandardError() {
  // Not owned: the stream lives for the whole process.
  return std::shared_ptr<std::ostream>(std::shared_ptr<void>(), &std::cerr);
}

// Options are guarded because the process-wide default logger is Init-ed by every service that
// holds it, possibly while other components copy its options. They are immutable once built and
// shared: a Clone with nothing to change (the per-request clone) shares its parent's options
// instead of copying them, and Init replaces this logger's options with a changed copy, so no
// other logger sees the change.
class NoopLogger final : public Logger, public std::enable_shared_from_this<NoopLogger> {
 public:
  explicit NoopLogger(logger::Options opts)
      : opts_(std::make_shared<const logger::Options>(std::move(opts))) {}
  // Takes over options that may be shared with other loggers. The pointer must not be null, since
  // the methods read through it unchecked.
  explicit NoopLogger(std::shared_ptr<const logger::Options> opts) : opts_(std::move(opts)) {}

  std::shared_ptr<Logger> Clone(const std::vector<Option>& opts) const override {
    return std::make_shared<NoopLogger>(CloneOptions(opts));
  }
  // The options of a clone changed by `opts`: this logger's own when nothing changes them.
  std::shared_ptr<const logger::Options> CloneOptions(const std::vector<Option>& opts) const {
    std::shared_ptr<const logger::Options> cur = Snapshot();
    // An empty list, or one holding only null options, counts as no change and returns the same
    // pointer, so no options are copied.
    if (std::none_of(opts.begin(), opts.end(), [](const Option& o) { return bool(o); })) return cur;
    logger::Options copy = *cur;
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    return std::make_shared<const logger::Options>(std::move(copy));
  }
  // The result is this very logger, so an Init through it also changes the original.
  std::shared_ptr<Logger> Fields(std::vector<Value>) const override {
    // The values are dropped; the logger has nothing to add them to.
    if (auto self = weak_from_this().lock()) return std::const_pointer_cast<NoopLogger>(self);
    // Reached when no shared_ptr owns this object; the new logger then shares its options.
    return Clone({});
  }
  orvex::Error Init(const std::vector<Option>& opts) override {
    // Held from the copy to the replacement, so two Inits at once can't lose each other's changes.
    // The options run under this lock and must not call back into this logger, because the mutex
    // is not recursive.
    std::lock_guard lk(mu_);
    logger::Options copy = *opts_;
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    // Replaced only after every option has run, so an option that throws leaves the old set in
    // place.
    opts_ = std::make_shared<const logger::Options>(std::move(copy));
    return {};
  }
  void Level(logger::Level) override {}
  std::string Name() const override { return Snapshot()->Name; }
  logger::Options Options() const override { return *Snapshot(); }
  std::string String() const override { return "noop"; }
  bool V(logger::Level) const override { return false; }
  void Write(const orvex::Context&, const Entry&) override {}

 private:
  // The lock covers only the copy of the pointer. The caller's copy keeps that set of options
  // alive and unchanged even if Init replaces it meanwhile.
  std::shared_ptr<const logger::Options> Snapshot() const {
    std::lock_guard lk(mu_);
    return opts_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const logger::Options> opts_;  // never null
};

// Declared early because Slot needs it, while its body needs NewLogger further down.
std::shared_ptr<Logger> MakeDefault();

orvex::DefaultSlot<Logger>& Slot() {
  static orvex::DefaultSlot<Logger> slot(MakeDefault);
  return slot;
}

// An empty type that serves only as the key under which a context stores its logger.
struct LoggerKey {};

}  // namespace

// For example, " WARN\n" is trimmed and lowered to "warn" and gives WarnLevel. The casts to
// unsigned char are needed because std::isspace and std::tolower are undefined for negative
// values.
Result<Level> ParseLevel(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (Level l : {TraceLevel, DebugLevel, InfoLevel, WarnLevel, ErrorLevel, FatalLevel}) {
    if (lower == l.String()) return l;
  }
  return Error::New("invalid log level");
}

void RegisterContextAttrFunc(ContextAttrFunc f) {
  if (!f) return;
  AttrFuncs& a = GlobalAttrFuncs();
  std::lock_guard lk(a.mu);
  a.fns.push_back(std::move(f));
}

// Returns a copy, so callers can run the functions without holding the lock.
std::vector<ContextAttrFunc> DefaultContextAttrFuncs() {
  AttrFuncs& a = GlobalAttrFuncs();
  std::lock_guard lk(a.mu);
  return a.fns;
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Out = StandardError();
  o.Fields.reserve(6);
  o.CallerSkipCount = DefaultCallerSkipCount;
  // A copy taken now; functions registered later don't reach these options.
  o.ContextAttrFuncs = DefaultContextAttrFuncs();
  WithVoduzKeys()(o);
  o.Level = DefaultLevel;
  o.TimeFunc = [] { return std::chrono::system_clock::now(); };
  o.Meter = meter::DefaultMeter();
  // Applied after all the defaults, so the caller's options win, and among them the last one to
  // set a field.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

Option WithVoduzKeys() {
  return [](Options& o) {
    o.TimeKey = "timestamp";
    o.LevelKey = "level";
    o.MessageKey = "msg";
    o.SourceKey = "caller";
    o.StacktraceKey = "stacktrace";
    o.ErrorKey = "error";
  };
}
Option WithContext(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
Option WithLevel(Level level) {
  return [level](Options& o) { o.Level = level; };
}
// The captured list is copied, not moved, on each use, so one Option can be applied to several
// loggers.
Option WithFields(std::vector<Value> fields) {
  return [fields = std::move(fields)](Options& o) { o.Fields = fields; };
}
Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option WithOutput(std::shared_ptr<std::ostream> out) {
  return [out = std::move(out)](Options& o) { o.Out = out; };
}
Option WithCallerSkipCount(int n) {
  return [n](Options& o) { o.CallerSkipCount = n; };
}
Option WithContextAttrFuncs(std::vector<ContextAttrFunc> fns) {
  return [fns = std::move(fns)](Options& o) { o.ContextAttrFuncs = fns; };
}
Option WithAddSource(bool b) {
  return [b](Options& o) { o.AddSource = b; };
}
Option WithAddStacktrace(bool b) {
  return [b](Options& o) { o.AddStacktrace = b; };
}
Option WithTimeFunc(std::function<std::chrono::system_clock::time_point()> fn) {
  return [fn = std::move(fn)](Options& o) { o.TimeFunc = fn; };
}
Option WithMeter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}

// The values "call", error a, 3 and error b give the message "call 3" and the error "a; b".
Entry MakeEntry(Level level, const std::vector<Value>& values) {
  Entry e{level, {}, {}};
  std::string errors;
  int error_count = 0;
  orvex::Error only;
  for (const Value& v : values) {
    if (const orvex::Error* err = v.AsError()) {
      // An empty error adds nothing and is not counted, so one real error beside it still passes
      // through unchanged.
      if (!*err) continue;
      if (error_count++ > 0) errors += "; ";
      errors += err->Text();
      only = *err;
      continue;
    }
    // Tests the message so far and not the position, so no space is written before the first text.
    if (!e.message.empty()) e.message += ' ';
    e.message += v.String();
  }
  // One error is passed on as it is, so that its identity and type survive.
  if (error_count == 1) e.error = only;
  // Several errors become one new plain error, which keeps their texts but not their types.
  if (error_count > 1) e.error = orvex::Error::New(std::move(errors));
  return e;
}

std::vector<Value> ContextAttrs(const Options& opts, const orvex::Context& ctx) {
  std::vector<Value> out;
  if (ctx.IsAbsent()) return out;
  for (const auto& fn : opts.ContextAttrFuncs) {
    // Registration drops null functions, but WithContextAttrFuncs can still bring one in.
    if (!fn) continue;
    std::vector<Value> kv = fn(ctx);
    out.insert(out.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
  }
  return out;
}

std::shared_ptr<Logger> NewLogger(const std::vector<Option>& opts) {
  return std::make_shared<NoopLogger>(NewOptions(opts));
}

namespace {
// The slot's factory, without arguments; it reads the package defaults when it is called, not at
// program start.
std::shared_ptr<Logger> MakeDefault() { return NewLogger(); }
}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  return Slot().Get();
}

void SetDefaultLogger(std::shared_ptr<Logger> l) {
  Slot().Set(std::move(l));
}

orvex::Context NewContext(const orvex::Context& ctx, std::shared_ptr<Logger> l) {
  return WithValue<LoggerKey>(ctx, std::move(l));
}

orvex::Context NewContextWithClone(const orvex::Context& ctx, const Logger& base, const std::vector<Option>& opts) {
  if (const auto* noop = dynamic_cast<const NoopLogger*>(&base)) {
    // The clone is built inside the context from the options alone, and shares the base's options
    // when opts change nothing.
    return WithValueInPlace<LoggerKey, NoopLogger>(ctx, noop->CloneOptions(opts));
  }
  return NewContext(ctx, base.Clone(opts));
}

std::shared_ptr<Logger> FromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  // The form stored by NewContext, as a shared pointer to any kind of logger.
  if (const auto* l = ctx.Value<LoggerKey, std::shared_ptr<Logger>>()) return *l;
  // A do-nothing clone kept in the context's own storage (NewContextWithClone).
  return std::const_pointer_cast<NoopLogger>(ctx.SharedValue<LoggerKey, NoopLogger>());
}

}  // namespace orvex::logger
