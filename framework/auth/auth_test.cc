/*
 * Pins down the default options, the no-op provider that NewAuth builds, the JSON form of the
 * records and the shared default instance. Provider tests each build their own instance, so no
 * options carry over between them. Only the last test changes shared state, and it puts the first
 * instance back. Where a call returns a bare error value, EXPECT_FALSE on it means that the call
 * succeeded.
 */
#include "framework/auth/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvex::auth {
namespace {

using std::chrono::seconds;

TEST(AuthOptions, DefaultsLeaveTheContextAbsent) {
  Options o = NewOptions();
  // Absent differs from Background(): a background context has a root node and would fail this
  // check.
  EXPECT_TRUE(o.Context.IsAbsent());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_EQ(o.Store, nullptr);
  EXPECT_EQ(o.Token, nullptr);
  EXPECT_TRUE(o.Issuer.empty());
}

TEST(Token, ExpiredComparesWholeSeconds) {
  const auto now = Token::Clock::now();
  struct Case {
    const char* name;
    Token::Clock::time_point expiry;
    bool expired;
  };
  // The hour-wide margins keep the outcome independent of the time that passes between reading
  // `now` and the checks. An empty time_point is the clock's epoch.
  const std::vector<Case> cases = {
      {"an hour ahead", now + std::chrono::hours(1), false},
      {"an hour ago", now - std::chrono::hours(1), true},
      {"far past", Token::Clock::time_point{}, true},
  };
  for (const auto& c : cases) {
    Token t;
    t.Expiry = c.expiry;
    EXPECT_EQ(t.Expired(), c.expired) << c.name;
  }
}

TEST(NoopAuth, GenerateTakesIdSecretAndTheProvidersIssuer) {
  auto a = NewAuth({Issuer("orvex.test")});
  auto md = metadata::New();
  md.Set("Role", "admin");
  // The call's issuer loses to the one the provider was built with, so "ignored" must not reach
  // the account.
  auto acc = a->Generate("u1", {WithSecret("s3cr3t"), WithMetadata(md), WithScopes({"read"}),
                                WithType("user"), WithIssuer("ignored"), WithProvider("p")});
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->ID, "u1");
  EXPECT_EQ(acc->Secret, "s3cr3t");
  EXPECT_EQ(acc->Issuer, "orvex.test");
  EXPECT_EQ(acc->Type, "");  // the generate options' type is not used
  EXPECT_EQ(acc->Scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(acc->Metadata.Get("Role").first, "admin");
}

TEST(NoopAuth, GrantsNoAccessAndRecognisesNoToken) {
  auto a = NewAuth();
  auto acc = a->Generate("u1", {WithSecret("s")});
  ASSERT_TRUE(acc.ok());
  // The empty and the wildcard resource show that no pattern opens access. With and without an
  // account, that makes six refusals.
  const std::vector<Resource> resources = {
      {"svc", "service", "Svc.Method"}, {"", "", ""}, {"*", "*", "*"}};
  for (const auto& r : resources) {
    EXPECT_TRUE(a->Verify(&*acc, r).Is(ErrForbidden())) << r.Name;
    EXPECT_TRUE(a->Verify(nullptr, r).Is(ErrForbidden())) << r.Name;
  }
  for (const std::string tok : {"", "abc", "Bearer xyz"}) {
    auto got = a->Inspect(tok);
    // ASSERT stops the test here, because error() below is only meaningful on a failed result.
    ASSERT_FALSE(got.ok()) << tok;
    EXPECT_TRUE(got.error().Is(ErrInvalidToken()));
  }
}

TEST(NoopAuth, KeepsNoRulesAndHandsOutEmptyTokens) {
  auto a = NewAuth();
  Rule r{"r1", "*", std::make_shared<Resource>(Resource{"svc", "service", "*"}), AccessGranted, 1};
  // No error comes back, yet nothing is stored: the Rules call that follows finds an empty list,
  // and revoking the same rule succeeds too.
  EXPECT_FALSE(a->Grant(r));
  auto rules = a->Rules({RulesNamespace("ns")});
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->empty());
  EXPECT_FALSE(a->Revoke(r));

  auto tok = a->Token({WithCredentials("id", "secret"), WithExpiry(seconds(60))});
  // An ok result does not promise a usable token here; both strings are empty, so a caller has to
  // look at the contents.
  ASSERT_TRUE(tok.ok());
  EXPECT_TRUE(tok->AccessToken.empty());
  EXPECT_TRUE(tok->RefreshToken.empty());
}

TEST(NoopAuth, InitOptionsAndString) {
  auto a = NewAuth();
  EXPECT_EQ(a->String(), "noop");
  auto tok = std::make_shared<Token>();
  EXPECT_FALSE(
      a->Init({Name("auth"), Credentials("id", "sec"), ClientToken(tok), Context(Background())}));
  Options o = a->Options();
  EXPECT_EQ(a->Name(), "auth");
  EXPECT_EQ(o.ID, "id");
  EXPECT_EQ(o.Secret, "sec");
  // Compares pointers, so the options must hold this very token object rather than an equal copy.
  EXPECT_EQ(o.Token, tok);
  EXPECT_FALSE(o.Context.IsAbsent());
}

TEST(AuthJson, RecordsUseTheirKeys) {
  auto md = metadata::New();
  md.Set("K", "v");
  // The fields are filled by position and several are strings, so swapping two in the struct would
  // still compile; the JSON comparison below catches it.
  Account acc{"u1", "user", "iss", md, {"a", "b"}, "sec"};
  nlohmann::json j = acc;
  // Both sides are parsed values, so key order and whitespace do not matter.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"u1","type":"user","issuer":"iss",
      "metadata":{"K":"v"},"scopes":["a","b"],"secret":"sec"})"));
  Account back = j.get<Account>();
  EXPECT_EQ(back.ID, "u1");
  EXPECT_EQ(back.Scopes, acc.Scopes);
  EXPECT_EQ(back.Metadata.Get("K").first, "v");

  nlohmann::json rj = Resource{"n", "t", "e"};
  EXPECT_EQ(rj, nlohmann::json::parse(R"({"name":"n","type":"t","endpoint":"e"})"));
}

TEST(AuthJson, TokenTimesRoundTripAsRfc3339) {
  Token t;
  t.AccessToken = "at";
  t.RefreshToken = "rt";
  // 1714557600 is 10:00:00 UTC on 1 May 2024. The extra 500 ms must print as ".5" without trailing
  // zeros, while the expiry, 3600 s later on a whole second, prints no fraction.
  t.Created = Token::Clock::time_point(seconds(1714557600)) + std::chrono::milliseconds(500);
  t.Expiry = Token::Clock::time_point(seconds(1714561200));
  nlohmann::json j = t;
  EXPECT_EQ(j["access_token"], "at");
  EXPECT_EQ(j["refresh_token"], "rt");
  EXPECT_EQ(j["created"], "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(j["expiry"], "2024-05-01T11:00:00Z");
  Token back = j.get<Token>();
  EXPECT_EQ(back.Created, t.Created);
  EXPECT_EQ(back.Expiry, t.Expiry);
}

TEST(AuthJson, ParseTime) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds;
  };
  // Offsets are subtracted to reach UTC: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00Z. The
  // rejected rows have a space for the T, no zone, month 13, or a dot without digits; their last
  // column is not read.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2024-05-01T12:00:00+02:00", true, 1714557600},
      {"2024-05-01T09:30:00-00:30", true, 1714557600},
      {"1969-12-31T23:59:59Z", true, -1},
      {"2024-05-01 10:00:00Z", false, 0},
      {"2024-05-01T10:00:00", false, 0},
      {"2024-13-01T10:00:00Z", false, 0},
      {"2024-05-01T10:00:00.Z", false, 0},
      {"garbage", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      // floor rounds down on both sides of 1970, where a duration_cast would round earlier times
      // towards zero.
      EXPECT_EQ(std::chrono::floor<seconds>(got->time_since_epoch()).count(), c.unix_seconds)
          << c.text;
    }
  }
}

TEST(DefaultAuth, IsSharedAndReplaceable) {
  auto first = DefaultAuth();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, DefaultAuth());
  auto mine = NewAuth({Name("mine")});
  SetDefaultAuth(mine);
  EXPECT_EQ(DefaultAuth(), mine);
  // Restores the saved instance so that tests running later in this process do not see "mine".
  SetDefaultAuth(first);
  EXPECT_EQ(DefaultAuth(), first);
}

}  // namespace
}  // namespace orvex::auth
