// Durations as text: the common syntax ("1h30m", "500ms", "-1.5s") extended with days ("2d")
// and years ("1y"), and the matching text form. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/base/result.h"

namespace orvex::timeutil {

// A span of time that configuration records declare when they want the day/year syntax: the
// configuration loader fills a Duration field with ParseDuration (a plain
// std::chrono::nanoseconds field gets ParseStdDuration). Converts to and from nanoseconds.
class Duration {
 public:
  constexpr Duration() = default;
  // From any duration that converts to nanoseconds without loss (hours, minutes, ...).
  template <typename Rep, typename Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>
  constexpr Duration(std::chrono::duration<Rep, Period> d) : ns_(d) {}  // NOLINT: implicit
  constexpr operator std::chrono::nanoseconds() const { return ns_; }  // NOLINT
  constexpr std::chrono::nanoseconds chrono() const { return ns_; }
  constexpr int64_t count() const { return ns_.count(); }
  // FormatDuration of the value.
  std::string String() const;
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  std::chrono::nanoseconds ns_{0};
};

// The common duration syntax: an optional sign, then one or more decimal numbers (fractions
// allowed), each with a unit among ns, us (or µs), ms, s, m, h; "0" alone is zero. Errors read
// `time: invalid duration "TEXT"`, `time: missing unit in duration "TEXT"` or
// `time: unknown unit "U" in duration "TEXT"`; values beyond about 292 years overflow (invalid).
Result<std::chrono::nanoseconds> ParseStdDuration(std::string_view text);

// The common syntax with leading day ("d", 24 hours) and year ("y") counts, each a whole,
// optionally signed number: "1d2h30m" is 26h30m. n years are the n calendar years that begin
// with the current local year (366 days for each leap year), so the result depends on the date;
// a negative n counts the same years and negates them. Fails with
// `time: invalid duration ""` for the empty text and `time: invalid duration TEXT` when a d, h
// or y does not follow a whole number; the rest goes to ParseStdDuration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// ParseDuration as if the current local year were `year`.
Result<std::chrono::nanoseconds> ParseDurationInYear(std::string_view text, int year);

// The common text form, hours being the largest unit: "26h30m0s", "1.5s", "500ms", "0s".
// ParseStdDuration(FormatDuration(d)) == d.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvex::timeutil
