/*
 * Turns trace headers into span contexts and back, records spans, and delivers finished ones to
 * the agent from a background thread. A context read by Extract becomes the parent given to
 * StartSpan; Finish copies the span into a Record, Report queues it, and Run encodes batches and
 * posts them through Http. The sensor's mu_ guards the queue, the accepted and handled counts and
 * the closing state, and two condition variables link Report, Flush and Close with the thread.
 * Delivery is best effort: spans are dropped and counted when the queue is full, a request fails
 * or the sensor closes.
 */
#include "modules/instana/sensor.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>
#include <span>

#include "framework/base/deadline.h"
#include "framework/codec/json.h"

namespace orvex::instanatracer {
namespace {

using Clock = std::chrono::steady_clock;

// The result is a view into the argument's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because this form of
// std::equal would read past the end of a shorter b.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Returns -1 for anything that is not a hex digit, which no real digit can yield.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 16 hex digits, zero allowed.
std::optional<uint64_t> ParseHex16(std::string_view text) {
  // Sixteen digits of four bits fill the 64 bits exactly, so the shifts below lose nothing.
  if (text.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    // Each digit moves the earlier ones up by four bits: 4, d, 2 gives 0x4, 0x4d, 0x4d2.
    v = (v << 4) | uint64_t(d);
  }
  return v;
}

// The header's value: under the canonical key when present, else under any letter case.
std::optional<std::string_view> Header(const metadata::Metadata& md, std::string_view canonical) {
  // Read in either of the map's forms, so a caller's flat map stays flat.
  if (auto v = md.Lookup(canonical)) return Trim(*v);
  std::optional<std::string_view> found;
  md.ForEach([&](std::string_view k, std::string_view v) {
    // If several spellings of the key are present, the first one visited is used. The view points
    // into the metadata's own text.
    if (!found && EqualsIgnoreCase(k, canonical)) found = Trim(v);
  });
  return found;
}

// A random non-zero id. Each thread draws from its own generator.
uint64_t NewID() {
  // Seeded once per thread on first use, so drawing an id needs no lock.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  // Zero is kept out because it stands for "no id" in StartSpan, Inject and Encode.
  uint64_t id;
  do {
    id = gen();
  } while (id == 0);
  return id;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Maps are converted recursively. The line after the switch is reached only by a kind outside the
// enumeration.
nlohmann::json ToJSON(const logger::Value& v) {
  using K = logger::Value::Kind;
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kBool: return *v.AsBool();
    case K::kInt: return *v.AsInt();
    case K::kUint: return *v.AsUint();
    case K::kDouble: return *v.AsDouble();
    case K::kString: return *v.AsString();
    case K::kError: return v.String();
    case K::kMap: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, e] : *v.AsMap()) obj[k] = ToJSON(e);
      return obj;
    }
  }
  return v.String();
}

std::string ProcessName() {
  const char* n = program_invocation_short_name;
  return (n && *n) ? std::string(n) : std::string("unknown");
}

// A host text fit for the authority of a URL; IPv6 literals get their brackets.
std::optional<std::string> URLHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // Refuses characters that would end the host part or give the URL another meaning, along with
  // spaces, control characters and non-ASCII bytes.
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' ||
        c == '%')
      return std::nullopt;
  }
  // A colon marks the text as an IPv6 literal: ::1 becomes [::1], and [::1] stays as it is. The
  // port is a separate option and does not belong here.
  if (host.find(':') != std::string_view::npos) {
    if (host.front() == '[' && host.back() == ']') return std::string(host);
    return fmt::format("[{}]", host);
  }
  return std::string(host);
}

std::string MakeURL(const SensorOptions& o) {
  // An empty or unfit host falls back to the default host, and port 0 to the default port, so a
  // URL always results.
  std::string host = URLHost(o.AgentHost).value_or(std::string(kDefaultAgentHost));
  uint16_t port = o.AgentPort ? o.AgentPort : kDefaultAgentPort;
  return fmt::format("http://{}:{}{}", host, port, kSpanPath);
}

}  // namespace

std::string_view SpanTypeText(SpanType t) {
  switch (t) {
    case SpanType::kEntry: return "entry";
    case SpanType::kExit: return "exit";
    case SpanType::kIntermediate: return "intermediate";
  }
  return "intermediate";
}

// Padding to 16 digits matters because ParseID accepts no other length: 0x4d2 becomes
// 00000000000004d2.
std::string FormatID(uint64_t id) { return fmt::format("{:016x}", id); }

std::optional<uint64_t> ParseID(std::string_view text) {
  auto v = ParseHex16(text);
  // An all-zero id is well-formed hex but means "no id", so it is refused like malformed text.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::string SpanContext::TraceIDText() const {
  // 32 digits when the trace has an upper half, otherwise 16; Extract accepts both lengths.
  return trace_id_hi ? FormatID(trace_id_hi) + FormatID(trace_id) : FormatID(trace_id);
}
std::string SpanContext::SpanIDText() const { return FormatID(span_id); }

// Returns nullopt when nothing usable came in. Otherwise the result is one of three: suppressed
// without ids, correlation data without ids, or a complete trace and span id. StartSpan tells them
// apart by the flag and by zero ids.
std::optional<SpanContext> Extract(const metadata::Metadata& md) {
  if (md.IsAbsent()) return std::nullopt;
  SpanContext sc;
  if (auto l = Header(md, HeaderLevel)) {
    // For "1,correlationType=web;correlationId=abc" the level becomes 1 and rest holds the two
    // pairs; without a comma, rest stays empty.
    std::string_view level = *l, rest;
    if (auto comma = level.find(','); comma != std::string_view::npos) {
      rest = level.substr(comma + 1);
      level = Trim(level.substr(0, comma));
    }
    // Decided before the ids are looked at, so suppression holds even when they are missing or
    // malformed.
    if (level == "0") {
      sc.suppressed = true;
      return sc;
    }
    if (level != "1") return std::nullopt;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // After the last pair there is no semicolon; rest becomes empty and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      // A part without "=" is skipped, unknown keys are ignored, and the last of a repeated key
      // counts.
      if (eq == std::string_view::npos) continue;
      std::string_view key = Trim(part.substr(0, eq)), value = Trim(part.substr(eq + 1));
      if (key == "correlationType") sc.correlation_type = std::string(value);
      if (key == "correlationId") sc.correlation_id = std::string(value);
    }
    // A correlated request starts a trace of its own, whatever ids came with it.
    if (!sc.correlation_type.empty() || !sc.correlation_id.empty()) return sc;
  }
  auto t = Header(md, HeaderTraceID);
  auto s = Header(md, HeaderSpanID);
  // One id without the other cannot name a parent.
  if (!t || !s) return std::nullopt;
  auto span_id = ParseID(*s);
  if (!span_id) return std::nullopt;
  if (t->size() == 16) {
    auto lo = ParseID(*t);
    if (!lo) return std::nullopt;
    sc.trace_id = *lo;
  } else if (t->size() == 32) {
    // The upper half may be zero, but the lower may not: trace_id alone tells StartSpan whether
    // there is a trace to continue.
    auto hi = ParseHex16(t->substr(0, 16));
    auto lo = ParseID(t->substr(16));
    if (!hi || !lo) return std::nullopt;
    sc.trace_id_hi = *hi;
    sc.trace_id = *lo;
  } else {
    return std::nullopt;
  }
  sc.span_id = *span_id;
  return sc;
}

void Inject(const SpanContext& sc, metadata::Metadata& md) {
  if (sc.suppressed) {
    // Old ids must go too, so that the next hop finds only the level.
    md.Del(HeaderTraceID, HeaderSpanID);
    md.Set(HeaderLevel, "0");
    return;
  }
  // A context without ids writes nothing and leaves the metadata as it was.
  if (sc.trace_id == 0 || sc.span_id == 0) return;
  md.Set(HeaderTraceID, sc.TraceIDText(), HeaderSpanID, sc.SpanIDText(), HeaderLevel, "1");
}

SensorOptions DefaultSensorOptions() {
  SensorOptions o;
  if (const char* h = std::getenv("INSTANA_AGENT_HOST"); h && *h) o.AgentHost = h;
  if (const char* p = std::getenv("INSTANA_AGENT_PORT"); p && *p) {
    std::string_view text = Trim(p);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number in range: "8080x" stops before the end, and 70000 fits an
    // unsigned but not a port. Either one leaves the default in place.
    if (ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535) {
      o.AgentPort = static_cast<uint16_t>(port);
    }
  }
  return o;
}

// SensorSpan

SensorSpan::SensorSpan(std::shared_ptr<Sensor> sensor, std::string name, SpanType type,
                       SpanContext ctx, uint64_t parent_id)
    : sensor_(std::move(sensor)),
      type_(type),
      ctx_(std::move(ctx)),
      parent_id_(parent_id),
      start_wall_(std::chrono::system_clock::now()),
      start_(Clock::now()),
      name_(std::move(name)) {}

// Returns a copy, since another thread may rename the span once the lock is released.
std::string SensorSpan::Name() const {
  std::lock_guard lk(mu_);
  return name_;
}

void SensorSpan::SetOperationName(std::string_view name) {
  std::lock_guard lk(mu_);
  name_ = std::string(name);
}

void SensorSpan::SetTag(std::string key, logger::Value value) {
  std::lock_guard lk(mu_);
  // Replacing the value in place keeps keys unique and in the order in which they were first set.
  for (auto& [k, v] : tags_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  tags_.emplace_back(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, logger::Value>> SensorSpan::Tags() const {
  std::lock_guard lk(mu_);
  return tags_;
}

// Reads the list as key, value, key, value. A last key without a value gets a null one: for {a, 1,
// b} two fields are reserved, and b is null. The record is built before the lock is taken, to hold
// it briefly.
void SensorSpan::LogKV(const std::vector<logger::Value>& kv) {
  LogRecord rec{UnixMillis(std::chrono::system_clock::now()), {}};
  rec.fields.reserve((kv.size() + 1) / 2);
  for (size_t i = 0; i < kv.size(); i += 2) {
    rec.fields.emplace_back(kv[i].String(), i + 1 < kv.size() ? kv[i + 1] : logger::Value());
  }
  std::lock_guard lk(mu_);
  logs_.push_back(std::move(rec));
}

// Returns the fields of each record without its time.
std::vector<std::vector<std::pair<std::string, logger::Value>>> SensorSpan::Logs() const {
  std::lock_guard lk(mu_);
  std::vector<std::vector<std::pair<std::string, logger::Value>>> out;
  for (const auto& r : logs_) out.push_back(r.fields);
  return out;
}

bool SensorSpan::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

// Only the first call has an effect. The span is copied into a record under its own lock, and
// Report runs after that lock is released, so the span's and the sensor's mutexes are never held
// together here.
void SensorSpan::Finish() {
  Sensor::Record rec;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    // A suppressed span still counts as finished but never reaches the sensor.
    if (ctx_.suppressed || !sensor_) return;
    rec.ctx = ctx_;
    rec.parent_id = parent_id_;
    rec.type = type_;
    rec.name = name_;
    rec.ts_ms = UnixMillis(start_wall_);
    // The start time comes from the wall clock, the duration from the steady clock, so adjusting
    // the system time cannot distort it or make it negative.
    rec.d_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    for (const auto& [k, v] : tags_) {
      // Only a boolean true marks the record as failed; an "error" tag of false does not.
      if (k == "error" && v.AsBool() && *v.AsBool()) rec.error = true;
    }
    // Copied rather than moved, so Tags and Logs still answer after Finish.
    rec.tags = tags_;
    rec.logs = logs_;
  }
  sensor_->Report(std::move(rec));
}

// The HTTP client of the reporter: one libcurl easy handle driven by a multi handle, so that a
// request in flight can be abandoned as soon as Close asks (curl_multi_wakeup).
class Sensor::Http {
 public:
  // kAborted means that the instant given by abort_at passed; Run counts those spans as dropped by
  // closing, and kFailed ones as failed sends.
  enum class Outcome { kSent, kFailed, kAborted };

  Http() {
    // libcurl's global setup has to precede the first handle and is done once per process, however
    // many sensors there are.
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before larger batches.
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Http() {
    // The easy handle refers to the header list, so the list is freed last.
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  // A copy would release the same handles twice.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Safe from any thread.
  void Wakeup() {
    if (multi_) curl_multi_wakeup(multi_);
  }

  // POSTs `body` to `url`; `abort_at` tells, each time it is asked, the instant after which the
  // request is abandoned (nullopt: none but the request's own timeouts).
  template <typename AbortAt>
  Outcome Post(const std::string& url, const std::string& body, const SensorOptions& o,
               AbortAt&& abort_at) {
    // If a handle could not be created, each request fails here and the sensor goes on, counting
    // the spans as dropped.
    if (!multi_ || !easy_) return Outcome::kFailed;
    // Clears the options of the previous request but keeps live connections for reuse.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");  // the agent is local; never via a proxy
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // An abandoned request does not wait for a name lookup still running in the resolver's thread.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // libcurl does not copy the body; it must stay alive until the handle is removed below, which
    // holds because this call blocks until then.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, ClampMs(o.ConnectTimeout));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ClampMs(o.RequestTimeout));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "orvex-instana-sensor");
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Outcome::kFailed;

    Outcome out = Outcome::kFailed;
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      if (running == 0) {
        done = true;
        break;
      }
      int wait_ms = 1000;
      // Asked again on each round, since Close may set a deadline while the request is already
      // running.
      if (std::optional<Clock::time_point> at = abort_at()) {
        // Rounding up turns a remaining 0.4 ms into 1, so the request is not abandoned before its
        // time.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
        if (left <= 0) {
          out = Outcome::kAborted;
          break;
        }
        // Waits at most a second: 50 ms left gives 50, 5000 gives 1000. Wakeup cuts the wait
        // short, and the next round then sees the new deadline.
        wait_ms = static_cast<int>(std::min<int64_t>(left, wait_ms));
      }
      if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
    }
    if (done) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        // Only a completed transfer with a 2xx status counts as sent. Redirects are not followed,
        // so a 302 is a failure.
        out = (msg->data.result == CURLE_OK && code >= 200 && code < 300) ? Outcome::kSent
                                                                          : Outcome::kFailed;
      }
    }
    // Reached from every way out of the loop. It ends a transfer still in flight and frees the
    // handle for the next Post.
    curl_multi_remove_handle(multi_, easy_);
    return out;
  }

 private:
  static long ClampMs(std::chrono::milliseconds d) {
    // At least 1 ms, because libcurl reads 0 as "use the default" or "no limit"; at most a day.
    return static_cast<long>(std::clamp<int64_t>(d.count(), 1, 24LL * 3600 * 1000));
  }
  // Without a write function libcurl prints the response to stdout. Returning less than the full
  // size would make it fail the transfer.
  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Sensor

std::shared_ptr<Sensor> Sensor::New(SensorOptions opts) {
  // Must be owned by a shared_ptr, since StartSpan calls shared_from_this.
  auto s = std::make_shared<Sensor>(Key{}, std::move(opts));
  // The thread gets a raw pointer: a shared one would keep the sensor alive and its destructor
  // from running. The pointer stays valid because the destructor joins the thread through Close.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

// service_ and url_ are computed from opts_, so opts_ has to be declared before them in the class.
Sensor::Sensor(Key, SensorOptions opts)
    : opts_(std::move(opts)),
      service_(opts_.Service.empty() ? ProcessName() : opts_.Service),
      url_(MakeURL(opts_)),
      http_(std::make_unique<Http>()) {}

// Spans hold the sensor through a shared_ptr, so this runs only after the last of them is gone.
Sensor::~Sensor() { Close(); }

std::shared_ptr<SensorSpan> Sensor::StartSpan(std::string name, SpanType type,
                                              const SpanContext* parent) {
  // Three cases: a suppressed parent yields a suppressed span with zero ids; a parent with both
  // ids yields a child in the same trace; anything else starts a new trace.
  SpanContext sc;
  uint64_t parent_id = 0;
  if (parent && parent->suppressed) {
    sc.suppressed = true;
  } else if (parent && parent->trace_id != 0 && parent->span_id != 0) {
    sc.trace_id_hi = parent->trace_id_hi;
    sc.trace_id = parent->trace_id;
    sc.span_id = NewID();
    parent_id = parent->span_id;
  } else {
    // A root span's id is its trace's id.
    sc.trace_id = NewID();
    sc.span_id = sc.trace_id;
    // Correlation data describes the request that came in, so only an entry span that starts a
    // trace keeps it.
    if (parent && type == SpanType::kEntry) {
      sc.correlation_type = parent->correlation_type;
      sc.correlation_id = parent->correlation_id;
    }
  }
  return std::make_shared<SensorSpan>(shared_from_this(), std::move(name), type, std::move(sc),
                                      parent_id);
}

void Sensor::Report(Record rec) {
  // Counts dropped spans as well. Relaxed order is enough because the counter guards no other
  // data.
  finished_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  if (closing_) {
    dropped_closed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Spans taken by the thread but not yet handled still use up room: with a QueueSize of 1000, 600
  // queued and 400 in hand, the next span is dropped. The caller never waits for space.
  if (queue_.size() + in_hand_ >= std::max<size_t>(opts_.QueueSize, 1)) {
    dropped_full_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(rec));
  ++accepted_;
  // Notifies once, on reaching a full batch. Later spans need no signal, because the thread checks
  // the queue's size before it sleeps.
  if (queue_.size() == std::max<size_t>(opts_.BatchSize, 1)) cv_.notify_one();
}

// Waits for the spans accepted before the call, not for later ones: with 5 accepted and 3 handled,
// it returns once handled_ reaches 5. True means that they were dealt with, whether sent or
// dropped; false means that the deadline came first.
bool Sensor::Flush(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  const uint64_t target = accepted_;
  if (handled_ >= target) return true;
  // The maximum keeps a flush with a lower target from lowering that of another one still waiting.
  flush_to_ = std::max(flush_to_, target);
  cv_.notify_one();
  return done_cv_.wait_until(lk, deadline, [&] { return handled_ >= target; });
}

void Sensor::Close(std::chrono::milliseconds timeout) {
  // The first call decides the timeout; others wait until it has finished and then return.
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lk(mu_);
      // The flag and the deadline are set under one lock, so a request that sees closing_ also
      // sees its deadline.
      closing_ = true;
      close_deadline_ = DeadlineAfter(timeout);
    }
    cv_.notify_all();
    // Comes after the flag is set: the thread may be waiting in cv_ or in a request, and either
    // way it has to find closing_ true when it wakes.
    http_->Wakeup();
    if (thread_.joinable()) thread_.join();
  });
}

// The counters are read one by one, so while spans are in progress the figures need not add up.
SensorStats Sensor::Stats() const {
  SensorStats s;
  s.Finished = finished_.load();
  s.Sent = sent_.load();
  s.DroppedQueueFull = dropped_full_.load();
  s.DroppedSendFailed = dropped_failed_.load();
  s.DroppedClosed = dropped_closed_.load();
  s.Posts = posts_.load();
  return s;
}

namespace {

// The span types as the agent's trace web service names them.
std::string_view WireType(SpanType t) {
  switch (t) {
    case SpanType::kEntry: return "ENTRY";
    case SpanType::kExit: return "EXIT";
    case SpanType::kIntermediate: return "INTERMEDIATE";
  }
  return "INTERMEDIATE";
}

// A tag's or log field's value as the string the agent's data map holds: a text as it is, other
// scalars in their text form, a map as its JSON.
std::string DataText(const logger::Value& v) {
  if (v.kind() == logger::Value::Kind::kMap) {
    return ToJSON(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return v.String();
}

}  // namespace

// The body of one POST to the agent's trace web service (the Trace SDK's REST endpoint): a JSON
// array of spans, each with exactly the documented fields spanId, parentId (children only),
// traceId, timestamp and duration (milliseconds), name, type ("ENTRY", "EXIT",
// "INTERMEDIATE"), error and data, a map of strings: "service", each tag as "tags.KEY", each log
// field as "logs.MILLISECONDS.KEY", and the end-user correlation as "correlationType" and
// "correlationId". Ids are 16 lower-case hex digits; a 128-bit trace goes by its lower half, the
// part every Instana tracer shares.
std::string Sensor::Encode(std::span<const Record> batch) const {
  nlohmann::json arr = nlohmann::json::array();
  for (const Record& r : batch) {
    nlohmann::json data = nlohmann::json::object();
    data["service"] = service_;
    for (const auto& [k, v] : r.tags) data["tags." + k] = DataText(v);
    for (const auto& rec : r.logs) {
      // Adds one entry per field: a field "a" of a record logged at millisecond 1000 becomes
      // logs.1000.a.
      for (const auto& [k, v] : rec.fields) data["logs." + std::to_string(rec.ts_ms) + "." + k] = DataText(v);
    }
    if (!r.ctx.correlation_type.empty()) data["correlationType"] = r.ctx.correlation_type;
    if (!r.ctx.correlation_id.empty()) data["correlationId"] = r.ctx.correlation_id;
    nlohmann::json span = {
        {"spanId", FormatID(r.ctx.span_id)},
        {"traceId", FormatID(r.ctx.trace_id)},
        {"timestamp", r.ts_ms},
        {"duration", r.d_ms},
        {"name", r.name},
        {"type", WireType(r.type)},
        {"error", r.error},
        {"data", std::move(data)},
    };
    // A parent id of zero marks a root span, which goes out without the field.
    if (r.parent_id) span["parentId"] = FormatID(r.parent_id);
    arr.push_back(std::move(span));
  }
  // Texts that are not valid UTF-8 go out with replacement characters instead of throwing.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Sensor::Run() {
  pthread_setname_np(pthread_self(), "instana-sensor");
  // Treating 0 as 1 guarantees that each round takes at least one span and so makes progress.
  const size_t batch_size = std::max<size_t>(opts_.BatchSize, 1);
  // The spans taken from the queue at once (a swap, so Report never waits for a copy), sent in
  // batches from `pos` on. Owned by this thread; their count is in_hand_.
  std::vector<Record> taken;
  size_t pos = 0;
  std::unique_lock lk(mu_);
  Clock::time_point next_send = DeadlineAfter(opts_.FlushInterval);
  // Evaluated with mu_ held. A pending flush counts as ready until handled_ has reached its
  // target, even if that takes several batches.
  auto ready = [&] {
    return closing_ || queue_.size() >= batch_size || (flush_to_ > handled_ && !queue_.empty());
  };
  while (true) {
    if (pos == taken.size()) {
      taken.clear();
      pos = 0;
      // Wakes for a full batch, a flush or closing, or when the interval ends.
      cv_.wait_until(lk, next_send, ready);
      // On closing, spans still queued are sent until the deadline passes; with an empty queue the
      // thread stops at once.
      if (closing_ && (queue_.empty() || Clock::now() >= close_deadline_)) break;
      if (queue_.empty()) {
        // Nothing came in during the interval, so a new one begins.
        next_send = DeadlineAfter(opts_.FlushInterval);
        continue;
      }
      if (!ready() && Clock::now() < next_send) continue;
      // The queue receives the cleared vector in exchange, and with it the memory of the previous
      // round.
      taken.swap(queue_);
      in_hand_ = taken.size();
    } else if (closing_ && Clock::now() >= close_deadline_) {
      break;
    }
    // With 250 spans taken and a batch size of 100, the rounds send 100, 100 and 50.
    const size_t n = std::min(batch_size, taken.size() - pos);
    // Encoding and sending run unlocked, so Report and Flush can go on. The callback passed to
    // Post locks mu_ itself and would deadlock if it were still held here.
    lk.unlock();
    Http::Outcome out = Http::Outcome::kFailed;
    // An exception leaving the thread's function would end the process; when one is caught, out is
    // still kFailed and the batch is counted as such.
    try {
      const std::string body = Encode(std::span<const Record>(taken.data() + pos, n));
      posts_.fetch_add(1, std::memory_order_relaxed);
      out = http_->Post(url_, body, opts_, [this]() -> std::optional<Clock::time_point> {
        std::lock_guard g(mu_);
        if (!closing_) return std::nullopt;
        return close_deadline_;
      });
    } catch (...) {
      // Spans that cannot be encoded or sent are dropped like those the agent refused.
    }
    (out == Http::Outcome::kSent      ? sent_
     : out == Http::Outcome::kAborted ? dropped_closed_
                                      : dropped_failed_)
        .fetch_add(n, std::memory_order_relaxed);
    lk.lock();
    pos += n;
    in_hand_ -= n;
    // Rises whatever the outcome, so a failing agent cannot keep Flush waiting for these spans.
    handled_ += n;
    done_cv_.notify_all();
    // The interval starts over after the last batch, unless a full one is already waiting and will
    // be taken at once.
    if (pos == taken.size() && queue_.size() < batch_size) {
      next_send = DeadlineAfter(opts_.FlushInterval);
    }
  }
  // The lock is held here and Report refuses spans once closing_ is set, so this count is final:
  // whatever is queued plus the unsent rest of the taken spans.
  const size_t left = queue_.size() + (taken.size() - pos);
  queue_.clear();
  in_hand_ = 0;
  dropped_closed_.fetch_add(left, std::memory_order_relaxed);
  // Brings handled_ level with accepted_, which releases any Flush still waiting.
  handled_ += left;
  done_cv_.notify_all();
}

}  // namespace orvex::instanatracer
