/*
 * Holds the codec options, the stream helpers, the JSON hooks of Frame and RawMessage, and the
 * default codec. NoopCodec tests a message for the forms it can pass through and falls back to
 * JSON only when none fits, so the order of those tests decides the result. Options are resolved
 * once, when a codec is built. One process-wide slot builds the default codec on demand and lets
 * SetDefaultCodec replace it.
 */
#include "framework/codec/codec.h"
#include "framework/base/default_slot.h"
#include "framework/codec/json.h"
#include "framework/codec/raw_json.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>

namespace orvex::codec {

const Error& ErrInvalidMessage() {
  // Built on the first call, with thread-safe initialisation, and the same object afterwards, so
  // the returned reference can be kept.
  static const Error e = Error::New("invalid message");
  return e;
}

const Error& ErrUnknownContentType() {
  static const Error e = Error::New("unknown content-type");
  return e;
}

// Within a codec's encoding the bytes are embedded as they are, elsewhere parsed into the tree;
// within a codec's decoding from text the value's exact text is kept, elsewhere its dump.
void to_json(nlohmann::json& j, const Frame& f) {
  // Here parse throws when Data is not JSON, empty Data included, and the exception goes on to the
  // caller of to_json.
  if (!internal::EmbedRaw(j, f.Data)) j = nlohmann::json::parse(f.Data);
}
void from_json(const nlohmann::json& j, Frame& f) {
  if (auto raw = internal::RawTextOf(j)) {
    f.Data.assign(raw->data(), raw->size());
  } else {
    f.Data = j.dump();
  }
}
void to_json(nlohmann::json& j, const RawMessage& m) {
  const std::string text = m.MarshalJSON();
  if (!internal::EmbedRaw(j, text)) j = nlohmann::json::parse(text);
}
void from_json(const nlohmann::json& j, RawMessage& m) {
  // RawMessage::UnmarshalJSON never fails.
  if (auto raw = internal::RawTextOf(j)) {
    (void)m.UnmarshalJSON(*raw);
  } else {
    (void)m.UnmarshalJSON(j.dump());
  }
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Meter = meter::DefaultMeter();
  o.Logger = logger::DefaultLogger();
  o.Tracer = tracer::DefaultTracer();
  o.Context = orvex::Background();
  o.TagName = std::string(DefaultTagName);
  o.MaxMsgSize = DefaultMaxMsgSize;
  // Options run after the defaults and in list order, so the last one wins: MaxMsgSize(1) then
  // MaxMsgSize(2) leaves 2. Calling an empty std::function would throw, hence the test.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

// The closure copies m on each call instead of moving it out, because one Option may be applied
// many times.
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Context(orvex::Context ctx) {
  return [ctx = std::move(ctx)](Options& o) { o.Context = ctx; };
}
Option TagName(std::string name) {
  return [name = std::move(name)](Options& o) { o.TagName = name; };
}
Option MaxMsgSize(int64_t n) {
  return [n](Options& o) { o.MaxMsgSize = n; };
}

Result<std::string> ReadAll(std::istream& r) {
  std::string out;
  char buf[4096];
  // The last read usually comes up short and sets eofbit and failbit, yet gcount still counts its
  // bytes: 5000 bytes arrive as 4096 and then 904.
  while (r.good()) {
    r.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(r.gcount()));
  }
  // Reaching the end sets failbit too, so only badbit can mark a real error.
  if (r.bad()) return Error::New("read error");
  return out;
}

Error WriteAll(std::ostream& w, std::string_view data) {
  w.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!w) return Error::New("write error");
  return {};
}

namespace {

// Copies as much of `data` as fits into a caller's fixed buffer.
template <typename Byte>
bool CopyIntoSpan(const AnyRef& msg, const std::string& data) {
  // False means only that msg is no such span, so the caller tries the next type. With room for 3,
  // 5 bytes are cut to 3 and still give true; shorter data leaves the span's tail untouched.
  auto* span = msg.Get<std::span<Byte>>();
  if (span == nullptr) return false;
  const size_t n = std::min(span->size(), data.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(span->data(), data.data(), n);
  return true;
}

// Stores `data` into a growable byte container (std::string or a byte vector).
bool AssignBytes(const AnyRef& msg, std::string& data) {
  // Only this branch moves from data. When no type matches, data is intact, and both ReadBody and
  // Unmarshal rely on that for their next attempts.
  if (auto* s = msg.Get<std::string>()) {
    *s = std::move(data);
  } else if (auto* v = msg.Get<std::vector<char>>()) {
    v->assign(data.begin(), data.end());
  } else if (auto* v8 = msg.Get<std::vector<uint8_t>>()) {
    v8->assign(data.begin(), data.end());
  } else if (auto* vb = msg.Get<std::vector<std::byte>>()) {
    vb->resize(data.size());
    if (!data.empty()) std::memcpy(vb->data(), data.data(), data.size());
  } else {
    return false;
  }
  return true;
}

class NoopCodec final : public Codec {
 public:
  explicit NoopCodec(Options opts) : opts_(std::move(opts)) {}

  Result<std::string> Marshal(AnyConstRef msg, const std::vector<Option>&) const override {
    if (msg.IsAbsent()) return std::string();
    if (auto bytes = msg.Bytes()) return std::string(*bytes);
    // Data need not be JSON, so a Frame must be caught before ToJSON, which would embed it as JSON
    // text.
    if (auto* f = msg.Get<Frame>()) return f->Data;
    if (auto* m = msg.Get<Message>()) return m->Body;
    return msg.ToJSON();
  }

  Error ReadBody(std::istream& r, AnyRef msg) const override {
    auto data = ReadAll(r);
    if (!data.ok()) return data.error();
    if (msg.IsAbsent()) return {};
    if (AssignBytes(msg, *data)) return {};
    if (auto* f = msg.Get<Frame>()) {
      f->Data = std::move(*data);
      return {};
    }
    return msg.FromJSON(std::string_view(*data));
  }

  Error ReadHeader(std::istream&, Message*, MessageType) const override { return {}; }

  std::string String() const override { return "noop"; }

  Error Unmarshal(std::string data, AnyRef msg, const std::vector<Option>&) const override {
    if (msg.IsAbsent()) return {};
    if (CopyIntoSpan<char>(msg, data) || CopyIntoSpan<uint8_t>(msg, data) ||
        CopyIntoSpan<std::byte>(msg, data)) {
      return {};
    }
    if (AssignBytes(msg, data)) return {};
    if (auto* f = msg.Get<Frame>()) {
      f->Data = std::move(data);
      return {};
    }
    if (auto* m = msg.Get<Message>()) {
      m->Body = std::move(data);
      return {};
    }
    return msg.FromJSON(std::string_view(data));
  }

  Error Write(std::ostream& w, Message*, AnyConstRef msg) const override {
    if (msg.IsAbsent()) return {};
    if (auto bytes = msg.Bytes()) return WriteAll(w, *bytes);
    if (auto* f = msg.Get<Frame>()) return WriteAll(w, f->Data);
    // Encoding finishes before the first byte is written, so a failure here leaves w untouched.
    auto text = msg.ToJSON();
    if (!text.ok()) return text.error();
    return WriteAll(w, *text);
  }

 private:
  Options opts_;
};

orvex::DefaultSlot<Codec>& Slot() {
  static orvex::DefaultSlot<Codec> slot([]() -> std::shared_ptr<Codec> { return NewCodec(); });
  return slot;
}

}  // namespace

std::shared_ptr<Codec> NewCodec(const std::vector<Option>& opts) {
  return std::make_shared<NoopCodec>(NewOptions(opts));
}

std::shared_ptr<Codec> DefaultCodec() {
  // The returned shared pointer keeps its codec alive even if SetDefaultCodec replaces it
  // meanwhile.
  return Slot().Get();
}

void SetDefaultCodec(std::shared_ptr<Codec> c) {
  Slot().Set(std::move(c));
}

}  // namespace orvex::codec
