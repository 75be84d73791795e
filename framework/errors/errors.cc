#include "framework/errors/errors.h"

#include <stdexcept>
#include <vector>

#include "framework/base/result.h"
#include "framework/codec/json.h"

namespace orvex::errors {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at the front of `s` (non-empty). An invalid or truncated
// sequence, an overlong form or a surrogate decodes as U+FFFD of width 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail the range tests below.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Also does the bounds check, so a sequence cut off by the end of the input fails here before
  // its missing byte is read.
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. Example:
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte is narrowed for two leads: after 0xE0 a byte below 0xA0 would encode a value
    // under 0x800 (overlong), and after 0xED one above 0x9F would land in the surrogates from
    // 0xD800.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)),
              3};
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Same idea for four bytes: after 0xF0 a second byte below 0x90 would be overlong, and after
    // 0xF4 one above 0x8F would pass U+10FFFF, the last code point.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                    ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
    }
  }
  // Width 1 makes the caller retry at the very next byte, so E2 82 41 yields two replacement
  // characters and then 'A'.
  return {kReplacement, 1};
}

// Calls fn(rune, bytes) for each character of `s`; `bytes` is the valid encoding of the rune
// (the replacement character's for an invalid byte).
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // The width tells the cases apart: a genuine U+FFFD in the input takes three bytes, a decoding
    // failure is reported with width 1.
    const bool invalid = r == kReplacement && n == 1;
    fn(r, invalid ? kReplacementBytes : s.substr(0, n));
    s.remove_prefix(n);
  }
}

// The text-form escaping: a backslash before '"', '\'' and '\\', nothing else.
void AppendTextField(std::string& out, std::string_view field) {
  ForEachRune(field, [&](char32_t r, std::string_view bytes) {
    if (r == '"' || r == '\'' || r == '\\') out.push_back('\\');
    out.append(bytes);
  });
}

// Valid JSON string content, HTML-safe. For a field without apostrophes and control characters
// this is AppendTextField's output with the HTML-safe escapes applied.
void AppendJSONField(std::string& out, std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  ForEachRune(field, [&](char32_t r, std::string_view bytes) {
    // The named escapes return early, so newline, carriage return and tab never reach the generic
    // control-character branch below, which would also match them.
    switch (r) {
      case '"': out.append("\\\""); return;
      case '\\': out.append("\\\\"); return;
      case '\n': out.append("\\n"); return;
      case '\r': out.append("\\r"); return;
      case '\t': out.append("\\t"); return;
      case 0x2028: out.append("\\u2028"); return;
      case 0x2029: out.append("\\u2029"); return;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      out.append("\\u00");
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
      return;
    }
    out.append(bytes);
  });
}

template <typename AppendField>
std::string Render(const Error& e, AppendField append) {
  std::string out;
  // 42 is the length of the fixed parts plus a one-digit code. It is only a capacity hint; escapes
  // or a longer code make the string grow.
  out.reserve(42 + e.ID.size() + e.Detail.size() + e.Status.size());
  out.append(R"({"Id":")");
  append(out, e.ID);
  out.append(R"(","Detail":")");
  append(out, e.Detail);
  out.append(R"(","Status":")");
  append(out, e.Status);
  out.append(R"(","Code":)");
  out.append(fmt::format_int(e.Code).str());
  out.push_back('}');
  return out;
}

// Copies `s` with each invalid byte replaced. The result can be longer than the input, since one
// bad byte becomes three.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t, std::string_view bytes) { out.append(bytes); });
  return out;
}

// Pieces of `s` between separators, empty ones dropped.
std::vector<std::string_view> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t at = s.find(sep);
    // When no separator is left, `at` is npos and substr takes the whole rest. The pieces are
    // views into the caller's buffer and must not outlive it.
    std::string_view piece = s.substr(0, at);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Strips every quote at both ends, not just one pair, so a value of two quotes becomes empty.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A base-10 32-bit integer with an optional sign. The digits are read left to right, so a value
// that overflows before a bad character is out of range, one with a bad character first is
// invalid syntax.
Result<int32_t> ParseCode(std::string_view value) {
  const auto fail = [&](std::string_view reason) {
    return orvex::Error::New(fmt::format("parsing {:?}: {}", value, reason));
  };
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  constexpr uint64_t kMax32 = 0xFFFFFFFFu;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps n small enough that the next multiplication by ten cannot
    // wrap 64 bits. It also decides which error wins: "4294967296x" is out of range, while
    // "2147483648x" reaches the 'x' and is invalid syntax.
    if (n > kMax32) return fail("value out of range");
  }
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. The
  // negation below is done in 64 bits because 2147483648 does not fit int32_t.
  if (negative ? n > kLimit : n >= kLimit) return fail("value out of range");
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n));
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One JSON value, white space around it allowed. nlohmann skips a leading byte-order mark,
// which is not JSON, so that is refused here.
bool IsOneJSONValue(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  return nlohmann::json::accept(text.begin(), text.end());
}

// Reads the fields of a JSON object into `rec`, in the text's order: "Id"/"id", "Detail"/"detail",
// "Status"/"status" and "Code"/"code" (a base-10 32-bit integer, bare or quoted); other keys,
// null and empty values are skipped, and a value that is not a string keeps its JSON text. A
// code that is not such an integer fails at once, keeping the fields read before it. A value
// that is not an object has no fields.
orvex::Error ReadObject(const nlohmann::ordered_json& j, Error& rec) {
  if (!j.is_object()) return {};
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.empty()) continue;
    if (key == "id" || key == "Id") {
      rec.ID = text;
    } else if (key == "detail" || key == "Detail") {
      rec.Detail = text;
    } else if (key == "status" || key == "Status") {
      rec.Status = text;
    } else if (key == "code" || key == "Code") {
      Result<int32_t> code = ParseCode(text);
      if (!code.ok()) return code.error();
      rec.Code = *code;
    }
  }
  return {};
}

}  // namespace

std::string Error::Text() const { return Render(*this, AppendJSONField); }

void Error::Reset() {
  ID.clear();
  Detail.clear();
  Status.clear();
  Code = 0;
}

std::string Error::String() const { return Render(*this, AppendTextField); }

orvex::Error Error::Unmarshal(std::string_view data) {
  // The length check also keeps `size() - 2` on the next line from wrapping around. The shortest
  // text Render produces has 42 bytes and passes.
  if (data.size() <= 40) return orvex::Error::New("invalid data");
  data = data.substr(1, data.size() - 2);
  for (std::string_view piece : SplitNonEmpty(data, ',')) {
    const std::vector<std::string_view> parts = SplitNonEmpty(piece, ':');
    // The bound keeps parts[i + 1] in range, and a piece with fewer than two parts is skipped. For
    // "Code":400 there are two parts, so one pass runs with i = 0.
    for (size_t i = 0; i < parts.size() / 2;) {
      const std::string_view value = TrimQuotes(parts[i + 1]);
      if (value.empty()) {
        i += 2;
        continue;
      }
      const std::string_view key = parts[i];
      if (key == R"("id")" || key == R"("Id")") {
        ID = value;
      } else if (key == R"("detail")" || key == R"("Detail")") {
        Detail = value;
      } else if (key == R"("status")" || key == R"("Status")") {
        Status = value;
      } else if (key == R"("code")" || key == R"("Code")") {
        Result<int32_t> code = ParseCode(value);
        if (!code.ok()) return code.error();
        Code = *code;
      }
      i += 3;
    }
  }
  return {};
}

// The returned view points at a string literal and stays valid for the whole run. Unlisted codes,
// such as 306, give an empty view.
std::string_view StatusText(int32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

orvex::Error New(std::string id, std::string detail, int32_t code) {
  return orvex::Error::Make<Error>(std::move(id), std::move(detail),
                                   std::string(StatusText(code)), code);
}

Error Parse(std::string_view text) {
  Error rec;
  const std::string_view value = TrimJSONSpace(text);
  if (!IsOneJSONValue(text) || value.size() <= 40) {
    rec.Detail = std::string(text);
    return rec;
  }
  const auto j = nlohmann::ordered_json::parse(value.begin(), value.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || ReadObject(j, rec)) rec.Detail = std::string(text);
  return rec;
}

orvex::Error FromError(const orvex::Error& err) {
  if (!err) return {};
  // The cast looks only at the outermost payload; returning `err` itself keeps the existing record
  // instead of rendering and rereading it.
  if (dynamic_cast<const Error*>(err.value()) != nullptr) return err;
  return orvex::Error::Make<Error>(Parse(err.Text()));
}

void to_json(nlohmann::json& j, const Error& e) {
  // The fields are cleaned first because nlohmann's dump throws by default on a string that is not
  // valid UTF-8.
  j = nlohmann::json{{"Id", ValidUTF8(e.ID)},
                     {"Detail", ValidUTF8(e.Detail)},
                     {"Status", ValidUTF8(e.Status)},
                     {"Code", e.Code}};
}

void from_json(const nlohmann::json& j, Error& e) {
  if (j.dump().size() <= 40) throw std::runtime_error("invalid data");
  if (orvex::Error err = ReadObject(nlohmann::ordered_json(j), e)) throw std::runtime_error(err.Text());
}

}  // namespace orvex::errors
