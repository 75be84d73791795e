#include "framework/voduz/codec/rawjson/rawjson.h"

#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <string_view>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "framework/broker/broker.h"
#include "framework/codec/raw_json.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"

namespace orvex::rawjson {

google::protobuf::util::JsonPrintOptions& JSONPbMarshaler() {
  static google::protobuf::util::JsonPrintOptions o;
  return o;
}

google::protobuf::util::JsonParseOptions& JSONPbUnmarshaler() {
  static google::protobuf::util::JsonParseOptions o = [] {
    google::protobuf::util::JsonParseOptions p;
    p.ignore_unknown_fields = true;
    return p;
  }();
  return o;
}

void to_json(nlohmann::json& j, const Message& m) {
  j = nlohmann::json{{"Header", m.Header}, {"Body", m.Body}};
}

void from_json(const nlohmann::json& j, Message& m) {
  m.Header.clear();
  if (auto h = j.find("Header"); h != j.end() && !h->is_null()) {
    h->get_to(m.Header);
  }
  m.Body = codec::RawMessage();
  if (auto b = j.find("Body"); b != j.end()) b->get_to(m.Body);
}

namespace {

using ProtoMessage = google::protobuf::Message;

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kGrpcProto = "application/grpc+proto";
constexpr std::string_view kBytesPlain = "application/bytes-plain";
constexpr std::string_view kProtoFrameName = "voduz.codec.Frame";

// ---- text helpers --------------------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

bool ValidUTF8(std::string_view s) {
  uint32_t r;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks (CR, LF) are skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t quad = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = Base64Value(s[i + static_cast<size_t>(k)]);
      if (v < 0) return std::nullopt;
      quad |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>((quad >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((quad >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(quad & 0xFF));
  }
  return out;
}

// A JSON string literal of `text`, escaping quotes, backslashes and non-printable characters
// (controls, DEL, C1 controls, line and paragraph separators). Nothing when `text` is not UTF-8,
// which a JSON string cannot carry.
std::optional<std::string> QuoteJSON(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  uint32_t r;
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeRune(text, i, &r);
    if (n == 0) return std::nullopt;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// The text of a JSON string literal that makes up all of `raw`; nothing when `raw` is not one.
std::optional<std::string> UnquoteJSON(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

// A body as it travels in the envelope: unquoted when it is a string literal, then
// base64-decoded when that gives UTF-8 text.
std::string EnvelopeText(std::string_view raw) {
  std::string text;
  if (auto unquoted = UnquoteJSON(raw)) {
    text = std::move(*unquoted);
  } else {
    text.assign(raw);
  }
  if (auto decoded = DecodeBase64(text); decoded && ValidUTF8(*decoded)) return std::move(*decoded);
  return text;
}

bool HasBearer(std::string_view value) { return value.find("Bearer") != std::string_view::npos; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using codec::internal::ObjectMembers;
using codec::internal::SkipSpace;

// An envelope as read from JSON: header entries and the exact text of the "Body" value.
struct RawEnvelope {
  metadata::Metadata::Map header;
  std::string body;
};

const char* JSONKind(char first) {
  switch (first) {
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// Decodes {"Header": {...}, "Body": <JSON>} (keys matched without regard to ASCII case, a later
// member replacing an earlier body and adding to the header). A JSON null gives an empty
// envelope.
Result<RawEnvelope> DecodeEnvelope(std::string_view data) {
  if (!nlohmann::json::accept(data)) {
    // Parse again only to get the library's description of the fault.
    try {
      const nlohmann::json describe = nlohmann::json::parse(data);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    return Error::New("json: invalid JSON text");
  }
  RawEnvelope env;
  const size_t start = SkipSpace(data, 0);
  if (data[start] == 'n') return env;
  if (data[start] != '{') {
    return Errorf("json: cannot unmarshal {} into rawjson.Message", JSONKind(data[start]));
  }
  for (auto& m : ObjectMembers(data)) {
    if (EqualFoldASCII(m.key, "Header")) {
      const nlohmann::json h = nlohmann::json::parse(m.value);
      if (h.is_null()) {
        env.header.clear();
        continue;
      }
      if (!h.is_object()) {
        return Errorf("json: cannot unmarshal {} into field Message.Header",
                      JSONKind(m.value.front()));
      }
      for (const auto& [k, v] : h.items()) {
        if (v.is_null()) {
          env.header[k] = "";
        } else if (v.is_string()) {
          env.header[k] = v.get<std::string>();
        } else {
          return Errorf("json: cannot unmarshal {} into field Message.Header of type string",
                        v.type_name());
        }
      }
    } else if (EqualFoldASCII(m.key, "Body")) {
      env.body.assign(m.value);
    }
  }
  return env;
}

// ---- encoding --------------------------------------------------------------------------------

void LogMarshaled(const std::string& text) {
  auto l = logger::DefaultLogger();
  if (l && l->V(logger::DebugLevel)) l->Debugf(orvex::Background(), "marshaled msg: {}", text);
}

// Header maps sort their keys; values that are not UTF-8 get replacement characters, as a JSON
// encoder must.
std::string HeaderJSON(const std::map<std::string, std::string>& header) {
  return nlohmann::json(header).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::string> SortedHeader(const metadata::Metadata& md, bool drop_bearer) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : md) {
    if (!drop_bearer || !HasBearer(v)) out.emplace(k, v);
  }
  return out;
}

// {"Header":{...},"Body":<body>}; the body must be JSON text and is embedded as it is.
Result<std::string> RecordJSON(const std::map<std::string, std::string>& header,
                               const std::string& body_json) {
  if (!nlohmann::json::accept(body_json)) {
    return Error::New("json: error calling MarshalJSON for Body: body is not JSON text");
  }
  std::string out = "{\"Header\":";
  out += HeaderJSON(header);
  out += ",\"Body\":";
  out += body_json;
  out += '}';
  return out;
}

Result<std::string> BrokerRecordJSON(const broker::Message& m) {
  return RecordJSON(SortedHeader(m.Header, false), m.Body.MarshalJSON());
}

Result<std::string> MarshalBroker(const broker::Message& m) {
  if (m.Header.Len() == 0) return m.Body.bytes();
  const auto& raw = m.Header.Raw();
  const auto ct = raw.find(std::string(kContentType));
  Result<std::string> out = std::string();
  if (ct != raw.end() && ct->second == kGrpcProto) {
    out = BrokerRecordJSON(m);
  } else if (ct != raw.end() && ct->second == kBytesPlain) {
    out = m.Body.bytes();
  } else {
    auto quoted = QuoteJSON(EnvelopeText(m.Body.bytes()));
    if (!quoted) return Error::New("rawjson: broker message body is not UTF-8 text");
    out = RecordJSON(SortedHeader(m.Header, true), *quoted);
  }
  if (out.ok()) LogMarshaled(*out);
  return out;
}

Error ProtoStatusError(const google::protobuf::util::Status& s) {
  return Error::New(std::string(s.message()));
}

Error RequiredFieldError(const ProtoMessage& m) {
  return Errorf("proto: required field {} not set", m.InitializationErrorString());
}

// The protobuf JSON mapping of this library version fails some internal checks on malformed
// input (an Any holding a well-known type with a bad value followed by another member); such a
// check throws instead of returning an error, and must not end the process. The library logs it
// to standard error first.
Result<std::string> ProtoJSON(const ProtoMessage& m) {
  if (!m.IsInitialized()) return RequiredFieldError(m);
  std::string out;
  try {
    auto st = google::protobuf::util::MessageToJsonString(m, &out, JSONPbMarshaler());
    if (!st.ok()) return ProtoStatusError(st);
  } catch (const std::exception&) {
    return Errorf("proto: cannot encode {} as JSON", m.GetTypeName());
  }
  return out;
}

// The library refuses messages that miss required fields with its own text. The message is
// left as it was when the text does not decode.
Error ProtoFromJSON(const std::string& data, ProtoMessage* m,
                    const google::protobuf::util::JsonParseOptions& opts) {
  try {
    auto st = google::protobuf::util::JsonStringToMessage(data, m, opts);
    if (!st.ok()) return ProtoStatusError(st);
  } catch (const std::exception&) {
    return Errorf("proto: invalid JSON for {}", m->GetTypeName());
  }
  return {};
}

// The data field of a voduz.codec.Frame, found by the message's full name so that any build of
// that message counts.
const google::protobuf::FieldDescriptor* ProtoFrameData(const ProtoMessage& m) {
  const auto* d = m.GetDescriptor();
  if (d->full_name() != kProtoFrameName) return nullptr;
  const auto* f = d->FindFieldByNumber(1);
  if (f == nullptr || f->type() != google::protobuf::FieldDescriptor::TYPE_BYTES ||
      f->is_repeated()) {
    return nullptr;
  }
  return f;
}

// The bytes of a frame of either kind, or nothing when `msg` is not a frame.
std::optional<std::string> FrameData(const codec::AnyConstRef& msg) {
  if (const auto* f = msg.Get<codec::Frame>()) return f->Data;
  if (const ProtoMessage* m = msg.Proto()) {
    if (const auto* field = ProtoFrameData(*m)) {
      return m->GetReflection()->GetString(*m, field);
    }
  }
  return std::nullopt;
}

// Stores `data` into a frame of either kind; false when `msg` is not a frame.
bool SetFrameData(const codec::AnyRef& msg, std::string& data) {
  if (auto* f = msg.Get<codec::Frame>()) {
    f->Data = std::move(data);
    return true;
  }
  if (ProtoMessage* m = msg.Proto()) {
    if (const auto* field = ProtoFrameData(*m)) {
      m->GetReflection()->SetString(m, field, std::move(data));
      return true;
    }
  }
  return false;
}

// The plain JSON text of a message that is not a frame.
Result<std::string> PlainJSON(const codec::AnyConstRef& msg) {
  if (msg.IsAbsent()) return std::string("null");
  if (const auto* b = msg.Get<broker::Message>()) return BrokerRecordJSON(*b);
  if (const ProtoMessage* m = msg.Proto()) return ProtoJSON(*m);
  return msg.ToJSON();
}

std::string InvalidMessageName(const codec::AnyRefBase& msg) {
  return msg.IsAbsent() ? std::string("<nil>") : msg.TypeName();
}

// Passes reads through to another stream buffer and keeps a copy of every character taken, so
// that the text of a value parsed from a stream is known afterwards.
class RecordingBuf final : public std::streambuf {
 public:
  explicit RecordingBuf(std::streambuf* source) : source_(source) {}
  const std::string& Taken() const { return taken_; }

 protected:
  int_type underflow() override { return source_->sgetc(); }
  int_type uflow() override {
    const int_type c = source_->sbumpc();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      taken_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }

 private:
  std::streambuf* source_;
  std::string taken_;
};

void StoreEnvelope(broker::Message& b, RawEnvelope env, bool all_headers) {
  metadata::Metadata::Map header;
  for (auto& [k, v] : env.header) {
    if (all_headers || !HasBearer(v)) header.emplace(k, std::move(v));
  }
  b.Header = metadata::Metadata(std::move(header));
  b.Body = codec::RawMessage(std::move(env.body));
}

}  // namespace

Result<std::string> Codec::Marshal(codec::AnyConstRef msg,
                                   const std::vector<codec::Option>&) const {
  if (auto data = FrameData(msg)) return std::move(*data);
  if (const auto* b = msg.Get<broker::Message>()) return MarshalBroker(*b);
  if (const ProtoMessage* m = msg.Proto()) {
    auto out = ProtoJSON(*m);
    if (out.ok()) LogMarshaled(*out);
    return out;
  }
  return PlainJSON(msg);
}

Error Codec::ReadBody(std::istream& r, codec::AnyRef msg) const {
  if (msg.IsAbsent()) return {};
  // Frames, protobuf messages and broker messages take the whole body.
  if (msg.Is<codec::Frame>() || msg.Proto() != nullptr || msg.Is<broker::Message>()) {
    auto data = codec::ReadAll(r);
    if (!data.ok()) return data.error();
    if (SetFrameData(msg, *data)) return {};
    if (ProtoMessage* m = msg.Proto()) {
      return ProtoFromJSON(*data, m, google::protobuf::util::JsonParseOptions());
    }
    auto env = DecodeEnvelope(*data);
    if (!env.ok()) return env.error();
    StoreEnvelope(*msg.Get<broker::Message>(), std::move(env).value(), true);
    return {};
  }
  if (!msg.CanDecodeJSON()) {
    return Errorf("json: cannot unmarshal into value of type {}", msg.TypeName());
  }
  if (r.rdbuf() == nullptr) return Error::New("read error");
  // One JSON value: what follows it stays in the stream. Its text is kept for the frames in it.
  RecordingBuf recorder(r.rdbuf());
  std::istream in(&recorder);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    if (in.eof()) r.setstate(std::ios::eofbit);
    if (r.bad()) return Error::New("read error");
    return Error::New(e.what());
  }
  if (in.eof()) r.setstate(std::ios::eofbit);
  codec::internal::RawDecodeScope source(recorder.Taken(), j);
  return msg.FromJSON(j);
}

Error Codec::ReadHeader(std::istream&, codec::Message*, codec::MessageType) const { return {}; }

Error Codec::Unmarshal(std::string data, codec::AnyRef msg,
                       const std::vector<codec::Option>&) const {
  if (SetFrameData(msg, data)) return {};
  if (ProtoMessage* m = msg.Proto()) return ProtoFromJSON(data, m, JSONPbUnmarshaler());
  if (auto* b = msg.Get<broker::Message>()) {
    auto env = DecodeEnvelope(data);
    if (!env.ok()) return env.error();
    const auto ct = env->header.find(std::string(kContentType));
    const bool record = ct != env->header.end() && ct->second == kGrpcProto;
    if (!record) env->body = EnvelopeText(env->body);
    StoreEnvelope(*b, std::move(env).value(), record);
    return {};
  }
  if (msg.CanDecodeJSON()) return msg.FromJSON(std::string_view(data));
  return Errorf("invalid message: {}", InvalidMessageName(msg));
}

Error Codec::Write(std::ostream& w, codec::Message*, codec::AnyConstRef msg) const {
  if (msg.IsAbsent()) return {};
  if (auto data = FrameData(msg)) return codec::WriteAll(w, *data);
  auto text = PlainJSON(msg);
  if (!text.ok()) return text.error();
  text->push_back('\n');
  return codec::WriteAll(w, *text);
}

std::shared_ptr<Codec> NewCodec(const std::vector<codec::Option>&) {
  return std::make_shared<Codec>();
}

}  // namespace orvex::rawjson
