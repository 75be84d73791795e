#include "modules/spdlog/spdlogger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>

#include "framework/base/stdlog.h"
#include "framework/util/time/time.h"

namespace orvex::spdlogger {
namespace {

using logger::Value;
using Buffer = fmt::memory_buffer;

// ---- Destinations ---------------------------------------------------------------------------

// Out value that stands for a sink: WithSink stores one, so that the last destination option
// wins whichever of WithSink and WithWriter it was. Writing to it directly does nothing.
class SinkStream final : public std::ostream {
 public:
  explicit SinkStream(Sink s) : std::ostream(nullptr), sink(std::move(s)) {}
  const Sink sink;
};

// Writes to a stream it keeps alive.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StreamSink(std::shared_ptr<std::ostream> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  void flush_() override { out_->flush(); }

 private:
  std::shared_ptr<std::ostream> out_;
};

std::shared_ptr<std::ostream> StandardError() {
  // Not owned: the stream lives for the whole process.
  return std::shared_ptr<std::ostream>(std::shared_ptr<void>(), &std::cerr);
}

// An spdlog logger over one sink: it writes every level, flushes after every record and sends
// the line through unchanged (the line is built here).
std::shared_ptr<spdlog::logger> MakeWriter(Sink sink) {
  sink->set_pattern("%v");
  auto w = std::make_shared<spdlog::logger>("orvex", std::move(sink));
  w->set_level(spdlog::level::trace);
  w->flush_on(spdlog::level::trace);
  return w;
}

// One writer per destination (a stream or a sink), shared by every logger that writes there, so
// that they all take the same lock.
class Writers {
 public:
  std::shared_ptr<spdlog::logger> For(const std::shared_ptr<std::ostream>& out) {
    if (out == nullptr || out.get() == &std::cerr) return Stderr();
    const auto* given = dynamic_cast<const SinkStream*>(out.get());
    if (given != nullptr && given->sink == nullptr) return Stderr();
    const void* key = given != nullptr ? static_cast<const void*>(given->sink.get())
                                       : static_cast<const void*>(out.get());
    std::lock_guard lk(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      if (auto w = it->second.lock()) return w;
    }
    std::erase_if(by_key_, [](const auto& kv) { return kv.second.expired(); });
    std::shared_ptr<spdlog::logger> w =
        MakeWriter(given != nullptr ? given->sink : std::make_shared<StreamSink>(out));
    by_key_[key] = w;
    return w;
  }

 private:
  static std::shared_ptr<spdlog::logger> Stderr() {
    static const std::shared_ptr<spdlog::logger> w =
        MakeWriter(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return w;
  }

  std::mutex mu_;
  std::map<const void*, std::weak_ptr<spdlog::logger>> by_key_;
};

Writers& GlobalWriters() {
  static Writers w;
  return w;
}

// ---- Text escaping --------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `s` with control characters escaped and bytes that are not UTF-8 replaced by U+FFFD.
// `json` selects JSON's escapes (\b, \f, and no escape for DEL); `quote` escapes '"' and '\'.
void AppendEscaped(Buffer& b, std::string_view s, bool quote, bool json) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  for (size_t i = 0; i < s.size();) {
    // Runs of plain characters go in one piece.
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      b.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        b.append(kReplacement);
        ++i;
      } else {
        b.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': b.append(quote ? std::string_view("\\\"") : std::string_view("\"")); continue;
      case '\\': b.append(quote ? std::string_view("\\\\") : std::string_view("\\")); continue;
      case '\n': b.append(std::string_view("\\n")); continue;
      case '\r': b.append(std::string_view("\\r")); continue;
      case '\t': b.append(std::string_view("\\t")); continue;
      default: break;
    }
    if (json && c == '\b') {
      b.append(std::string_view("\\b"));
    } else if (json && c == '\f') {
      b.append(std::string_view("\\f"));
    } else if (c < 0x20 || (c == 0x7F && !json)) {
      fmt::format_to(fmt::appender(b), "\\u{:04x}", c);
    } else {
      b.push_back(static_cast<char>(c));
    }
  }
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) return true;
      i += n;
      continue;
    }
    if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
    ++i;
  }
  return false;
}

// A key or value of the text forms: as it is, or quoted and escaped.
void AppendTextToken(Buffer& b, std::string_view s) {
  if (!NeedsQuotes(s)) {
    b.append(s);
    return;
  }
  b.push_back('"');
  AppendEscaped(b, s, /*quote=*/true, /*json=*/false);
  b.push_back('"');
}

void AppendJSONString(Buffer& b, std::string_view s) {
  b.push_back('"');
  AppendEscaped(b, s, /*quote=*/true, /*json=*/true);
  b.push_back('"');
}

void AppendTextValue(Buffer& b, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: AppendTextToken(b, *v.AsString()); return;
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      b.append(v.String());
      return;
    case Value::Kind::kError:
    case Value::Kind::kMap:
      AppendTextToken(b, v.String());
      return;
  }
}

void AppendJSONValue(Buffer& b, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: b.append(std::string_view("null")); return;
    case Value::Kind::kBool:
      b.append(*v.AsBool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::Kind::kInt: fmt::format_to(fmt::appender(b), "{}", *v.AsInt()); return;
    case Value::Kind::kUint: fmt::format_to(fmt::appender(b), "{}", *v.AsUint()); return;
    case Value::Kind::kDouble:
      // JSON has no infinities or NaN: those go as their text.
      if (std::isfinite(*v.AsDouble())) {
        fmt::format_to(fmt::appender(b), "{}", *v.AsDouble());
      } else {
        AppendJSONString(b, v.String());
      }
      return;
    case Value::Kind::kString: AppendJSONString(b, *v.AsString()); return;
    case Value::Kind::kError: AppendJSONString(b, v.String()); return;
    case Value::Kind::kMap: {
      b.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) b.push_back(',');
        first = false;
        AppendJSONString(b, k);
        b.push_back(':');
        AppendJSONValue(b, e);
      }
      b.push_back('}');
      return;
    }
  }
}

// Calls fn(key, value) for each pair of `kv`, read as the Fields option reads them. The key
// view lasts only for the call.
template <typename Fn>
void ForEachPair(const std::vector<Value>& kv, Fn&& fn) {
  for (size_t i = 0; i < kv.size();) {
    if (const Value::Map* m = kv[i].AsMap()) {
      for (const auto& [k, v] : *m) fn(std::string_view(k), v);
      i += 1;
    } else if (i + 1 < kv.size()) {
      const std::string* s = kv[i].AsString();
      if (s != nullptr) {
        fn(std::string_view(*s), kv[i + 1]);
      } else {
        fn(std::string_view(kv[i].String()), kv[i + 1]);
      }
      i += 2;
    } else {
      fn(std::string_view("!BADKEY"), kv[i]);
      i += 1;
    }
  }
}

// Whether `kv`, read as ForEachPair reads it, has a pair with key `key`. No copy of the keys:
// a record's few extra pairs are searched in place.
bool HasKey(const std::vector<Value>& kv, std::string_view key) {
  bool found = false;
  ForEachPair(kv, [&](std::string_view k, const Value&) { found = found || k == key; });
  return found;
}

// Appends one pair in the line's form: " key=value" or ",\"key\":value".
void AppendPair(Buffer& b, Format f, std::string_view key, const Value& v) {
  if (f == Format::kJSON) {
    b.push_back(',');
    AppendJSONString(b, key);
    b.push_back(':');
    AppendJSONValue(b, v);
  } else {
    b.push_back(' ');
    AppendTextToken(b, key);
    b.push_back('=');
    AppendTextValue(b, v);
  }
}

// A pair whose value is a text, without building a Value for it.
void AppendTextPair(Buffer& b, Format f, std::string_view key, std::string_view text) {
  if (f == Format::kJSON) {
    b.push_back(',');
    AppendJSONString(b, key);
    b.push_back(':');
    AppendJSONString(b, text);
  } else {
    b.push_back(' ');
    AppendTextToken(b, key);
    b.push_back('=');
    AppendTextToken(b, text);
  }
}

// ---- Times, levels, stacks ------------------------------------------------------------------

// Appends `v` as exactly `width` decimal digits (v >= 0 and below 10^width).
void AppendDigits(Buffer& b, long v, int width) {
  char d[8];
  for (int i = width - 1; i >= 0; --i) {
    d[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  b.append(d, d + width);
}

// "YYYY?MM?DD?HH:MM:SS" with the given separators; years outside 0..9999 in full.
void AppendDateTime(Buffer& b, const std::tm& tm, char date_sep, char mid) {
  long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    AppendDigits(b, year, 4);
  } else {
    fmt::format_to(fmt::appender(b), "{}", year);
  }
  b.push_back(date_sep);
  AppendDigits(b, tm.tm_mon + 1, 2);
  b.push_back(date_sep);
  AppendDigits(b, tm.tm_mday, 2);
  b.push_back(mid);
  AppendDigits(b, tm.tm_hour, 2);
  b.push_back(':');
  AppendDigits(b, tm.tm_min, 2);
  b.push_back(':');
  AppendDigits(b, tm.tm_sec, 2);
}

void AppendUTC(Buffer& b, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  AppendDateTime(b, tm, '-', 'T');
  b.push_back('.');
  AppendDigits(b, ms, 3);
  b.push_back('Z');
}

// The standard logger's prefix "YYYY/MM/DD HH:MM:SS " in local time.
void AppendStdlogPrefix(Buffer& b, std::chrono::system_clock::time_point t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  AppendDateTime(b, tm, '/', ' ');
  b.push_back(' ');
}

spdlog::level::level_enum SpdLevel(logger::Level l) {
  switch (l.value) {
    case -2: return spdlog::level::trace;
    case -1: return spdlog::level::debug;
    case 1: return spdlog::level::warn;
    case 2: return spdlog::level::err;
    case 3: return spdlog::level::critical;
    default: return spdlog::level::info;
  }
}

// The calling thread's stack, one frame per line, innermost first (from the logger's own
// writing code, which inlining may have folded into fewer frames).
[[gnu::noinline]] std::string CaptureStack() {
  constexpr int kSkip = 1;  // CaptureStack itself
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = kSkip; i < n; ++i) {
    std::string_view sym = symbols ? std::string_view(symbols.get()[i]) : std::string_view();
    std::string text = sym.empty() ? fmt::format("{}", frames[i]) : std::string(sym);
    // "binary(mangled+0x1f) [0x...]": the name demangled where it can be.
    size_t open = text.find('('), plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = text.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) text.replace(open + 1, plus - open - 1, name.get());
    }
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

// ---- The logger -----------------------------------------------------------------------------

struct FormatKey {};

const Format* FormatIn(const logger::Options& o) {
  return o.Context.IsAbsent() ? nullptr : o.Context.Value<FormatKey, Format>();
}

// What a logger writes with, built once per set of options and shared, immutable, by the
// logger and its unchanged clones.
struct State {
  logger::Options opts;  // opts.Level is not read: the logger's level_ is the level
  Format format = Format::kText;
  std::shared_ptr<spdlog::logger> writer;
  std::string fields;                   // the Fields option, rendered for `format`
  std::vector<std::string> field_keys;  // their keys, so context pairs do not repeat them
};

std::shared_ptr<const State> Build(logger::Options o, const State* prev) {
  auto s = std::make_shared<State>();
  const Format* f = FormatIn(o);
  s->format = f != nullptr ? *f : (prev != nullptr ? prev->format : Format::kText);
  s->writer = prev != nullptr && prev->opts.Out == o.Out ? prev->writer
                                                         : GlobalWriters().For(o.Out);
  Buffer b;
  ForEachPair(o.Fields, [&](std::string_view k, const Value& v) {
    AppendPair(b, s->format, k, v);
    s->field_keys.emplace_back(k);
  });
  s->fields.assign(b.data(), b.size());
  s->opts = std::move(o);
  return s;
}

class SpdLogger final : public logger::Logger {
 public:
  SpdLogger(std::shared_ptr<const State> state, logger::Level level)
      : state_(std::move(state)), level_(level.value) {}

  std::shared_ptr<logger::Logger> Clone(const std::vector<logger::Option>& opts) const override {
    std::shared_ptr<const State> cur = Snapshot();
    logger::Level level = CurrentLevel();
    if (std::none_of(opts.begin(), opts.end(), [](const logger::Option& o) { return bool(o); })) {
      return std::make_shared<SpdLogger>(std::move(cur), level);
    }
    logger::Options copy = cur->opts;
    copy.Level = level;
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    logger::Level next = copy.Level;
    return std::make_shared<SpdLogger>(Build(std::move(copy), cur.get()), next);
  }

  std::shared_ptr<logger::Logger> Fields(std::vector<Value> fields) const override {
    std::shared_ptr<const State> cur = Snapshot();
    logger::Options copy = cur->opts;
    copy.Fields.insert(copy.Fields.end(), std::make_move_iterator(fields.begin()),
                       std::make_move_iterator(fields.end()));
    return std::make_shared<SpdLogger>(Build(std::move(copy), cur.get()), CurrentLevel());
  }

  orvex::Error Init(const std::vector<logger::Option>& opts) override {
    std::lock_guard lk(mu_);
    logger::Options copy = state_->opts;
    copy.Level = CurrentLevel();
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    level_.store(copy.Level.value, std::memory_order_relaxed);
    state_ = Build(std::move(copy), state_.get());
    return {};
  }

  void Level(logger::Level level) override {
    std::lock_guard lk(mu_);
    level_.store(level.value, std::memory_order_relaxed);
  }
  std::string Name() const override { return Snapshot()->opts.Name; }
  logger::Options Options() const override {
    logger::Options o = Snapshot()->opts;
    o.Level = CurrentLevel();
    return o;
  }
  std::string String() const override { return "spdlog"; }
  bool V(logger::Level level) const override { return CurrentLevel().Enabled(level); }

  void Write(const orvex::Context& ctx, const logger::Entry& entry) override {
    WriteWith(ctx, entry, {});
  }

  // Write, with `extra` pairs after the fields for this record only.
  void WriteWith(const orvex::Context& ctx, const logger::Entry& entry,
                 const std::vector<Value>& extra) {
    // Whatever goes wrong stays here: a log call returns normally.
    try {
      std::shared_ptr<const State> s = Snapshot();
      auto now = s->opts.TimeFunc ? s->opts.TimeFunc() : std::chrono::system_clock::now();
      Buffer line;
      Render(*s, ctx, entry, extra, now, line);
      s->writer->log(now, spdlog::source_loc{}, SpdLevel(entry.level),
                     spdlog::string_view_t(line.data(), line.size()));
    } catch (const std::exception& e) {
      stdlog::Printf("spdlogger: a record was not written: {}", e.what());
    } catch (...) {
      stdlog::Print("spdlogger: a record was not written");
    }
  }

 private:
  static void Render(const State& s, const orvex::Context& ctx, const logger::Entry& entry,
                     const std::vector<Value>& extra, std::chrono::system_clock::time_point now,
                     Buffer& b) {
    const logger::Options& o = s.opts;
    const Format f = s.format;
    const std::string_view level = entry.level.String();
    if (f == Format::kJSON) {
      b.push_back('{');
      AppendJSONString(b, o.TimeKey);
      b.append(std::string_view(":\""));
      AppendUTC(b, now);
      b.push_back('"');
      AppendTextPair(b, f, o.LevelKey, level);
      AppendTextPair(b, f, o.MessageKey, entry.message);
    } else if (f == Format::kText) {
      AppendTextToken(b, o.TimeKey);
      b.push_back('=');
      AppendUTC(b, now);
      AppendTextPair(b, f, o.LevelKey, level);
      AppendTextPair(b, f, o.MessageKey, entry.message);
    } else {
      AppendStdlogPrefix(b, now);
      std::string_view msg = entry.message;
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      AppendEscaped(b, msg, /*quote=*/false, /*json=*/false);
    }
    if (entry.error) AppendTextPair(b, f, o.ErrorKey, entry.error.Text());
    b.append(s.fields);
    ForEachPair(extra, [&](std::string_view k, const Value& v) { AppendPair(b, f, k, v); });
    if (!o.ContextAttrFuncs.empty()) {
      std::vector<Value> attrs = logger::ContextAttrs(o, ctx);
      ForEachPair(attrs, [&](std::string_view k, const Value& v) {
        if (std::find(s.field_keys.begin(), s.field_keys.end(), k) != s.field_keys.end()) return;
        if (HasKey(extra, k)) return;
        AppendPair(b, f, k, v);
      });
    }
    if (o.AddStacktrace) AppendTextPair(b, f, o.StacktraceKey, CaptureStack());
    if (f == Format::kJSON) b.push_back('}');
  }

  std::shared_ptr<const State> Snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
  }
  logger::Level CurrentLevel() const {
    return logger::Level(level_.load(std::memory_order_relaxed));
  }

  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;  // never null; replaced whole by Init
  std::atomic<int8_t> level_;
};

}  // namespace

Result<Format> ParseFormat(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (Format f : {Format::kText, Format::kJSON, Format::kStdlog}) {
    if (lower == FormatName(f)) return f;
  }
  return Error::New("invalid log format");
}

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kText: return "text";
    case Format::kJSON: return "json";
    case Format::kStdlog: return "stdlog";
  }
  return "text";
}

logger::Option WithFormat(Format f) {
  return [f](logger::Options& o) {
    o.Context = WithValue<FormatKey>(o.Context.IsAbsent() ? Background() : o.Context, f);
  };
}

logger::Option WithSink(Sink sink) {
  if (sink == nullptr) return logger::WithOutput(StandardError());
  return logger::WithOutput(std::make_shared<SinkStream>(std::move(sink)));
}

logger::Option WithWriter(std::shared_ptr<std::ostream> out) {
  return logger::WithOutput(std::move(out));
}

logger::Option WithLevel(logger::Level level) { return logger::WithLevel(level); }

Result<Sink> OpenFile(const std::string& path, bool truncate) {
  try {
    return Sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("open log file {}: {}", path, e.what()));
  }
}

std::shared_ptr<logger::Logger> NewLogger(const std::vector<logger::Option>& opts) {
  logger::Options o = logger::NewOptions(opts);
  logger::Level level = o.Level;
  return std::make_shared<SpdLogger>(Build(std::move(o), nullptr), level);
}

std::vector<Value> AccessFields(const Access& a) {
  std::vector<Value> kv{"method", a.method, "code", a.code, "latency",
                        timeutil::FormatDuration(a.latency)};
  if (!a.request_id.empty()) {
    kv.emplace_back("x-request-id");
    kv.emplace_back(a.request_id);
  }
  return kv;
}

void LogAccess(const std::shared_ptr<logger::Logger>& l, const orvex::Context& ctx,
               const Access& a) {
  if (l == nullptr || !l->V(logger::InfoLevel)) return;
  // This logger takes the pairs for the one record; any other gets a logger that adds them.
  if (auto* own = dynamic_cast<SpdLogger*>(l.get())) {
    own->WriteWith(ctx, logger::Entry{logger::InfoLevel, "request", {}}, AccessFields(a));
    return;
  }
  l->Fields(AccessFields(a))->Info(ctx, "request");
}

}  // namespace orvex::spdlogger
