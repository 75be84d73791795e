#include "modules/kafka/kafka.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>

namespace orvex::kafka {

namespace {

__extension__ typedef unsigned __int128 Uint128;  // g++ and clang: a product of 35 and 53 bits

constexpr std::chrono::nanoseconds kMin = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(1);

// A uniform draw from [0, 1): 53 random bits as a double's fraction (never 1.0, which the
// standard real distributions may round to).
double Draw() {
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

std::chrono::nanoseconds RetryBackoff(int failures, double r) {
  if (failures <= 0) return kMin;
  if (failures > 10) return kMax;
  if (!(r >= 0)) r = 0;  // NaN too
  r = std::min(r, std::nextafter(1.0, 0.0));
  // (0.8 + 0.4r) * base, truncated, in exact integers: base * 4/5 + floor(base * 2/5 * r), with
  // r taken as a 53-bit fraction u / 2^53 (exact for every double in [0, 1)). Floating point
  // would round the largest draws up to the excluded 1.2 * base.
  const int64_t base = kMin.count() << (failures - 1);
  const auto u = static_cast<uint64_t>(std::ldexp(r, 53));
  const int64_t extra =
      static_cast<int64_t>((static_cast<Uint128>(base / 5 * 2) * u) >> 53);
  return std::min(std::chrono::nanoseconds(base / 5 * 4 + extra), kMax);
}

const RetryBackoffFn& DefaultRetryBackoffFn() {
  static const RetryBackoffFn fn = [](int failures) {
    // Counts outside 1..10 need no draw.
    if (failures <= 0 || failures > 10) return RetryBackoff(failures, 0);
    return RetryBackoff(failures, Draw());
  };
  return fn;
}

}  // namespace orvex::kafka
