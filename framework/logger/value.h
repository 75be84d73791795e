// logger::Value: one "any value" of a log call, a record field or a span label.
//
// A Value is a text, a number, a bool, an orvex::Error, a string-keyed map of values or null.
// Anything else that fmt can format is kept as its fmt text ("{}"), so durations, enums with a
// formatter and the like can be passed as they are. Values are immutable once built and cheap to
// copy (a map is shared, not copied); they may be read from any thread.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/base/error.h"

namespace orvex::logger {

class Value;

namespace detail {
template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <typename T>
concept SignedNumber = std::signed_integral<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>;
template <typename T>
concept UnsignedNumber = std::unsigned_integral<T> && !std::is_same_v<T, bool>;
}  // namespace detail

class Value {
 public:
  // Key order is the map's (byte-wise); a map prints as "{key: value, ...}".
  using Map = std::map<std::string, Value>;

  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kError, kMap };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, like every constructor below
  template <typename T>
    requires std::same_as<T, bool>
  Value(T b) : v_(b) {}  // NOLINT
  template <detail::SignedNumber T>
  Value(T n) : v_(static_cast<int64_t>(n)) {}  // NOLINT
  template <detail::UnsignedNumber T>
  Value(T n) : v_(static_cast<uint64_t>(n)) {}  // NOLINT
  template <std::floating_point T>
  Value(T x) : v_(static_cast<double>(x)) {}  // NOLINT
  Value(char c) : v_(std::string(1, c)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  template <detail::TextLike T>
    requires(!std::same_as<std::decay_t<T>, std::string> && !std::same_as<std::decay_t<T>, char*> &&
             !std::same_as<std::decay_t<T>, const char*>)
  Value(const T& s) : v_(std::string(std::string_view(s))) {}  // NOLINT
  Value(orvex::Error e) : v_(std::move(e)) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}  // NOLINT
  // Any other type fmt can format is kept as its text.
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> && !std::is_arithmetic_v<std::remove_cvref_t<T>> &&
             !detail::TextLike<std::remove_cvref_t<T>> &&
             !std::same_as<std::remove_cvref_t<T>, orvex::Error> &&
             !std::same_as<std::remove_cvref_t<T>, Map> &&
             !std::same_as<std::remove_cvref_t<T>, std::nullptr_t> &&
             fmt::is_formattable<std::remove_cvref_t<T>>::value)
  Value(const T& other) : v_(fmt::format("{}", other)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const orvex::Error* AsError() const { return std::get_if<orvex::Error>(&v_); }
  const Map* AsMap() const {
    auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
    return p ? p->get() : nullptr;
  }

  // The natural text form: a text unchanged, numbers in decimal, "true"/"false", an error's
  // message ("<nil>" for no error), "<nil>" for null, a map as "{k: v, k2: v2}".
  std::string String() const;

  // Same kind and same content; errors compare by identity (orvex::Error ==).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, orvex::Error,
               std::shared_ptr<const Map>>
      v_;
};

}  // namespace orvex::logger

template <>
struct fmt::formatter<orvex::logger::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvex::logger::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
