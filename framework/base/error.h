// Error values: a cheap, copyable handle to an immutable error, empty meaning "no error".
//
// Sentinels are process-wide values compared by identity with Is(); typed errors (such as the
// framework's error record or a gRPC status) derive from ErrorValue and are found with As<T>().
// Error is a value type: copies may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {

class Error;

// The payload of an error. Implementations are immutable once built.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  // The error this one wraps, if any; Is() and As() look through the chain.
  virtual const Error* Unwrap() const { return nullptr; }
};

// [[nodiscard]]: a returned Error is handled, logged or passed on; where dropping one is meant,
// the call says so with (void) and a comment why.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with a fixed text.
  static Error New(std::string text);
  // An error that carries `value`; T must derive from ErrorValue.
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }
  // An error wrapping `cause`, with `text` as its whole message.
  static Error Wrap(std::string text, Error cause);

  // True when this holds an error.
  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The message; empty for no error.
  std::string Text() const { return value_ ? value_->Text() : std::string(); }

  // True when this error, or one it wraps, is the very same error as `target`.
  bool Is(const Error& target) const;

  // The first error in the chain whose payload is a T, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr && e->value_; e = e->value_->Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e->value_.get())) return t;
    }
    return nullptr;
  }

  const ErrorValue* value() const { return value_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  explicit Error(std::shared_ptr<const ErrorValue> v) : value_(std::move(v)) {}
  std::shared_ptr<const ErrorValue> value_;
};

// Formats a message with fmt and returns it as a plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvex

template <>
struct fmt::formatter<orvex::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvex::Error& e, Ctx& ctx) const {
    std::string t = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};
