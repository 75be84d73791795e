/*
 * Exercises the token provider through the Auth interface, plus the context slots for an account
 * and a peer. The provider tests build a set from text or a temporary file, turn a token into an
 * account with Inspect, then pass that account to Verify for an endpoint. Failures are checked by
 * sentinel identity or by exact error text. Each test builds its own provider, so they share only
 * the constant kSet.
 */
#include "framework/auth/tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "framework/auth/peer.h"

namespace orvex::auth {
namespace {

// Three kinds of grant: one exact endpoint, a whole service, and no list, which grants everything.
// The comment and the blank line must be skipped for the set to load.
constexpr char kSet[] = R"(# account token endpoints
ci-bot   s3cr3t-ci    Greeter.Hello
ops      s3cr3t-ops   Greeter.*

admin    s3cr3t-admin
)";

TEST(ConstantTimeEqual, Cases) {
  struct Case { const char* a; const char* b; bool eq; };
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"ab", "abc", false},
      {"abc", "ab", false}, {"", "a", false}, {"a", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
  // The explicit length 3 keeps the NUL inside the view; the table's C strings would end at it,
  // making both sides "ab".
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("ab\0", 3), std::string_view("ab")));
}

TEST(TokenSetAuth, InspectFindsTheAccountAndCarriesNoSecret) {
  auto a = NewTokenSetAuth(kSet);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->String(), "tokens");
  auto acc = (*a)->Inspect("s3cr3t-ops");
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->ID, "ops");
  EXPECT_TRUE(acc->Secret.empty());
  // Near misses: empty, a prefix, a trailing blank, another case, and an account name used as a
  // token.
  for (const char* bad : {"", "s3cr3t", "s3cr3t-ops ", "S3CR3T-OPS", "ci-bot"}) {
    auto r = (*a)->Inspect(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidToken()));
  }
}

TEST(TokenSetAuth, VerifyGrantsTheListedEndpointsOnly) {
  auto a = NewTokenSetAuth(kSet);
  ASSERT_TRUE(a.ok());
  struct Case { const char* token; const char* endpoint; bool ok; };
  // "GreeterX.Watch" shows that "Greeter.*" matches up to the dot: a bare prefix test on "Greeter"
  // would grant it.
  const Case cases[] = {
      {"s3cr3t-ci", "Greeter.Hello", true},   {"s3cr3t-ci", "Greeter.Watch", false},
      {"s3cr3t-ops", "Greeter.Watch", true},  {"s3cr3t-ops", "Other.Watch", false},
      {"s3cr3t-ops", "GreeterX.Watch", false}, {"s3cr3t-admin", "Anything.At", true},
  };
  for (const Case& c : cases) {
    auto acc = (*a)->Inspect(c.token);
    ASSERT_TRUE(acc.ok());
    Error err = (*a)->Verify(&*acc, Resource{"greeter", "service", c.endpoint});
    EXPECT_EQ(!err, c.ok) << c.token << " " << c.endpoint;
    if (err) {
      EXPECT_TRUE(err.Is(ErrForbidden()));
    }
  }
  // A record made up by the caller gets the rights of the set's account of that name only.
  Account forged;
  forged.ID = "ci-bot";
  forged.Scopes = {"*"};
  // An Error converts to true when it holds one, so EXPECT_TRUE here means refused. The "*" in
  // forged.Scopes has no effect, since ci-bot's line lists only Greeter.Hello.
  EXPECT_TRUE((*a)->Verify(&forged, Resource{"", "", "Greeter.Watch"}));
  Account unknown;
  unknown.ID = "nobody";
  EXPECT_TRUE((*a)->Verify(&unknown, Resource{"", "", "Greeter.Hello"}));
  EXPECT_TRUE((*a)->Verify(nullptr, Resource{"", "", "Greeter.Hello"}));
}

TEST(TokenSetAuth, MalformedSetsFailWithoutEchoingTokens) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"", "token file: no account"},
      {"# only a comment\n\n", "token file: no account"},
      {"lonely\n", "token file: line 1: an account without a token"},
      {"a tok1\nb tok1\n", "token file: line 2: a token listed twice"},
      {"a tok1\na tok2\n", "token file: line 2: account a listed twice"},
  };
  for (const Case& c : cases) {
    auto a = NewTokenSetAuth(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().Text(), c.error);
  }
}

TEST(TokenFileAuth, ReadsTheFileAndNamesItInErrors) {
  const std::string path = ::testing::TempDir() + "/tokens_test.txt";
  {
    std::ofstream f(path);
    f << kSet;
  }
  auto a = NewTokenFileAuth(path);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE((*a)->Inspect("s3cr3t-admin").ok());
  std::remove(path.c_str());
  auto missing = NewTokenFileAuth(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "token file " + path + ": cannot be read");
}

TEST(ContextSlots, AccountAndPeer) {
  EXPECT_EQ(AccountFromContext(Background()), nullptr);
  // A default-constructed Context has no node at all, unlike Background(), so the lookup must
  // handle both.
  EXPECT_EQ(AccountFromContext(orvex::Context()), nullptr);
  Account ops;
  ops.ID = "ops";
  orvex::Context c = NewAccountContext(Background(), ops);
  ASSERT_NE(AccountFromContext(c), nullptr);
  EXPECT_EQ(AccountFromContext(c)->ID, "ops");

  EXPECT_TRUE(PeerFromContext(Background()).Empty());
  EXPECT_TRUE(PeerFromContext(orvex::Context()).Empty());
  Peer p;
  p.Subject = "CN=client";
  p.DNSNames = {"client.local"};
  // The peer is stored in a child of c, which already carries an account. The child is a temporary
  // that ends with this statement, so got is held by value.
  const Peer got = PeerFromContext(NewPeerContext(c, p));
  EXPECT_EQ(got.Subject, "CN=client");
  EXPECT_EQ(got.DNSNames, std::vector<std::string>{"client.local"});
  EXPECT_FALSE(got.Empty());
}

}  // namespace
}  // namespace orvex::auth
