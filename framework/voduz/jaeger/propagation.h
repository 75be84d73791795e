// Jaeger's native trace-context text: "uber-trace-id" = "{trace-id}:{span-id}:{parent-id}:{flags}"
// in lower-case hex without padding (a 64- or 128-bit trace id), and "uberctx-KEY" baggage.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::voduz::jaeger {

inline constexpr std::string_view kTraceHeader = "uber-trace-id";
inline constexpr std::string_view kBaggagePrefix = "uberctx-";

inline constexpr uint8_t kFlagSampled = 0x01;
inline constexpr uint8_t kFlagDebug = 0x02;

struct TraceIds {
  uint64_t trace_high = 0;  // 0 for a 64-bit trace id
  uint64_t trace_low = 0;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;  // 0 for a root span
  uint8_t flags = 0;

  bool Sampled() const { return (flags & kFlagSampled) != 0; }
  friend bool operator==(const TraceIds&, const TraceIds&) = default;
};

// Parses the trace header's value. Nothing for anything but exactly four ':'-separated fields
// of hex digits (trace id 1-32 digits, span and parent id 1-16, flags 1-2), or for a zero trace
// id or span id: such a header names no usable parent.
std::optional<TraceIds> ParseTraceHeader(std::string_view text);

// The header value of `ids`: the trace id as "%x" of the low half, or "%x%016x" with a high half.
std::string FormatTraceHeader(const TraceIds& ids);

// The trace id alone as FormatTraceHeader writes it; the span id as "%x".
std::string TraceIdText(const TraceIds& ids);
std::string SpanIdText(uint64_t id);

// Percent-encoding of header values (RFC 3986 unreserved characters kept), and its inverse
// ('+' read as a space); nothing for a malformed escape.
std::string UrlEscape(std::string_view in);
std::optional<std::string> UrlUnescape(std::string_view in);

}  // namespace orvex::voduz::jaeger
