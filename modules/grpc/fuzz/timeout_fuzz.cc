// Fuzzes the "timeout" header parser against a digit-by-digit reading with overflow checks, and
// the deadline built from its result, which must saturate instead of overflowing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cmake/fuzz_check.h"
#include "framework/base/deadline.h"
#include "modules/grpc/internal/wire.h"

namespace {

// The count of a text of decimal digits when it fits in 64 bits.
std::optional<uint64_t> Reference(std::string_view in) {
  if (in.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : in) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using std::chrono::nanoseconds;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<nanoseconds> got = orvex::grpcserver::ParseTimeoutHeader(in);
  const std::optional<uint64_t> want = Reference(in);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return 0;
  FUZZ_CHECK(got->count() >= 0);
  if (*want > static_cast<uint64_t>(INT64_MAX)) {
    FUZZ_CHECK(*got == nanoseconds::max());
  } else {
    FUZZ_CHECK(static_cast<uint64_t>(got->count()) == *want);
  }
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = orvex::DeadlineAfter(*got, now);
  FUZZ_CHECK(deadline >= now);
  if (*got == nanoseconds::max()) FUZZ_CHECK(deadline == std::chrono::steady_clock::time_point::max());
  return 0;
}
