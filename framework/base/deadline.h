// Saturating time arithmetic: a deadline computed from a duration never overflows.
//
// Durations often come from outside (a request header, a setting meaning "never"), so
// `now + d` must clamp at the clock's limits instead of wrapping. Every function here is
// pure and may be called from any thread.
#pragma once

#include <chrono>
#include <ratio>
#include <type_traits>

namespace orvex {

// `from + d`, clamped to [time_point::min(), time_point::max()]. A duration of a finer unit than
// the clock's is truncated toward zero, as duration_cast does.
template <typename Clock, typename Rep, typename Period>
typename Clock::time_point SaturatingAdd(typename Clock::time_point from,
                                         std::chrono::duration<Rep, Period> d) {
  using TP = typename Clock::time_point;
  using D = typename Clock::duration;
  using In = std::chrono::duration<Rep, Period>;
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<typename D::rep>);
  D step;
  if constexpr (std::ratio_greater_equal_v<Period, typename D::period>) {
    // A coarser unit: bound it in its own unit, where the bounds truncate instead of overflowing.
    if (d > std::chrono::duration_cast<In>(D::max())) return TP::max();
    if (d < std::chrono::duration_cast<In>(D::min())) return TP::min();
    step = std::chrono::duration_cast<D>(d);
  } else {
    step = std::chrono::duration_cast<D>(d);  // a finer unit shrinks: no overflow
  }
  typename D::rep sum;
  if (__builtin_add_overflow(from.time_since_epoch().count(), step.count(), &sum)) {
    return step.count() > 0 ? TP::max() : TP::min();
  }
  return TP(D(sum));
}

// The steady-clock instant `d` after `from` (default now), saturated at the clock's maximum.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::duration<Rep, Period> d,
    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
  return SaturatingAdd<std::chrono::steady_clock>(from, d);
}

}  // namespace orvex
