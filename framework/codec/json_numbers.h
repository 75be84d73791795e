// Range-checked decoding of JSON numbers into C++ integers.
//
// nlohmann::json turns a number into an integer with a plain cast: a float outside the target's
// range (1e300 into int64_t) is undefined behaviour, -1 into an unsigned type wraps around, 300
// into int8_t wraps and 3.5 becomes 3. With this header, every integer that nlohmann::json's
// serializer decodes (get, get_to, value, the containers and NLOHMANN_DEFINE_TYPE_* records built
// on them) takes the number only when the integer type holds it exactly: an integer in range.
// A number written with a fraction or exponent (2.0, 1e3) is taken when its value is such an
// integer and at most 2^53 from zero, where a double is exact; any other number (3.5, 1e300,
// 1e18, -1 into unsigned, 256 into uint8_t) throws nlohmann's out_of_range error
// (406) with the text "json: cannot unmarshal number 3.5 into value of type int32", which the
// codecs return as the decoding error. Values that are not numbers are decoded as nlohmann does.
// Enumerations without a serializer of their own are still decoded by nlohmann's plain cast.
//
// The header specialises nlohmann's serializer for the standard integer types, so it must be
// seen before any integer is decoded from nlohmann::json in a translation unit, and in every
// one (the specialisation and nlohmann's own version share a symbol): framework/codec/json.h
// includes it, and every source includes that header instead of <nlohmann/json.hpp> (the test
// json_checks_seen_everywhere holds the rule).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "framework/codec/json_integers.h"

namespace orvex::codec::json_numbers {

template <typename I>
std::string IntegerTypeName() {
  return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
}

// Whether I holds v (std::in_range leaves out the character types).
template <typename I>
bool Holds(long long v) {
  if (v < 0) {
    return std::is_signed_v<I> && v >= static_cast<long long>(std::numeric_limits<I>::min());
  }
  return static_cast<unsigned long long>(v) <=
         static_cast<unsigned long long>(std::numeric_limits<I>::max());
}
template <typename I>
bool Holds(unsigned long long v) {
  return v <= static_cast<unsigned long long>(std::numeric_limits<I>::max());
}

template <typename I>
[[noreturn]] void Refuse(const nlohmann::json& j) {
  throw nlohmann::json::out_of_range::create(
      406,
      "json: cannot unmarshal number " + j.dump() + " into value of type " + IntegerTypeName<I>(),
      &j);
}

// Decodes `j` into `out` when the number fits exactly; `out` is unchanged on failure.
template <typename I>
void DecodeInteger(const nlohmann::json& j, I& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get_ref<const nlohmann::json::number_integer_t&>();
      if (!Holds<I>(static_cast<long long>(v))) Refuse<I>(j);
      out = static_cast<I>(v);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get_ref<const nlohmann::json::number_unsigned_t&>();
      if (!Holds<I>(static_cast<unsigned long long>(v))) Refuse<I>(j);
      out = static_cast<I>(v);
      return;
    }
    case nlohmann::json::value_t::number_float: {
      const double v = j.get_ref<const nlohmann::json::number_float_t&>();
      // The type's range, [-2^digits, 2^digits) for signed types and [0, 2^digits) for unsigned
      // ones (both bounds exact doubles), and no farther than 2^53 from zero: beyond that a float
      // may be an integer text the parser rounded (-9223372036854775809 reads as -2^63). A NaN
      // fails every comparison.
      const double limit = std::ldexp(1.0, std::numeric_limits<I>::digits);
      const double lowest = std::is_signed_v<I> ? -limit : 0.0;
      const double exact = std::ldexp(1.0, std::numeric_limits<double>::digits);
      if (!(v >= lowest && v < limit && std::fabs(v) <= exact && std::trunc(v) == v)) {
        Refuse<I>(j);
      }
      out = static_cast<I>(v);
      return;
    }
    default:
      nlohmann::from_json(j, out);  // nlohmann's own rules and errors for other kinds
  }
}

}  // namespace orvex::codec::json_numbers

#define ORVEX_CODEC_CHECKED_JSON_INTEGER(T)                                               \
  template <>                                                                             \
  template <>                                                                             \
  inline void nlohmann::adl_serializer<T, void>::from_json<const nlohmann::json&, T>(     \
      const nlohmann::json& j, T& val) {                                                  \
    ::orvex::codec::json_numbers::DecodeInteger(j, val);                                  \
  }

ORVEX_CODEC_FOR_EACH_JSON_INTEGER(ORVEX_CODEC_CHECKED_JSON_INTEGER)

#undef ORVEX_CODEC_CHECKED_JSON_INTEGER
