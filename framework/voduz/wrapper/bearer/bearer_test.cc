/*
 * Runs the hook around a stub handler and checks both the answer and what the handler could see.
 * Call builds a context from an optional header and returns an Outcome, which the table in Cases
 * compares with the expected code and detail.
 */
#include "framework/voduz/wrapper/bearer/bearer.h"

#include <gtest/gtest.h>

#include "framework/auth/tokens.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/server/request_test_util.h"

namespace orvex::bearer {
namespace {

using server::testing::FakeRequest;

// The hook around a handler that notes the account it ran as and whether it saw the header.
struct Outcome {
  Error err;
  // Stays false unless the handler is entered, which is how a refused call is recognised.
  bool ran = false;
  std::string account;
  bool saw_header = false;
};
Outcome Call(const std::shared_ptr<auth::Auth>& verifier, std::optional<std::string> header) {
  Outcome out;
  server::FuncHandler handler = [&](const Context& ctx, const std::shared_ptr<server::Request>&, codec::AnyRef) {
    out.ran = true;
    if (const auth::Account* a = auth::AccountFromContext(ctx)) out.account = a->ID;
    auto [md, found] = metadata::FromIncomingContext(ctx);
    out.saw_header = found && md.Lookup("Authorization").has_value();
    return Error();
  };
  metadata::Metadata md = metadata::New();
  // The key is lower case on purpose: the hook looks up "Authorization", so this also relies on
  // Set storing the canonical form.
  if (header) md.Set("authorization", *header);
  // Without a header the context still carries a map, an empty one, so that case tests the failed
  // lookup and not a missing map.
  const Context ctx = metadata::NewIncomingContext(Background(), md);
  out.err = NewServerHandler(verifier)(handler)(ctx, std::make_shared<FakeRequest>(), nullptr);
  return out;
}

TEST(BearerHook, Cases) {
  // Each line gives an account, its token and the endpoints it may call. The request's endpoint is
  // Greeter.Hello, so tok-1 passes while tok-2 is known but refused.
  auto verifier = auth::NewTokenSetAuth("ci tok-1 Greeter.Hello\nother tok-2 Other.*\n").value();
  struct Case {
    const char* name;
    std::optional<std::string> header;
    int32_t code;  // 0: the handler runs
    const char* detail;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 401, "missing bearer token"},
      {"another scheme", "Basic dG9rLTE=", 401, "authorization is not a bearer token"},
      {"scheme alone", "Bearer", 401, "authorization is not a bearer token"},
      {"scheme and blank", "Bearer  ", 401, "authorization is not a bearer token"},
      {"unknown token", "Bearer tok-3", 401, "invalid bearer token"},
      {"refused", "Bearer tok-2", 403, "account other may not call Greeter.Hello"},
      {"right", "Bearer tok-1", 0, ""},
      {"scheme in another case", "bEARER tok-1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Call(verifier, c.header);
    if (c.code == 0) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_TRUE(r.ran);
      EXPECT_EQ(r.account, "ci");
      EXPECT_FALSE(r.saw_header);
      continue;
    }
    EXPECT_FALSE(r.ran);
    const auto* rec = r.err.As<errors::Error>();
    ASSERT_NE(rec, nullptr) << r.err.Text();
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->ID, kErrorID);
    EXPECT_EQ(rec->Detail, c.detail);
    // The error text must not repeat the caller's token, even when it was recognised and only the
    // endpoint was refused.
    EXPECT_EQ(r.err.Text().find("tok-"), std::string::npos);
  }
  // A null verifier refuses even a token that passes above.
  Outcome none = Call(nullptr, "Bearer tok-1");
  EXPECT_FALSE(none.ran);
  EXPECT_EQ(none.err.As<errors::Error>()->Code, 401);
}

}  // namespace
}  // namespace orvex::bearer
