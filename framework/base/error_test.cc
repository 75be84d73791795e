/*
 * Checks errors as values: an empty one, identity and typed lookup through a wrapped cause, and a
 * Result that holds either a value or an error.
 */
#include "framework/base/error.h"

#include <gtest/gtest.h>

#include "framework/base/result.h"

namespace orvex {
namespace {

struct CodeError : ErrorValue {
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, IsComparesIdentityThroughWraps) {
  Error sentinel = Error::New("boom");
  Error same_text = Error::New("boom");
  // The outer text is given in full, as Wrap doesn't append the cause's message.
  Error wrapped = Error::Wrap("outer: boom", sentinel);
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_EQ(wrapped.Text(), "outer: boom");
  // An empty target matches only an empty error, so it is not found at the end of a real chain.
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(sentinel.Is(Error()));
}

TEST(Error, AsFindsTypedPayload) {
  Error typed = Error::Make<CodeError>(7);
  Error wrapped = Error::Wrap("x", typed);
  ASSERT_NE(wrapped.As<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeError>()->code, 7);
  EXPECT_EQ(Error::New("plain").As<CodeError>(), nullptr);
  EXPECT_EQ(Errorf("n={} s={}", 3, "x").Text(), "n=3 s=x");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  // The fallback 9 is returned because bad holds no value.
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace orvex
