/*
 * Holds the two payloads behind plain and wrapping errors, and the walk that compares an error's
 * chain with a target by identity.
 */
#include "framework/base/error.h"

namespace orvex {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // Null for an empty cause, so the chain ends at this error.
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

Error Error::Wrap(std::string text, Error cause) {
  return Make<WrappedError>(std::move(text), std::move(cause));
}

bool Error::Is(const Error& target) const {
  if (!target) return !*this;
  for (const Error* e = this; e != nullptr && e->value_; e = e->value_->Unwrap()) {
    // Compares payload pointers, not texts: two errors made from equal text differ, while copies
    // of one error match.
    if (e->value_ == target.value_) return true;
  }
  return false;
}

}  // namespace orvex
