#include "modules/grpc/internal/wire.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace orvex::grpcserver {

std::optional<std::chrono::nanoseconds> ParseTimeoutHeader(std::string_view text) {
  uint64_t count = 0;
  const char* end = text.data() + text.size();
  // from_chars reads no sign and no space for an unsigned type, and fails past 2^64-1.
  auto [stop, ec] = std::from_chars(text.data(), end, count);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  if (count > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(count));
}

std::chrono::nanoseconds SaturatingNanoseconds(int64_t seconds, int32_t nanos) {
  using std::chrono::nanoseconds;
  int64_t whole;
  int64_t sum;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &whole) || __builtin_add_overflow(whole, int64_t{nanos}, &sum)) {
    return seconds < 0 ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(sum);
}

std::string_view OutgoingHeaderFault(std::string_view key, std::string_view value) {
  if (key.empty()) return "empty key";
  for (char c : key) {
    const bool legal = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!legal) return "illegal key";
  }
  if (key.starts_with("grpc-")) return "reserved key";
  // The library's own limit on one entry's length.
  if (key.size() >= std::numeric_limits<uint32_t>::max() || value.size() >= std::numeric_limits<uint32_t>::max()) {
    return "entry too long";
  }
  // The library takes a key as binary only when something precedes "-bin".
  if (key.size() > 4 && key.ends_with("-bin")) return {};
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return "illegal value";
  }
  return {};
}

}  // namespace orvex::grpcserver
