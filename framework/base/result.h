// Result<T>: a value or an error, for operations that return both in other languages.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "framework/base/error.h"

namespace orvex {

// [[nodiscard]] as Error is: a returned Result is looked at.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when this holds an error. It tests the optional itself rather than
  // ok(): the compiler cannot see that an empty error implies a value, and warns of a read of
  // an uninitialised payload otherwise.
  T value_or(T fallback) const& { return value_.has_value() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace orvex
