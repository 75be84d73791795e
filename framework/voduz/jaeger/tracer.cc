// Span contexts, spans and the tracer's start, inject and extract.
#include <fmt/format.h>

#include <istream>
#include <limits>
#include <ostream>
#include <random>

#include "framework/base/context.h"
#include "framework/logger/logger.h"
#include "framework/voduz/jaeger/internal.h"

namespace orvex::voduz::jaeger {

namespace ot = opentracing;

// Each counter is loaded on its own with relaxed order, so the set is not one consistent moment.
jaeger::Stats Counters::Snapshot() const {
  auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  jaeger::Stats s;
  s.SpansQueued = r(queued);
  s.SpansSent = r(sent);
  s.BatchesSent = r(batches);
  s.DroppedQueueFull = r(full);
  s.DroppedTooLarge = r(too_large);
  s.FailedToEmit = r(failed);
  s.DroppedClosed = r(closed);
  s.StrategiesFetched = r(fetched);
  s.StrategyFailures = r(fetch_failed);
  return s;
}

void LogError(const std::string& msg) {
  try {
    auto l = logger::DefaultLogger();
    if (l && l->V(logger::ErrorLevel)) l->Error(orvex::Background(), msg);
  } catch (...) {
    // Logging must never take a tracer thread down.
  }
}

uint64_t RandomId() {
  // Each thread seeds its own generator on first use, so no lock is needed. random_device yields
  // 32-bit values, so two draws fill the 64-bit seed.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  // Zero is drawn again because it stands for no id: the binary Extract rejects a zero span id and
  // an all-zero trace id.
  uint64_t id = 0;
  while (id == 0) id = gen();
  return id;
}

namespace {

void AppendText(std::string& out, const ot::Value& v);

// Renders a value of any kind as text for a tag. Lists and dictionaries recurse through
// AppendText, and strings are not quoted, so the list 1, true, "a,b" becomes [1,true,a,b]:
// readable, but not JSON and not reversible.
struct TextVisitor {
  std::string& out;
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(double d) const { out += fmt::format("{}", d); }
  void operator()(int64_t n) const { out += fmt::format("{}", n); }
  void operator()(uint64_t n) const { out += fmt::format("{}", n); }
  void operator()(const std::string& s) const { out += s; }
  void operator()(ot::string_view s) const { out.append(s.data(), s.size()); }
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(const char* s) const { out += s ? s : ""; }
  void operator()(const ot::Values& list) const {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      AppendText(out, list[i]);
    }
    out += ']';
  }
  void operator()(const ot::Dictionary& dict) const {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : dict) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += ':';
      AppendText(out, v);
    }
    out += '}';
  }
};

void AppendText(std::string& out, const ot::Value& v) { ot::util::apply_visitor(TextVisitor{out}, v); }

// Fills the one value field that fits the type and sets vType to match. Thrift writes an optional
// field only when its __isset flag is on, so Str must set that by hand.
struct TagVisitor {
  jthrift::Tag& t;
  void Str(std::string s) const {
    t.vType = jthrift::TagType::STRING;
    t.vStr = std::move(s);  // __set_vStr would copy
    t.__isset.vStr = true;
  }
  void operator()(bool b) const {
    t.vType = jthrift::TagType::BOOL;
    t.__set_vBool(b);
  }
  void operator()(double d) const {
    t.vType = jthrift::TagType::DOUBLE;
    t.__set_vDouble(d);
  }
  void operator()(int64_t n) const {
    t.vType = jthrift::TagType::LONG;
    t.__set_vLong(n);
  }
  void operator()(uint64_t n) const {
    // The wire type is a signed 64-bit number. 9223372036854775807 still goes out as LONG;
    // 9223372036854775808 would turn negative there, so it is sent as decimal text.
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      (*this)(static_cast<int64_t>(n));
    } else {
      Str(fmt::format("{}", n));
    }
  }
  void operator()(const std::string& s) const { Str(s); }
  void operator()(ot::string_view s) const { Str(std::string(s.data(), s.size())); }
  void operator()(std::nullptr_t) const { Str("null"); }
  void operator()(const char* s) const { Str(s ? s : ""); }
  void operator()(const ot::Values& list) const {
    std::string out;
    TextVisitor{out}(list);
    Str(std::move(out));
  }
  void operator()(const ot::Dictionary& dict) const {
    std::string out;
    TextVisitor{out}(dict);
    Str(std::move(out));
  }
};

int64_t Micros(ot::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Every type other than FollowsFromRef becomes CHILD_OF. The casts to Thrift's signed fields keep
// the bits: an id of all ones travels as -1.
jthrift::SpanRef MakeRef(ot::SpanReferenceType type, const TraceIds& ids) {
  jthrift::SpanRef r;
  r.refType = type == ot::SpanReferenceType::FollowsFromRef ? jthrift::SpanRefType::FOLLOWS_FROM
                                                            : jthrift::SpanRefType::CHILD_OF;
  r.traceIdLow = static_cast<int64_t>(ids.trace_low);
  r.traceIdHigh = static_cast<int64_t>(ids.trace_high);
  r.spanId = static_cast<int64_t>(ids.span_id);
  return r;
}

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// ASCII case-insensitive equality against a lower-case `lower`.
bool EqualFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (LowerChar(s[i]) != lower[i]) return false;
  }
  return true;
}

// Filled from the last byte back, which gives big-endian order on any host: 0x0102 is written as
// six zero bytes, then 01 and 02.
void PutU64(std::ostream& out, uint64_t v) {
  char b[8];
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  out.write(b, 8);
}
void PutU32(std::ostream& out, uint32_t v) {
  char b[4];
  for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  out.write(b, 4);
}
bool GetBytes(std::istream& in, char* b, size_t n) {
  in.read(b, static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}
std::optional<uint64_t> GetU64(std::istream& in) {
  unsigned char b[8];
  if (!GetBytes(in, reinterpret_cast<char*>(b), 8)) return std::nullopt;
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}
std::optional<uint32_t> GetU32(std::istream& in) {
  unsigned char b[4];
  if (!GetBytes(in, reinterpret_cast<char*>(b), 4)) return std::nullopt;
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Bounds what a binary carrier may make us allocate.
constexpr uint32_t kMaxBinaryBaggageItems = 1024;
// Applies to each key and each value; a length of exactly 65536 is still accepted.
constexpr uint32_t kMaxBinaryBaggageText = 64 * 1024;

}  // namespace

jthrift::Tag MakeTag(std::string key, const ot::Value& v) {
  jthrift::Tag t;
  t.key = std::move(key);
  ot::util::apply_visitor(TagVisitor{t}, v);
  return t;
}

// --- SpanContext ---

SpanContext::Baggage SpanContext::baggage() const {
  std::lock_guard lk(mu_);
  return baggage_;
}

std::string SpanContext::BaggageItem(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = baggage_.find(key);
  return it == baggage_.end() ? std::string() : it->second;
}

void SpanContext::SetBaggageItem(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  baggage_[std::move(key)] = std::move(value);
}

void SpanContext::ForeachBaggageItem(
    std::function<bool(const std::string& key, const std::string& value)> f) const {
  // Walks a copy, so f may set or read baggage on this same context without deadlock; changes it
  // makes are not visited.
  for (const auto& [k, v] : baggage()) {
    if (!f(k, v)) return;
  }
}

std::unique_ptr<ot::SpanContext> SpanContext::Clone() const noexcept {
  try {
    return std::make_unique<SpanContext>(ids_, baggage());
  } catch (...) {
    return nullptr;
  }
}

// --- Span ---

Span::Span(std::shared_ptr<const TracerImpl> tracer, std::unique_ptr<SpanContext> ctx,
           std::string operation, ot::SystemTime start_system, ot::SteadyTime start_steady,
           std::vector<jthrift::SpanRef> refs, std::vector<jthrift::Tag> tags)
    : tracer_(std::move(tracer)),
      ctx_(std::move(ctx)),
      start_system_(start_system),
      start_steady_(start_steady),
      operation_(std::move(operation)),
      refs_(std::move(refs)),
      tags_(std::move(tags)) {}

// A span dropped without Finish is still finished here. The lock is released first because
// FinishWithOptions takes it again.
Span::~Span() {
  bool finished;
  {
    std::lock_guard lk(mu_);
    finished = finished_;
  }
  if (!finished) Finish();
}

const ot::Tracer& Span::tracer() const noexcept { return *tracer_; }

// Only the first call has an effect. The record is built under the lock and handed to the tracer
// after its release; an exception on the way loses the span.
void Span::FinishWithOptions(const ot::FinishSpanOptions& opts) noexcept {
  try {
    jthrift::Span out;
    {
      std::lock_guard lk(mu_);
      if (finished_) return;
      // Set before anything is moved out: from here on SetTag and LogFields discard what they get.
      finished_ = true;
      if (!ctx_->ids().Sampled()) return;
      for (const auto& rec : opts.log_records) {
        jthrift::Log log;
        log.timestamp = Micros(rec.timestamp);
        for (const auto& [k, v] : rec.fields) log.fields.push_back(MakeTag(k, v));
        logs_.push_back(std::move(log));
      }
      const TraceIds& ids = ctx_->ids();
      out.traceIdLow = static_cast<int64_t>(ids.trace_low);
      out.traceIdHigh = static_cast<int64_t>(ids.trace_high);
      out.spanId = static_cast<int64_t>(ids.span_id);
      out.parentSpanId = static_cast<int64_t>(ids.parent_id);
      out.operationName = std::move(operation_);
      out.flags = ids.flags;
      out.startTime = Micros(start_system_);
      // A default timestamp means the caller gave none. The duration comes from the steady clock,
      // so a change of the wall clock does not distort it; only startTime uses the system clock.
      auto end = opts.finish_steady_timestamp == ot::SteadyTime() ? ot::SteadyClock::now()
                                                                   : opts.finish_steady_timestamp;
      auto d = std::chrono::duration_cast<std::chrono::microseconds>(end - start_steady_).count();
      // An explicit finish time before the start gives a negative difference, which is reported as
      // 0. Fractions are cut: 1999 ns counts as 1 microsecond.
      out.duration = d < 0 ? 0 : d;
      // Assigned rather than __set_*, which copy.
      out.__isset.references = !refs_.empty();
      out.references = std::move(refs_);
      // Each flag is read before its list is moved away; afterwards the list would test as empty
      // and the field would not be sent.
      out.__isset.tags = !tags_.empty();
      out.tags = std::move(tags_);
      out.__isset.logs = !logs_.empty();
      out.logs = std::move(logs_);
    }
    tracer_->Report(std::move(out));
  } catch (...) {
    LogError("jaeger: a span could not be finished");
  }
}

void Span::SetOperationName(ot::string_view name) noexcept {
  try {
    std::lock_guard lk(mu_);
    // Unlike SetTag this does not test finished_: a reported span has already moved its name into
    // the record, so a late change is never sent.
    operation_.assign(name.data(), name.size());
  } catch (...) {
  }
}

void Span::SetTag(ot::string_view key, const ot::Value& value) noexcept {
  try {
    // Converted before locking, to hold the lock briefly. Setting a key twice appends a second tag
    // instead of replacing the first.
    auto tag = MakeTag(std::string(key.data(), key.size()), value);
    std::lock_guard lk(mu_);
    if (!finished_) tags_.push_back(std::move(tag));
  } catch (...) {
  }
}

void Span::SetBaggageItem(ot::string_view key, ot::string_view value) noexcept {
  try {
    // Guarded by the context's own lock, not the span's. A child copies the baggage when it
    // starts, so items set later do not reach it.
    ctx_->SetBaggageItem(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  } catch (...) {
  }
}

std::string Span::BaggageItem(ot::string_view key) const noexcept {
  try {
    return ctx_->BaggageItem(std::string(key.data(), key.size()));
  } catch (...) {
    return {};
  }
}

template <typename Fields>
void Span::LogFields(ot::SystemTime ts, const Fields& fields) noexcept {
  try {
    jthrift::Log log;
    // A zero timestamp, the default SystemTime, means now.
    log.timestamp = Micros(ts == ot::SystemTime() ? ot::SystemClock::now() : ts);
    for (const auto& [k, v] : fields) log.fields.push_back(MakeTag(std::string(k.data(), k.size()), v));
    std::lock_guard lk(mu_);
    if (!finished_) logs_.push_back(std::move(log));
  } catch (...) {
  }
}

void Span::Log(std::initializer_list<std::pair<ot::string_view, ot::Value>> fields) noexcept {
  LogFields(ot::SystemClock::now(), fields);
}
void Span::Log(ot::SystemTime ts, std::initializer_list<std::pair<ot::string_view, ot::Value>> fields) noexcept {
  LogFields(ts, fields);
}
void Span::Log(ot::SystemTime ts, const std::vector<std::pair<ot::string_view, ot::Value>>& fields) noexcept {
  LogFields(ts, fields);
}

// --- TracerImpl ---

TracerImpl::TracerImpl(Setup setup, const Options& opts)
    : setup_(std::move(setup)), opts_(opts), sampler_(std::make_shared<jaeger::Sampler>(opts.InitialSamplingRate)) {}

TracerImpl::~TracerImpl() { Close(); }

// Must run before spans are reported: until it has, reporter_ is null and Report counts each span
// as closed. Both objects get a pointer to counters_, so they must not outlive the tracer.
void TracerImpl::StartThreads() {
  jthrift::Process process;
  process.serviceName = setup_.service;
  process.__set_tags(setup_.process_tags);
  reporter_ = std::make_unique<Reporter>(std::move(process), setup_.agent_host, setup_.agent_port, setup_.collector,
                                         opts_, &counters_);
  const std::string& base = opts_.SamplingServerURL.empty() ? setup_.sampling_url : opts_.SamplingServerURL;
  std::string url = base + "?service=" + UrlEscape(setup_.service);
  fetcher_ = std::make_unique<SamplerFetcher>(sampler_, std::move(url), opts_, &counters_);
}

std::string TracerImpl::AgentAddress() const {
  if (setup_.agent_host.empty()) return {};
  // A colon marks an IPv6 literal, whose brackets keep the port apart: ::1 with port 6831 gives
  // [::1]:6831.
  if (setup_.agent_host.find(':') != std::string::npos) return "[" + setup_.agent_host + "]:" + setup_.agent_port;
  return setup_.agent_host + ":" + setup_.agent_port;
}

void TracerImpl::Report(jthrift::Span span) const {
  if (closed_.load(std::memory_order_acquire) || !reporter_) {
    counters_.closed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  reporter_->Report(std::move(span));
}

void TracerImpl::Close() noexcept {
  // The destructor and explicit calls may overlap: the work runs once and other callers wait for
  // it. closed_ is set first so that spans finishing from then on are counted and dropped.
  std::call_once(close_once_, [this] {
    closed_.store(true, std::memory_order_release);
    try {
      if (fetcher_) fetcher_->Close();
      if (reporter_) reporter_->Close();
    } catch (...) {
      LogError("jaeger: closing the tracer failed");
    }
  });
}

// A child takes trace id, flags and baggage from its parent, so the sampling decision is made
// once, at the root, and holds for the whole trace. A failure gives null, since nothing may be
// thrown.
std::unique_ptr<ot::Span> TracerImpl::StartSpanWithOptions(ot::string_view operation_name,
                                                           const ot::StartSpanOptions& options) const noexcept {
  try {
    const SpanContext* parent = nullptr;
    bool parent_is_child_of = false;
    std::vector<jthrift::SpanRef> refs;
    for (const auto& [type, ref] : options.references) {
      auto* ctx = dynamic_cast<const SpanContext*>(ref);
      if (ctx == nullptr) continue;  // another tracer's context: nothing to continue
      refs.push_back(MakeRef(type, ctx->ids()));
      // The parent: the first child-of reference, else the first reference of any type.
      if (parent == nullptr || (!parent_is_child_of && type == ot::SpanReferenceType::ChildOfRef)) {
        // With references A follows-from, B child-of and C child-of, A is taken first, B replaces
        // it, and C changes nothing. All three stay in refs.
        parent = ctx;
        parent_is_child_of = type == ot::SpanReferenceType::ChildOfRef;
      }
    }
    std::vector<jthrift::Tag> tags;
    TraceIds ids;
    SpanContext::Baggage baggage;
    ids.span_id = RandomId();
    if (parent != nullptr) {
      ids.trace_high = parent->ids().trace_high;
      ids.trace_low = parent->ids().trace_low;
      ids.parent_id = parent->ids().span_id;
      ids.flags = parent->ids().flags;
      baggage = parent->baggage();
    } else {
      // A root uses its span id as the low half of the trace id, and the sampler decides on that
      // id. Only a sampled root carries the sampler tags.
      ids.trace_low = ids.span_id;
      auto d = sampler_->Sample(ids.trace_low);
      if (d.sampled) {
        ids.flags = kFlagSampled;
        tags.push_back(MakeTag("sampler.type", d.type));
        tags.push_back(MakeTag("sampler.param", d.param));
      }
    }
    for (const auto& [k, v] : options.tags) tags.push_back(MakeTag(k, v));
    auto start_system = options.start_system_timestamp;
    auto start_steady = options.start_steady_timestamp;
    // Both clocks must describe the same instant, since startTime is taken from one and the
    // duration from the other. A missing one is therefore converted from the one given, not read
    // now.
    if (start_system == ot::SystemTime() && start_steady == ot::SteadyTime()) {
      start_system = ot::SystemClock::now();
      start_steady = ot::SteadyClock::now();
    } else if (start_system == ot::SystemTime()) {
      start_system = ot::convert_time_point<ot::SystemClock>(start_steady);
    } else if (start_steady == ot::SteadyTime()) {
      start_steady = ot::convert_time_point<ot::SteadyClock>(start_system);
    }
    // The span keeps the tracer alive through shared_from_this. The tracer must itself be owned by
    // a shared_ptr; otherwise this throws and the result is null.
    return std::make_unique<Span>(shared_from_this(), std::make_unique<SpanContext>(ids, std::move(baggage)),
                                  std::string(operation_name.data(), operation_name.size()), start_system,
                                  start_steady, std::move(refs), std::move(tags));
  } catch (...) {
    return nullptr;
  }
}

ot::expected<void> TracerImpl::InjectText(const ot::SpanContext& sc, const ot::TextMapWriter& writer,
                                          bool escape) const {
  auto* ctx = dynamic_cast<const SpanContext*>(&sc);
  if (ctx == nullptr) return ot::make_unexpected(ot::invalid_span_context_error);
  // The values are escaped into a new text only when asked; otherwise they are passed as they are.
  auto set = [&](ot::string_view key, const std::string& value) {
    return escape ? writer.Set(key, UrlEscape(value)) : writer.Set(key, value);
  };
  // The trace header goes first, and the first failed Set ends the call, leaving the entries
  // already written in the carrier. Baggage keys are never escaped, only values.
  auto r = set(ot::string_view(kTraceHeader.data(), kTraceHeader.size()), FormatTraceHeader(ctx->ids()));
  if (!r) return r;
  for (const auto& [k, v] : ctx->baggage()) {
    r = set(std::string(kBaggagePrefix) + k, v);
    if (!r) return r;
  }
  return {};
}

ot::expected<void> TracerImpl::Inject(const ot::SpanContext& sc, const ot::TextMapWriter& writer) const {
  return InjectText(sc, writer, false);
}

ot::expected<void> TracerImpl::Inject(const ot::SpanContext& sc, const ot::HTTPHeadersWriter& writer) const {
  return InjectText(sc, writer, true);
}

// Three outcomes: a context when a trace header parses, a null pointer without error when there is
// none, even if baggage was found, and an error when the header is malformed.
ot::expected<std::unique_ptr<ot::SpanContext>> TracerImpl::ExtractText(const ot::TextMapReader& reader,
                                                                       bool unescape) const {
  std::optional<TraceIds> ids;
  bool corrupted = false;
  SpanContext::Baggage baggage;
  // Keys match in any letter case (peers and header maps may canonicalise them); only the
  // entries that match are copied.
  auto value_of = [unescape](ot::string_view v) -> std::optional<std::string> {
    std::string text(v.data(), v.size());
    return unescape ? UrlUnescape(text) : std::optional<std::string>(std::move(text));
  };
  auto r = reader.ForeachKey([&](ot::string_view key, ot::string_view value) -> ot::expected<void> {
    std::string_view k(key.data(), key.size());
    if (EqualFold(k, kTraceHeader)) {
      auto v = value_of(value);
      // With a repeated header the last one decides, as ids and corrupted are overwritten each
      // time.
      ids = v ? ParseTraceHeader(*v) : std::nullopt;
      // Peers that inject gRPC metadata in the HTTP-header form send the value percent-encoded.
      if (!ids && v && !unescape && v->find('%') != std::string::npos) {
        // Tried only after the plain parse failed, so a value valid as it stands is not decoded.
        // In effect a%3Ab is read as a:b.
        if (auto plain = UrlUnescape(*v)) ids = ParseTraceHeader(*plain);
      }
      corrupted = !ids;
    } else if (k.size() > kBaggagePrefix.size() && EqualFold(k.substr(0, kBaggagePrefix.size()), kBaggagePrefix)) {
      // Names are stored in lower case, since the carrier may have changed their case: a name sent
      // as UserID is stored as userid. A value that cannot be unescaped is skipped without failing
      // the extraction.
      if (auto v = value_of(value)) baggage[Lower(k.substr(kBaggagePrefix.size()))] = std::move(*v);
    }
    return {};
  });
  if (!r) return ot::make_unexpected(r.error());
  if (corrupted) return ot::make_unexpected(ot::span_context_corrupted_error);
  if (!ids) return std::unique_ptr<ot::SpanContext>();
  return std::unique_ptr<ot::SpanContext>(std::make_unique<SpanContext>(*ids, std::move(baggage)));
}

ot::expected<std::unique_ptr<ot::SpanContext>> TracerImpl::Extract(const ot::TextMapReader& reader) const {
  return ExtractText(reader, false);
}

ot::expected<std::unique_ptr<ot::SpanContext>> TracerImpl::Extract(const ot::HTTPHeadersReader& reader) const {
  return ExtractText(reader, true);
}

// The binary form: trace id high, low, span id, parent id (8 bytes each, big-endian), flags
// (1 byte), the baggage count (4 bytes), then each key and value as a 4-byte length and bytes.
ot::expected<void> TracerImpl::Inject(const ot::SpanContext& sc, std::ostream& writer) const {
  auto* ctx = dynamic_cast<const SpanContext*>(&sc);
  if (ctx == nullptr) return ot::make_unexpected(ot::invalid_span_context_error);
  const TraceIds& ids = ctx->ids();
  PutU64(writer, ids.trace_high);
  PutU64(writer, ids.trace_low);
  PutU64(writer, ids.span_id);
  PutU64(writer, ids.parent_id);
  writer.put(static_cast<char>(ids.flags));
  // One copy serves both the count and the items; reading the live map twice could let another
  // thread add an item in between and make the count wrong.
  auto baggage = ctx->baggage();
  PutU32(writer, static_cast<uint32_t>(baggage.size()));
  for (const auto& [k, v] : baggage) {
    PutU32(writer, static_cast<uint32_t>(k.size()));
    writer.write(k.data(), static_cast<std::streamsize>(k.size()));
    PutU32(writer, static_cast<uint32_t>(v.size()));
    writer.write(v.data(), static_cast<std::streamsize>(v.size()));
  }
  // Stream errors are sticky, so one test covers all the writes above. A context without baggage
  // takes 32 + 1 + 4 = 37 bytes; an item k=v1 adds 4 + 1 + 4 + 2 = 11.
  if (!writer) return ot::make_unexpected(ot::invalid_carrier_error);
  return {};
}

ot::expected<std::unique_ptr<ot::SpanContext>> TracerImpl::Extract(std::istream& reader) const {
  // An empty stream means no context was sent, which is not an error; a stream that ends partway
  // is corrupted.
  if (reader.peek() == std::istream::traits_type::eof()) return std::unique_ptr<ot::SpanContext>();
  auto corrupted = [] { return ot::make_unexpected(ot::span_context_corrupted_error); };
  TraceIds ids;
  // The declarators are evaluated left to right, so this reads the fields in the order Inject
  // wrote them.
  auto hi = GetU64(reader), lo = GetU64(reader), span = GetU64(reader), parent = GetU64(reader);
  char flags = 0;
  if (!hi || !lo || !span || !parent || !reader.get(flags)) return corrupted();
  ids = {*hi, *lo, *span, *parent, static_cast<uint8_t>(flags)};
  auto count = GetU32(reader);
  if (!count || *count > kMaxBinaryBaggageItems) return corrupted();
  SpanContext::Baggage baggage;
  for (uint32_t i = 0; i < *count; ++i) {
    std::string kv[2];
    for (auto& s : kv) {
      auto n = GetU32(reader);
      if (!n || *n > kMaxBinaryBaggageText) return corrupted();
      s.resize(*n);
      if (*n && !GetBytes(reader, s.data(), *n)) return corrupted();
    }
    // A repeated key keeps its last value; unlike ExtractText, the case of the key is kept.
    baggage[std::move(kv[0])] = std::move(kv[1]);
  }
  // A zero high half alone is valid, as with 64-bit trace ids; only both halves zero or a zero
  // span id is refused.
  if ((ids.trace_high == 0 && ids.trace_low == 0) || ids.span_id == 0) return corrupted();
  return std::unique_ptr<ot::SpanContext>(std::make_unique<SpanContext>(ids, std::move(baggage)));
}

}  // namespace orvex::voduz::jaeger
