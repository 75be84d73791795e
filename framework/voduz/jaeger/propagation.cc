/*
 * Converts Jaeger trace headers and baggage values between text and plain values. ParseTraceHeader
 * splits the text at colons, checks each field's length and digits, and fills a TraceIds only if
 * the whole header is usable; FormatTraceHeader writes one back. UrlEscape and UrlUnescape work on
 * whole strings and know nothing of the header layout, so an escaped header has to be unescaped
 * before it is parsed. Nothing here keeps state between calls, and bad input gives nullopt instead
 * of an exception.
 */
#include "framework/voduz/jaeger/propagation.h"

#include <fmt/format.h>

#include <array>

namespace orvex::voduz::jaeger {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 16 hex digits.
std::optional<uint64_t> ParseHex64(std::string_view s) {
  // Sixteen digits fill 64 bits exactly, so the shift below never pushes a digit out.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::optional<TraceIds> ParseTraceHeader(std::string_view text) {
  std::array<std::string_view, 4> parts;
  size_t n = 0;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final field just
  // as a colon would.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      if (n == parts.size()) return std::nullopt;
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != parts.size()) return std::nullopt;

  TraceIds ids;
  std::string_view trace = parts[0];
  if (trace.empty() || trace.size() > 32) return std::nullopt;
  // The last 16 digits are the low half: "1ffffffffffffffff" splits into high 1 and low
  // ffffffffffffffff.
  if (trace.size() > 16) {
    auto high = ParseHex64(trace.substr(0, trace.size() - 16));
    auto low = ParseHex64(trace.substr(trace.size() - 16));
    if (!high || !low) return std::nullopt;
    ids.trace_high = *high;
    ids.trace_low = *low;
  } else {
    auto low = ParseHex64(trace);
    if (!low) return std::nullopt;
    ids.trace_low = *low;
  }
  auto span = ParseHex64(parts[1]);
  auto parent = ParseHex64(parts[2]);
  // At most two flag digits means at most 0xff, so the narrowing to uint8_t below loses nothing.
  if (!span || !parent || parts[3].empty() || parts[3].size() > 2) return std::nullopt;
  auto flags = ParseHex64(parts[3]);
  if (!flags) return std::nullopt;
  ids.span_id = *span;
  ids.parent_id = *parent;
  ids.flags = static_cast<uint8_t>(*flags);
  if ((ids.trace_high == 0 && ids.trace_low == 0) || ids.span_id == 0) return std::nullopt;
  return ids;
}

std::string TraceIdText(const TraceIds& ids) {
  if (ids.trace_high != 0) return fmt::format("{:x}{:016x}", ids.trace_high, ids.trace_low);
  return fmt::format("{:x}", ids.trace_low);
}

std::string SpanIdText(uint64_t id) { return fmt::format("{:x}", id); }

std::string FormatTraceHeader(const TraceIds& ids) {
  return fmt::format("{}:{:x}:{:x}:{:x}", TraceIdText(ids), ids.span_id, ids.parent_id, ids.flags);
}

std::string UrlEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // Unsigned, so that a byte such as 0xC3 gives table index 12 and not a negative one.
  for (unsigned char c : in) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> UrlUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexDigit(in[i + 1]);
      int lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvex::voduz::jaeger
